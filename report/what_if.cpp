/*
 * Builds the field descriptions that render a what-if answer: the changes applied, the measured
 * and predicted spans with their gain, and the barriers listed by gain. what_if_report_fields
 * nests the other three builders as an object for the changes, an object for the summary and a
 * list for the barriers, and passes its clock frequency down so every millisecond field uses the
 * same clock. Each signed cycle count gets a machine field with the raw integer plus a table-only
 * display column drawn by signed_cycles_text, because cycles_text is only ever handed a magnitude.
 * Both factor fields show the exact factor through to_double and share one schema that requires it
 * to be above zero.
 */
#include "report/what_if.h"

#include "profile/time_base.h"

namespace zerin_report {

using zerin_profile::phases::BarrierGain;
using zerin_profile::phases::KernelSpeedup;
using zerin_profile::phases::TileSpeedup;
using zerin_profile::phases::WhatIf;
using zerin_profile::phases::WhatIfChanges;

namespace {

// Returns the cycles as a table shows them, with a sign when negative:
// "-1,234".
std::string signed_cycles_text(std::int64_t cycles) {
  // Negated in unsigned arithmetic, which the most negative value survives.
  const auto bits = static_cast<std::uint64_t>(cycles);
  // Example: cycles = -1234 gives bits = 2^64 - 1234, and 0 - bits wraps back to 1234, so the text
  // is "-" and then cycles_text(1234); for the most negative value, 0 - bits is 2^63, which
  // negating the signed value could not give without overflow.
  return cycles < 0 ? "-" + cycles_text(0 - bits) : cycles_text(bits);
}

// A JSON Schema fragment shared by both factor fields: a factor must be strictly greater than 0.
constexpr const char* kFactorSchema = R"({"exclusiveMinimum": 0})";

}  // namespace

std::vector<Field<WhatIfChanges>> changes_fields() {
  using R = WhatIfChanges;
  // The kernel and tile speedups have parallel layouts that differ only in their key field; both
  // lists get the same views flags.
  const std::vector<Field<KernelSpeedup>> kernel{
      field<KernelSpeedup>("kernel", Unit::Text, "",
                           "The kernel, or `OPERATION:KERNEL`, as `--speedup` names it.",
                           &KernelSpeedup::kernel),
      field<KernelSpeedup>(
          "factor", Unit::Number, "",
          "How many times as fast its compute runs, as the nearest double to the exact "
          "factor given.",
          [](const KernelSpeedup& speedup) { return zerin_profile::to_double(speedup.factor); },
          {.schema = kFactorSchema}),
  };
  const std::vector<Field<TileSpeedup>> tile{
      field<TileSpeedup>("physical_tile", Unit::Id, "", "The tile, as `--tile` names it.",
                         &TileSpeedup::physical_tile),
      field<TileSpeedup>(
          "factor", Unit::Number, "",
          "How many times as fast its compute runs, as the nearest double to the exact "
          "factor given.",
          [](const TileSpeedup& speedup) { return zerin_profile::to_double(speedup.factor); },
          {.schema = kFactorSchema}),
  };
  return {
      list_of<R>("speedups", "The kernels made faster or slower (`--speedup`).", kernel,
                 &R::kernels, {.views = {true, false, true}}),
      list_of<R>("tiles", "The tiles made faster or slower (`--tile`).", tile, &R::tiles,
                 {.views = {true, false, true}}),
      field<R>("balance", Unit::None, "",
               "Whether each barrier's compute is spread evenly over its tiles (`--balance`).",
               &R::balance),
  };
}

// Each span appears twice, in cycles and in milliseconds, and the lambdas capture clock_hz by
// value so the returned fields still hold it after this call ends.
std::vector<Field<WhatIf>> what_if_fields(std::uint64_t clock_hz) {
  using R = WhatIf;
  return {
      field<R>("measured_span_cycles", Unit::Cycles, "measured span",
               "The latest end of any sample on the axis.", &R::measured_span_cycles),
      field<R>("measured_span_ms", Unit::Ms, "", "The same in milliseconds.",
               [clock_hz](const R& answer) {
                 return zerin_profile::cycles_to_ms(answer.measured_span_cycles, clock_hz);
               }),
      field<R>("predicted_span_cycles", Unit::Cycles, "predicted span",
               "The latest predicted end of any tile, floored at 0.", &R::predicted_span_cycles),
      field<R>("predicted_span_ms", Unit::Ms, "", "The same in milliseconds.",
               [clock_hz](const R& answer) {
                 return zerin_profile::cycles_to_ms(answer.predicted_span_cycles, clock_hz);
               }),
      field<R>("gain_cycles", Unit::Cycles, "",
               "`measured − predicted span`; negative when the changes make the run slower.",
               &R::gain_cycles),
      display<R>(
          "gain", Unit::Cycles, "The gain.",
          [](const R& answer) { return signed_cycles_text(answer.gain_cycles) + " cycles"; }),
      field<R>("gain_ms", Unit::Ms, "gain ms", "The gain in milliseconds.",
               [clock_hz](const R& answer) {
                 // gain_cycles is signed, so it is cast to double and goes through ms_of rather
                 // than cycles_to_ms like the spans; the negative flag on this field and on
                 // gain_share marks values below 0 as expected.
                 return ms_of(static_cast<double>(answer.gain_cycles), clock_hz);
               },
               {.negative = true}),
      field<R>("gain_share", Unit::Ratio, "gain of span",
               "`gain / measured span`; absent when the measured span is 0.", &R::gain_share,
               {.negative = true}),
      field<R>("model_violations", Unit::Count, "model violations",
               "Participations whose tile left the barrier before its last arrival. The model "
               "lets such a tile leave at the predicted last arrival, so with violations even no "
               "change need not give the measured span back.",
               &R::model_violations),
  };
}

// Every signed member yields two fields through signed_field: the raw integer under its JSON name
// and a display column under the shorter header.
std::vector<Field<BarrierGain>> barrier_gain_fields() {
  using R = BarrierGain;
  // A signed figure, and its table column without a + sign.
  const auto signed_field = [](std::string name, std::string header, std::string meaning,
                               std::int64_t R::*pointer) {
    // The member pointer is captured by value, so the display column reads the same member as the
    // field beside it.
    return std::vector<Field<R>>{
        field<R>(std::move(name), Unit::Cycles, "", std::move(meaning), pointer),
        display<R>(std::move(header), Unit::Cycles, "The same in a table.",
                   [pointer](const R& barrier) { return signed_cycles_text(barrier.*pointer); }),
    };
  };
  std::vector<Field<R>> fields{
      field<R>("epoch", Unit::Id, "", "The barrier's epoch.", &R::epoch),
      field<R>("phase", Unit::Id, "", "The barrier's phase.", &R::phase),
      display<R>("epoch/phase", Unit::Text, "The barrier.",
                 [](const R& barrier) { return barrier_text(barrier.epoch, barrier.phase); }),
      field<R>("last_arrival", Unit::Cycles, "last arrival",
               "The measured last arrival, as in `waits`.", &R::last_arrival),
  };
  // The appends fix the column order after last arrival: predicted, moved, own gain. Example: last
  // arrival 5,000 and predicted 4,200 give moved 800; if the barrier before it on its last tile's
  // chain moved 300, own gain is 500.
  append(fields, signed_field("predicted_last_arrival", "predicted", "The predicted last arrival.",
                              &R::predicted_last_arrival));
  append(fields, signed_field("moved_cycles", "moved",
                              "`last arrival − predicted`: how much earlier the barrier completes.",
                              &R::moved_cycles));
  append(fields, signed_field(
                     "gain_cycles", "own gain",
                     "`moved` less the move of the barrier before it on its last tile's "
                     "chain (`moved` itself for that tile's first barrier): what the barrier's own "
                     "phase adds.",
                     &R::gain_cycles));
  return fields;
}

// Only the summary needs the clock for its millisecond fields; changes_fields and
// barrier_gain_fields take none, and clock_hz is also reported as a field of its own.
std::vector<Field<WhatIfReport>> what_if_report_fields(std::uint64_t clock_hz) {
  using R = WhatIfReport;
  return {
      field<R>("clock_hz", Unit::Hz, "", "The tiles' clock frequency.", &R::clock_hz),
      object_of<R>("changes", "The changes applied.", changes_fields(), &R::changes),
      object_of<R>("summary", "The spans and the gain (section `summary`).",
                   what_if_fields(clock_hz), &R::answer),
      list_of<R>("barriers",
                 "The barriers that gain most: by own gain, then by move (largest first), then "
                 "by epoch and phase (section `barriers`).",
                 barrier_gain_fields(), &R::listed),
  };
}

}  // namespace zerin_report

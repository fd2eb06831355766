/*
 * Describes, as lists of Field records, every column of the comparison between base and new
 * profile runs: the group, barrier, tile and whole-run rows, the input runs, and the report that
 * nests them. Each builder returns its fields in output order, each with a name, unit, table
 * header, meaning and a reader lambda over its row type. Rows that may lack one side hold it as
 * std::optional, and side_field turns such a member plus a reader of the side into a field that is
 * absent when that side is missing. diff_fields puts the pieces together: the grouping's key
 * columns go in front of the group columns, and the run, group, barrier and tile lists sit under
 * the report.
 */
#include "report/diff.h"

#include "report/info.h"

namespace zerin_report {

using zerin_profile::BarrierDiff;
using zerin_profile::BarrierSide;
using zerin_profile::DiffGrouping;
using zerin_profile::GroupDiff;
using zerin_profile::GroupSide;
using zerin_profile::RunDiff;
using zerin_profile::RunSide;
using zerin_profile::TileDiff;
using zerin_profile::TileSide;

namespace {

// Returns a field that reads one side of a row, absent when the row lacks
// that side.
template <typename Row, typename Side, typename Read>
Field<Row> side_field(std::string name, Unit unit, std::string header, std::string meaning,
                      std::optional<Side> Row::*side, Read read) {
  using T = std::remove_cvref_t<std::invoke_result_t<Read, const Side&>>;
  // T is the reader's result with const, volatile and reference removed, so the lambda returns a
  // plain std::optional<T> that both branches convert to. For example, a reader returning const
  // std::uint64_t& gives std::optional<std::uint64_t>.
  return field<Row>(std::move(name), unit, std::move(header), std::move(meaning),
                    [side, read](const Row& row) {
                      // side and read are captured by value, so the field stays usable after this
                      // call returns. The reader is applied only when the optional side is
                      // engaged, never to an empty one.
                      return row.*side ? std::optional<T>(read(*(row.*side))) : std::nullopt;
                    });
}

// Returns "low-high" for a range, or the one number when both are equal.
std::string range_text(std::uint64_t low, std::uint64_t high) {
  // Both ends go through cycles_text. A range of 100 to 100 prints as the one formatted value,
  // while 100 to 250 prints as the two formatted values joined by a hyphen.
  return low == high ? cycles_text(low) : cycles_text(low) + "-" + cycles_text(high);
}

// Maps which sides a row has to its label. Base and next both set give "both", and base alone
// gives "base". Every other combination, next alone included, gives "new".
std::string sides_text(bool base, bool next) {
  return base && next ? "both" : base ? "base" : "new";
}

// The categories of the sides columns: the three labels sides_text can return, in the same order
// as its checks.
std::vector<std::string> side_names() { return {"both", "base", "new"}; }

// Builds the change column's categories by passing each Change value through change_name, the same
// function the column's reader uses, so listed categories and written values come from one source.
// The order is added, removed, slower, faster, unchanged.
std::vector<std::string> change_names() {
  std::vector<std::string> names;
  for (const auto change :
       {zerin_profile::Change::Added, zerin_profile::Change::Removed, zerin_profile::Change::Slower,
        zerin_profile::Change::Faster, zerin_profile::Change::Unchanged}) {
    names.emplace_back(zerin_profile::change_name(change));
  }
  return names;
}

// A JSON Schema fragment passed as the schema option of the p-value and exchange share fields,
// bounding their values above by 1.
constexpr const char* kAtMostOne = R"({"maximum": 1})";

}  // namespace

// Resolves a grouping from its text name by scanning kGroupings in order and comparing each
// grouping_name. The first match wins, and an unknown name yields nullopt, so the caller must
// handle the miss.
std::optional<DiffGrouping> grouping_named(std::string_view name) {
  for (const DiffGrouping grouping : kGroupings) {
    if (zerin_profile::grouping_name(grouping) == name) {
      return grouping;
    }
  }
  return std::nullopt;
}

// The key columns that lead every group row. Which ones appear depends on the grouping, since the
// key carries an operation and name, a name alone, or an epoch and phase.
std::vector<Field<GroupDiff>> diff_key_fields(DiffGrouping grouping) {
  using R = GroupDiff;
  // The kernel and kind groupings both keep their label in key.name, so this one reader serves the
  // kernel columns and the kind column.
  const auto name = [](const R& group) { return group.key.name; };
  switch (grouping) {
    case DiffGrouping::OperationKernel:
      return {
          field<R>("operation", Unit::Text, "operation", "The group's operation.",
                   [](const R& group) { return group.key.operation; }),
          field<R>("kernel", Unit::Text, "kernel", "The group's kernel.", name),
      };
    case DiffGrouping::Kernel:
      return {field<R>("kernel", Unit::Text, "kernel", "The group's kernel.", name)};
    case DiffGrouping::Kind:
      // Kind values are step kinds, so this column lists step_kind_categories as its allowed
      // values.
      return {field<R>("kind", Unit::Text, "kind", "The group's step kind.", name,
                       {.categories = step_kind_categories()})};
    // A phase key is written as two numeric Id fields with empty headers. A display column then
    // joins them through barrier_text, the same text the barrier rows use.
    case DiffGrouping::Phase:
      return {
          field<R>("epoch", Unit::Id, "", "The group's epoch.",
                   [](const R& group) { return group.key.epoch; }),
          field<R>("phase", Unit::Id, "", "The group's phase.",
                   [](const R& group) { return group.key.phase; }),
          display<R>("epoch/phase", Unit::Text, "The group's epoch and phase.",
                     [](const R& group) { return barrier_text(group.key.epoch, group.key.phase); }),
      };
  }
  // Reached only when grouping holds a value none of the cases above names; no key columns are
  // then produced.
  return {};
}

// The per-group comparison columns, in output order. ranges decides whether the base and new work
// range columns get a header, and band whether the base band column does; with false their header
// is empty. Most columns come in base/new pairs, read through side_field from the optional
// GroupSide members, followed by a change column read from the row itself.
std::vector<Field<GroupDiff>> group_diff_fields(bool ranges, bool band) {
  using R = GroupDiff;
  using S = GroupSide;
  // Member pointers to the two optional sides. They are handed to side_field, so each pair of
  // fields differs only in which side it reads.
  const auto base = &R::base;
  const auto next = &R::next;
  // Makes a reader for one end of the bootstrap interval: true picks the high end, false the low
  // end. Both readers yield nullopt for a group without an interval, so the low and high fields
  // are always absent together.
  const auto interval_end = [](bool high) {
    return [high](const R& group) -> std::optional<std::int64_t> {
      if (!group.median_change_interval) {
        return std::nullopt;
      }
      return high ? group.median_change_interval->high : group.median_change_interval->low;
    };
  };
  // The same pattern for the base band, read only when a band was computed. Its ends are uint32_t
  // cycle counts, unlike the signed int64_t interval ends.
  const auto band_end = [](bool high) {
    return [high](const R& group) -> std::optional<std::uint32_t> {
      if (!group.base_band) {
        return std::nullopt;
      }
      return high ? group.base_band->high_cycles : group.base_band->low_cycles;
    };
  };
  // The order of this list is the column order. It runs: change and significance; samples; medians
  // and their change; the interval and test; phase cycles; work and its ranges; durations and
  // their tails; the band.
  return {
      field<R>("change", Unit::Text, "change",
               "`added` (new runs only), `removed` (base runs only), `slower` / `faster` (a "
               "significant rise / fall of the median), else `unchanged`.",
               [](const R& group) { return zerin_profile::change_name(group.change); },
               {.categories = change_names()}),
      field<R>("significant", Unit::None, "", "Whether the change is significant.",
               &R::significant),
      side_field("base_samples", Unit::Count, "base samples",
                 "Samples of the group, every sample counted (mean over the side's runs).", base,
                 [](const S& side) { return side.samples; }),
      side_field("new_samples", Unit::Count, "new samples", "The same in the new runs.", next,
                 [](const S& side) { return side.samples; }),
      side_field("base_p50_cycles", Unit::Cycles, "base p50",
                 "The lower median of the side's pooled per-invocation durations (index "
                 "⌊(n − 1) / 2⌋); absent without durations.",
                 base, [](const S& side) { return side.p50_cycles; }),
      side_field("new_p50_cycles", Unit::Cycles, "new p50", "The same in the new runs.", next,
                 [](const S& side) { return side.p50_cycles; }),
      field<R>("median_change_cycles", Unit::Cycles, "p50 change",
               "new p50 − base p50; absent unless both sides have durations.",
               &R::median_change_cycles),
      field<R>("median_change", Unit::Change, "p50 change %",
               "`median_change_cycles / base p50`; absent for a base median of 0.",
               &R::median_change),
      field<R>("median_change_low_cycles", Unit::Cycles, "",
               "The low end of the 95% percentile bootstrap interval of the median change: 2000 "
               "resamples of each side with replacement, from a fixed seed mixed with the group's "
               "key, so the interval is the same on every run.",
               interval_end(false)),
      field<R>("median_change_high_cycles", Unit::Cycles, "", "Its high end.", interval_end(true)),
      display<R>("95% interval", Unit::Text, "The interval, `low .. high`.",
                 [](const R& group) -> std::optional<std::string> {
                   // Without an interval the display cell is absent rather than an empty range.
                   if (!group.median_change_interval) {
                     return std::nullopt;
                   }
                   // Each end is formatted as a cycles cell before joining. For example, -120 and
                   // 40 print as the two formatted cycle values separated by " .. ".
                   return table_cell(Unit::Cycles, value_of(group.median_change_interval->low)) +
                          " .. " +
                          table_cell(Unit::Cycles, value_of(group.median_change_interval->high));
                 }),
      field<R>("p_value", Unit::PValue, "",
               "The two-sided p-value of the Mann–Whitney U test of the base and new durations; "
               "absent without a test.",
               [](const R& group) -> std::optional<double> {
                 // The p-value, U and test method all come from the same optional test result, so
                 // a group without a test lacks all three, and their display cells with them.
                 return group.test ? std::optional(group.test->p_value) : std::nullopt;
               },
               {.schema = kAtMostOne}),
      display<R>("p-value", Unit::Text, "The p-value; `<0.0001` below 0.0001.",
                 [](const R& group) -> std::optional<std::string> {
                   if (!group.test) {
                     return std::nullopt;
                   }
                   return table_cell(Unit::PValue, value_of(group.test->p_value));
                 }),
      field<R>("u", Unit::Number, "",
               "U of the base durations: the pairs (base x, new y) with x > y, a tie counting ½.",
               [](const R& group) -> std::optional<double> {
                 return group.test ? std::optional(group.test->u) : std::nullopt;
               }),
      field<R>("test", Unit::Text, "test",
               "`exact` (the null distribution of U, with at most 50 durations a side and no "
               "value twice) or `normal` (the normal approximation, corrected for ties and "
               "continuity); absent without a test.",
               [](const R& group) -> std::optional<std::string_view> {
                 if (!group.test) {
                   return std::nullopt;
                 }
                 // Every method other than Exact is written as "normal", so the two categories
                 // listed with this field cover every value the reader can return.
                 return group.test->method == zerin_profile::TestMethod::Exact ? "exact" : "normal";
               },
               {.type = Type::Text, .categories = {"exact", "normal"}}),
      side_field("base_phase_cycles", Unit::Cycles, "base phase",
                 "The union of the group's sample intervals on the axis: the time during which at "
                 "least one tile ran the group.",
                 base, [](const S& side) { return side.phase_cycles; }),
      side_field("new_phase_cycles", Unit::Cycles, "new phase", "The same in the new runs.", next,
                 [](const S& side) { return side.phase_cycles; }),
      field<R>("phase_change_cycles", Unit::Cycles, "phase change",
               "new − base phase cycles: the group's impact on the span, which orders the rows.",
               &R::phase_change_cycles),
      field<R>("phase_change", Unit::Change, "",
               "`phase_change_cycles / base phase cycles`; absent for 0.", &R::phase_change),
      side_field("base_work_cycles", Unit::Cycles, "",
                 "The sum of the group's sample lengths on the axis.", base,
                 [](const S& side) { return side.work_cycles; }),
      side_field("new_work_cycles", Unit::Cycles, "", "The same in the new runs.", next,
                 [](const S& side) { return side.work_cycles; }),
      field<R>("work_change_cycles", Unit::Cycles, "", "new − base work cycles.",
               &R::work_change_cycles),
      side_field("base_work_low_cycles", Unit::Cycles, "",
                 "The least work of the group in one base run.", base,
                 [](const S& side) { return side.work_low_cycles; }),
      side_field("base_work_high_cycles", Unit::Cycles, "",
                 "The most work of the group in one base run.", base,
                 [](const S& side) { return side.work_high_cycles; }),
      side_field("new_work_low_cycles", Unit::Cycles, "", "The least in one new run.", next,
                 [](const S& side) { return side.work_low_cycles; }),
      side_field("new_work_high_cycles", Unit::Cycles, "", "The most in one new run.", next,
                 [](const S& side) { return side.work_high_cycles; }),
      side_field(
          "", Unit::Text, ranges ? "base work range" : "",
          "The base runs' range of work, shown with several runs per side.", base,
          [](const S& side) { return range_text(side.work_low_cycles, side.work_high_cycles); }),
      side_field(
          "", Unit::Text, ranges ? "new work range" : "", "The new runs' range of work, likewise.",
          next,
          [](const S& side) { return range_text(side.work_low_cycles, side.work_high_cycles); }),
      side_field("base_durations", Unit::Count, "",
                 "Per-invocation durations pooled over the base runs.", base,
                 [](const S& side) { return side.durations; }),
      side_field("new_durations", Unit::Count, "", "The same over the new runs.", next,
                 [](const S& side) { return side.durations; }),
      side_field("base_p95_cycles", Unit::Cycles, "",
                 "The element at index ⌊(n − 1) × 95 / 100⌋ of the ascending base durations.", base,
                 [](const S& side) { return side.p95_cycles; }),
      side_field("new_p95_cycles", Unit::Cycles, "", "The same of the new durations.", next,
                 [](const S& side) { return side.p95_cycles; }),
      side_field("base_maximum_cycles", Unit::Cycles, "", "The longest base duration.", base,
                 [](const S& side) { return side.maximum_cycles; }),
      side_field("new_maximum_cycles", Unit::Cycles, "", "The longest new duration.", next,
                 [](const S& side) { return side.maximum_cycles; }),
      field<R>("base_band_low_cycles", Unit::Cycles, "",
               "With `--base-calibration`: the band of the geometry the new median was measured "
               "in, the least minimum of the database's measurements of the geometries of the new "
               "samples whose duration equals the new median (the database keeps no 5th "
               "percentile, so the minimum stands for the lower edge); a new median inside the "
               "band is never significant. The group's other geometries play no part, so an "
               "inactive call measuring a few cycles does not stretch the band under a speed-up. "
               "Absent without the option, without new durations, or when the "
               "database measures none of those geometries.",
               band_end(false)),
      field<R>("base_band_high_cycles", Unit::Cycles, "", "The band's greatest 95th percentile.",
               band_end(true)),
      display<R>(band ? "base band" : "", Unit::Text, "The band, shown with `--base-calibration`.",
                 [](const R& group) -> std::optional<std::string> {
                   // The band display follows the band fields. It is absent when no band was
                   // computed; otherwise it shows the low and high cycles as a range, so a band
                   // with equal ends shows one number.
                   if (!group.base_band) {
                     return std::nullopt;
                   }
                   return range_text(group.base_band->low_cycles, group.base_band->high_cycles);
                 }),
  };
}

// The per-barrier comparison columns: the barrier's epoch and phase, which runs have it, then
// base, new and change columns for spread, time after the last arrival and duration, and finally
// each side's last arriving tile.
std::vector<Field<BarrierDiff>> barrier_diff_fields() {
  using R = BarrierDiff;
  using S = BarrierSide;
  const auto base = &R::base;
  const auto next = &R::next;
  return {
      field<R>("epoch", Unit::Id, "", "The barrier's epoch.", &R::epoch),
      field<R>("phase", Unit::Id, "", "The barrier's phase.", &R::phase),
      display<R>("epoch/phase", Unit::Text, "The barrier.",
                 [](const R& barrier) { return barrier_text(barrier.epoch, barrier.phase); }),
      field<R>("sides", Unit::Text, "in",
               "`both`, `base` or `new`: the runs that have the barrier.",
               [](const R& barrier) {
                 // The label comes from which optional sides are engaged, so a barrier present in
                 // only one set of runs reads "base" or "new".
                 return sides_text(barrier.base.has_value(), barrier.next.has_value());
               },
               {.categories = side_names()}),
      side_field("base_spread_cycles", Unit::Cycles, "base spread",
                 "Last arrival − first arrival, as `waits` gives it (a tile arrives at its first "
                 "kept sample of the barrier).",
                 base, [](const S& side) { return side.spread_cycles; }),
      side_field("new_spread_cycles", Unit::Cycles, "new spread", "The same in the new runs.", next,
                 [](const S& side) { return side.spread_cycles; }),
      field<R>("spread_change_cycles", Unit::Cycles, "spread change", "new − base spread.",
               &R::spread_change_cycles),
      side_field("base_after_last_arrival_cycles", Unit::Cycles, "base after last arrival",
                 "Last exit − last arrival.", base,
                 [](const S& side) { return side.after_last_arrival_cycles; }),
      side_field("new_after_last_arrival_cycles", Unit::Cycles, "new after last arrival",
                 "The same in the new runs.", next,
                 [](const S& side) { return side.after_last_arrival_cycles; }),
      field<R>("after_last_arrival_change_cycles", Unit::Cycles, "after last arrival change",
               "new − base.", &R::after_last_arrival_change_cycles),
      side_field("base_duration_cycles", Unit::Cycles, "", "Last exit − first arrival.", base,
                 [](const S& side) { return side.duration_cycles; }),
      side_field("new_duration_cycles", Unit::Cycles, "", "The same in the new runs.", next,
                 [](const S& side) { return side.duration_cycles; }),
      field<R>("duration_change_cycles", Unit::Cycles, "duration change",
               "new − base duration: the barrier's impact on the span, which orders the rows.",
               &R::duration_change_cycles),
      side_field("base_last_arriving_tile", Unit::Id, "base last tile",
                 "The last tile to arrive, as `waits` names it, in the first base run that has "
                 "the barrier.",
                 base, [](const S& side) { return side.last_arriving_tile; }),
      side_field("new_last_arriving_tile", Unit::Id, "new last tile", "The same in the new runs.",
                 next, [](const S& side) { return side.last_arriving_tile; }),
  };
}

// The per-tile comparison columns: the physical tile, which runs have it, then base and new
// samples, and base, new and change columns for work and latest end.
std::vector<Field<TileDiff>> tile_diff_fields() {
  using R = TileDiff;
  using S = TileSide;
  const auto base = &R::base;
  const auto next = &R::next;
  return {
      field<R>("physical_tile", Unit::Id, "tile",
               "The physical tile number; tile entries that share it are summed.",
               &R::physical_tile),
      field<R>(
          "sides", Unit::Text, "in", "`both`, `base` or `new`: the runs that have the tile.",
          [](const R& tile) { return sides_text(tile.base.has_value(), tile.next.has_value()); },
          {.categories = side_names()}),
      side_field("base_samples", Unit::Count, "base samples", "The tile's samples.", base,
                 [](const S& side) { return side.samples; }),
      side_field("new_samples", Unit::Count, "new samples", "The same in the new runs.", next,
                 [](const S& side) { return side.samples; }),
      side_field("base_work_cycles", Unit::Cycles, "base work",
                 "The sum of the tile's sample lengths on the axis.", base,
                 [](const S& side) { return side.work_cycles; }),
      side_field("new_work_cycles", Unit::Cycles, "new work", "The same in the new runs.", next,
                 [](const S& side) { return side.work_cycles; }),
      field<R>("work_change_cycles", Unit::Cycles, "work change", "new − base work.",
               &R::work_change_cycles),
      side_field("base_end", Unit::Cycles, "base end",
                 "The latest end of a sample of the tile on the axis.", base,
                 [](const S& side) { return side.end; }),
      side_field("new_end", Unit::Cycles, "new end", "The same in the new runs.", next,
                 [](const S& side) { return side.end; }),
      field<R>("end_change_cycles", Unit::Cycles, "end change",
               "new − base end: the tile's impact on the span, which orders the rows.",
               &R::end_change_cycles),
  };
}

// The whole-run columns. They are built by appending rather than as one literal because most
// figures come as a base_ and new_ pair generated by the both helper. The change columns are
// pushed between the pairs, so each change follows the figures it compares.
std::vector<Field<RunDiff>> run_diff_fields() {
  using R = RunDiff;
  using S = RunSide;
  std::vector<Field<R>> fields;
  // The figure of each side.
  const auto both = [&fields](const std::string& name, Unit unit, const std::string& meaning,
                              auto read, const Options& options = {}) {
    // The base field carries the given meaning, while the new field gets fixed text. Both share
    // the unit and the options, so a schema such as kAtMostOne bounds both sides alike.
    fields.push_back(field<R>(
        "base_" + name, unit, "", meaning, [read](const R& run) { return read(run.base); },
        options));
    fields.push_back(field<R>(
        "new_" + name, unit, "", "The same in the new runs.",
        [read](const R& run) { return read(run.next); }, options));
  };
  // Even the run count goes through the pair helper. Its base meaning names the base side, and the
  // new field's fixed text covers the other.
  both("runs", Unit::Count, "Runs on the base side.", [](const S& side) { return side.runs; });
  both("clock_hz", Unit::Hz, "The clock of the side's first run.",
       [](const S& side) { return side.clock_hz; });
  both("samples", Unit::Count, "Samples of a run.", [](const S& side) { return side.samples; });
  both("span_cycles", Unit::Cycles, "The latest end of any sample on the axis.",
       [](const S& side) { return side.span_cycles; });
  both("span_low_cycles", Unit::Cycles, "The shortest span of one run of the side.",
       [](const S& side) { return side.span_low_cycles; });
  both("span_high_cycles", Unit::Cycles, "The longest span of one run of the side.",
       [](const S& side) { return side.span_high_cycles; });
  // Pushed right after the span pairs, so span_change_cycles and span_change follow the six span
  // columns in output order.
  fields.push_back(
      field<R>("span_change_cycles", Unit::Cycles, "", "new − base span.", &R::span_change_cycles));
  fields.push_back(field<R>("span_change", Unit::Change, "",
                            "`span_change_cycles / base span`; absent for a base span of 0.",
                            &R::span_change));
  both("total_spread_cycles", Unit::Cycles,
       "The barriers' spreads (last arrival − first arrival) summed. It is no wait summed over "
       "tiles (`waits`' wait): each barrier counts how long its first tile waited, once.",
       [](const S& side) { return side.total_spread_cycles; });
  fields.push_back(field<R>("total_spread_change_cycles", Unit::Cycles, "",
                            "new − base summed spreads.", &R::total_spread_change_cycles));
  // The options argument reaches both generated fields, so base_exchange_share and
  // new_exchange_share both carry the at-most-one schema.
  both("exchange_share", Unit::Ratio,
       "Work of the exchange samples / work of all samples (lengths on the axis, summed over the "
       "side's runs).",
       [](const S& side) { return side.exchange_share; }, {.schema = kAtMostOne});
  fields.push_back(field<R>("exchange_share_change", Unit::Change, "",
                            "new − base exchange share; in points in tables.",
                            &R::exchange_share_change));
  return fields;
}

// Columns for each input profile: its side and file name, then the time-axis columns. lifted
// adapts axis_fields, which read AxisFacts, to read from the input's axis member, so those columns
// are not rewritten for RunInput.
std::vector<Field<RunInput>> run_input_fields() {
  using R = RunInput;
  // side accepts only the two categories base and new, matching the side names used throughout the
  // diff.
  std::vector<Field<R>> fields{
      field<R>("side", Unit::Text, "", "`base` or `new`.", &R::side,
               {.categories = {"base", "new"}}),
      field<R>("file", Unit::Text, "", "The profile file, as given.", &R::file),
  };
  append(fields,
         lifted<R>(axis_fields(), [](const R& input) -> const AxisFacts& { return input.axis; }));
  return fields;
}

// The top-level report fields: the fixed settings of the comparison, the input runs, then the run,
// group, barrier and tile sections.
std::vector<Field<DiffReport>> diff_fields(DiffGrouping grouping) {
  using R = DiffReport;
  // The grouping field's categories are every name kGroupings yields; the vector is reserved up
  // front because the count is known.
  std::vector<std::string> groupings;
  groupings.reserve(kGroupings.size());
  for (const DiffGrouping each : kGroupings) {
    groupings.emplace_back(zerin_profile::grouping_name(each));
  }
  // Group rows begin with the key columns of the chosen grouping, then the comparison columns.
  // Both flags are false here, so the work range and band display columns get empty headers in
  // this report's group list.
  std::vector<Field<GroupDiff>> groups = diff_key_fields(grouping);
  append(groups, group_diff_fields(false, false));
  // significance reads the constant kSignificance rather than a report member, so every report
  // writes the same value, capped at 1 by kAtMostOne. The runs list requires at least two items
  // through its schema. The group, barrier and tile lists read from report.diff as they stand; the
  // orders their meanings state are those of the vectors, not sorted here.
  return {
      field<R>("grouping", Unit::Text, "", "What the groups are: `--by`.",
               [](const R& report) { return zerin_profile::grouping_name(report.grouping); },
               {.views = {true, false, true}, .categories = groupings}),
      field<R>("significance", Unit::Number, "",
               "The p-value a significant change stays below (0.01).",
               [](const R&) { return zerin_profile::kSignificance; },
               {.views = {true, false, true}, .schema = kAtMostOne}),
      field<R>("threshold", Unit::Number, "",
               "The relative median change a significant change exceeds (`--threshold`, as a "
               "fraction).",
               &R::threshold, {.views = {true, false, true}}),
      field<R>("fail_on_regression", Unit::Number, "",
               "`--fail-on-regression` as a fraction; absent without it.", &R::fail_on_regression,
               {.views = {true, false, false}}),
      list_of<R>("runs", "Each compared profile and its time axis, base runs first.",
                 run_input_fields(), &R::runs,
                 {.views = {true, false, false}, .schema = R"({"minItems": 2})"}),
      object_of<R>("run", "The whole run on each side (section `run`).", run_diff_fields(),
                   [](const R& report) -> const RunDiff& { return report.diff.run; }),
      list_of<R>(
          "groups",
          "One row per group, largest |`phase_change_cycles`| first, then in key order "
          "(section `groups`).",
          std::move(groups),
          [](const R& report) -> const std::vector<GroupDiff>& { return report.diff.groups; }),
      list_of<R>(
          "barriers",
          "One row per barrier, largest |`duration_change_cycles`| first (section "
          "`barriers`).",
          barrier_diff_fields(),
          [](const R& report) -> const std::vector<BarrierDiff>& { return report.diff.barriers; }),
      list_of<R>("tiles",
                 "One row per tile, largest |`end_change_cycles`| first (section `tiles`).",
                 tile_diff_fields(),
                 [](const R& report) -> const std::vector<TileDiff>& { return report.diff.tiles; }),
  };
}

}  // namespace zerin_report

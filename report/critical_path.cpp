/*
 * Describes the critical-path report as fields: a summary of the path, then lists of (operation,
 * kernel) pairs, kinds and segments. on_path_fields gives pair rows and kind rows the same
 * figures: cycles on the path, milliseconds, share of the path span and imbalance. Both lists
 * therefore take the clock and the path span as arguments, and their lambdas capture them.
 * critical_path_fields reads most figures from report.path and passes its own arguments down to
 * the nested lists. The listed segments come from report.listed, while path.segments only supplies
 * segment_count.
 */
#include "report/critical_path.h"

#include "core/kinds.h"
#include "profile/time_base.h"

namespace zerin_report {

using zerin_profile::phases::PathKernel;
using zerin_profile::phases::PathKind;
using zerin_profile::phases::PathSegment;
using zerin_profile::phases::PathSegmentKind;

namespace {

// The figures a pair and a kind on the critical path share.
template <typename R>
std::vector<Field<R>> on_path_fields(std::uint64_t clock_hz, std::uint64_t path_cycles,
                                     const std::string& on_path, const std::string& imbalance) {
  // R must have on_path_cycles and imbalance_cycles. Only the help for on-path time and for
  // imbalance differs between pairs and kinds, so the caller passes them in. The exact imbalance
  // has no table header; the display entry after it gives the value rounded to whole cycles.
  return {
      field<R>("on_path_cycles", Unit::Cycles, "on path", on_path, &R::on_path_cycles),
      field<R>("on_path_ms", Unit::Ms, "on path ms", "The same in milliseconds.",
               [clock_hz](const R& row) {
                 // clock_hz is captured by value when the list is built, so another clock needs a
                 // fresh list.
                 return zerin_profile::cycles_to_ms(row.on_path_cycles, clock_hz);
               }),
      field<R>("share_of_path", Unit::Ratio, "of path",
               "`on path / path span`; absent when the path span is 0.",
               [path_cycles](const R& row) {
                 // A fraction of the path span, e.g. 300 cycles on a 1 200-cycle path gives 0.25.
                 // Per the help, it is absent when path_cycles is 0.
                 return share_of(static_cast<double>(row.on_path_cycles), path_cycles);
               }),
      field<R>("imbalance_cycles", Unit::Cycles, "", imbalance, &R::imbalance_cycles),
      display<R>("imbalance", Unit::Cycles, "The imbalance, rounded to whole cycles.",
                 [](const R& row) { return rounded_cycles(row.imbalance_cycles); }),
  };
}

}  // namespace

std::vector<Field<PathKernel>> path_kernel_fields(std::uint64_t clock_hz,
                                                  std::uint64_t path_cycles) {
  using R = PathKernel;
  // The pair comes first, then the figures shared with kinds.
  std::vector<Field<R>> fields{
      field<R>("operation", Unit::Text, "operation", "The operation.", &R::operation),
      field<R>("kernel", Unit::Text, "kernel", "The kernel.", &R::kernel),
  };
  // Example of the imbalance rule: on a path over two barriers, the late tiles spent 500 and 300
  // cycles on a pair whose mean over each barrier's tiles was 350 and 250. On path is then 800,
  // and the imbalance is 800 − 600 = 200. Had the means summed past 800, it would be 0.
  append(fields,
         on_path_fields<R>(clock_hz, path_cycles,
                           "Its time on the critical path: the late tiles' counted compute of "
                           "the pair that the phase analysis gives the path's barriers.",
                           "`on path − Σ over the path's barriers of the mean work of the pair "
                           "over the barrier's tiles`, floored at 0: how much longer the late "
                           "tiles ran it than the average tile."));
  return fields;
}

std::vector<Field<PathKind>> path_kind_fields(std::uint64_t clock_hz, std::uint64_t path_cycles) {
  using R = PathKind;
  // The step kinds a late tile's samples have before its barrier, then the
  // tile time no sample covers and the barrier segments.
  std::vector<std::string> kinds(zerin_profile::kStepKindNames.begin() + 1,
                                 zerin_profile::kStepKindNames.end());
  // The categories are the step kind names after the first entry of kStepKindNames, then the
  // unknown kind's name and the two kinds that no sample's step kind gives.
  kinds.insert(kinds.end(),
               {std::string(zerin_profile::kUnknownKindName), "unaccounted", "barrier"});
  std::vector<Field<R>> fields{
      field<R>("kind", Unit::Text, "kind",
               "`compute`, `synchronization`, `idle` or `unknown`: the lengths of the late tile's "
               "samples of that step kind before the barrier (after its previous sample of a "
               "barrier it takes part in), counted or not; `unaccounted`: tile-segment time that "
               "no sample covers; "
               "`barrier`: the barrier segments.",
               &R::kind, {.type = Type::Text, .categories = kinds}),
  };
  // Barrier time per tile is max(0, exit − last arrival). A tile exiting at 1 000 after a last
  // arrival at 900 has 100; one whose exit reads 880 counts 0.
  append(fields,
         on_path_fields<R>(clock_hz, path_cycles,
                           "Time of the kind on the critical path. Samples of one tile may "
                           "overlap, so the kinds can add up to more than the path span.",
                           "`on path − Σ over the path's barriers of the mean of the same over "
                           "the barrier's tiles`, floored at 0 (a tile's barrier time being "
                           "`max(0, exit − last arrival)`)."));
  return fields;
}

std::vector<Field<PathSegment>> path_segment_fields(std::uint64_t clock_hz) {
  using R = PathSegment;
  return {
      field<R>("kind", Unit::Text, "segment",
               "`tile`: a late tile running up to its arrival; `barrier`: a barrier after its last "
               "arrival, until the path leaves it.",
               [](const R& segment) {
                 // Only Tile maps to "tile"; every other PathSegmentKind value is written
                 // "barrier", matching the two categories.
                 return std::string_view(segment.kind == PathSegmentKind::Tile ? "tile"
                                                                               : "barrier");
               },
               {.categories = {"tile", "barrier"}}),
      field<R>("epoch", Unit::Id, "", "The epoch of the barrier the segment leads to, or is.",
               &R::epoch),
      field<R>("phase", Unit::Id, "", "The phase of that barrier.", &R::phase),
      display<R>("epoch/phase", Unit::Text, "The barrier the segment leads to, or is.",
                 [](const R& segment) { return barrier_text(segment.epoch, segment.phase); }),
      field<R>("tile", Unit::Id, "tile",
               "The late tile of a tile segment; absent for a barrier segment.", &R::tile),
      field<R>("start", Unit::Cycles, "start",
               "Where the segment starts: the end of the segment before it.", &R::start),
      field<R>("end", Unit::Cycles, "end",
               "Its end: the tile's arrival, or the exit of the tile that continues the path (the "
               "last exit for the final barrier).",
               &R::end),
      field<R>("length_cycles", Unit::Cycles, "length",
               "`end − start`, floored at 0 (a tile that left a barrier before its last arrival "
               "makes a segment end before it starts).",
               &R::length_cycles),
      field<R>("length_ms", Unit::Ms, "length ms", "The length in milliseconds.",
               [clock_hz](const R& segment) {
                 // Converts the stored, floored length, so a segment whose end (1 150) precedes
                 // its start (1 200) shows 0 cycles and 0 ms.
                 return zerin_profile::cycles_to_ms(segment.length_cycles, clock_hz);
               }),
  };
}

std::vector<Field<CriticalPathReport>> critical_path_fields(std::uint64_t clock_hz,
                                                            std::uint64_t path_cycles) {
  using R = CriticalPathReport;
  // clock_hz here is the record's own clock, while the nested lists use the clock_hz argument.
  // Callers must pass the same clock for both sets of milliseconds to agree, and path_cycles
  // should be the span of this path for the shares to be of it.
  return {
      field<R>("clock_hz", Unit::Hz, "Hz", "The tiles' clock frequency.", &R::clock_hz),
      field<R>("start", Unit::Cycles, "from",
               "Where the path starts: the start of its first tile's first kept sample.",
               [](const R& report) { return report.path.start; }),
      field<R>("end", Unit::Cycles, "to", "The last exit of its final barrier.",
               [](const R& report) { return report.path.end; }),
      field<R>("path_span_cycles", Unit::Cycles, "path span",
               "`end − start`, 0 when that is negative: the path's length.",
               [](const R& report) { return report.path.path_span_cycles; }),
      field<R>("path_span_ms", Unit::Ms, "path span", "The same in milliseconds.",
               [](const R& report) {
                 // The summary's milliseconds use report.clock_hz rather than the argument.
                 return zerin_profile::cycles_to_ms(report.path.path_span_cycles, report.clock_hz);
               }),
      field<R>("after_path_cycles", Unit::Cycles, "after the path",
               "`last sample's end − end`, floored at 0: the run after the final barrier, off the "
               "path. Without barriers, the whole span.",
               [](const R& report) { return report.path.after_path_cycles; }),
      field<R>("after_path_ms", Unit::Ms, "after the path", "The same in milliseconds.",
               [](const R& report) {
                 // For example, a last sample ending at 10 000 and a path ending at 9 400 give 600
                 // cycles after the path. Without barriers, the whole span counts as after the
                 // path.
                 return zerin_profile::cycles_to_ms(report.path.after_path_cycles, report.clock_hz);
               }),
      field<R>("profile_span_cycles", Unit::Cycles, "last sample's end",
               "The latest end of any sample on the axis: the profile's span, as `info` gives "
               "it.",
               [](const R& report) { return report.path.profile_span_cycles; }),
      field<R>("barriers", Unit::Count, "barriers",
               "Barriers on the path (a barrier is visited once).",
               [](const R& report) { return report.path.barriers; }),
      field<R>("segment_count", Unit::Count, "segments",
               "Segments of the path: a tile segment and a barrier segment per barrier.",
               [](const R& report) { return report.path.segments.size(); }),
      list_of<R>(
          "kernels",
          "Every (operation, kernel) pair with time on the path, by it (largest first), "
          "then by operation and kernel.",
          path_kernel_fields(clock_hz, path_cycles),
          [](const R& report) -> const std::vector<PathKernel>& { return report.path.kernels; }),
      list_of<R>("kinds",
                 "The path's time by what the late tiles did, largest first (then compute, "
                 "synchronization, idle, unknown, unaccounted, barrier).",
                 path_kind_fields(clock_hz, path_cycles),
                 [](const R& report) -> const std::vector<PathKind>& { return report.path.kinds; }),
      list_of<R>("segments",
                 "The segments listed: the command's `--segments N` longest (default 10), longest "
                 "first, equal lengths in time order.",
                 path_segment_fields(clock_hz), &R::listed),
  };
}

}  // namespace zerin_report

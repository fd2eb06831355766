// critical-path: the chain of late tiles and barriers that sets the run's
// length, with the kernels and kinds of work on it.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "profile/phases/critical_path.h"
#include "report/critical_path.h"

namespace zerin_commands {
namespace {

using zerin_profile::phases::CriticalPath;
using zerin_profile::phases::PathSegment;

// The results of the subcommand: where every analysis call of it is.
struct CriticalPathResults {
  // The axis facts of the loaded input, passed on to the document's input line.
  AxisFacts axis;
  // Holds either the path or an error; run_critical_path checks it before using the value.
  zerin_profile::Result<CriticalPath> path;
};

// Passes shared_clock and threads straight to the analysis and copies the input's axis beside the
// result.
CriticalPathResults critical_path_results(const ProfileOnAxis& input, bool shared_clock,
                                          zerin_profile::Threads threads) {
  return {input.axis, zerin_profile::phases::critical_path(input.profile, shared_clock, threads)};
}

// Returns the `count` longest segments, longest first (equal lengths in time
// order).
std::vector<PathSegment> longest(const std::vector<PathSegment>& segments, std::size_t count) {
  // Sorts a copy, so the report keeps every segment in its original order. stable_sort keeps ties
  // in time order: lengths 5, 9, 5 with count 2 give 9, then the first 5.
  std::vector<PathSegment> result = segments;
  std::stable_sort(result.begin(), result.end(),
                   [](const PathSegment& left, const PathSegment& right) {
                     return left.length_cycles > right.length_cycles;
                   });
  // A count above the size keeps every segment; a count of 0 keeps none.
  result.resize(std::min(count, result.size()));
  return result;
}

}  // namespace

int run_critical_path(const CriticalPathOptions& options) {
  // The output is opened before the load, so an unwritable output fails without the cost of
  // loading.
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  // Spread over ranks, each may load only its share: the analysis scans
  // nothing else.
  const auto input =
      load_share_or_complain(options.file, options.common.quiet, options.shared_clock);
  if (!input) {
    return kUsageError;
  }
  const zerin_profile::CompactProfile& profile = input->profile;
  Progress progress(show_progress(options.common));
  progress.stage("finding the critical path");
  const CriticalPathResults results =
      critical_path_results(*input, options.shared_clock, options.common.threads);
  progress.clear();
  // An analysis failure exits with kAnalysisError, apart from the kUsageError used for output and
  // load failures.
  if (!results.path) {
    complain(results.path.error().message);
    return kAnalysisError;
  }

  // The report holds the whole path and, separately, the listed longest segments; the sections and
  // the JSON both read from it.
  const zerin_report::CriticalPathReport report{
      profile.clock_hz(), results.path.value(),
      longest(results.path.value().segments, options.segments)};
  const CriticalPath& path = report.path;
  const std::vector<PathSegment>& segments = report.listed;
  const std::uint64_t clock_hz = profile.clock_hz();
  const std::uint64_t span = path.path_span_cycles;
  // Converts cycles to milliseconds with the profile's clock, for the lead lines.
  const auto ms = [clock_hz](std::uint64_t cycles) {
    return ms_text(zerin_profile::cycles_to_ms(cycles, clock_hz));
  };
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {
      fmt::format(
          "path span {} cycles ({} ms): from {}, its first tile's first kept sample, to {}, "
          "the final barrier's last exit; through {} barriers in {} segments",
          cycles_text(span), ms(span), cycles_text(path.start), cycles_text(path.end),
          cycles_text(path.barriers), cycles_text(path.segments.size())),
      fmt::format("after the path, {} cycles ({} ms) run on to the last sample's end at {}: "
                  "compute after the final barrier is not on the path",
                  cycles_text(path.after_path_cycles), ms(path.after_path_cycles),
                  cycles_text(path.profile_span_cycles))};
  // Each rows_section carries the text shown when its list is empty; the segments title states how
  // many are listed out of how many there are.
  document.sections = {
      rows_section("kernels", "kernels on the path",
                   zerin_report::path_kernel_fields(clock_hz, span), path.kernels,
                   "no counted compute on the path"),
      rows_section("kinds", "kinds of time on the path",
                   zerin_report::path_kind_fields(clock_hz, span), path.kinds,
                   "no path: the profile has no barriers"),
      rows_section(
          "segments",
          fmt::format("the {} longest of {} segments", segments.size(), path.segments.size()),
          zerin_report::path_segment_fields(clock_hz), segments),
  };
  // Captures report by reference, so this must run before run_critical_path returns; emit calls it
  // within this scope.
  document.results = [&report, clock_hz, span] {
    return record_json(zerin_report::critical_path_fields(clock_hz, span), report);
  };
  return emit(options.common, *out, document);
}

}  // namespace zerin_commands

// exchanges: every exchange barrier with its arrival skew, and the
// profile-wide exchange summary.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/records.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"

namespace zerin_cli {
namespace {

// The results of the subcommand: where every analysis call of it is.
struct ExchangesResults {
  // The axis facts from axis_facts; the report shows them as the input description, and the
  // barriers are measured on the axis they name.
  AxisFacts axis;
  std::vector<zerin_profile::ExchangeBoundary> barriers;  // on the report's axis
  zerin_profile::ExchangeActivitySummary summary;
  // What marks the barriers whose last tile by arrival differs.
  std::vector<zerin_profile::phases::BarrierArrival> arrivals;
};

// Runs every analysis for the subcommand in one place and returns the results in member order.
ExchangesResults exchanges_results(const zerin_profile::CompactProfile& profile, bool shared_clock,
                                   zerin_profile::Threads threads) {
  // Computed first because exchange_boundaries needs axis.axis, and the results also keep the
  // whole facts.
  const AxisFacts axis = axis_facts(profile, shared_clock);
  return {axis, zerin_profile::exchange_boundaries(profile, axis.axis, threads),
          zerin_profile::exchange_activity_summary(profile, threads),
          zerin_profile::phases::barrier_arrivals(profile, shared_clock, threads)};
}

}  // namespace

int run_exchanges(const ExchangesOptions& options) {
  // The output is opened before the profile is loaded, so a bad output fails before a possibly
  // costly load; both failures return kUsageError.
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.common.quiet);
  if (!profile) {
    return kUsageError;
  }
  Progress progress(show_progress(options.common));
  progress.stage("analysing exchanges");
  const ExchangesResults results =
      exchanges_results(*profile, options.shared_clock, options.common.threads);
  // Clears the progress display before anything is emitted.
  progress.clear();

  const std::uint64_t clock_hz = profile->clock_hz();
  const std::span<const zerin_profile::phases::BarrierArrival> arrivals(results.arrivals);
  // Counts the barriers whose last tile by arrival differs, according to other_last_tile. For
  // example, 2 such barriers out of 7 give last_tile_note(2, 7).
  std::size_t marked = 0;
  for (const zerin_profile::ExchangeBoundary& barrier : results.barriers) {
    marked += zerin_profile::phases::other_last_tile(barrier, arrivals) ? 1U : 0U;
  }
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = last_tile_note(marked, results.barriers.size());
  document.sections = {
      rows_section(
          "barriers",
          fmt::format("{} exchange barriers, in order of completion", results.barriers.size()),
          barrier_fields(clock_hz, arrivals), results.barriers, "no exchange barriers"),
      record_section("summary", "summary", summary_fields(), results.summary, clock_hz),
  };
  // Captures results by reference, and arrivals is a span into results.arrivals. The lambda
  // therefore stays valid only while results lives, which covers the emit call below.
  document.results = [&results, clock_hz, arrivals] {
    return Json{
        {"clock_hz", clock_hz},
        {"barriers", list_json(barrier_fields(clock_hz, arrivals),
                               std::span<const zerin_profile::ExchangeBoundary>(results.barriers))},
        {"summary", record_json(summary_fields(), results.summary)},
    };
  };
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli

// exchanges: every exchange barrier with its arrival skew, and the
// profile-wide exchange summary.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "report/exchanges.h"

namespace zerin_commands {

int run_exchanges(const ExchangesOptions& options) {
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
  Progress progress(show_progress(options.common));
  progress.stage("analysing exchanges");
  // Where every analysis call of the subcommand is.
  const AxisFacts& axis = input->axis;
  const zerin_report::ExchangesReport report =
      zerin_report::exchanges_report(input->profile, options.shared_clock, options.common.threads);
  progress.clear();

  const std::uint64_t clock_hz = report.clock_hz;
  const std::span<const zerin_profile::phases::BarrierArrival> arrivals(report.arrivals);
  std::size_t marked = 0;
  for (const zerin_profile::ExchangeBoundary& barrier : report.barriers) {
    marked += zerin_profile::phases::other_last_tile(barrier, arrivals) ? 1U : 0U;
  }
  Document document;
  document.input = {{options.file}, axis};
  document.lead = last_tile_note(marked, report.barriers.size());
  document.sections = {
      rows_section(
          "barriers",
          fmt::format("{} exchange barriers, in order of completion", report.barriers.size()),
          zerin_report::barrier_fields(clock_hz, arrivals), report.barriers,
          "no exchange barriers"),
      record_section("summary", "summary", zerin_report::summary_fields(), report.summary,
                     clock_hz),
  };
  document.results = [&report] {
    return record_json(zerin_report::exchanges_fields(report), report);
  };
  return emit(options.common, *out, document);
}

}  // namespace zerin_commands

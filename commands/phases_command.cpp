// phases: the compute leading up to every barrier, with its kernels.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "report/phases.h"

namespace zerin_commands {

using zerin_profile::phases::PhaseWork;

// Returns kUsageError when the output cannot be opened or the input cannot be loaded; otherwise it
// analyses the loaded share, fills a document with a phases section and a kernels section, and
// returns whatever emit returns.
int run_phases(const PhasesOptions& options) {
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
  progress.stage("analysing phases");
  // Where every analysis call of the subcommand is.
  const AxisFacts& axis = input->axis;
  const zerin_report::PhasesReport report =
      zerin_report::phases_report(input->profile, options.shared_clock, options.common.threads);
  progress.clear();

  const std::uint64_t clock_hz = report.clock_hz;
  // Builds a single list of kernel rows from every phase's kernels, reached through the member
  // pointer.
  const std::vector<zerin_report::KernelRow> kernels =
      zerin_report::kernel_rows(report.phases, &PhaseWork::kernels);
  const std::span<const zerin_profile::phases::BarrierArrival> arrivals(report.arrivals);
  // Only phases that end at an exchange are counted in closed, so the lead note says how many of
  // those barriers, not how many of all phases, had another tile last by arrival.
  std::size_t closed = 0;
  std::size_t marked = 0;
  for (const PhaseWork& phase : report.phases) {
    if (phase.exchange) {
      ++closed;
      marked += zerin_profile::phases::other_last_tile(*phase.exchange, arrivals) ? 1U : 0U;
    }
  }
  Document document;
  document.input = {{options.file}, axis};
  document.lead = last_tile_note(marked, closed);
  // The sections keep references to report.phases and kernels, and the results lambda keeps one to
  // report, so these locals must stay alive until emit below has written the document.
  document.sections = {
      rows_section("phases", fmt::format("{} phases, in order of start", report.phases.size()),
                   zerin_report::phase_fields(clock_hz, arrivals), report.phases, "no phases"),
      rows_section("kernels", "kernels", zerin_report::kernel_row_fields(), kernels),
  };
  document.results = [&report] { return record_json(zerin_report::phases_fields(report), report); };
  return emit(options.common, *out, document);
}

}  // namespace zerin_commands

// phases: the compute leading up to every barrier, with its kernels.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/records.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/phase_work.h"

namespace zerin_cli {
namespace {

using zerin_profile::phases::PhaseWork;

// The results of the subcommand: where every analysis call of it is.
struct PhasesResults {
  // The axis facts are computed with the same shared_clock as the two analyses below, so the
  // reported axis matches theirs.
  AxisFacts axis;
  std::vector<PhaseWork> phases;
  // What marks the barriers whose last tile by arrival differs.
  std::vector<zerin_profile::phases::BarrierArrival> arrivals;
};

// All three calls use the same profile and shared_clock, so the phases and arrivals they return
// describe the same time axis.
PhasesResults phases_results(const zerin_profile::CompactProfile& profile, bool shared_clock,
                             zerin_profile::Threads threads) {
  return {axis_facts(profile, shared_clock),
          zerin_profile::phases::phase_work(profile, shared_clock, threads),
          zerin_profile::phases::barrier_arrivals(profile, shared_clock, threads)};
}

}  // namespace

int run_phases(const PhasesOptions& options) {
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.common.quiet);
  if (!profile) {
    return kUsageError;
  }
  Progress progress(show_progress(options.common));
  progress.stage("analysing phases");
  const PhasesResults results =
      phases_results(*profile, options.shared_clock, options.common.threads);
  progress.clear();

  const std::uint64_t clock_hz = profile->clock_hz();
  // The kernel rows are built from the phases for the second section.
  const std::vector<KernelRow> kernels = kernel_rows(results.phases);
  // The span points into results.arrivals, which must outlive every use of it, including inside
  // the lambda below.
  const std::span<const zerin_profile::phases::BarrierArrival> arrivals(results.arrivals);
  // closed counts the phases that end at an exchange barrier, and marked counts those among them
  // where other_last_tile reports a match. Both numbers feed the lead note.
  std::size_t closed = 0;
  std::size_t marked = 0;
  for (const PhaseWork& phase : results.phases) {
    if (phase.exchange) {
      ++closed;
      marked += zerin_profile::phases::other_last_tile(*phase.exchange, arrivals) ? 1U : 0U;
    }
  }
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = last_tile_note(marked, closed);
  document.sections = {
      rows_section("phases", fmt::format("{} phases, in order of start", results.phases.size()),
                   phase_fields(clock_hz, arrivals), results.phases, "no phases"),
      rows_section("kernels", "kernels", kernel_row_fields(), kernels),
  };
  // results is captured by reference and arrivals still points into it, so this lambda is only
  // valid while run_phases is running, that is, inside emit.
  document.results = [&results, clock_hz, arrivals] {
    return Json{{"clock_hz", clock_hz},
                {"phases", list_json(phase_fields(clock_hz, arrivals),
                                     std::span<const PhaseWork>(results.phases))}};
  };
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli

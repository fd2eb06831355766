// waits: how long the tiles waited at each barrier, for which tile, and the
// kernels that made it late.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/records.h"
#include "profile/phases/waits.h"

namespace zerin_cli {
namespace {

using zerin_profile::phases::BarrierWait;
using zerin_profile::phases::KernelWait;
using zerin_profile::phases::TileWait;
using zerin_profile::phases::WaitReport;

// The results of the subcommand: where every analysis call of it is.
struct WaitsResults {
  AxisFacts axis;
  WaitReport report;
};

// Computes the axis facts and the wait report from the same shared_clock choice, so the input
// description matches the figures.
WaitsResults waits_results(const zerin_profile::CompactProfile& profile, bool shared_clock,
                           zerin_profile::Threads threads) {
  return {axis_facts(profile, shared_clock),
          zerin_profile::phases::waits(profile, shared_clock, threads)};
}

}  // namespace

int run_waits(const WaitsOptions& options) {
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.common.quiet);
  if (!profile) {
    return kUsageError;
  }
  Progress progress(show_progress(options.common));
  progress.stage("analysing waits");
  WaitsResults results = waits_results(*profile, options.shared_clock, options.common.threads);
  progress.clear();

  WaitReport& report = results.report;
  // Counted before truncation, so the lead gives every barrier even when fewer rows are kept.
  const std::size_t barriers = report.barriers.size();
  const std::optional<std::size_t> limit = row_limit(options.common, options.limit);
  // Each list is cut to the same limit on its own; keep_first returns how many were dropped, for
  // each section to report. Truncation happens in the report itself, so the JSON lists below are
  // limited too.
  const std::size_t barriers_left_out = keep_first(report.barriers, limit);
  const std::size_t tiles_left_out = keep_first(report.tiles, limit);
  const std::size_t kernels_left_out = keep_first(report.kernels, limit);

  const std::uint64_t clock_hz = profile->clock_hz();
  Document document;
  document.input = {{options.file}, results.axis};
  // Participations and total wait are report-wide figures, unaffected by the row limit applied
  // above.
  document.lead = {fmt::format(
      "{} barriers, {} participations; total wait {} cycles ({} ms)", cycles_text(barriers),
      cycles_text(report.participations), cycles_text(report.total_wait_cycles),
      ms_text(zerin_profile::cycles_to_ms(report.total_wait_cycles, clock_hz)))};
  // Only the barriers section gives its own text for an empty list; tiles and kernels use
  // limited_section's default.
  document.sections = {
      limited_section("barriers", "barriers by total wait", barrier_wait_fields(clock_hz),
                      report.barriers, barriers_left_out, "no barriers"),
      limited_section("tiles", "tiles by wait imposed", tile_wait_fields(clock_hz), report.tiles,
                      tiles_left_out),
      limited_section("kernels", "kernels by blamed wait", kernel_wait_fields(clock_hz),
                      report.kernels, kernels_left_out),
  };
  // Captures the report by reference, so this must run before run_waits returns; emit below calls
  // it within this scope.
  document.results = [&report, clock_hz] {
    return Json{
        {"clock_hz", clock_hz},
        {"participations", report.participations},
        {"total_wait_cycles", report.total_wait_cycles},
        {"total_wait_ms", zerin_profile::cycles_to_ms(report.total_wait_cycles, clock_hz)},
        {"barriers",
         list_json(barrier_wait_fields(clock_hz), std::span<const BarrierWait>(report.barriers))},
        {"tiles", list_json(tile_wait_fields(clock_hz), std::span<const TileWait>(report.tiles))},
        {"kernels",
         list_json(kernel_wait_fields(clock_hz), std::span<const KernelWait>(report.kernels))},
    };
  };
  // Returns emit's status.
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli

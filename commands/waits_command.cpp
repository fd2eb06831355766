// waits: how long the tiles waited at each barrier, for which tile, and the
// kernels that made it late.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "profile/phases/waits.h"
#include "report/waits.h"

namespace zerin_commands {
namespace {

using zerin_profile::phases::WaitReport;

// The results of the subcommand: where every analysis call of it is.
struct WaitsResults {
  AxisFacts axis;
  WaitReport report;
};

WaitsResults waits_results(const ProfileOnAxis& input, bool shared_clock,
                           zerin_profile::Threads threads) {
  // The axis facts pass straight through from the loaded input; only the wait report is computed
  // here.
  return {input.axis, zerin_profile::phases::waits(input.profile, shared_clock, threads)};
}

}  // namespace

int run_waits(const WaitsOptions& options) {
  // The output is opened before the profile is loaded, so a bad destination fails before any
  // analysis.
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
  progress.stage("analysing waits");
  WaitsResults results = waits_results(*input, options.shared_clock, options.common.threads);
  progress.clear();

  // The analysis report is moved into waits_report; from here on only waits.waits is valid, not
  // results.report.
  zerin_report::WaitsReport waits =
      zerin_report::waits_report(profile.clock_hz(), std::move(results.report));
  WaitReport& report = waits.waits;
  // The barrier and tile totals are taken before keep_first trims the lists, so the lead line
  // states full counts while the tables show only the kept rows.
  const std::size_t barriers = report.barriers.size();
  const std::size_t tiles = waits.participating_tiles;
  // One limit applies separately to each of the three tables, and each keep_first returns how many
  // rows its own table dropped.
  const std::optional<std::size_t> limit = row_limit(options.common, options.limit);
  const std::size_t barriers_left_out = keep_first(report.barriers, limit);
  const std::size_t tiles_left_out = keep_first(report.tiles, limit);
  const std::size_t kernels_left_out = keep_first(report.kernels, limit);

  const std::uint64_t clock_hz = waits.clock_hz;
  // Summed over tiles, the wait is no stretch of time; a tile's mean is.
  const double mean_wait =
      tiles == 0 ? 0.0 : static_cast<double>(report.wait_tile_cycles) / static_cast<double>(tiles);
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {fmt::format(
      "{} barriers, {} participations of {} tiles; wait {} tile-cycles ({} tile-ms), "
      "a mean of {} cycles ({} ms) per tile",
      cycles_text(barriers), cycles_text(report.participations), cycles_text(tiles),
      cycles_text(report.wait_tile_cycles),
      ms_text(zerin_profile::cycles_to_ms(report.wait_tile_cycles, clock_hz)),
      cycles_text(static_cast<std::uint64_t>(std::llround(mean_wait))),
      ms_text(tiles == 0 ? 0.0
                         : zerin_profile::cycles_to_ms(report.wait_tile_cycles, clock_hz) /
                               static_cast<double>(tiles)))};
  document.sections = {
      limited_section("barriers", "barriers by wait", zerin_report::barrier_wait_fields(clock_hz),
                      report.barriers, barriers_left_out, "no barriers"),
      limited_section("tiles", "tiles by wait imposed", zerin_report::tile_wait_fields(clock_hz),
                      report.tiles, tiles_left_out),
      limited_section("kernels", "kernels by blamed wait",
                      zerin_report::kernel_wait_fields(clock_hz), report.kernels, kernels_left_out),
  };
  // report refers to waits.waits, which keep_first already trimmed, so the JSON rows are cut to
  // the same limit as the tables. The lambda captures waits by reference, which holds because emit
  // runs before run_waits returns.
  document.results = [&waits, clock_hz] {
    return record_json(zerin_report::waits_fields(clock_hz), waits);
  };
  return emit(options.common, *out, document);
}

}  // namespace zerin_commands

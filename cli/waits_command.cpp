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

WaitsResults waits_results(const zerin_profile::CompactProfile& profile, bool shared_clock,
                           zerin_profile::Threads threads) {
  return {axis_facts(profile, shared_clock),
          zerin_profile::phases::waits(profile, shared_clock, threads)};
}

// Keeps the first `limit` records, if there is a limit.
template <typename Record>
void keep_first(std::vector<Record>& records, std::optional<std::size_t> limit) {
  if (limit && records.size() > *limit) {
    records.resize(*limit);
  }
}

// Returns "N barriers by total wait", saying when the list is cut.
std::string title(std::size_t shown, std::size_t all, std::string_view noun,
                  std::string_view order) {
  return shown == all ? fmt::format("{} {} by {}", all, noun, order)
                      : fmt::format("{} of {} {} by {}", shown, all, noun, order);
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
  const std::size_t barriers = report.barriers.size();
  const std::size_t tiles = report.tiles.size();
  const std::size_t kernels = report.kernels.size();
  keep_first(report.barriers, options.limit);
  keep_first(report.tiles, options.limit);
  keep_first(report.kernels, options.limit);

  const std::uint64_t clock_hz = profile->clock_hz();
  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {fmt::format(
      "{} barriers, {} participations; total wait {} cycles ({} ms)", cycles_text(barriers),
      cycles_text(report.participations), cycles_text(report.total_wait_cycles),
      ms_text(zerin_profile::cycles_to_ms(report.total_wait_cycles, clock_hz)))};
  document.sections = {
      rows_section("barriers", title(report.barriers.size(), barriers, "barriers", "total wait"),
                   barrier_wait_fields(clock_hz), report.barriers, "no barriers"),
      rows_section("tiles", title(report.tiles.size(), tiles, "tiles", "wait imposed"),
                   tile_wait_fields(clock_hz), report.tiles),
      rows_section("kernels", title(report.kernels.size(), kernels, "kernels", "blamed wait"),
                   kernel_wait_fields(clock_hz), report.kernels),
  };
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
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli

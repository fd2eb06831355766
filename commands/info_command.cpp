// info: what a profile holds and how it is placed on the time axis, before
// any analysis.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "commands/commands.h"
#include "commands/progress.h"
#include "io/format_version.h"
#include "io/zpc_reader.h"
#include "io/zpc_summary.h"
#include "profile/time_base.h"
#include "report/info.h"

namespace zerin_commands {
namespace {

// Returns the figures of a .zpc file from its index and summary alone, which
// it reads in time and memory of its tiles, whatever its samples; nothing
// when the file is not one, has no summary or a summary that cannot tell (or
// is damaged: the load then says how).
std::optional<zerin_report::ProfileInfo> index_info(const std::string& path, bool shared_clock) {
  std::error_code error;
  if (path == "-" || !std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;  // a pipe or FIFO is read once, by the load
  }
  const auto reader = zerin_io::ZpcReader::open(path, load_limits(), zerin_io::ZpcOpen::IndexOnly);
  if (!reader) {
    return std::nullopt;
  }
  const zerin_io::ZpcIndex& index = reader.value().index();
  const auto figures = zerin_io::summary_figures(index, shared_clock);
  if (!figures) {
    return std::nullopt;
  }
  zerin_report::ProfileInfo info;
  info.axis = AxisFacts{shared_clock, figures->axis, figures->effect};
  info.clock_hz = index.clock_hz;
  info.tile_count = index.tiles.size();
  info.sample_count = index.sample_count;
  for (const zerin_io::ZpcTile& tile : index.tiles) {
    info.empty_tile_count += tile.sample_count == 0 ? 1 : 0;
  }
  info.distinct_steps = index.step_count;
  info.span_cycles = figures->span_cycles;
  info.span_ms = zerin_profile::cycles_to_ms(info.span_cycles, info.clock_hz);
  info.first_sample_spread_cycles = figures->entry_span_cycles;
  return info;
}

}  // namespace

int run_info(const InfoOptions& options) {
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  // A .zpc file with a summary is read by its index alone; its samples, and
  // so the check of them, are left to the commands that read them.
  std::optional<zerin_report::ProfileInfo> indexed = index_info(options.file, options.shared_clock);
  Progress progress(show_progress(options.common));
  if (!indexed) {
    const auto profile = load_or_complain(options.file, options.common.quiet);
    if (!profile) {
      return kUsageError;
    }
    progress.stage("measuring");
    indexed = zerin_report::profile_info(*profile, options.shared_clock);
  }
  zerin_report::ProfileInfo info = std::move(*indexed);
  info.format_version = zerin_io::format_version(options.file);
  progress.clear();

  Document document;
  document.input = {{options.file}, info.axis};
  document.sections = {
      record_section("profile", "", zerin_report::info_fields(), info, info.clock_hz)};
  document.results = [&info] { return record_json(zerin_report::info_fields(), info); };
  return emit(options.common, *out, document);
}

}  // namespace zerin_commands

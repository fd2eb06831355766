// info: what a profile holds and how it is placed on the time axis, before
// any analysis.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/format_version.h"
#include "cli/progress.h"
#include "core/compact_profile.h"
#include "io/zpc_reader.h"
#include "profile/time_base.h"

namespace zerin_cli {
namespace {

// The figures of one profile.
struct ProfileInfo {
  std::optional<std::string> format_version;
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t empty_tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t distinct_steps = 0;
  std::uint64_t span_cycles = 0;  // latest end of a sample on the axis
  double span_ms = 0.0;
  std::uint64_t first_sample_spread_cycles = 0;  // the initial sample entry span
  AxisFacts axis;
};

std::vector<Field<ProfileInfo>> info_fields() {
  using R = ProfileInfo;
  const auto axis_field = [](std::string name, std::string header, Kind kind, auto read) {
    // The JSON envelope's input states the axis already; CSV has no envelope.
    return Field<R>{std::move(name), std::move(header), kind,
                    [read](const R& info) { return value_of(read(info.axis)); }, false};
  };
  return {
      member("format_version", "format version", Kind::Text, &R::format_version),
      member("clock_hz", "clock Hz", Kind::Count, &R::clock_hz),
      member("tile_count", "tiles", Kind::Count, &R::tile_count),
      member("empty_tile_count", "tiles without samples", Kind::Count, &R::empty_tile_count),
      member("sample_count", "samples", Kind::Count, &R::sample_count),
      member("distinct_steps", "distinct steps", Kind::Count, &R::distinct_steps),
      member("span_cycles", "span, to last sample end", Kind::Cycles, &R::span_cycles),
      member("span_ms", "", Kind::Ms, &R::span_ms),  // the span row shows it
      axis_field("axis", "", Kind::Text,
                 [](const AxisFacts& axis) {
                   return std::string(axis.shared_clock ? "shared_clock" : "cropped");
                 }),
      axis_field("origin", "origin (counter cycle)", Kind::Id,
                 [](const AxisFacts& axis) { return axis.axis.origin; }),
      member("first_sample_spread_cycles", "first-sample spread", Kind::Cycles,
             &R::first_sample_spread_cycles),
      axis_field("crop_cycles", "crop", Kind::Cycles,
                 [](const AxisFacts& axis) { return axis.axis.crop; }),
      axis_field("dropped_samples", "samples dropped by the crop", Kind::Count,
                 [](const AxisFacts& axis) { return axis.effect.dropped_samples; }),
      axis_field("cut_samples", "samples cut by the crop", Kind::Count,
                 [](const AxisFacts& axis) { return axis.effect.cut_samples; }),
  };
}

// Where every analysis call of the subcommand is.
ProfileInfo profile_info(const zerin_profile::CompactProfile& profile, bool shared_clock) {
  ProfileInfo info;
  info.axis = axis_facts(profile, shared_clock);
  info.clock_hz = profile.clock_hz();
  info.tile_count = profile.tiles().size();
  info.sample_count = profile.sample_count();
  for (const zerin_profile::TileColumns& tile : profile.tiles()) {
    if (tile.size() == 0) {
      ++info.empty_tile_count;
    }
    for (std::size_t s = 0; s < tile.size(); ++s) {
      info.span_cycles = std::max(
          info.span_cycles,
          zerin_profile::place(info.axis.axis, tile.start_cycles[s], tile.end_cycles[s]).end);
    }
  }
  info.span_ms = zerin_profile::cycles_to_ms(info.span_cycles, info.clock_hz);
  info.distinct_steps = profile.steps().size();
  info.first_sample_spread_cycles =
      zerin_profile::initial_sample_entry_span(profile, info.axis.axis.origin);
  return info;
}

// Returns the figures of a .zpc file from its index and summary alone, which
// it reads in time and memory of its tiles, whatever its samples; nothing
// when the file is not one, has no summary or a summary that cannot tell (or
// is damaged: the load then says how).
std::optional<ProfileInfo> index_info(const std::string& path, bool shared_clock) {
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
  ProfileInfo info;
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
  std::optional<ProfileInfo> indexed = index_info(options.file, options.shared_clock);
  Progress progress(show_progress(options.common));
  if (!indexed) {
    const auto profile = load_or_complain(options.file, options.common.quiet);
    if (!profile) {
      return kUsageError;
    }
    progress.stage("measuring");
    indexed = profile_info(*profile, options.shared_clock);
  }
  ProfileInfo info = std::move(*indexed);
  info.format_version = format_version(options.file);
  progress.clear();

  Document document;
  document.input = {{options.file}, info.axis};
  document.sections = {record_section("profile", "", info_fields(), info, info.clock_hz)};
  document.results = [&info] { return record_json(info_fields(), info); };
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli

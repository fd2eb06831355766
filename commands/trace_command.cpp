// trace: write the profile as a timeline that trace viewers open, one track
// per tile.
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/numbers.h"
#include "commands/output.h"
#include "commands/progress.h"
#include "export/chrome_trace.h"
#include "export/perfetto_trace.h"
#include "io/output_file.h"

namespace zerin_commands {
namespace {

// Most tiles --tiles may list; far more than any device has.
constexpr std::uint64_t kMostListedTiles = std::uint64_t{1} << 20U;

// Returns the tiles of a list of numbers and ranges ("0-63,100,200-210"), or
// why the text is not one.
zerin_profile::Result<std::set<std::uint32_t>> parse_tiles(const std::string& text) {
  // Every bound must fit in uint32, the type the tiles are stored as; parse_whole_number rejects
  // anything outside this range.
  const NumberRange range{0, std::numeric_limits<std::uint32_t>::max()};
  std::set<std::uint32_t> tiles;
  std::size_t begin = 0;
  // The loop condition is <= rather than <, so the item after the last comma (or the whole text
  // when there is no comma) is still parsed; begin only passes size after that item.
  while (begin <= text.size()) {
    // find returns npos when there are no more commas; clamping it to size makes substr take the
    // rest of the text.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, comma - begin);
    // Only the first dash splits the item: "200-210" gives 200 to 210, while "5" has no dash, so
    // the whole item is parsed and last equals first.
    const std::size_t dash = item.find('-');
    const auto first = parse_whole_number(item.substr(0, dash), range);
    if (!first) {
      return zerin_profile::Error{
          fmt::format("--tiles: {} in \"{}\"", first.error().message, text)};
    }
    std::uint64_t last = first.value();
    if (dash != std::string::npos) {
      const auto end = parse_whole_number(item.substr(dash + 1), range);
      if (!end) {
        return zerin_profile::Error{
            fmt::format("--tiles: {} in \"{}\"", end.error().message, text)};
      }
      if (end.value() < first.value()) {
        return zerin_profile::Error{
            fmt::format("--tiles: the range \"{}\" ends before it starts", item)};
      }
      last = end.value();
    }
    // The limit is checked by subtraction so nothing overflows. The check passes only while the
    // set's size plus the range's length stays at or below kMostListedTiles, so kMostListedTiles -
    // tiles.size() cannot go below zero. Overlapping items count again here, because the range
    // length is used rather than the number of new entries. For example, "0-63" compares 63
    // against 2^20 and adds 64 tiles.
    if (last - first.value() >= kMostListedTiles - tiles.size()) {
      return zerin_profile::Error{
          fmt::format("--tiles: more than {} tiles in \"{}\"", kMostListedTiles, text)};
    }
    // The counter is 64-bit, so a range ending at the uint32 maximum ends the loop instead of
    // wrapping around to 0.
    for (std::uint64_t tile = first.value(); tile <= last; ++tile) {
      tiles.insert(static_cast<std::uint32_t>(tile));
    }
    begin = comma + 1;
  }
  return tiles;
}

bool ends_with_json(const std::string& path) { return path.ends_with(".json"); }

}  // namespace

int run_trace(TraceCommandOptions& options) {
  // --tiles is checked before the output is opened or the profile loaded, so a bad list costs
  // nothing.
  if (options.tiles) {
    auto tiles = parse_tiles(*options.tiles);
    if (!tiles) {
      complain(tiles.error().message);
      return kUsageError;
    }
    options.trace.tiles = std::move(tiles).value();
  }
  // The output is opened before the load, so an unusable path fails early.
  zerin_io::OutputFile out(options.output);
  if (const auto failure = out.error()) {
    complain(failure->message);
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.quiet);
  if (!profile) {
    return kUsageError;
  }
  // An explicit --format wins; otherwise an output whose name ends in ".json" gets Chrome JSON and
  // any other name gets Perfetto. The test is case-sensitive, so "T.JSON" gets Perfetto.
  const TraceFormat format = options.format.value_or(
      ends_with_json(options.output) ? TraceFormat::ChromeJson : TraceFormat::Perfetto);
  options.trace.title = std::filesystem::path(options.file).filename().string();
  Progress progress(!options.quiet && stderr_is_terminal());
  progress.stage("writing the trace");
  const auto written =
      format == TraceFormat::ChromeJson
          ? zerin_export::write_chrome_trace(out.stream(), *profile, options.trace, options.threads)
          : zerin_export::write_perfetto_trace(out.stream(), *profile, options.trace,
                                               options.threads);
  progress.clear();
  if (!written) {
    complain(options.file + ": " + written.error().message);
    // A failed write on a profile whose clock_hz is 0 is reported as an analysis error; any other
    // write failure is a usage error.
    return profile->clock_hz() == 0 ? kAnalysisError : kUsageError;
  }
  // The file is committed only after a successful write.
  const auto committed = out.commit();
  if (!committed) {
    complain(committed.error().message);
    return kUsageError;
  }
  if (options.quiet) {
    return kSuccess;
  }
  const zerin_export::TraceSummary& summary = written.value();
  std::cerr << fmt::format(
      "wrote {} slices on {} tile tracks, {} barriers and {} counter points ({} bytes) to {}\n",
      cycles_text(summary.slices), cycles_text(summary.tile_tracks),
      cycles_text(summary.barrier_slices), cycles_text(summary.counter_points),
      cycles_text(committed.value()), options.output);
  // The size warning applies only to JSON, comes after the file is already committed, and does not
  // change the kSuccess status.
  if (format == TraceFormat::ChromeJson && summary.events() > zerin_export::kJsonEventLimit) {
    complain(fmt::format(
        "warning: the JSON trace holds {} events; its viewers slow down past about {}: the "
        "protobuf form (--format perfetto) opens faster and is smaller",
        cycles_text(summary.events()), cycles_text(zerin_export::kJsonEventLimit)));
  }
  return kSuccess;
}

}  // namespace zerin_commands

// A run's summary as it travels between processes: every member in order,
// lists with their length before them. Reading checks the orders the
// comparison relies on, so a damaged summary is refused, never misread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "profile/diff.h"

namespace zerin_profile {
namespace {

// Throws unless the items are in strictly ascending order of `key`.
template <typename Item, typename Key>
void require_ascending(const std::vector<Item>& items, Key key, const char* what) {
  const auto out_of_order = std::adjacent_find(
      items.begin(), items.end(),
      [&key](const Item& left, const Item& right) { return !(key(left) < key(right)); });
  if (out_of_order != items.end()) {
    throw ArchiveError(std::string("archive: a run summary's ") + what +
                       " are not in ascending order");
  }
}

void encode_key(ArchiveWriter& writer, const DiffKey& key) {
  writer.text(key.operation);
  writer.text(key.name);
  writer.integer(key.epoch);
  writer.integer(key.phase);
}

DiffKey decode_key(ArchiveReader& reader) {
  DiffKey key;
  key.operation = reader.text();
  key.name = reader.text();
  key.epoch = reader.integer<std::uint32_t>();
  key.phase = reader.integer<std::uint32_t>();
  return key;
}

void encode_group(ArchiveWriter& writer, const GroupRun& group) {
  encode_key(writer, group.key);
  writer.integer(group.samples);
  writer.integer(group.phase_cycles);
  writer.integer(group.work_cycles);
  writer.integer(static_cast<std::uint64_t>(group.durations.size()));
  for (const GeometryDurations& durations : group.durations) {
    writer.integer(durations.geometry.has_value());
    if (durations.geometry) {
      encode_partial(writer, *durations.geometry);
    }
    writer.integers(std::span<const std::uint32_t>(durations.durations));
  }
}

GroupRun decode_group(ArchiveReader& reader) {
  GroupRun group;
  group.key = decode_key(reader);
  group.samples = reader.integer<std::uint64_t>();
  group.phase_cycles = reader.integer<std::uint64_t>();
  group.work_cycles = reader.integer<std::uint64_t>();
  // A geometry takes at least its flag and its list's length.
  group.durations.resize(reader.length(1 + sizeof(std::uint64_t)));
  for (GeometryDurations& durations : group.durations) {
    if (reader.integer<bool>()) {
      durations.geometry = decode_partial(reader, std::type_identity<CalibrationKey>{});
    }
    durations.durations = reader.integers<std::uint32_t>();
    if (durations.durations.empty() ||
        !std::is_sorted(durations.durations.begin(), durations.durations.end())) {
      throw ArchiveError("archive: a run summary's durations are empty or not ascending");
    }
  }
  require_ascending(
      group.durations, [](const GeometryDurations& durations) { return durations.geometry; },
      "geometries");
  return group;
}

}  // namespace

void encode_partial(ArchiveWriter& writer, const RunSummary& run) {
  writer.integer(run.grouping);
  const RunTotals& totals = run.totals;
  for (const std::uint64_t figure :
       {totals.clock_hz, totals.samples, totals.span_cycles, totals.total_spread_cycles,
        totals.work_cycles, totals.exchange_work_cycles}) {
    writer.integer(figure);
  }
  writer.integer(static_cast<std::uint64_t>(run.groups.size()));
  for (const GroupRun& group : run.groups) {
    encode_group(writer, group);
  }
  writer.integer(static_cast<std::uint64_t>(run.barriers.size()));
  for (const BarrierRun& barrier : run.barriers) {
    writer.integer(barrier.epoch);
    writer.integer(barrier.phase);
    writer.integer(barrier.spread_cycles);
    writer.integer(barrier.after_last_arrival_cycles);
    writer.integer(barrier.duration_cycles);
    writer.integer(barrier.last_arriving_tile);
  }
  writer.integer(static_cast<std::uint64_t>(run.tiles.size()));
  for (const TileRun& tile : run.tiles) {
    writer.integer(tile.physical_tile);
    writer.integer(tile.samples);
    writer.integer(tile.work_cycles);
    writer.integer(tile.end);
  }
}

RunSummary decode_partial(ArchiveReader& reader, std::type_identity<RunSummary> /*type*/) {
  RunSummary run;
  run.grouping = reader.integer<DiffGrouping>();
  if (run.grouping > DiffGrouping::Phase) {
    throw ArchiveError("archive: " + std::to_string(static_cast<unsigned>(run.grouping)) +
                       " is no grouping of a comparison");
  }
  RunTotals& totals = run.totals;
  for (std::uint64_t* figure :
       {&totals.clock_hz, &totals.samples, &totals.span_cycles, &totals.total_spread_cycles,
        &totals.work_cycles, &totals.exchange_work_cycles}) {
    *figure = reader.integer<std::uint64_t>();
  }
  // A group takes at least its key (two lengths, two numbers), three figures
  // and its geometries' count.
  run.groups.resize(reader.length(6 * sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t)));
  for (GroupRun& group : run.groups) {
    group = decode_group(reader);
  }
  require_ascending(
      run.groups, [](const GroupRun& group) -> const DiffKey& { return group.key; }, "groups");
  run.barriers.resize(reader.length(3 * sizeof(std::uint32_t) + 3 * sizeof(std::uint64_t)));
  for (BarrierRun& barrier : run.barriers) {
    barrier.epoch = reader.integer<std::uint32_t>();
    barrier.phase = reader.integer<std::uint32_t>();
    barrier.spread_cycles = reader.integer<std::uint64_t>();
    barrier.after_last_arrival_cycles = reader.integer<std::uint64_t>();
    barrier.duration_cycles = reader.integer<std::uint64_t>();
    barrier.last_arriving_tile = reader.integer<std::uint32_t>();
  }
  require_ascending(
      run.barriers,
      [](const BarrierRun& barrier) { return std::pair(barrier.epoch, barrier.phase); },
      "barriers");
  run.tiles.resize(reader.length(sizeof(std::uint32_t) + 3 * sizeof(std::uint64_t)));
  for (TileRun& tile : run.tiles) {
    tile.physical_tile = reader.integer<std::uint32_t>();
    tile.samples = reader.integer<std::uint64_t>();
    tile.work_cycles = reader.integer<std::uint64_t>();
    tile.end = reader.integer<std::uint64_t>();
  }
  require_ascending(
      run.tiles, [](const TileRun& tile) { return tile.physical_tile; }, "tiles");
  return run;
}

}  // namespace zerin_profile

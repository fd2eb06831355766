// A run's summary as it travels between processes: every member in order,
// lists with their length before them. Reading checks the orders the
// comparison relies on, so a damaged summary is refused, never misread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // The predicate flags the first neighbouring pair whose left key is not below the right one, so
  // equal keys are refused as well as descending ones; an empty or one-item list always passes.
  // Key only needs operator<: for the geometries it is a std::optional, which orders an absent
  // value before every present one.
  const auto out_of_order = std::adjacent_find(
      items.begin(), items.end(),
      [&key](const Item& left, const Item& right) { return !(key(left) < key(right)); });
  if (out_of_order != items.end()) {
    throw ArchiveError(std::string("archive: a run summary's ") + what +
                       " are not in ascending order");
  }
}

// Writes the whole numbers in order.
template <ArchiveInteger... Values>
void write_all(ArchiveWriter& writer, Values... values) {
  (writer.integer(values), ...);
}

// Reads whole numbers into the members given, in order.
template <ArchiveInteger... Values>
void read_all(ArchiveReader& reader, Values&... values) {
  ((values = reader.integer<Values>()), ...);
}

// Writes the two texts, then epoch and phase; decode_key reads the same four members in the same
// order, so the two must change together.
void encode_key(ArchiveWriter& writer, const DiffKey& key) {
  writer.text(key.operation);
  writer.text(key.name);
  write_all(writer, key.epoch, key.phase);
}

DiffKey decode_key(ArchiveReader& reader) {
  DiffKey key;
  key.operation = reader.text();
  key.name = reader.text();
  read_all(reader, key.epoch, key.phase);
  return key;
}

// Layout: the key, three figures and the geometry count, then for each geometry a presence flag,
// the geometry itself only when present, and its durations list. decode_group mirrors this order
// exactly.
void encode_group(ArchiveWriter& writer, const GroupRun& group) {
  encode_key(writer, group.key);
  write_all(writer, group.samples, group.phase_cycles, group.work_cycles,
            static_cast<std::uint64_t>(group.durations.size()));
  for (const GeometryDurations& durations : group.durations) {
    writer.integer(durations.geometry.has_value());
    if (durations.geometry) {
      encode_partial(writer, *durations.geometry);
    }
    writer.integers(std::span<const std::uint32_t>(durations.durations));
  }
}

// Reads what encode_group writes, and refuses a geometry whose durations are empty or descending
// (equal neighbours are allowed) and geometries that are not strictly ascending, so at most one
// entry lacks a geometry and it must come first.
GroupRun decode_group(ArchiveReader& reader) {
  GroupRun group;
  group.key = decode_key(reader);
  read_all(reader, group.samples, group.phase_cycles, group.work_cycles);
  // A geometry takes at least its flag and its list's length.
  group.durations.resize(reader.length(1 + sizeof(std::uint64_t)));
  for (GeometryDurations& durations : group.durations) {
    // The flag decides whether a CalibrationKey follows; without it the geometry stays empty.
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

// Writes the grouping and the six totals, then the groups, barriers and tiles, each list as a
// 64-bit count followed by its items; decode_partial reads in exactly this order.
void encode_partial(ArchiveWriter& writer, const RunSummary& run) {
  const RunTotals& totals = run.totals;
  write_all(writer, run.grouping, totals.clock_hz, totals.samples, totals.span_cycles,
            totals.total_spread_cycles, totals.work_cycles, totals.exchange_work_cycles);
  writer.integer(static_cast<std::uint64_t>(run.groups.size()));
  for (const GroupRun& group : run.groups) {
    encode_group(writer, group);
  }
  writer.integer(static_cast<std::uint64_t>(run.barriers.size()));
  for (const BarrierRun& barrier : run.barriers) {
    write_all(writer, barrier.epoch, barrier.phase, barrier.spread_cycles,
              barrier.after_last_arrival_cycles, barrier.duration_cycles,
              barrier.last_arriving_tile);
  }
  writer.integer(static_cast<std::uint64_t>(run.tiles.size()));
  for (const TileRun& tile : run.tiles) {
    write_all(writer, tile.physical_tile, tile.samples, tile.work_cycles, tile.end);
  }
}

RunSummary decode_partial(ArchiveReader& reader, std::type_identity<RunSummary> /*type*/) {
  RunSummary run;
  run.grouping = reader.integer<DiffGrouping>();
  // Every value above Phase is refused instead of being carried as an enum value with no meaning.
  if (run.grouping > DiffGrouping::Phase) {
    throw ArchiveError("archive: " + std::to_string(static_cast<unsigned>(run.grouping)) +
                       " is no grouping of a comparison");
  }
  RunTotals& totals = run.totals;
  read_all(reader, totals.clock_hz, totals.samples, totals.span_cycles, totals.total_spread_cycles,
           totals.work_cycles, totals.exchange_work_cycles);
  // A group takes at least its key (two lengths, two numbers), three figures
  // and its geometries' count.
  run.groups.resize(reader.length(6 * sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t)));
  for (GroupRun& group : run.groups) {
    group = decode_group(reader);
  }
  // Strictly ascending keys mean that no key appears twice.
  require_ascending(
      run.groups, [](const GroupRun& group) -> const DiffKey& { return group.key; }, "groups");
  // A barrier is six fixed-width numbers: 3 × 4 + 3 × 8 = 36 bytes.
  run.barriers.resize(reader.length(3 * sizeof(std::uint32_t) + 3 * sizeof(std::uint64_t)));
  for (BarrierRun& barrier : run.barriers) {
    read_all(reader, barrier.epoch, barrier.phase, barrier.spread_cycles,
             barrier.after_last_arrival_cycles, barrier.duration_cycles,
             barrier.last_arriving_tile);
  }
  // Barriers are ordered by (epoch, phase) as a pair, so a repeated pair is refused too.
  require_ascending(
      run.barriers,
      [](const BarrierRun& barrier) { return std::pair(barrier.epoch, barrier.phase); },
      "barriers");
  // A tile is one 4-byte and three 8-byte numbers, 28 bytes.
  run.tiles.resize(reader.length(sizeof(std::uint32_t) + 3 * sizeof(std::uint64_t)));
  for (TileRun& tile : run.tiles) {
    read_all(reader, tile.physical_tile, tile.samples, tile.work_cycles, tile.end);
  }
  // Physical tile numbers must be strictly ascending, one row per tile.
  require_ascending(
      run.tiles, [](const TileRun& tile) { return tile.physical_tile; }, "tiles");
  return run;
}

}  // namespace zerin_profile

// Comparing runs over compact profiles.
//
// A run is summarised in one pass over its sample columns, in chunks of
// tiles: every step is resolved once to its group, its calibration divisor,
// its duration slot (the group and the step's geometry) and whether it is an
// exchange; the pass then sums per group and per tile, keeps the
// per-invocation durations per slot, and keeps each group's intervals on the
// axis as runs merged tile by tile. A tile's samples are in time order, so
// each tile gives an ascending list of runs, and a group's phase cycles come
// from merging those lists pairwise rather than sorting them again (only a
// tile whose samples go back in time is sorted). Groups are then finished in
// parallel, each on its own.
#include "profile/diff.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "profile/phases/arrivals.h"
#include "profile/scratch_pool.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

std::optional<DiffKey> key_of(const ProfileStep& step, DiffGrouping grouping) {
  switch (grouping) {
    case DiffGrouping::OperationKernel:
    case DiffGrouping::Kernel:
      if (step.kind != StepKind::Compute || step.kernel.empty()) {
        return std::nullopt;
      }
      return DiffKey{grouping == DiffGrouping::OperationKernel ? step.operation : std::string(),
                     step.kernel, 0, 0};
    case DiffGrouping::Kind:
      return DiffKey{"", std::string(step_kind_name(step.kind)), 0, 0};
    case DiffGrouping::Phase:
      return DiffKey{"", "", step.epoch, step.phase};
  }
  return std::nullopt;
}

// What a run's pass needs to know of a step.
struct StepFacts {
  std::optional<std::uint32_t> group;
  std::optional<std::uint32_t> divisor;  // calibration's; absent: no duration
  std::uint32_t slot = 0;                // where its durations go, with a divisor
  bool exchange = false;
};

// A group's durations are kept per slot: one for each geometry of its steps
// with a divisor. The slots of group g are [first_slot[g], first_slot[g + 1]),
// in ascending geometry (absent first).
struct Plan {
  std::vector<DiffKey> keys;  // by group id, ascending
  std::vector<std::uint32_t> first_slot;
  std::vector<std::optional<CalibrationKey>> geometries;  // by slot
  std::vector<StepFacts> steps;
};

Plan make_plan(const CompactProfile& profile, DiffGrouping grouping) {
  const std::span<const ProfileStep> steps = profile.steps();
  Plan plan;
  std::vector<std::optional<DiffKey>> keys;
  keys.reserve(steps.size());
  for (const ProfileStep& step : steps) {
    keys.push_back(key_of(step, grouping));
    if (keys.back()) {
      plan.keys.push_back(*keys.back());
    }
  }
  std::sort(plan.keys.begin(), plan.keys.end());
  plan.keys.erase(std::unique(plan.keys.begin(), plan.keys.end()), plan.keys.end());
  plan.steps.resize(steps.size());
  using Slot = std::pair<std::uint32_t, std::optional<CalibrationKey>>;  // group, geometry
  std::vector<std::optional<Slot>> slot_of(steps.size());
  std::vector<Slot> slots;
  for (std::size_t id = 0; id < steps.size(); ++id) {
    StepFacts& facts = plan.steps[id];
    facts.exchange = steps[id].kind == StepKind::Exchange;
    if (!keys[id]) {
      continue;
    }
    facts.group = static_cast<std::uint32_t>(
        std::lower_bound(plan.keys.begin(), plan.keys.end(), *keys[id]) - plan.keys.begin());
    facts.divisor = invocation_divisor(steps[id]);
    if (facts.divisor) {
      slot_of[id] = Slot{*facts.group, calibration_key(steps[id])};
      slots.push_back(*slot_of[id]);
    }
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (std::size_t id = 0; id < steps.size(); ++id) {
    if (slot_of[id]) {
      plan.steps[id].slot = static_cast<std::uint32_t>(
          std::lower_bound(slots.begin(), slots.end(), *slot_of[id]) - slots.begin());
    }
  }
  plan.first_slot.reserve(plan.keys.size() + 1);
  std::size_t slot = 0;
  for (std::uint32_t group = 0; group <= plan.keys.size(); ++group) {
    while (slot < slots.size() && slots[slot].first < group) {
      ++slot;
    }
    plan.first_slot.push_back(static_cast<std::uint32_t>(slot));
  }
  plan.geometries.reserve(slots.size());
  for (Slot& each : slots) {
    plan.geometries.push_back(std::move(each.second));
  }
  return plan;
}

// One group as one chunk sees it.
struct GroupPart {
  std::uint32_t group = 0;
  std::uint64_t samples = 0;
  std::uint64_t work_cycles = 0;
  // The samples' intervals merged into runs, tile by tile; the runs of a tile
  // start at lists[i] and ascend unless `unordered`.
  std::vector<Interval> runs;
  std::vector<std::size_t> lists;
  std::size_t stamp = 0;  // 1 + the tile entry the last run belongs to
  bool unordered = false;

  void add_interval(Interval interval, std::size_t tile_stamp) {
    if (stamp != tile_stamp) {
      stamp = tile_stamp;
      lists.push_back(runs.size());
      runs.push_back(interval);
      return;
    }
    Interval& last = runs.back();
    if (interval.start < last.start) {
      unordered = true;
      runs.push_back(interval);
    } else if (interval.start <= last.end) {
      last.end = std::max(last.end, interval.end);
    } else {
      runs.push_back(interval);
    }
  }
};

// The durations of one slot as one chunk sees them.
struct SlotPart {
  std::uint32_t slot = 0;
  std::vector<std::uint32_t> durations;
};

struct ChunkSummary {
  std::vector<GroupPart> parts;  // in order of first touch
  std::vector<SlotPart> slots;   // in order of first touch
  std::vector<TileRun> tiles;    // per tile entry, in profile order
  std::uint64_t span_cycles = 0;
  std::uint64_t work_cycles = 0;
  std::uint64_t exchange_work_cycles = 0;
};

// Per-thread scratch: where the chunk keeps each group and each slot (reset
// by the chunk).
struct Scratch {
  std::vector<std::optional<std::size_t>> place;
  std::vector<std::optional<std::size_t>> slot_place;
};

void summarize_chunk(const CompactProfile& profile, const Plan& plan, const TimeAxis& axis,
                     TileChunk chunk, Scratch& scratch, ChunkSummary& summary) {
  const std::span<const TileColumns> tiles = profile.tiles();
  for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
    const TileColumns& tile = tiles[t];
    TileRun& tile_run = summary.tiles.emplace_back();
    tile_run.physical_tile = tile.physical_tile;
    tile_run.samples = tile.size();
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const StepId step = tile.steps[s];
      const StepFacts& facts = plan.steps[step];
      const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
      const std::uint64_t length = placed.end - placed.start;
      tile_run.work_cycles += length;
      tile_run.end = std::max(tile_run.end, placed.end);
      if (facts.exchange) {
        summary.exchange_work_cycles += length;
      }
      if (!facts.group) {
        continue;
      }
      std::optional<std::size_t>& where = scratch.place[*facts.group];
      if (!where) {
        where = summary.parts.size();
        summary.parts.emplace_back().group = *facts.group;
      }
      GroupPart& part = summary.parts[*where];
      ++part.samples;
      if (facts.divisor) {
        std::optional<std::size_t>& slot = scratch.slot_place[facts.slot];
        if (!slot) {
          slot = summary.slots.size();
          summary.slots.emplace_back().slot = facts.slot;
        }
        const std::uint32_t raw = tile.end_cycles[s] - tile.start_cycles[s];
        summary.slots[*slot].durations.push_back(
            *facts.divisor == 1 ? raw : per_invocation_cycles(raw, *facts.divisor));
      }
      if (length != 0) {
        part.work_cycles += length;
        part.add_interval(placed, t + 1);
      }
    }
    summary.work_cycles += tile_run.work_cycles;
    summary.span_cycles = std::max(summary.span_cycles, tile_run.end);
  }
  for (const GroupPart& part : summary.parts) {
    scratch.place[part.group].reset();
  }
  for (const SlotPart& slot : summary.slots) {
    scratch.slot_place[slot.slot].reset();
  }
}

// Returns the length of the union of the runs, which ascend within each list
// [lists[i], lists[i + 1]) (the last list ends at the end). Lists are merged
// pairwise, level by level; `runs` is reordered.
std::uint64_t union_of_lists(std::vector<Interval>& runs, std::vector<std::size_t> lists) {
  if (runs.empty()) {
    return 0;
  }
  std::vector<Interval> merged(runs.size());
  lists.push_back(runs.size());
  while (lists.size() > 2) {
    std::vector<std::size_t> next{0};
    for (std::size_t i = 0; i + 1 < lists.size(); i += 2) {
      const auto begin = runs.begin() + static_cast<std::ptrdiff_t>(lists[i]);
      const auto middle = runs.begin() + static_cast<std::ptrdiff_t>(lists[i + 1]);
      const std::size_t last = i + 2 < lists.size() ? lists[i + 2] : lists[i + 1];
      const auto end = runs.begin() + static_cast<std::ptrdiff_t>(last);
      std::merge(begin, middle, middle, end,
                 merged.begin() + static_cast<std::ptrdiff_t>(lists[i]));
      next.push_back(last);
    }
    std::swap(runs, merged);
    lists = std::move(next);
  }
  std::uint64_t total = 0;
  Interval open = runs.front();
  for (const Interval& next : std::span(runs).subspan(1)) {
    if (next.start <= open.end) {
      open.end = std::max(open.end, next.end);
    } else {
      total += open.end - open.start;
      open = next;
    }
  }
  return total + (open.end - open.start);
}

// Finishes group g from its parts and its slots' parts, in chunk order.
GroupRun finish_group(const Plan& plan, std::uint32_t g, const std::vector<const GroupPart*>& parts,
                      const std::vector<std::vector<const SlotPart*>>& slot_parts) {
  GroupRun group;
  group.key = plan.keys[g];
  std::size_t run_count = 0;
  bool unordered = false;
  for (const GroupPart* part : parts) {
    group.samples += part->samples;
    group.work_cycles += part->work_cycles;
    run_count += part->runs.size();
    unordered = unordered || part->unordered;
  }
  for (std::uint32_t slot = plan.first_slot[g]; slot < plan.first_slot[g + 1]; ++slot) {
    std::vector<std::uint32_t> durations;
    for (const SlotPart* part : slot_parts[slot]) {
      durations.insert(durations.end(), part->durations.begin(), part->durations.end());
    }
    if (!durations.empty()) {
      std::sort(durations.begin(), durations.end());
      group.durations.push_back({plan.geometries[slot], std::move(durations)});
    }
  }
  std::vector<Interval> runs;
  runs.reserve(run_count);
  std::vector<std::size_t> lists;
  for (const GroupPart* part : parts) {
    for (const std::size_t first : part->lists) {
      lists.push_back(runs.size() + first);
    }
    runs.insert(runs.end(), part->runs.begin(), part->runs.end());
  }
  // A tile whose samples go back in time has lists out of order; then sort.
  group.phase_cycles = unordered ? union_length(runs) : union_of_lists(runs, std::move(lists));
  return group;
}

// Returns the tile entries as one row per physical number, ascending.
std::vector<TileRun> physical_tiles(std::vector<TileRun> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const TileRun& left, const TileRun& right) {
    return left.physical_tile < right.physical_tile;
  });
  std::vector<TileRun> tiles;
  for (const TileRun& entry : entries) {
    if (!tiles.empty() && tiles.back().physical_tile == entry.physical_tile) {
      TileRun& tile = tiles.back();
      tile.samples += entry.samples;
      tile.work_cycles += entry.work_cycles;
      tile.end = std::max(tile.end, entry.end);
    } else {
      tiles.push_back(entry);
    }
  }
  return tiles;
}

std::int64_t signed_difference(std::uint64_t next, std::uint64_t base) {
  return static_cast<std::int64_t>(next) - static_cast<std::int64_t>(base);
}

std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// Returns the rounded mean of a sum over `runs` runs (at least 1).
std::uint64_t mean(std::uint64_t sum, std::uint64_t runs) { return (sum + runs / 2) / runs; }

// Returns the ascending union of two ascending lists.
std::vector<std::uint32_t> merged(std::span<const std::uint32_t> first,
                                  std::span<const std::uint32_t> second) {
  std::vector<std::uint32_t> result;
  result.reserve(first.size() + second.size());
  std::merge(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(result));
  return result;
}

// Returns the ascending union of ascending lists, merged pairwise, level by
// level, so that each value moves about log2(lists) times.
std::vector<std::uint32_t> pooled(const std::vector<std::span<const std::uint32_t>>& lists) {
  std::vector<std::vector<std::uint32_t>> level;
  level.reserve((lists.size() + 1) / 2);
  for (std::size_t i = 0; i < lists.size(); i += 2) {
    level.push_back(i + 1 < lists.size()
                        ? merged(lists[i], lists[i + 1])
                        : std::vector<std::uint32_t>(lists[i].begin(), lists[i].end()));
  }
  while (level.size() > 1) {
    std::vector<std::vector<std::uint32_t>> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      next.push_back(i + 1 < level.size() ? merged(level[i], level[i + 1]) : std::move(level[i]));
    }
    level = std::move(next);
  }
  return level.empty() ? std::vector<std::uint32_t>() : std::move(level.front());
}

// Returns the seed of a group's bootstrap: the fixed seed mixed with an
// FNV-1a hash of its key, so that a group's interval does not depend on the
// other groups.
std::uint64_t seed_of(const DiffKey& key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::uint64_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const char c : key.operation) {
    mix(static_cast<unsigned char>(c));
  }
  mix(0x100);
  for (const char c : key.name) {
    mix(static_cast<unsigned char>(c));
  }
  mix(0x100);
  mix(key.epoch);
  mix(key.phase);
  return hash ^ kBootstrapSeed;
}

template <typename Row, typename Key>
const Row* find_row(const std::vector<Row>& rows, const Key& key, auto key_of_row) {
  const auto found = std::lower_bound(
      rows.begin(), rows.end(), key,
      [&key_of_row](const Row& row, const Key& wanted) { return key_of_row(row) < wanted; });
  return found != rows.end() && !(key < key_of_row(*found)) ? &*found : nullptr;
}

const GroupRun* find_group(const RunSummary& run, const DiffKey& key) {
  return find_row(run.groups, key,
                  [](const GroupRun& group) -> const DiffKey& { return group.key; });
}

// One side of a group, with its pooled durations and the runs' lists of
// them by geometry.
struct PooledSide {
  GroupSide side;
  std::vector<std::uint32_t> durations;
  std::vector<const GeometryDurations*> geometries;
};

std::optional<PooledSide> pool_side(std::span<const RunSummary> runs, const DiffKey& key) {
  PooledSide pooled_side;
  GroupSide& side = pooled_side.side;
  bool present = false;
  std::uint64_t samples = 0;
  std::uint64_t phase = 0;
  std::uint64_t work = 0;
  std::vector<std::span<const std::uint32_t>> lists;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const GroupRun* group = find_group(runs[r], key);
    const std::uint64_t run_work = group != nullptr ? group->work_cycles : 0;
    side.work_low_cycles = r == 0 ? run_work : std::min(side.work_low_cycles, run_work);
    side.work_high_cycles = std::max(side.work_high_cycles, run_work);
    if (group == nullptr) {
      continue;
    }
    present = true;
    samples += group->samples;
    phase += group->phase_cycles;
    work += group->work_cycles;
    for (const GeometryDurations& geometry : group->durations) {
      lists.emplace_back(geometry.durations);
      pooled_side.geometries.push_back(&geometry);
    }
  }
  if (!present) {
    return std::nullopt;
  }
  side.samples = mean(samples, runs.size());
  side.phase_cycles = mean(phase, runs.size());
  side.work_cycles = mean(work, runs.size());
  pooled_side.durations = pooled(lists);
  const std::vector<std::uint32_t>& durations = pooled_side.durations;
  side.durations = durations.size();
  if (!durations.empty()) {
    side.p50_cycles = percentile(durations, 50);
    side.p95_cycles = percentile(durations, 95);
    side.maximum_cycles = durations.back();
  }
  return pooled_side;
}

// Returns the band of the geometries whose durations hold `value`.
std::optional<CalibrationBand> band_at(const CalibrationDatabase& database, const PooledSide& side,
                                       std::uint32_t value) {
  std::vector<CalibrationKey> keys;
  for (const GeometryDurations* geometry : side.geometries) {
    if (geometry->geometry &&
        std::binary_search(geometry->durations.begin(), geometry->durations.end(), value)) {
      keys.push_back(*geometry->geometry);
    }
  }
  return calibration_band(database, keys);
}

GroupDiff diff_group(const DiffKey& key, std::span<const RunSummary> base,
                     std::span<const RunSummary> next, const DiffOptions& options) {
  GroupDiff group;
  group.key = key;
  std::optional<PooledSide> before = pool_side(base, key);
  std::optional<PooledSide> after = pool_side(next, key);
  if (before) {
    group.base = before->side;
  }
  if (after) {
    group.next = after->side;
  }
  const GroupSide none;
  const GroupSide& old_side = group.base ? *group.base : none;
  const GroupSide& new_side = group.next ? *group.next : none;
  group.phase_change_cycles = signed_difference(new_side.phase_cycles, old_side.phase_cycles);
  if (old_side.phase_cycles != 0) {
    group.phase_change =
        static_cast<double>(group.phase_change_cycles) / static_cast<double>(old_side.phase_cycles);
  }
  group.work_change_cycles = signed_difference(new_side.work_cycles, old_side.work_cycles);
  if (!before) {
    group.change = Change::Added;
    return group;
  }
  if (!after) {
    group.change = Change::Removed;
    return group;
  }
  group.change = Change::Unchanged;
  if (options.base_calibration && new_side.p50_cycles) {
    group.base_band = band_at(*options.base_calibration, *after, *new_side.p50_cycles);
  }
  if (before->durations.empty() || after->durations.empty()) {
    return group;
  }
  const std::uint32_t old_median = *old_side.p50_cycles;
  const std::uint32_t new_median = *new_side.p50_cycles;
  const std::int64_t moved = signed_difference(new_median, old_median);
  group.median_change_cycles = moved;
  if (old_median != 0) {
    group.median_change = static_cast<double>(moved) / static_cast<double>(old_median);
  }
  group.median_change_interval =
      median_change_interval(before->durations, after->durations, seed_of(key));
  group.test = mann_whitney_u(before->durations, after->durations);
  const bool beyond_threshold =
      static_cast<double>(magnitude(moved)) > options.threshold * static_cast<double>(old_median);
  const bool inside_band = group.base_band && group.base_band->low_cycles <= new_median &&
                           new_median <= group.base_band->high_cycles;
  group.significant =
      group.test && group.test->p_value < kSignificance && beyond_threshold && !inside_band;
  if (group.significant) {
    group.change = moved > 0 ? Change::Slower : Change::Faster;
  }
  return group;
}

std::optional<BarrierSide> barrier_side(std::span<const RunSummary> runs, std::uint32_t epoch,
                                        std::uint32_t phase) {
  std::uint64_t count = 0;
  std::uint64_t spread = 0;
  std::uint64_t after = 0;
  std::uint64_t duration = 0;
  BarrierSide side;
  const std::pair<std::uint32_t, std::uint32_t> key{epoch, phase};
  for (const RunSummary& run : runs) {
    const BarrierRun* barrier = find_row(run.barriers, key, [](const BarrierRun& row) {
      return std::pair<std::uint32_t, std::uint32_t>{row.epoch, row.phase};
    });
    if (barrier == nullptr) {
      continue;
    }
    if (count == 0) {
      side.last_arriving_tile = barrier->last_arriving_tile;
    }
    ++count;
    spread += barrier->spread_cycles;
    after += barrier->after_last_arrival_cycles;
    duration += barrier->duration_cycles;
  }
  if (count == 0) {
    return std::nullopt;
  }
  side.spread_cycles = mean(spread, count);
  side.after_last_arrival_cycles = mean(after, count);
  side.duration_cycles = mean(duration, count);
  return side;
}

std::optional<TileSide> tile_side(std::span<const RunSummary> runs, std::uint32_t physical) {
  std::uint64_t count = 0;
  TileSide sums;
  for (const RunSummary& run : runs) {
    const TileRun* tile =
        find_row(run.tiles, physical, [](const TileRun& row) { return row.physical_tile; });
    if (tile == nullptr) {
      continue;
    }
    ++count;
    sums.samples += tile->samples;
    sums.work_cycles += tile->work_cycles;
    sums.end += tile->end;
  }
  if (count == 0) {
    return std::nullopt;
  }
  return TileSide{mean(sums.samples, count), mean(sums.work_cycles, count), mean(sums.end, count)};
}

RunSide run_side(std::span<const RunSummary> runs) {
  RunSide side;
  side.runs = runs.size();
  side.clock_hz = runs.front().totals.clock_hz;
  std::uint64_t samples = 0;
  std::uint64_t span = 0;
  std::uint64_t spread = 0;
  std::uint64_t work = 0;
  std::uint64_t exchange = 0;
  side.span_low_cycles = runs.front().totals.span_cycles;
  for (const RunSummary& run : runs) {
    samples += run.totals.samples;
    span += run.totals.span_cycles;
    spread += run.totals.total_spread_cycles;
    work += run.totals.work_cycles;
    exchange += run.totals.exchange_work_cycles;
    side.span_low_cycles = std::min(side.span_low_cycles, run.totals.span_cycles);
    side.span_high_cycles = std::max(side.span_high_cycles, run.totals.span_cycles);
  }
  side.samples = mean(samples, side.runs);
  side.span_cycles = mean(span, side.runs);
  side.total_spread_cycles = mean(spread, side.runs);
  side.exchange_share = work == 0 ? 0.0 : static_cast<double>(exchange) / static_cast<double>(work);
  return side;
}

// Returns the distinct keys of all runs' rows, ascending.
template <typename Key, typename Rows>
std::vector<Key> all_keys(std::span<const RunSummary> base, std::span<const RunSummary> next,
                          Rows rows_of) {
  std::vector<Key> keys;
  for (const std::span<const RunSummary> side : {base, next}) {
    for (const RunSummary& run : side) {
      rows_of(run, keys);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Sorts rows by the magnitude of their impact, largest first; rows arrive in
// key order, which a stable sort keeps among equal impacts.
template <typename Row, typename Impact>
void sort_by_impact(std::vector<Row>& rows, Impact impact) {
  std::stable_sort(rows.begin(), rows.end(), [&impact](const Row& left, const Row& right) {
    return magnitude(impact(left)) > magnitude(impact(right));
  });
}

}  // namespace

RunSummary summarize_run(const CompactProfile& profile, DiffGrouping grouping, bool shared_clock,
                         Threads threads) {
  const TimeAxis axis = time_axis(profile, shared_clock);
  const Plan plan = make_plan(profile, grouping);
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  std::vector<ChunkSummary> summaries(chunks.size());
  ScratchPool<Scratch> pool([&] {
    return Scratch{std::vector<std::optional<std::size_t>>(plan.keys.size()),
                   std::vector<std::optional<std::size_t>>(plan.geometries.size())};
  });
  parallel_for(threads, chunks.size(), [&](std::size_t c) {
    const auto scratch = pool.take();
    summarize_chunk(profile, plan, axis, chunks[c], *scratch, summaries[c]);
  });

  RunSummary run;
  run.grouping = grouping;
  run.totals.clock_hz = profile.clock_hz();
  run.totals.samples = profile.sample_count();
  std::vector<std::vector<const GroupPart*>> parts(plan.keys.size());
  std::vector<std::vector<const SlotPart*>> slot_parts(plan.geometries.size());
  std::vector<TileRun> entries;
  entries.reserve(profile.tiles().size());
  for (const ChunkSummary& summary : summaries) {
    for (const GroupPart& part : summary.parts) {
      parts[part.group].push_back(&part);
    }
    for (const SlotPart& slot : summary.slots) {
      slot_parts[slot.slot].push_back(&slot);
    }
    entries.insert(entries.end(), summary.tiles.begin(), summary.tiles.end());
    run.totals.span_cycles = std::max(run.totals.span_cycles, summary.span_cycles);
    run.totals.work_cycles += summary.work_cycles;
    run.totals.exchange_work_cycles += summary.exchange_work_cycles;
  }
  run.tiles = physical_tiles(std::move(entries));

  // Groups that no sample reaches are left out; the others finish in parallel.
  std::vector<std::uint32_t> reached;
  for (std::size_t g = 0; g < parts.size(); ++g) {
    if (!parts[g].empty()) {
      reached.push_back(static_cast<std::uint32_t>(g));
    }
  }
  run.groups.resize(reached.size());
  parallel_for(threads, reached.size(), [&](std::size_t i) {
    run.groups[i] = finish_group(plan, reached[i], parts[reached[i]], slot_parts);
  });

  // Already in ascending (epoch, phase).
  for (const phases::BarrierArrival& barrier :
       phases::barrier_arrivals(profile, shared_clock, threads)) {
    run.barriers.push_back({barrier.epoch, barrier.phase, barrier.spread_cycles,
                            barrier.after_last_arrival_cycles,
                            barrier.last_exit - barrier.first_arrival, barrier.last_arriving_tile});
    run.totals.total_spread_cycles += barrier.spread_cycles;
  }
  return run;
}

std::string_view change_name(Change change) {
  switch (change) {
    case Change::Added:
      return "added";
    case Change::Removed:
      return "removed";
    case Change::Slower:
      return "slower";
    case Change::Faster:
      return "faster";
    case Change::Unchanged:
      return "unchanged";
  }
  return "unknown";
}

std::string_view grouping_name(DiffGrouping grouping) {
  switch (grouping) {
    case DiffGrouping::OperationKernel:
      return "operation-kernel";
    case DiffGrouping::Kernel:
      return "kernel";
    case DiffGrouping::Kind:
      return "kind";
    case DiffGrouping::Phase:
      return "phase";
  }
  return "unknown";
}

std::string key_text(DiffGrouping grouping, const DiffKey& key) {
  switch (grouping) {
    case DiffGrouping::OperationKernel:
      return key.name + " (" + key.operation + ")";
    case DiffGrouping::Kernel:
    case DiffGrouping::Kind:
      return key.name;
    case DiffGrouping::Phase:
      return std::to_string(key.epoch) + "/" + std::to_string(key.phase);
  }
  return key.name;
}

std::optional<CalibrationBand> calibration_band(const CalibrationDatabase& database,
                                                std::span<const CalibrationKey> keys) {
  std::optional<CalibrationBand> band;
  for (const CalibrationKey& key : keys) {
    const auto found =
        std::lower_bound(database.measurements.begin(), database.measurements.end(), key,
                         [](const CalibrationMeasurement& measurement,
                            const CalibrationKey& wanted) { return measurement.key < wanted; });
    if (found == database.measurements.end() || found->key != key) {
      continue;
    }
    if (!band) {
      band = CalibrationBand{found->minimum_cycles, found->p95_cycles};
    } else {
      band->low_cycles = std::min(band->low_cycles, found->minimum_cycles);
      band->high_cycles = std::max(band->high_cycles, found->p95_cycles);
    }
  }
  return band;
}

bool exceeds_regression(const GroupDiff& group, double fraction) {
  if (group.change != Change::Slower || !group.median_change_cycles) {
    return false;
  }
  return !group.median_change || *group.median_change > fraction;
}

Result<ProfileDiff> diff_runs(std::span<const RunSummary> base, std::span<const RunSummary> next,
                              const DiffOptions& options, Threads threads) {
  if (base.empty() || next.empty()) {
    return Error{"a comparison needs at least one base run and one new run"};
  }
  const DiffGrouping grouping = base.front().grouping;
  for (const std::span<const RunSummary> side : {base, next}) {
    for (const RunSummary& run : side) {
      if (run.grouping != grouping) {
        return Error{"the runs were summarised with different groupings"};
      }
    }
  }
  if (options.base_calibration &&
      options.base_calibration->clock_hz != base.front().totals.clock_hz) {
    return Error{"the base calibration's clock (" +
                 std::to_string(options.base_calibration->clock_hz) +
                 " Hz) differs from the base run's (" +
                 std::to_string(base.front().totals.clock_hz) + " Hz)"};
  }

  ProfileDiff diff;
  diff.grouping = grouping;
  diff.run.base = run_side(base);
  diff.run.next = run_side(next);
  diff.run.span_change_cycles =
      signed_difference(diff.run.next.span_cycles, diff.run.base.span_cycles);
  if (diff.run.base.span_cycles != 0) {
    diff.run.span_change = static_cast<double>(diff.run.span_change_cycles) /
                           static_cast<double>(diff.run.base.span_cycles);
  }
  diff.run.total_spread_change_cycles =
      signed_difference(diff.run.next.total_spread_cycles, diff.run.base.total_spread_cycles);
  diff.run.exchange_share_change = diff.run.next.exchange_share - diff.run.base.exchange_share;

  const std::vector<DiffKey> keys =
      all_keys<DiffKey>(base, next, [](const RunSummary& run, std::vector<DiffKey>& into) {
        for (const GroupRun& group : run.groups) {
          into.push_back(group.key);
        }
      });
  diff.groups.resize(keys.size());
  parallel_for(threads, keys.size(),
               [&](std::size_t k) { diff.groups[k] = diff_group(keys[k], base, next, options); });
  sort_by_impact(diff.groups, [](const GroupDiff& group) { return group.phase_change_cycles; });

  using BarrierKey = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<BarrierKey> barriers =
      all_keys<BarrierKey>(base, next, [](const RunSummary& run, std::vector<BarrierKey>& into) {
        for (const BarrierRun& barrier : run.barriers) {
          into.emplace_back(barrier.epoch, barrier.phase);
        }
      });
  for (const auto& [epoch, phase] : barriers) {
    BarrierDiff& barrier = diff.barriers.emplace_back();
    barrier.epoch = epoch;
    barrier.phase = phase;
    barrier.base = barrier_side(base, epoch, phase);
    barrier.next = barrier_side(next, epoch, phase);
    const BarrierSide none;
    const BarrierSide& old_side = barrier.base ? *barrier.base : none;
    const BarrierSide& new_side = barrier.next ? *barrier.next : none;
    barrier.spread_change_cycles =
        signed_difference(new_side.spread_cycles, old_side.spread_cycles);
    barrier.after_last_arrival_change_cycles =
        signed_difference(new_side.after_last_arrival_cycles, old_side.after_last_arrival_cycles);
    barrier.duration_change_cycles =
        signed_difference(new_side.duration_cycles, old_side.duration_cycles);
  }
  sort_by_impact(diff.barriers,
                 [](const BarrierDiff& barrier) { return barrier.duration_change_cycles; });

  const std::vector<std::uint32_t> tiles = all_keys<std::uint32_t>(
      base, next, [](const RunSummary& run, std::vector<std::uint32_t>& into) {
        for (const TileRun& tile : run.tiles) {
          into.push_back(tile.physical_tile);
        }
      });
  for (const std::uint32_t physical : tiles) {
    TileDiff& tile = diff.tiles.emplace_back();
    tile.physical_tile = physical;
    tile.base = tile_side(base, physical);
    tile.next = tile_side(next, physical);
    const TileSide none;
    const TileSide& old_side = tile.base ? *tile.base : none;
    const TileSide& new_side = tile.next ? *tile.next : none;
    tile.work_change_cycles = signed_difference(new_side.work_cycles, old_side.work_cycles);
    tile.end_change_cycles = signed_difference(new_side.end, old_side.end);
  }
  sort_by_impact(diff.tiles, [](const TileDiff& tile) { return tile.end_change_cycles; });
  return diff;
}

Result<ProfileDiff> diff_profiles(const CompactProfile& base, const CompactProfile& next,
                                  DiffGrouping grouping, bool shared_clock,
                                  const DiffOptions& options, Threads threads) {
  const RunSummary before = summarize_run(base, grouping, shared_clock, threads);
  const RunSummary after = summarize_run(next, grouping, shared_clock, threads);
  return diff_runs(std::span(&before, 1), std::span(&after, 1), options, threads);
}

}  // namespace zerin_profile

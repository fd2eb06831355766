// Comparing the summaries of runs (summarize_run is diff_summary.cpp's):
// groups, barriers and tiles aligned by key, pooled over each side's runs and
// tested for a real change.
#include "profile/diff.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "profile/rank_select.h"

namespace zerin_profile {
namespace {

std::int64_t signed_difference(std::uint64_t next, std::uint64_t base) {
  // Each value is cast to int64 before subtracting, so a fall gives a negative result instead of a
  // wrapped unsigned one.
  return static_cast<std::int64_t>(next) - static_cast<std::int64_t>(base);
}

std::uint64_t magnitude(std::int64_t value) {
  // Subtracting from 0 in unsigned arithmetic gives |value| for every int64, including the most
  // negative one, whose signed negation would overflow.
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// Returns the rounded mean of a sum over `runs` runs (at least 1).
std::uint64_t mean(std::uint64_t sum, std::uint64_t runs) { return (sum + runs / 2) / runs; }

// Returns the ascending union of two ascending lists.
std::vector<std::uint32_t> merged(std::span<const std::uint32_t> first,
                                  std::span<const std::uint32_t> second) {
  // The result list is sized for both inputs up front, so std::merge appends without reallocating;
  // duplicates from the two sides are all kept.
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
  // Each round halves the number of lists, and an odd last list moves up unmerged; with 3 input
  // lists, the first pass gives merge(0,1) and a copy of list 2, and the second pass merges those
  // two. No input lists give an empty result.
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
  // 0x100 is no byte value, so it separates the fields: ("ab", "c") and ("a", "bc") hash
  // differently.
  mix(0x100);
  for (const char c : key.name) {
    mix(static_cast<unsigned char>(c));
  }
  mix(0x100);
  mix(key.epoch);
  mix(key.phase);
  // The seed depends only on the key, so each group's bootstrap is the same whatever thread or
  // order computes it.
  return hash ^ kBootstrapSeed;
}

template <typename Row, typename Key>
const Row* find_row(const std::vector<Row>& rows, const Key& key, auto key_of_row) {
  const auto found = std::lower_bound(
      rows.begin(), rows.end(), key,
      [&key_of_row](const Row& row, const Key& wanted) { return key_of_row(row) < wanted; });
  // The rows must be in ascending key order; lower_bound finds the first row not below the key,
  // and it is a match only if the key is not below it either, otherwise null.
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
    // A run without the group counts as 0 work, so work_low is 0 whenever any run of the side
    // lacks it; the first run seeds the minimum.
    side.work_low = r == 0 ? run_work : std::min(side.work_low, run_work);
    side.work_high = std::max(side.work_high, run_work);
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
  // Means divide by every run of the side, not just the runs that have the group: samples 5 over 2
  // runs round to 3.
  side.samples = mean(samples, runs.size());
  side.phase_cycles = mean(phase, runs.size());
  side.work_cycles = mean(work, runs.size());
  // The pooled list is ascending, so the last entry is the maximum.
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
    // Only geometries whose own durations contain the median count, and samples without a
    // calibration key are skipped; binary_search relies on each geometry's durations being
    // ascending.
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
  // Span impact is computed even for an added or removed group, with the missing side read as all
  // zeros.
  group.phase_change_cycles = signed_difference(new_side.phase_cycles, old_side.phase_cycles);
  if (old_side.phase_cycles != 0) {
    group.phase_change =
        static_cast<double>(group.phase_change_cycles) / static_cast<double>(old_side.phase_cycles);
  }
  group.work_change_cycles = signed_difference(new_side.work_cycles, old_side.work_cycles);
  // A group found on only one side gets no test and is never significant.
  if (!before) {
    group.change = Change::Added;
    return group;
  }
  if (!after) {
    group.change = Change::Removed;
    return group;
  }
  group.change = Change::Unchanged;
  // The band is looked up before the duration check, so a group can carry a band without a test.
  if (options.base_calibration && new_side.p50_cycles) {
    group.base_band = band_at(*options.base_calibration, *after, *new_side.p50_cycles);
  }
  if (before->durations.empty() || after->durations.empty()) {
    return group;
  }
  // Both sides have durations here, so both medians are set.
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
  // Example: threshold 0.02 and base median 100 mean the median must move by more than 2 cycles.
  const bool beyond_threshold =
      static_cast<double>(magnitude(moved)) > options.threshold * static_cast<double>(old_median);
  const bool inside_band =
      group.base_band && group.base_band->low <= new_median && new_median <= group.base_band->high;
  // A change is called significant only if all of these hold: the test exists, p < kSignificance,
  // the move passes the threshold, and the new median lies outside the base band.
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
    // Barrier rows are looked up by (epoch, phase), the order in which each run's barriers are
    // sorted.
    const BarrierRun* barrier = find_row(run.barriers, key, [](const BarrierRun& row) {
      return std::pair<std::uint32_t, std::uint32_t>{row.epoch, row.phase};
    });
    if (barrier == nullptr) {
      continue;
    }
    // The last tile comes from the first run that has the barrier.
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
  // Unlike group means, barrier means divide only by the runs that have the barrier.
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
  // The members of `sums` hold totals until here, then are averaged over the runs that have the
  // tile.
  return TileSide{mean(sums.samples, count), mean(sums.work_cycles, count), mean(sums.end, count)};
}

RunSide run_side(std::span<const RunSummary> runs) {
  RunSide side;
  side.runs = runs.size();
  // The side must not be empty; diff_runs rejects empty sides before calling this.
  side.clock_hz = runs.front().totals.clock_hz;
  std::uint64_t samples = 0;
  std::uint64_t span = 0;
  std::uint64_t spread = 0;
  std::uint64_t work = 0;
  std::uint64_t exchange = 0;
  side.span_low = runs.front().totals.span_cycles;
  for (const RunSummary& run : runs) {
    samples += run.totals.samples;
    span += run.totals.span_cycles;
    spread += run.totals.total_spread_cycles;
    work += run.totals.work_cycles;
    exchange += run.totals.exchange_work_cycles;
    side.span_low = std::min(side.span_low, run.totals.span_cycles);
    side.span_high = std::max(side.span_high, run.totals.span_cycles);
  }
  side.samples = mean(samples, side.runs);
  side.span_cycles = mean(span, side.runs);
  side.total_spread_cycles = mean(spread, side.runs);
  // Share of summed exchange work over summed work, not a mean of per-run shares; 0 when no run
  // has work.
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
  // Keys from both sides are sorted and deduplicated, so each row appears once in ascending key
  // order.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Sorts rows by the magnitude of their impact, largest first; rows arrive in
// key order, which a stable sort keeps among equal impacts.
template <typename Row, typename Impact>
void sort_by_impact(std::vector<Row>& rows, Impact impact) {
  // Rows are ordered by the size of the change, so a drop and a rise of equal size rank together.
  std::stable_sort(rows.begin(), rows.end(), [&impact](const Row& left, const Row& right) {
    return magnitude(impact(left)) > magnitude(impact(right));
  });
}

}  // namespace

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
  // Reached only for a value outside the listed enumerators.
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
    // The database's measurements must be sorted by key for this lookup.
    const auto found =
        std::lower_bound(database.measurements.begin(), database.measurements.end(), key,
                         [](const CalibrationMeasurement& measurement,
                            const CalibrationKey& wanted) { return measurement.key < wanted; });
    if (found == database.measurements.end() || found->key != key) {
      continue;
    }
    // The first measured key opens the band; each later key only widens it, with the least minimum
    // and the greatest p95.
    if (!band) {
      band = CalibrationBand{found->minimum_cycles, found->p95_cycles};
    } else {
      band->low = std::min(band->low, found->minimum_cycles);
      band->high = std::max(band->high, found->p95_cycles);
    }
  }
  return band;
}

bool exceeds_regression(const GroupDiff& group, double fraction) {
  // Only a significant slowdown with a median change can exceed the regression limit.
  if (group.change != Change::Slower || !group.median_change_cycles) {
    return false;
  }
  // The relative change is absent only for a base median of 0, and then any rise counts.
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
      // Every run of both sides must share the grouping of the first base run.
      if (run.grouping != grouping) {
        return Error{"the runs were summarised with different groupings"};
      }
    }
  }
  // The calibration is checked against the first base run's clock only.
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
  // Each task writes only its own slot, and each bootstrap seed comes from its key, so the result
  // does not depend on the thread count.
  parallel_for(threads, keys.size(),
               [&](std::size_t k) { diff.groups[k] = diff_group(keys[k], base, next, options); });
  // Groups arrive in key order, which the stable sort keeps among equal impacts.
  sort_by_impact(diff.groups, [](const GroupDiff& group) { return group.phase_change_cycles; });

  using BarrierKey = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<BarrierKey> barriers =
      all_keys<BarrierKey>(base, next, [](const RunSummary& run, std::vector<BarrierKey>& into) {
        for (const BarrierRun& barrier : run.barriers) {
          into.emplace_back(barrier.epoch, barrier.phase);
        }
      });
  // Barriers and tiles are diffed serially, each with the missing side read as zeros.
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
  // Each profile is summarised separately and passed as a side of one run.
  return diff_runs(std::span(&before, 1), std::span(&after, 1), options, threads);
}

}  // namespace zerin_profile

// Summarising one run for a comparison: the plan and the pass over each chunk
// of tiles are detail/diff_scan's; here the chunks' parts of each group are
// put together, in chunk order, groups in parallel, each on its own.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "core/chunk_loop.h"
#include "profile/detail/diff_scan.h"
#include "profile/diff.h"
#include "profile/interval_union.h"
#include "profile/phases/arrivals.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

using detail::DiffChunk;
using detail::DiffGroupPart;
using detail::DiffPlan;
using detail::DiffScratch;
using detail::SlotPart;

// Finishes group g from its parts and its slots' parts, in chunk order.
GroupRun finish_group(const DiffPlan& plan, std::uint32_t g,
                      const std::vector<const DiffGroupPart*>& parts,
                      const std::vector<std::vector<const SlotPart*>>& slot_parts) {
  // Sums samples and work over the chunk parts, joins each slot's durations across chunks and
  // sorts them, and takes phase_cycles from union_length or union_of_runs over all the parts'
  // runs.
  GroupRun group;
  group.key = plan.keys[g];
  // Only used to reserve the flat list in the unordered case.
  std::size_t run_count = 0;
  bool unordered = false;
  for (const DiffGroupPart* part : parts) {
    group.samples += part->samples;
    group.work_cycles += part->work_cycles;
    run_count += part->runs.size();
    unordered = unordered || part->unordered;
  }
  // Group g owns the slots from first_slot[g] up to first_slot[g + 1], so first_slot holds one
  // more entry than there are groups.
  for (std::uint32_t slot = plan.first_slot[g]; slot < plan.first_slot[g + 1]; ++slot) {
    std::vector<std::uint32_t> durations;
    for (const SlotPart* part : slot_parts[slot]) {
      durations.insert(durations.end(), part->durations.begin(), part->durations.end());
    }
    // A slot that no chunk gave durations to is dropped, and the kept lists are sorted. This
    // matches what decode_group requires of a geometry: durations present and ascending.
    if (!durations.empty()) {
      std::sort(durations.begin(), durations.end());
      group.durations.push_back({plan.geometries[slot], std::move(durations)});
    }
  }
  if (unordered) {
    // A tile whose samples go back in time has a list out of order: sort all.
    std::vector<Interval> runs;
    runs.reserve(run_count);
    for (const DiffGroupPart* part : parts) {
      runs.insert(runs.end(), part->runs.begin(), part->runs.end());
    }
    group.phase_cycles = union_length(runs);
  } else {
    // Otherwise each part's runs are cut into its lists: lists[i] is where list i starts, and the
    // next start, or the end of runs, is where it stops. With lists {0, 3} over five runs, the
    // spans are runs 0..2 and 3..4.
    std::vector<std::span<const Interval>> lists;
    for (const DiffGroupPart* part : parts) {
      const std::span<const Interval> runs(part->runs);
      for (std::size_t i = 0; i < part->lists.size(); ++i) {
        const std::size_t end = i + 1 < part->lists.size() ? part->lists[i + 1] : runs.size();
        lists.push_back(runs.subspan(part->lists[i], end - part->lists[i]));
      }
    }
    group.phase_cycles = union_of_runs(std::move(lists));
  }
  return group;
}

// Returns the tile entries as one row per physical number, ascending.
std::vector<TileRun> physical_tiles(std::vector<TileRun> entries) {
  // A stable sort keeps the entries of one physical tile in chunk order; the loop then folds each
  // run of equal numbers into one row, adding samples and work and keeping the latest end.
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

}  // namespace

// Builds the time axis and the plan once, scans the chunks through collect_chunks with scratch
// made by the given factory, then merges the chunk results here in the order collect_chunks
// returns them.
RunSummary summarize_run(const CompactProfile& profile, DiffGrouping grouping, bool shared_clock,
                         Threads threads) {
  const TimeAxis axis = time_axis(profile, shared_clock);
  const DiffPlan plan = detail::make_diff_plan(profile, grouping);
  const std::vector<DiffChunk> summaries = collect_chunks(
      profile, threads, [&plan] { return detail::diff_scratch(plan); },
      [&](const Chunk& chunk, DiffScratch& scratch) {
        return detail::scan_diff_chunk(chunk, plan, axis, scratch);
      });

  RunSummary run;
  run.grouping = grouping;
  run.totals.clock_hz = profile.clock_hz();
  run.totals.samples = profile.sample_count();
  // Both tables hold pointers into summaries, which stays alive and unchanged until the groups are
  // finished below.
  std::vector<std::vector<const DiffGroupPart*>> parts(plan.keys.size());
  std::vector<std::vector<const SlotPart*>> slot_parts(plan.geometries.size());
  std::vector<TileRun> entries;
  entries.reserve(profile.tiles().size());
  for (const DiffChunk& summary : summaries) {
    for (const DiffGroupPart& part : summary.parts) {
      parts[part.group].push_back(&part);
    }
    for (const SlotPart& slot : summary.slots) {
      slot_parts[slot.slot].push_back(&slot);
    }
    entries.insert(entries.end(), summary.tiles.begin(), summary.tiles.end());
    // The run's span is the largest chunk span, not their sum, while the work figures add up.
    run.totals.span_cycles = std::max(run.totals.span_cycles, summary.span_cycles);
    run.totals.work_cycles += summary.work_cycles;
    run.totals.exchange_work_cycles += summary.exchange_work_cycles;
  }
  run.tiles = physical_tiles(std::move(entries));

  // Groups that no sample reaches are left out; the others finish in parallel.
  std::vector<std::uint32_t> reached;
  // Indices are taken in ascending plan order, so run.groups keeps the plan's order of keys.
  for (std::size_t g = 0; g < parts.size(); ++g) {
    if (!parts[g].empty()) {
      reached.push_back(static_cast<std::uint32_t>(g));
    }
  }
  run.groups.resize(reached.size());
  // run.groups is sized before the parallel loop, so each task writes only its own element and
  // nothing is reallocated while tasks run.
  parallel_for(threads, reached.size(), [&](std::size_t i) {
    run.groups[i] = finish_group(plan, reached[i], parts[reached[i]], slot_parts);
  });

  // Already in ascending (epoch, phase).
  for (const phases::BarrierArrival& barrier :
       phases::barrier_arrivals(profile, shared_clock, threads)) {
    // The barrier's duration is taken from first arrival to last exit.
    run.barriers.push_back({barrier.epoch, barrier.phase, barrier.spread_cycles,
                            barrier.after_last_arrival_cycles,
                            barrier.last_exit - barrier.first_arrival, barrier.last_arriving_tile});
    run.totals.total_spread_cycles += barrier.spread_cycles;
  }
  return run;
}

}  // namespace zerin_profile

/*
 * Turns a profile's steps into a plan of diff groups and calibration slots, then scans chunks of
 * tiles against it. make_diff_plan gives each step a group (its key's place among the sorted keys
 * key_of yields) and, when it has an invocation divisor, a slot per distinct (group, calibration
 * key). scan_diff_chunk sums a chunk's placed cycles by tile, group and slot, finding entries
 * through the scratch from diff_scratch, which it empties again before returning so one scratch
 * serves chunk after chunk.
 */
#include "profile/detail/diff_scan.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "core/kinds.h"

namespace zerin_profile::detail {
namespace {

// Steps that yield no key belong to no group: for the kernel groupings, every step but a compute
// step with a named kernel. Kernel grouping leaves the operation empty, so one kernel under
// different operations makes one group.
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

// Adds a sample's interval, of tile entry `tile_stamp` - 1, to the part's runs.
void add_interval(DiffGroupPart& part, Interval interval, std::size_t tile_stamp) {
  // A new stamp starts the tile's own list of runs; lists holds where each tile's runs begin in
  // runs. The stamp is the tile entry's index plus one.
  if (part.stamp != tile_stamp) {
    part.stamp = tile_stamp;
    part.lists.push_back(part.runs.size());
    part.runs.push_back(interval);
    return;
  }
  Interval& last = part.runs.back();
  // Within a tile, a start before the last run's start becomes a separate run and marks the part
  // unordered; a start at or before the last run's end merges, so [10,20] then [15,30] gives
  // [10,30], while [25,30] after [10,20] starts a new run.
  if (interval.start < last.start) {
    part.unordered = true;
    part.runs.push_back(interval);
  } else if (interval.start <= last.end) {
    last.end = std::max(last.end, interval.end);
  } else {
    part.runs.push_back(interval);
  }
}

}  // namespace

DiffPlan make_diff_plan(const CompactProfile& profile, DiffGrouping grouping) {
  const std::span<const ProfileStep> steps = profile.steps();
  DiffPlan plan;
  std::vector<std::optional<DiffKey>> keys;
  keys.reserve(steps.size());
  for (const ProfileStep& step : steps) {
    keys.push_back(key_of(step, grouping));
    if (keys.back()) {
      plan.keys.push_back(*keys.back());
    }
  }
  // Group ids are positions in this sorted, duplicate-free list, found again by lower_bound below.
  std::sort(plan.keys.begin(), plan.keys.end());
  plan.keys.erase(std::unique(plan.keys.begin(), plan.keys.end()), plan.keys.end());
  plan.steps.resize(steps.size());
  using Slot = std::pair<std::uint32_t, std::optional<CalibrationKey>>;  // group, geometry
  std::vector<std::optional<Slot>> slot_of(steps.size());
  std::vector<Slot> slots;
  for (std::size_t id = 0; id < steps.size(); ++id) {
    DiffStepFacts& facts = plan.steps[id];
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
  // Slots sort by group first, so each group's slots are contiguous and slot ids rise with group.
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
  // first_slot[g] is the first slot of group g or later, and the extra entry at keys.size() closes
  // the last group: group g's slots are [first_slot[g], first_slot[g + 1]). Slots (0,a), (0,b),
  // (2,c) over three groups give 0, 2, 2, 3.
  for (std::uint32_t group = 0; group <= plan.keys.size(); ++group) {
    while (slot < slots.size() && slots[slot].first < group) {
      ++slot;
    }
    plan.first_slot.push_back(static_cast<std::uint32_t>(slot));
  }
  // geometries is indexed by slot id, parallel to the sorted slots.
  plan.geometries.reserve(slots.size());
  for (Slot& each : slots) {
    plan.geometries.push_back(std::move(each.second));
  }
  return plan;
}

DiffScratch diff_scratch(const DiffPlan& plan) {
  return DiffScratch{std::vector<std::optional<std::size_t>>(plan.keys.size()),
                     std::vector<std::optional<std::size_t>>(plan.geometries.size())};
}

DiffChunk scan_diff_chunk(const Chunk& chunk, const DiffPlan& plan, const TimeAxis& axis,
                          DiffScratch& scratch) {
  DiffChunk summary;
  for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
    const std::size_t t = chunk.first_tile + i;
    const TileColumns& tile = chunk.tiles[i];
    TileRun& tile_run = summary.tiles.emplace_back();
    tile_run.physical_tile = tile.physical_tile;
    tile_run.samples = tile.size();
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const StepId step = tile.steps[s];
      const DiffStepFacts& facts = plan.step(step);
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
      // Parts appear in the order their groups are first met in this chunk; the scratch maps a
      // group to its part only while this chunk is scanned.
      std::optional<std::size_t>& where = scratch.place[*facts.group];
      if (!where) {
        where = summary.parts.size();
        summary.parts.emplace_back().group = *facts.group;
      }
      DiffGroupPart& part = summary.parts[*where];
      // Samples count even when their placed length is zero, but only non-zero lengths add cycles
      // and intervals.
      ++part.samples;
      if (facts.divisor) {
        std::optional<std::size_t>& slot = scratch.slot_place[facts.slot];
        if (!slot) {
          slot = summary.slots.size();
          summary.slots.emplace_back().slot = facts.slot;
        }
        // Durations come from the sample's own uncropped cycles, not the placed interval, divided
        // per invocation unless the divisor is 1.
        const std::uint32_t raw = tile.end_cycles[s] - tile.start_cycles[s];
        summary.slots[*slot].durations.push_back(
            *facts.divisor == 1 ? raw : per_invocation_cycles(raw, *facts.divisor));
      }
      if (length != 0) {
        part.work_cycles += length;
        add_interval(part, placed, t + 1);
      }
    }
    summary.work_cycles += tile_run.work_cycles;
    summary.span_cycles = std::max(summary.span_cycles, tile_run.end);
  }
  // Only the entries this chunk set are reset, so emptying the scratch costs the chunk's parts and
  // slots, not the tables' sizes.
  for (const DiffGroupPart& part : summary.parts) {
    scratch.place[part.group].reset();
  }
  for (const SlotPart& slot : summary.slots) {
    scratch.slot_place[slot.slot].reset();
  }
  return summary;
}

}  // namespace zerin_profile::detail

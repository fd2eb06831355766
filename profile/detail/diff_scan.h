// Internal to the comparison of runs (diff_summary.cpp): the plan of a run's
// summary, worked out once per distinct step, and the pass over one chunk of
// its tiles.
//
// Every step is resolved once to its group, its calibration divisor, its
// duration slot (the group and the step's geometry) and whether it is an
// exchange; the pass then sums per group and per tile, keeps the
// per-invocation durations per slot, and keeps each group's intervals on the
// axis as runs merged tile by tile. A tile's samples are in time order, so
// each tile gives a run list (see interval_union.h); only a tile whose
// samples go back in time gives an unordered list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/chunk_loop.h"
#include "core/debug_check.h"
#include "profile/calibration.h"
#include "profile/diff.h"
#include "profile/time_base.h"

namespace zerin_profile::detail {

// What a run's pass needs to know of a step.
struct DiffStepFacts {
  std::optional<std::uint32_t> group;
  std::optional<std::uint32_t> divisor;  // calibration's; absent: no duration
  std::uint32_t slot = 0;                // where its durations go, with a divisor
  bool exchange = false;
};

// A group's durations are kept per slot: one for each geometry of its steps
// with a divisor. The slots of group g are [first_slot[g], first_slot[g + 1]),
// in ascending geometry (absent first).
struct DiffPlan {
  std::vector<DiffKey> keys;  // by group id, ascending
  std::vector<std::uint32_t> first_slot;
  std::vector<std::optional<CalibrationKey>> geometries;  // by slot
  std::vector<DiffStepFacts> steps;

  const DiffStepFacts& step(StepId id) const {
    ZERIN_DCHECK(id < steps.size());
    return steps[id];
  }
};

DiffPlan make_diff_plan(const CompactProfile& profile, DiffGrouping grouping);

// One group as one chunk sees it.
struct DiffGroupPart {
  std::uint32_t group = 0;
  std::uint64_t samples = 0;
  std::uint64_t work_cycles = 0;
  // The samples' intervals merged into runs, tile by tile; the runs of a tile
  // start at lists[i] and make a run list unless `unordered`.
  std::vector<Interval> runs;
  std::vector<std::size_t> lists;
  std::size_t stamp = 0;  // 1 + the tile entry the last run belongs to
  bool unordered = false;
};

// The durations of one slot as one chunk sees them.
struct SlotPart {
  std::uint32_t slot = 0;
  std::vector<std::uint32_t> durations;
};

struct DiffChunk {
  std::vector<DiffGroupPart> parts;  // in order of first touch
  std::vector<SlotPart> slots;       // in order of first touch
  std::vector<TileRun> tiles;        // per tile entry, in profile order
  std::uint64_t span_cycles = 0;
  std::uint64_t work_cycles = 0;
  std::uint64_t exchange_work_cycles = 0;
};

// A worker's scratch: where the chunk keeps each group and each slot, reset
// by the chunk.
struct DiffScratch {
  std::vector<std::optional<std::size_t>> place;       // by group
  std::vector<std::optional<std::size_t>> slot_place;  // by slot
};

DiffScratch diff_scratch(const DiffPlan& plan);

// Returns what the chunk's samples contribute to the run's summary.
DiffChunk scan_diff_chunk(const Chunk& chunk, const DiffPlan& plan, const TimeAxis& axis,
                          DiffScratch& scratch);

}  // namespace zerin_profile::detail

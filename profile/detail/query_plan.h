// Internal to the query engine (query.cpp): what one query needs to know of
// one profile before its pass over the samples, worked out once per distinct
// step, per tile, and per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/compact_profile.h"
#include "core/debug_check.h"
#include "profile/detail/query_rules.h"
#include "profile/query.h"
#include "profile/time_base.h"

namespace zerin_profile::detail {

inline constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

// What the pass over the samples needs to know of a step.
struct QueryStepFacts {
  bool matches = false;            // meets the step filters
  bool has_work = false;           // declares available useful work
  std::uint32_t group = kNoGroup;  // grouping by anything but the tile; kNoGroup when not matching
  std::uint32_t phase = 0;         // dense id of its (phase, epoch) pair
};

// The facts of one query over one profile: per distinct step, per tile, and
// per group the step or tile that names it.
struct QueryPlan {
  TimeAxis axis;
  bool by_tile = false;
  // Whether two tiles share a physical number, so that a group's tiles may repeat.
  bool repeated_tiles = false;
  // Grouping by tile without repeated numbers: every group is one tile's own.
  bool private_tiles = false;
  // Every sum of the steps' useful and physical work over the profile's
  // samples is exact, whatever its order: the values are multiples of one
  // power of two, and no sum can pass 2^52 of them. Then a pass sums the work
  // as it goes; otherwise the sums follow profile order, step by step.
  bool exact_work = true;
  std::vector<QueryStepFacts> steps;
  std::vector<std::optional<UsefulWork>> work;  // per step
  std::vector<std::uint8_t> tile_selected;      // per tile
  std::vector<std::uint32_t> tile_group;        // per tile; grouping by tile only
  std::vector<std::uint32_t> group_origin;      // per group: a step id, or a tile index by tile
  std::size_t phase_count = 0;

  const QueryStepFacts& step(StepId id) const {
    ZERIN_DCHECK(id < steps.size());
    return steps[id];
  }
};

QueryPlan plan_query(const CompactProfile& profile, const Query& query);

}  // namespace zerin_profile::detail

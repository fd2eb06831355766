#include "profile/detail/query_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zerin_profile::detail {
namespace {

// Returns whether every sum of at most `samples` of the values is exact in
// any order: each value is a multiple of 2^-scale for one scale, and
// samples * largest * 2^scale stays within 2^52, so every partial sum is an
// integer multiple of 2^-scale that a double holds exactly.
bool sums_exact(std::span<const std::optional<UsefulWork>> work, std::size_t samples) {
  constexpr int kMantissaBits = 53;
  int scale = 0;
  double largest = 0.0;
  for (const std::optional<UsefulWork>& step : work) {
    if (!step) {
      continue;
    }
    for (const double value : {step->useful, step->physical}) {
      if (value == 0.0) {
        continue;
      }
      int exponent = 0;
      const double fraction = std::frexp(value, &exponent);
      const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, kMantissaBits));
      const int lowest_bit = exponent - kMantissaBits + std::countr_zero(mantissa);
      scale = std::max(scale, -lowest_bit);
      largest = std::max(largest, value);
    }
  }
  if (largest == 0.0) {
    return true;
  }
  constexpr double kMost = 4503599627370496.0;  // 2^52
  return std::ldexp(largest, scale) <=
         kMost / static_cast<double>(std::max<std::size_t>(samples, 1));
}

}  // namespace

QueryPlan plan_query(const CompactProfile& profile, const Query& query) {
  QueryPlan plan;
  plan.axis = time_axis(profile, query.shared_clock);
  plan.by_tile = query.group_by == GroupBy::Tile;
  const std::span<const ProfileStep> steps = profile.steps();
  plan.steps.resize(steps.size());
  plan.work.resize(steps.size());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> phases;
  std::vector<std::uint32_t> phase_origin;  // the first step of each (phase, epoch) id
  // Phase grouping names a group after the (phase, epoch) pair alone, so the
  // pair's id serves as the group without composing a name per step.
  const bool by_phase = query.group_by == GroupBy::Phase;
  std::map<std::string, std::uint32_t, std::less<>> groups;
  std::string scratch;
  for (std::size_t id = 0; id < steps.size(); ++id) {
    const ProfileStep& step = steps[id];
    QueryStepFacts& facts = plan.steps[id];
    facts.matches = matches_step(query, step);
    plan.work[id] = useful_work(step);
    facts.has_work = plan.work[id].has_value();
    const auto [phase, fresh_phase] =
        phases.try_emplace({step.phase, step.epoch}, static_cast<std::uint32_t>(phases.size()));
    facts.phase = phase->second;
    if (fresh_phase) {
      phase_origin.push_back(static_cast<std::uint32_t>(id));
    }
    if (facts.matches && by_phase) {
      facts.group = facts.phase;
    } else if (facts.matches && !plan.by_tile) {
      const std::string_view name = group_name(query, 0, step, scratch);
      auto found = groups.find(name);
      if (found == groups.end()) {
        found = groups.emplace(std::string(name), static_cast<std::uint32_t>(groups.size())).first;
        plan.group_origin.push_back(static_cast<std::uint32_t>(id));
      }
      facts.group = found->second;
    }
  }
  plan.phase_count = phases.size();
  plan.exact_work = sums_exact(plan.work, profile.sample_count());
  if (by_phase) {
    plan.group_origin = std::move(phase_origin);
  }

  const std::span<const TileColumns> tiles = profile.tiles();
  plan.tile_selected.resize(tiles.size());
  std::map<std::uint32_t, std::uint32_t> tile_groups;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const std::uint32_t physical = tiles[t].physical_tile;
    plan.tile_selected[t] = selects_tile(query, physical) ? 1 : 0;
    const auto [found, fresh] =
        tile_groups.try_emplace(physical, static_cast<std::uint32_t>(tile_groups.size()));
    plan.repeated_tiles = plan.repeated_tiles || !fresh;
    if (plan.by_tile) {
      plan.tile_group.push_back(found->second);
      if (fresh) {
        plan.group_origin.push_back(static_cast<std::uint32_t>(t));
      }
    }
  }
  plan.private_tiles = plan.by_tile && !plan.repeated_tiles;
  return plan;
}

}  // namespace zerin_profile::detail

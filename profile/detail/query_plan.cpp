#include "profile/detail/query_plan.h"

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zerin_profile::detail {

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

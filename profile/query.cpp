// The query engine: a plan per query (detail/query_plan), a scan per chunk of
// tiles (detail/query_scan), and here the summary of each group from its
// parts, in chunk order.
#include "profile/query.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/chunk_loop.h"
#include "profile/detail/query_plan.h"
#include "profile/detail/query_rules.h"
#include "profile/detail/query_scan.h"
#include "profile/interval_union.h"
#include "profile/rank_select.h"
#include "profile/time_base.h"
#include "profile/top_k.h"

namespace zerin_profile {
namespace {

using detail::ChunkResult;
using detail::GroupKey;
using detail::GroupPart;
using detail::Listed;
using detail::QueryPlan;
using detail::UsefulWork;

// Returns the ordering that puts the larger value first.
template <typename T>
std::strong_ordering larger_first(T left, T right) {
  return right <=> left;
}

}  // namespace

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) {
  std::strong_ordering primary = std::strong_ordering::equal;
  switch (sort_by) {
    case SortBy::PhaseCycles:
      primary = larger_first(left.phase_cycles, right.phase_cycles);
      break;
    case SortBy::WorkCycles:
      primary = larger_first(left.work_cycles, right.work_cycles);
      break;
    case SortBy::MaximumCycles:
      primary = larger_first(left.maximum_cycles, right.maximum_cycles);
      break;
    case SortBy::Samples:
      primary = larger_first(left.sample_count, right.sample_count);
      break;
    case SortBy::Name:
      primary = left.name <=> right.name;
      break;
  }
  if (std::is_neq(primary)) {
    return primary;
  }
  if (const auto earlier = left.first_offset <=> right.first_offset; std::is_neq(earlier)) {
    return earlier;
  }
  return left.name <=> right.name;
}

namespace {

// Returns the summary of one group from its parts, in chunk order.
// `phase_count` is the group's distinct (phase, epoch)
// count when grouping by step; grouping by tile counts them here.
GroupSummary summarize(const Query& query, const QueryPlan& plan, const CompactProfile& profile,
                       std::uint32_t group, std::span<const GroupPart* const> parts,
                       std::size_t phase_count) {
  GroupSummary summary;
  GroupKey key =
      plan.by_tile ? detail::group_key(query, profile.tile(plan.group_origin[group]).physical_tile,
                                       ProfileStep{})
                   : detail::group_key(query, 0, profile.step(plan.group_origin[group]));
  summary.name = std::move(key.name);
  summary.dimensions = std::move(key.dimensions);

  std::vector<std::span<const Interval>> run_lists;
  std::vector<std::uint32_t> tiles;
  std::vector<std::uint32_t> phases;
  std::size_t tile_segments = 0;  // tiles (not physical numbers) with samples of the group
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  summary.first_offset = std::numeric_limits<std::uint64_t>::max();
  for (const GroupPart* part : parts) {
    summary.sample_count += part->sample_count;
    tile_segments += part->tile_count;
    run_lists.emplace_back(part->runs);
    tiles.insert(tiles.end(), part->tiles.begin(), part->tiles.end());
    phases.insert(phases.end(), part->phases.begin(), part->phases.end());
    // In profile order, as the records were always summed.
    for (const StepId step : part->work_steps) {
      const UsefulWork& work = *plan.work[step];
      useful_cycles += work.useful;
      physical_work_cycles += work.physical;
    }
    summary.work_cycles += part->work_cycles;
    summary.estimated_work_cycles += part->estimated_work_cycles;
    summary.first_offset = std::min(summary.first_offset, part->first_offset);
    summary.last_offset = std::max(summary.last_offset, part->last_offset);
    summary.maximum_cycles = std::max(summary.maximum_cycles, part->maximum_cycles);
  }

  if (plan.repeated_tiles) {
    std::sort(tiles.begin(), tiles.end());
    summary.tile_count = static_cast<std::size_t>(
        std::distance(tiles.begin(), std::unique(tiles.begin(), tiles.end())));
  } else {
    summary.tile_count = tile_segments;
  }
  if (plan.by_tile) {
    // One segment's ids are distinct; several tiles of one number may share some.
    if (tile_segments > 1) {
      std::sort(phases.begin(), phases.end());
      phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
    }
    summary.phase_count = phases.size();
  } else {
    summary.phase_count = phase_count;
  }
  summary.phase_cycles = union_of_runs(std::move(run_lists));
  for (const GroupPart* part : parts) {
    summary.phase_cycles += part->counted_cycles;
  }
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, profile.clock_hz());
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  summary.average_active_tiles =
      summary.phase_cycles == 0 ? 0.0 : static_cast<double>(summary.work_cycles) / phase_cycles;
  summary.useful_cycles = useful_cycles;
  if (summary.estimated_work_cycles > 0) {
    summary.useful_utilization = useful_cycles / static_cast<double>(summary.estimated_work_cycles);
  }
  if (physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = useful_cycles / physical_work_cycles;
  }
  if (summary.estimated_work_cycles > 0 && summary.phase_cycles > 0) {
    const double device_cycles = phase_cycles * static_cast<double>(profile.tiles().size());
    summary.device_useful_utilization = useful_cycles / device_cycles;
  }
  // A group holds at least one sample, so the mean never divides by zero.
  summary.mean_cycles =
      static_cast<double>(summary.work_cycles) / static_cast<double>(summary.sample_count);

  std::vector<std::span<const std::uint32_t>> durations;
  durations.reserve(parts.size());
  for (const GroupPart* part : parts) {
    durations.push_back(part->durations);
  }
  const std::array<std::size_t, 2> ranks{percentile_rank(summary.sample_count, 50),
                                         percentile_rank(summary.sample_count, 95)};
  const std::vector<std::uint32_t> percentiles =
      select_ranks_of_parts(durations, summary.maximum_cycles, ranks);
  summary.p50_cycles = percentiles[0];
  summary.p95_cycles = percentiles[1];
  return summary;
}

}  // namespace

QueryReport query(const CompactProfile& profile, const Query& query, Threads threads) {
  QueryReport result;
  result.clock_hz = profile.clock_hz();
  result.tile_count = profile.tiles().size();
  result.sample_count = profile.sample_count();
  result.at_offset = query.at_offset;

  const QueryPlan plan = detail::plan_query(profile, query);
  std::vector<ChunkResult> scans = collect_chunks(
      profile, threads, [&](const Chunk& chunk) { return detail::scan_chunk(chunk, plan, query); });

  // Each group's parts in chunk order.
  const std::size_t group_count = plan.group_origin.size();
  std::vector<std::vector<const GroupPart*>> parts(group_count);
  std::vector<std::uint8_t> used_steps(plan.by_tile ? 0 : plan.steps.size(), 0);
  for (ChunkResult& scan : scans) {
    result.profile_span_cycles = std::max(result.profile_span_cycles, scan.span_cycles);
    result.matched_sample_count += scan.matched;
    for (std::size_t slot = 0; slot < scan.parts.size(); ++slot) {
      parts[scan.groups[slot]].push_back(&scan.parts[slot]);
    }
    for (std::size_t step = 0; step < scan.used_steps.size(); ++step) {
      used_steps[step] |= scan.used_steps[step];
    }
  }
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, profile.clock_hz());

  // Grouping by step: a group's (phase, epoch) pairs are those of its used steps.
  std::vector<std::size_t> phase_counts(group_count, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> group_phases;  // (group, phase id)
  for (std::size_t step = 0; step < used_steps.size(); ++step) {
    if (used_steps[step] != 0) {
      group_phases.emplace_back(plan.steps[step].group, plan.steps[step].phase);
    }
  }
  std::sort(group_phases.begin(), group_phases.end());
  group_phases.erase(std::unique(group_phases.begin(), group_phases.end()), group_phases.end());
  for (const auto& pair : group_phases) {
    ++phase_counts[pair.first];
  }

  // The groups with samples, largest first, so that threads finishing small
  // groups are not left waiting on a large one started last.
  std::vector<std::pair<std::size_t, std::uint32_t>> sizes;  // (samples, group)
  for (std::uint32_t group = 0; group < group_count; ++group) {
    std::size_t samples = 0;
    for (const GroupPart* part : parts[group]) {
      samples += part->sample_count;
    }
    if (samples > 0) {
      sizes.emplace_back(samples, group);
    }
  }
  std::sort(sizes.begin(), sizes.end(), [](const auto& left, const auto& right) {
    return left.first != right.first ? left.first > right.first : left.second < right.second;
  });
  std::vector<std::uint32_t> present;
  present.reserve(sizes.size());
  for (const auto& [samples, group] : sizes) {
    present.push_back(group);
  }
  result.groups.resize(present.size());
  parallel_for(threads, present.size(), [&](std::size_t i) {
    const std::uint32_t group = present[i];
    result.groups[i] = summarize(query, plan, profile, group, parts[group], phase_counts[group]);
  });
  std::sort(result.groups.begin(), result.groups.end(),
            [&](const GroupSummary& left, const GroupSummary& right) {
              return std::is_lt(compare_groups(query.sort_by, left, right));
            });
  if (query.limit && *query.limit < result.groups.size()) {
    result.groups.resize(*query.limit);
  }

  if (query.sample_limit > 0) {
    std::vector<Listed> listed;
    for (ChunkResult& scan : scans) {
      listed.insert(listed.end(), scan.listed.begin(), scan.listed.end());
    }
    for (const Listed& sample :
         top_k(std::move(listed), query.sample_limit, detail::listed_before)) {
      result.samples.push_back(detail::sample_record(sample.tile, sample.offset, sample.duration,
                                                     profile.step(sample.step)));
    }
  }
  return result;
}

QueryReport query(const ProfileReport& report, const Query& query) {
  return zerin_profile::query(compact_profile(report), query);
}

}  // namespace zerin_profile

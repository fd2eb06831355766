// The query engine: a plan per query (detail/query_plan), a scan per chunk of
// tiles folded into the groups' totals in chunk order (detail/query_scan),
// the passes that find the percentiles, and here the summary of each group.
#include "profile/query.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "core/distribution.h"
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
using detail::GroupTotals;
using detail::Listed;
using detail::QueryPlan;
using detail::QueryTotals;
using detail::RankSearches;
using detail::SearchCounts;
using detail::SearchFinds;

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

// Returns the summary of one group from its totals, but its percentiles.
// `phase_count` is the group's distinct (phase, epoch) count when grouping by
// step; grouping by tile counts them here.
GroupSummary summarize(const Query& query, const QueryPlan& plan, const CompactProfile& profile,
                       std::uint32_t group, GroupTotals& totals, std::size_t phase_count) {
  GroupSummary summary;
  GroupKey key =
      plan.by_tile ? detail::group_key(query, profile.tile(plan.group_origin[group]).physical_tile,
                                       ProfileStep{})
                   : detail::group_key(query, 0, profile.step(plan.group_origin[group]));
  summary.name = std::move(key.name);
  summary.dimensions = std::move(key.dimensions);
  summary.sample_count = totals.sample_count;
  summary.work_cycles = totals.work_cycles;
  summary.estimated_work_cycles = totals.estimated_work_cycles;
  summary.first_offset = totals.first_offset;
  summary.last_offset = totals.last_offset;
  summary.maximum_cycles = totals.maximum_cycles;

  std::vector<std::uint32_t>& tiles = totals.tiles;
  if (plan.repeated_tiles) {
    std::sort(tiles.begin(), tiles.end());
    summary.tile_count = static_cast<std::size_t>(
        std::distance(tiles.begin(), std::unique(tiles.begin(), tiles.end())));
  } else {
    summary.tile_count = totals.tile_count;
  }
  if (plan.by_tile) {
    // One tile's ids are distinct; several tiles of one number may share some.
    std::vector<std::uint32_t>& phases = totals.phases;
    if (totals.tile_count > 1) {
      std::sort(phases.begin(), phases.end());
      phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
    }
    summary.phase_count = phases.size();
  } else {
    summary.phase_count = phase_count;
  }
  std::vector<std::span<const Interval>> run_lists(totals.run_lists.begin(),
                                                   totals.run_lists.end());
  summary.phase_cycles = union_of_runs(std::move(run_lists)) + totals.counted_cycles;
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, profile.clock_hz());
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  summary.average_active_tiles =
      summary.phase_cycles == 0 ? 0.0 : static_cast<double>(summary.work_cycles) / phase_cycles;
  const double useful_cycles = totals.useful_cycles;
  summary.useful_cycles = useful_cycles;
  if (summary.estimated_work_cycles > 0) {
    summary.useful_utilization = useful_cycles / static_cast<double>(summary.estimated_work_cycles);
  }
  if (totals.physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = useful_cycles / totals.physical_work_cycles;
  }
  if (summary.estimated_work_cycles > 0 && summary.phase_cycles > 0) {
    const double device_cycles = phase_cycles * static_cast<double>(profile.tiles().size());
    summary.device_useful_utilization = useful_cycles / device_cycles;
  }
  // A group holds at least one sample, so the mean never divides by zero.
  summary.mean_cycles =
      static_cast<double>(summary.work_cycles) / static_cast<double>(summary.sample_count);
  return summary;
}

// Throws unless totals sent by another rank fit the plan: every index they
// hold names a group, a step or a tile of this profile.
void check_totals(const QueryTotals& totals, const QueryPlan& plan, const CompactProfile& profile) {
  const auto bad = [] { throw ArchiveError("archive: query totals that do not fit the profile"); };
  if (totals.groups.size() != plan.group_origin.size() ||
      totals.used_steps.size() != (plan.by_tile ? 0 : plan.steps.size())) {
    bad();
  }
  for (const GroupTotals& group : totals.groups) {
    for (const StepId step : group.work_steps) {
      if (step >= plan.work.size() || !plan.work[step]) {
        bad();
      }
    }
  }
  for (const Listed& listed : totals.listed) {
    if (listed.step >= profile.steps().size()) {
      bad();
    }
  }
}

// Sends this rank's totals to every rank and returns the totals of all
// ranks, merged in rank order, which is chunk order.
QueryTotals exchange_totals(ChunkDistribution& distribution, QueryTotals mine,
                            const QueryPlan& plan, const Query& query,
                            const CompactProfile& profile) {
  detail::merge_run_lists(mine);
  ArchiveWriter writer;
  encode_partial(writer, mine);
  const std::vector<std::string> sent = distribution.all_gather(writer.take());
  QueryTotals totals = detail::query_totals(plan, false);
  for (const std::string& bytes : sent) {
    ArchiveReader reader(bytes);
    QueryTotals next = decode_partial(reader, std::type_identity<QueryTotals>{});
    reader.finish();
    check_totals(next, plan, profile);
    detail::merge_totals(totals, std::move(next), plan, query);
  }
  return totals;
}

// Returns the groups' percentiles (p50, p95 of each group, group after group;
// nothing for a group without samples): a histogram of each group's
// durations by value bucket is in its totals; each further pass over the
// chunks narrows every wanted rank not yet found, until all are.
std::vector<std::uint32_t> find_percentiles(const CompactProfile& profile, const Query& query,
                                            const QueryPlan& plan, const QueryTotals& totals,
                                            Threads threads) {
  // Only matched samples count here, and they lie on selected tiles.
  const std::span<const std::uint8_t> reads(plan.tile_selected);
  RankSearches searches;
  for (const GroupTotals& group : totals.groups) {
    searches.first_of_group.push_back(static_cast<std::uint32_t>(searches.searches.size()));
    if (group.sample_count == 0) {
      continue;
    }
    static_assert(detail::kSearchesPerGroup == 2);
    for (const std::size_t percentage : {50U, 95U}) {
      searches.searches.push_back(
          locate_rank(group.buckets, percentile_rank(group.sample_count, percentage)));
    }
  }
  searches.first_of_group.push_back(static_cast<std::uint32_t>(searches.searches.size()));
  const auto unfound = [&searches] {
    return std::any_of(searches.searches.begin(), searches.searches.end(),
                       [](const RankSearch& search) { return !search.found(); });
  };
  while (unfound()) {
    detail::aim_windows(searches, plan);
    SearchCounts counts;
    counts.gathered.resize(searches.searches.size());
    counts.keys.resize(searches.searches.size());
    run_own_chunks(
        profile, threads, reads, [] { return std::vector<detail::GroupSlot>(); },
        [&](const Chunk& chunk, std::vector<detail::GroupSlot>& slots) {
          return detail::scan_searches(chunk, plan, query, searches, slots);
        },
        [&counts](SearchFinds&& next) { counts.add(std::move(next)); });
    if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
      ArchiveWriter writer;
      encode_partial(writer, counts);
      const std::vector<std::string> sent = threads.distribution->all_gather(writer.take());
      counts = SearchCounts{};
      counts.gathered.resize(searches.searches.size());
      counts.keys.resize(searches.searches.size());
      for (const std::string& bytes : sent) {
        ArchiveReader reader(bytes);
        SearchCounts next = decode_partial(reader, std::type_identity<SearchCounts>{});
        reader.finish();
        if (next.gathered.size() != searches.searches.size()) {
          throw ArchiveError("archive: percentile counts that do not fit the totals");
        }
        counts.add(std::move(next));
      }
    }
    // Each pass meets every value of a search's range once: a pass that
    // found another number (from a damaged exchange) would never end.
    const auto misfit = [] {
      throw ArchiveError("archive: percentile counts that do not fit the totals");
    };
    if (counts.gathered.size() != searches.searches.size()) {
      misfit();
    }
    for (std::size_t at = 0; at < searches.searches.size(); ++at) {
      RankSearch& search = searches.searches[at];
      if (search.found()) {
        continue;
      }
      if (search.gather) {
        if (counts.gathered[at].size() != search.count) {
          misfit();
        }
        settle_rank(search, counts.gathered[at]);
      } else {
        const std::vector<std::uint64_t>& keys = counts.keys[at].counts;
        if (std::accumulate(keys.begin(), keys.end(), std::uint64_t{0}) != search.count) {
          misfit();
        }
        narrow_rank(search, counts.keys[at]);
      }
    }
  }
  std::vector<std::uint32_t> percentiles;
  percentiles.reserve(searches.searches.size());
  for (const RankSearch& search : searches.searches) {
    percentiles.push_back(search.low);
  }
  return percentiles;
}

}  // namespace

QueryReport query(const CompactProfile& profile, const Query& query, Threads threads,
                  std::optional<std::uint64_t> profile_span) {
  QueryReport result;
  result.clock_hz = profile.clock_hz();
  result.tile_count = profile.tiles().size();
  result.sample_count = profile.sample_count();
  result.at_offset = query.at_offset;

  const QueryPlan plan = detail::plan_query(profile, query);
  // Spread over ranks, each rank merges its own chunks, and then the ranks'
  // totals are merged in rank order.
  ChunkDistribution* distribution = threads.distribution;
  const bool spread = distribution != nullptr && distribution->ranks() > 1;
  QueryTotals totals = detail::query_totals(plan, spread);
  // With the span known, the tiles the query does not select are not read.
  const std::span<const std::uint8_t> reads =
      profile_span ? std::span<const std::uint8_t>(plan.tile_selected)
                   : std::span<const std::uint8_t>();
  run_own_chunks(
      profile, threads, reads, [&plan] { return detail::scan_scratch(plan); },
      [&](const Chunk& chunk, detail::ScanScratch& scratch) {
        return detail::scan_chunk(chunk, plan, query, scratch);
      },
      [&](ChunkResult&& chunk) { detail::merge_chunk(totals, std::move(chunk), plan, query); },
      [&](detail::ScanScratch& scratch) { detail::drain_scratch(totals, scratch, plan); });
  if (spread) {
    totals = exchange_totals(*distribution, std::move(totals), plan, query, profile);
  }
  result.profile_span_cycles = std::max(totals.span_cycles, profile_span.value_or(0));
  result.matched_sample_count = totals.matched;
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, profile.clock_hz());
  const std::vector<std::uint32_t> percentiles =
      find_percentiles(profile, query, plan, totals, threads);

  // Grouping by step: a group's (phase, epoch) pairs are those of its used steps.
  const std::size_t group_count = plan.group_origin.size();
  std::vector<std::size_t> phase_counts(group_count, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> group_phases;  // (group, phase id)
  for (std::size_t step = 0; step < totals.used_steps.size(); ++step) {
    if (totals.used_steps[step] != 0) {
      group_phases.emplace_back(plan.steps[step].group, plan.steps[step].phase);
    }
  }
  std::sort(group_phases.begin(), group_phases.end());
  group_phases.erase(std::unique(group_phases.begin(), group_phases.end()), group_phases.end());
  for (const auto& pair : group_phases) {
    ++phase_counts[pair.first];
  }

  // The groups with samples, largest first, so that threads finishing small
  // groups are not left waiting on a large one started last; with the index
  // of their percentiles.
  std::vector<std::pair<std::size_t, std::uint32_t>> sizes;  // (samples, group)
  std::vector<std::size_t> percentile_of(group_count, 0);
  std::size_t found = 0;
  for (std::uint32_t group = 0; group < group_count; ++group) {
    const std::size_t samples = totals.groups[group].sample_count;
    if (samples > 0) {
      sizes.emplace_back(samples, group);
      percentile_of[group] = found;
      found += 2;
    }
  }
  std::sort(sizes.begin(), sizes.end(), [](const auto& left, const auto& right) {
    return left.first != right.first ? left.first > right.first : left.second < right.second;
  });
  result.groups.resize(sizes.size());
  parallel_for(threads, sizes.size(), [&](std::size_t i) {
    const std::uint32_t group = sizes[i].second;
    GroupSummary& summary = result.groups[i];
    summary = summarize(query, plan, profile, group, totals.groups[group], phase_counts[group]);
    summary.p50_cycles = percentiles[percentile_of[group]];
    summary.p95_cycles = percentiles[percentile_of[group] + 1];
  });
  std::sort(result.groups.begin(), result.groups.end(),
            [&](const GroupSummary& left, const GroupSummary& right) {
              return std::is_lt(compare_groups(query.sort_by, left, right));
            });
  if (query.limit && *query.limit < result.groups.size()) {
    result.groups.resize(*query.limit);
  }

  if (query.sample_limit > 0) {
    for (const Listed& sample :
         top_k(std::move(totals.listed), query.sample_limit, detail::listed_before)) {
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

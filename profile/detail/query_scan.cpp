#include "profile/detail/query_scan.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "profile/interval_union.h"
#include "profile/top_k.h"

namespace zerin_profile::detail {
namespace {

// Opens the part's tile, and a list of the group's runs for it, ending that
// of the tile before (if any, of this chunk or, in a worker's union, of one
// before).
void open_tile(GroupPart& part, RunUnion& runs, std::size_t tile_index, std::uint32_t physical_tile,
               bool keep_tiles, std::vector<Interval>& scratch) {
  end_list(runs, scratch);
  part.open_tile = tile_index;
  ++part.tile_count;
  if (keep_tiles) {
    part.tiles.push_back(physical_tile);
  }
}

// Leaves the part's runs as one run list, and takes its first start and its
// last end: those of the part's samples, which the scan need not track one
// by one.
void finish_runs(GroupPart& part, std::vector<Interval>& scratch) {
  if (part.open_tile == std::numeric_limits<std::size_t>::max()) {
    return;  // already counted
  }
  const std::span<const Interval> runs = finish_union(part.runs, scratch);
  if (!runs.empty()) {
    part.first_offset = std::min(part.first_offset, runs.front().start);
    part.last_offset = std::max(part.last_offset, runs.back().end);
  }
}

// Counts the union of the part's runs, the runs of one tile that no other
// tile shares, and releases them.
void count_private_runs(GroupPart& part, std::vector<Interval>& scratch) {
  finish_runs(part, scratch);
  part.counted_cycles += runs_length(held_runs(part.runs));
  clear_union(part.runs);
  part.open_tile = std::numeric_limits<std::size_t>::max();
}

// A value of one part, as the pass over a chunk writes it.
struct PartValue {
  std::uint32_t part = 0;
  std::uint32_t value = 0;
};

// Appends `value` to `values` and counts it. The chunk's scan reserves room
// for a value per sample, so nothing moves and only what is written is touched.
inline void put(std::vector<PartValue>& values, std::size_t& count, PartValue value) {
  values.push_back(value);
  ++count;
}

// Returns the values grouped by part, each part's in the order written, and
// points each part's span `span_of` at its values; the part's `count` says
// how many it has.
std::vector<std::uint32_t> by_part(std::span<const PartValue> values, std::span<GroupPart> parts,
                                   std::size_t GroupPart::*count,
                                   std::span<const std::uint32_t> GroupPart::*span_of) {
  std::vector<std::uint32_t> sorted(values.size());
  std::vector<std::size_t> next(parts.size());
  std::size_t first = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    next[p] = first;
    first += parts[p].*count;
  }
  for (const PartValue& entry : values) {
    sorted[next[entry.part]++] = entry.value;
  }
  const std::span<const std::uint32_t> all(sorted);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::size_t length = parts[p].*count;
    parts[p].*span_of = all.subspan(next[p] - length, length);
  }
  return sorted;
}

// Returns whether a sample placed at `start` for `cropped` cycles, of a step
// that matches or not on a tile selected or not, counts in a query that looks
// at `at_offset`: every pass over the samples asks this alike. The passes
// hold the query's offset in a local, which their stores cannot change.
inline bool counts_in_query(std::optional<std::uint64_t> at_offset, bool matches, bool selected,
                            std::uint64_t start, std::uint32_t cropped) {
  return cropped != 0 && selected && matches && runs_at(at_offset, start, cropped);
}

// Adds the steps' work to the sums, one step after another.
void sum_work(GroupTotals& totals, std::span<const StepId> steps, const QueryPlan& plan) {
  for (const StepId step : steps) {
    const UsefulWork& work = *plan.work[step];
    totals.useful_cycles += work.useful;
    totals.physical_work_cycles += work.physical;
  }
}

// Adds what the next chunks hold of a group, but its work, its runs and its
// buckets.
template <typename Next>
void add_sums(GroupTotals& totals, const Next& next) {
  totals.sample_count += next.sample_count;
  totals.tile_count += next.tile_count;
  totals.counted_cycles += next.counted_cycles;
  totals.tiles.insert(totals.tiles.end(), next.tiles.begin(), next.tiles.end());
  totals.phases.insert(totals.phases.end(), next.phases.begin(), next.phases.end());
  totals.work_cycles += next.work_cycles;
  totals.estimated_work_cycles += next.estimated_work_cycles;
  totals.first_offset = std::min(totals.first_offset, next.first_offset);
  totals.last_offset = std::max(totals.last_offset, next.last_offset);
  totals.maximum_cycles = std::max(totals.maximum_cycles, next.maximum_cycles);
}

// Adds a list of runs to the group's lists, merging the topmost two while
// the lower is at most twice as long as the upper: the lists stay few (each
// more than twice as long as the one above it), each run moves about
// log2(lists) times, and where the lists overlap the merged ones shrink, so
// the group holds its union's runs rather than every chunk's.
void push_runs(GroupTotals& group, std::vector<Interval> runs) {
  if (runs.empty()) {
    return;
  }
  std::vector<std::vector<Interval>>& lists = group.run_lists;
  lists.push_back(std::move(runs));
  while (lists.size() > 1 && lists.end()[-2].size() <= 2 * lists.back().size()) {
    const std::vector<Interval>& lower = lists.end()[-2];
    const std::vector<Interval>& upper = lists.back();
    std::vector<Interval> both(lower.size() + upper.size());
    both.resize(merge_runs(lower, upper, both));
    lists.pop_back();
    lists.back() = std::move(both);
  }
}

// Adds the next chunks' work of a group: their sums, exact in any order, or
// their steps, summed now or kept for later.
void add_work(GroupTotals& totals, double useful, double physical, std::span<const StepId> steps,
              const QueryPlan& plan, bool keep_steps) {
  if (plan.exact_work) {
    totals.useful_cycles += useful;
    totals.physical_work_cycles += physical;
  } else if (keep_steps) {
    totals.work_steps.insert(totals.work_steps.end(), steps.begin(), steps.end());
  } else {
    sum_work(totals, steps, plan);
  }
}

// Keeps the first sample_limit of the listed samples.
void trim_listing(std::vector<Listed>& listed, const Query& query) {
  if (listed.size() > query.sample_limit) {
    listed = top_k(std::move(listed), query.sample_limit, listed_before);
  }
}

// The state of the pass over one chunk.
struct ChunkScan {
  const QueryPlan& plan;
  const Query& query;
  ChunkResult result;
  ScanScratch& scratch;
  TopK<Listed, decltype(&listed_before)> listing;
  // The uncut samples' work steps when the work is not summed in the pass,
  // each with its part, in sample order: `work_count` of them.
  std::vector<PartValue> work_steps;
  std::size_t work_count = 0;
  std::size_t chunk_stamp = 0;  // chunk index + 1, the chunk's mark in the scratch's stamps

  // Returns the slot of the group's part in this chunk; kNoGroup before its
  // first sample.
  std::uint32_t find_slot(std::uint32_t group) const {
    ZERIN_DCHECK(group < scratch.group_slots.size());
    const GroupSlot& entry = scratch.group_slots[group];
    return entry.stamp == chunk_stamp ? entry.slot : kNoGroup;
  }

  // Returns the slot of the group's part, adding the part on its first sample.
  // Small, so that it is inlined in the scan: a part is added rarely.
  std::uint32_t slot_of(std::uint32_t group) {
    ZERIN_DCHECK(group < scratch.group_slots.size());
    const GroupSlot& entry = scratch.group_slots[group];
    return entry.stamp == chunk_stamp ? entry.slot : add_part(group);
  }

  // Adds the group's part to the chunk's and returns its slot.
  std::uint32_t add_part(std::uint32_t group) {
    GroupSlot& entry = scratch.group_slots[group];
    entry.stamp = chunk_stamp;
    entry.slot = static_cast<std::uint32_t>(result.parts.size());
    // A tile's private runs are released when it closes, so they are not
    // taken from the arena, which would keep them to the end.
    result.parts.emplace_back(result.memory.get(), plan.private_tiles
                                                       ? std::pmr::new_delete_resource()
                                                       : result.memory.get());
    result.groups.push_back(group);
    return entry.slot;
  }

  template <bool kByTile>
  void scan_tile(const TileColumns& tile, std::size_t tile_index) {
    const std::size_t count = tile.size();
    const bool selected = plan.tile_selected[tile_index] != 0;
    const std::uint32_t physical = tile.physical_tile;
    // What stays the same over the tile, in locals: the stores below could
    // otherwise change it, for all the compiler knows, and it would be read
    // again at every sample.
    const TimeAxis axis = plan.axis;
    const std::optional<std::uint64_t> at_offset = query.at_offset;
    const bool exact_work = plan.exact_work;
    const bool listing_samples = query.sample_limit > 0;
    StepUse* const used = scratch.used.data();
    std::uint64_t* const worked_by_step = scratch.worked.data();
    for (std::size_t i = 0; i < count; ++i) {
      const Interval raw = raw_interval(tile.start_cycles[i], tile.end_cycles[i], axis.origin);
      const Interval placed = crop_interval(raw, axis.crop);
      result.span_cycles = std::max(result.span_cycles, placed.end);
      // Never more than the sample's own 32-bit duration.
      const auto cropped = static_cast<std::uint32_t>(placed.end - placed.start);
      const StepId step = tile.steps[i];
      const QueryStepFacts& facts = plan.step(step);
      if (!counts_in_query(at_offset, facts.matches, selected, placed.start, cropped)) {
        continue;
      }
      const std::uint32_t slot = slot_of(kByTile ? plan.tile_group[tile_index] : facts.group);
      const bool has_work = facts.has_work;
      GroupPart& group = result.parts[slot];
      ++result.matched;
      group.buckets.add(value_bucket(cropped));
      ++group.sample_count;
      RunUnion& runs = kByTile ? group.runs : scratch.unions[facts.group];
      if (group.open_tile != tile_index) {
        open_tile(group, runs, tile_index, physical, plan.repeated_tiles, scratch.runs);
      }
      add_interval(runs, placed);
      group.maximum_cycles = std::max(group.maximum_cycles, cropped);
      group.work_cycles += cropped;
      // A cut sample's declared work describes the whole step, not the part
      // kept; a sample that keeps some cycles is cut when it starts before
      // the crop. 1 when the sample's work counts; an integer, so that the
      // count below takes no branch (whether a step has work changes from
      // sample to sample).
      const std::uint32_t worked =
          static_cast<std::uint32_t>(has_work) & static_cast<std::uint32_t>(raw.start >= axis.crop);
      bool counted = false;
      if constexpr (!kByTile) {
        if (exact_work) {
          // The work itself is summed once per step when the loop ends.
          worked_by_step[step] += worked;
          group.estimated_work_cycles += cropped & (0U - worked);
          counted = true;
        }
      }
      if (!counted && worked != 0) {
        if (!exact_work) {
          put(work_steps, work_count, PartValue{slot, step});
          ++group.work_count;
        } else {
          const UsefulWork& work = *plan.work[step];
          group.useful_cycles += work.useful;
          group.physical_work_cycles += work.physical;
        }
        group.estimated_work_cycles += cropped;
      }
      if constexpr (kByTile) {
        if (scratch.phase_stamps[facts.phase] != tile_index + 1) {
          scratch.phase_stamps[facts.phase] = tile_index + 1;
          group.phases.push_back(facts.phase);
        }
      } else {
        used[step] = StepUse::Used;
      }
      if (listing_samples) {
        listing.offer(Listed{cropped, physical, placed.start, tile_index, i, step});
      }
    }
  }
};

}  // namespace

bool listed_before(const Listed& left, const Listed& right) {
  return std::tie(right.duration, left.tile, left.offset, left.tile_index, left.sample_index) <
         std::tie(left.duration, right.tile, right.offset, right.tile_index, right.sample_index);
}

ScanScratch scan_scratch(const QueryPlan& plan) {
  ScanScratch scratch;
  scratch.group_slots.assign(plan.group_origin.size(), GroupSlot{});
  if (plan.by_tile) {
    scratch.phase_stamps.assign(plan.phase_count, 0);
  } else {
    scratch.unions.reserve(plan.group_origin.size());
    for (std::size_t group = 0; group < plan.group_origin.size(); ++group) {
      scratch.unions.emplace_back(std::pmr::new_delete_resource());
    }
    scratch.used.assign(plan.steps.size(), StepUse::Unused);
    if (plan.exact_work) {
      scratch.worked.assign(plan.steps.size(), 0);
    }
  }
  return scratch;
}

ChunkResult scan_chunk(const Chunk& chunk, const QueryPlan& plan, const Query& query,
                       ScanScratch& scratch) {
  ChunkScan scan{plan, query,          {}, scratch, {query.sample_limit, &listed_before}, {},
                 0,    chunk.index + 1};
  if (!plan.exact_work) {
    scan.work_steps.reserve(chunk.sample_count());
  }
  for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
    const std::size_t t = chunk.first_tile + i;
    if (!chunk.reads(i)) {
      continue;
    }
    if (plan.by_tile) {
      scan.scan_tile<true>(chunk.tiles[i], t);
      const std::uint32_t slot = scan.find_slot(plan.tile_group[t]);
      if (plan.private_tiles && slot != kNoGroup) {
        count_private_runs(scan.result.parts[slot], scratch.runs);
      }
    } else {
      scan.scan_tile<false>(chunk.tiles[i], t);
    }
  }
  if (plan.by_tile) {
    for (GroupPart& part : scan.result.parts) {
      finish_runs(part, scratch.runs);
    }
  }
  scan.result.work_steps = by_part(
      std::span<const PartValue>(scan.work_steps).first(scan.work_count),
      std::span<GroupPart>(scan.result.parts), &GroupPart::work_count, &GroupPart::work_steps);
  if (query.sample_limit > 0) {
    scan.result.listed = std::move(scan.listing).take();
  }
  return std::move(scan.result);
}

QueryTotals query_totals(const QueryPlan& plan, bool keep_work_steps) {
  QueryTotals totals;
  totals.groups.resize(plan.group_origin.size());
  totals.used_steps.assign(plan.by_tile ? 0 : plan.steps.size(), 0);
  totals.keep_work_steps = keep_work_steps && !plan.exact_work;
  return totals;
}

void merge_chunk(QueryTotals& totals, ChunkResult&& chunk, const QueryPlan& plan,
                 const Query& query) {
  totals.span_cycles = std::max(totals.span_cycles, chunk.span_cycles);
  totals.matched += chunk.matched;
  for (std::size_t slot = 0; slot < chunk.parts.size(); ++slot) {
    const GroupPart& part = chunk.parts[slot];
    GroupTotals& group = totals.groups[chunk.groups[slot]];
    add_sums(group, part);
    group.buckets.add(part.buckets);
    const std::span<const Interval> runs = held_runs(part.runs);
    push_runs(group, std::vector<Interval>(runs.begin(), runs.end()));
    add_work(group, part.useful_cycles, part.physical_work_cycles, part.work_steps, plan,
             totals.keep_work_steps);
  }
  totals.listed.insert(totals.listed.end(), chunk.listed.begin(), chunk.listed.end());
  trim_listing(totals.listed, query);
}

void drain_scratch(QueryTotals& totals, ScanScratch& scratch, const QueryPlan& plan) {
  for (std::size_t step = 0; step < scratch.used.size(); ++step) {
    totals.used_steps[step] |= static_cast<std::uint8_t>(scratch.used[step] == StepUse::Used);
  }
  for (std::size_t group = 0; group < scratch.unions.size(); ++group) {
    RunUnion& runs = scratch.unions[group];
    std::vector<Interval> scratch_runs;
    const std::span<const Interval> held = finish_union(runs, scratch_runs);
    if (held.empty()) {
      continue;
    }
    GroupTotals& totals_of_group = totals.groups[group];
    totals_of_group.first_offset = std::min(totals_of_group.first_offset, held.front().start);
    totals_of_group.last_offset = std::max(totals_of_group.last_offset, held.back().end);
    push_runs(totals_of_group, std::vector<Interval>(held.begin(), held.end()));
  }
  // A count times the step's work: the plan's exact sums allow it.
  for (std::size_t step = 0; step < scratch.worked.size(); ++step) {
    if (scratch.worked[step] == 0) {
      continue;
    }
    const UsefulWork& work = *plan.work[step];
    const auto times = static_cast<double>(scratch.worked[step]);
    GroupTotals& group = totals.groups[plan.steps[step].group];
    group.useful_cycles += times * work.useful;
    group.physical_work_cycles += times * work.physical;
  }
}

void merge_totals(QueryTotals& totals, QueryTotals&& next, const QueryPlan& plan,
                  const Query& query) {
  totals.span_cycles = std::max(totals.span_cycles, next.span_cycles);
  totals.matched += next.matched;
  for (std::size_t g = 0; g < totals.groups.size() && g < next.groups.size(); ++g) {
    GroupTotals& group = totals.groups[g];
    GroupTotals& more = next.groups[g];
    add_sums(group, more);
    group.buckets.add(more.buckets);
    for (std::vector<Interval>& runs : more.run_lists) {
      push_runs(group, std::move(runs));
    }
    add_work(group, more.useful_cycles, more.physical_work_cycles, more.work_steps, plan,
             totals.keep_work_steps);
  }
  for (std::size_t step = 0; step < totals.used_steps.size() && step < next.used_steps.size();
       ++step) {
    totals.used_steps[step] |= next.used_steps[step];
  }
  totals.listed.insert(totals.listed.end(), next.listed.begin(), next.listed.end());
  trim_listing(totals.listed, query);
}

void merge_run_lists(QueryTotals& totals) {
  for (GroupTotals& group : totals.groups) {
    std::vector<std::vector<Interval>>& lists = group.run_lists;
    // Pairwise, level by level, so that each run moves about log2(lists) times.
    while (lists.size() > 1) {
      std::vector<std::vector<Interval>> merged;
      merged.reserve((lists.size() + 1) / 2);
      for (std::size_t i = 0; i + 1 < lists.size(); i += 2) {
        std::vector<Interval> both(lists[i].size() + lists[i + 1].size());
        both.resize(merge_runs(lists[i], lists[i + 1], both));
        merged.push_back(std::move(both));
      }
      if (lists.size() % 2 != 0) {
        merged.push_back(std::move(lists.back()));
      }
      lists = std::move(merged);
    }
  }
}

void SearchCounts::add(SearchFinds&& next) {
  for (std::size_t i = 0; i < next.searches.size(); ++i) {
    std::vector<std::uint32_t>& values = gathered[next.searches[i]];
    values.insert(values.end(), next.gathered[i].begin(), next.gathered[i].end());
    keys[next.searches[i]].add(next.keys[i]);
  }
}

void SearchCounts::add(SearchCounts&& next) {
  for (std::size_t i = 0; i < next.gathered.size() && i < gathered.size(); ++i) {
    gathered[i].insert(gathered[i].end(), next.gathered[i].begin(), next.gathered[i].end());
    keys[i].add(next.keys[i]);
  }
}

void aim_windows(RankSearches& searches, const QueryPlan& plan) {
  const std::size_t groups = searches.first_of_group.size() - 1;
  std::vector<SearchWindows> by_group(groups + 1);
  for (std::size_t group = 0; group < groups; ++group) {
    const std::uint32_t first = searches.first_of_group[group];
    const std::uint32_t last = searches.first_of_group[group + 1];
    ZERIN_DCHECK(last - first <= kSearchesPerGroup);
    for (std::uint32_t at = first; at < last; ++at) {
      const RankSearch& search = searches.searches[at];
      if (!search.found()) {
        by_group[group].windows.at(at - first) =
            ValueWindow{search.low, std::uint64_t{search.high} - search.low + 1};
      }
    }
  }
  searches.windows = std::move(by_group);
  if (plan.by_tile || !searches.step_windows.empty()) {
    return;
  }
  searches.step_windows.resize(plan.steps.size());
  for (std::size_t step = 0; step < plan.steps.size(); ++step) {
    const QueryStepFacts& facts = plan.steps[step];
    searches.step_windows[step] = facts.matches ? facts.group : static_cast<std::uint32_t>(groups);
  }
}

namespace {

// What one pass finds for the searches, as it goes.
struct SearchScan {
  const QueryPlan& plan;
  const Query& query;
  const RankSearches& searches;
  SearchFinds finds;
  std::vector<GroupSlot>& slots;  // by search: its place in `finds`, stamped with the chunk
  std::size_t chunk_stamp = 0;

  // Counts or gathers a matched sample's cropped duration for the group's
  // searches that look for it.
  void offer(std::uint32_t group, std::uint32_t cropped) {
    const std::uint32_t first = searches.first_of_group[group];
    const std::uint32_t last = searches.first_of_group[group + 1];
    for (std::uint32_t at = first; at < last; ++at) {
      const RankSearch& search = searches.searches[at];
      if (search.found() || !search.holds(cropped)) {
        continue;
      }
      GroupSlot& entry = slots[at];
      std::uint32_t& slot = entry.slot;
      if (entry.stamp != chunk_stamp) {
        entry.stamp = chunk_stamp;
        slot = static_cast<std::uint32_t>(finds.searches.size());
        finds.searches.push_back(at);
        finds.gathered.emplace_back();
        finds.keys.emplace_back();
      }
      if (search.gather) {
        finds.gathered[slot].push_back(cropped);
      } else {
        finds.keys[slot].add(search.key(cropped));
      }
    }
  }

  template <bool kByTile>
  void scan_tile(const TileColumns& tile, std::size_t tile_index) {
    const SearchWindows* tile_windows = nullptr;
    if constexpr (kByTile) {
      tile_windows = &searches.windows[plan.tile_group[tile_index]];
      if (tile_windows->empty()) {
        return;
      }
    }
    const std::size_t count = tile.size();
    for (std::size_t s = 0; s < count; ++s) {
      const Interval placed = place(plan.axis, tile.start_cycles[s], tile.end_cycles[s]);
      const auto cropped = static_cast<std::uint32_t>(placed.end - placed.start);
      const StepId step = tile.steps[s];
      const SearchWindows& windows =
          kByTile ? *tile_windows : searches.windows[searches.step_windows[step]];
      if (!windows.holds(cropped)) {
        continue;
      }
      const QueryStepFacts& facts = plan.step(step);
      if (!counts_in_query(query.at_offset, facts.matches, true, placed.start, cropped)) {
        continue;
      }
      offer(kByTile ? plan.tile_group[tile_index] : facts.group, cropped);
    }
  }
};

}  // namespace

SearchFinds scan_searches(const Chunk& chunk, const QueryPlan& plan, const Query& query,
                          const RankSearches& searches, std::vector<GroupSlot>& slots) {
  slots.resize(searches.searches.size());
  SearchScan scan{plan, query, searches, {}, slots, chunk.index + 1};
  for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
    const std::size_t t = chunk.first_tile + i;
    if (!chunk.reads(i) || plan.tile_selected[t] == 0) {
      continue;
    }
    if (plan.by_tile) {
      scan.scan_tile<true>(chunk.tiles[i], t);
    } else {
      scan.scan_tile<false>(chunk.tiles[i], t);
    }
  }
  return std::move(scan.finds);
}

}  // namespace zerin_profile::detail

#include "profile/query.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "profile/time_base.h"

namespace zerin_profile {
namespace {

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";

bool meets(const ProfileStep& step, const MetadataFilter& filter) {
  if (filter.value) {
    return has_metadata(step, filter.name, *filter.value);
  }
  return std::any_of(step.metadata.begin(), step.metadata.end(),
                     [&](const ProfileMetadata& entry) { return entry.name == filter.name; });
}

std::optional<double> work_number(const ProfileStep& step, std::string_view name) {
  const std::optional<std::string_view> text = metadata_value(step, name);
  if (!text) {
    return std::nullopt;
  }
  return parse_work_cycles(*text);
}

// Returns the name of the step's group under the query's `group_by`; `tile`
// is the physical tile holding it. A name that has to be composed is written
// into `scratch`, whose text it then views.
std::string_view group_name(const Query& query, std::uint32_t tile, const ProfileStep& step,
                            std::string& scratch) {
  switch (query.group_by) {
    case GroupBy::Kind:
      return step_kind_name(step.kind);
    case GroupBy::Kernel:
      return step.kernel.empty() ? kNoKernel : std::string_view(step.kernel);
    case GroupBy::Operation:
      return step.operation;
    case GroupBy::Phase:
      scratch = "phase " + std::to_string(step.phase) + "/" + std::to_string(step.epoch);
      return scratch;
    case GroupBy::Tile:
      scratch = "tile " + std::to_string(tile);
      return scratch;
    case GroupBy::Metadata:
      break;
  }
  // GroupBy::Metadata, and any value outside the enumeration.
  const std::string_view key =
      query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
  return metadata_value(step, key).value_or(kMissing);
}

// Returns whether the physical tile passes the query's tile filter.
bool selects_tile(const Query& query, std::uint32_t tile) {
  return query.tiles.empty() || query.tiles.contains(tile);
}

// Returns whether a sample at [offset, offset + sample_duration) passes the
// query's at_offset filter.
bool runs_at(const Query& query, std::uint64_t offset, std::uint32_t sample_duration) {
  if (!query.at_offset) {
    return true;
  }
  const std::uint64_t at = *query.at_offset;
  return at >= offset && at - offset < sample_duration;
}

SampleRecord record_of(std::uint32_t tile, std::uint64_t offset, std::uint32_t sample_duration,
                       const ProfileStep& step) {
  SampleRecord record;
  record.physical_tile = tile;
  record.offset = offset;
  record.duration = sample_duration;
  record.phase = step.phase;
  record.epoch = step.epoch;
  record.kind = std::string(step_kind_name(step.kind));
  record.operation = step.operation;
  record.kernel = step.kernel;
  record.metadata.reserve(step.metadata.size());
  for (const ProfileMetadata& entry : step.metadata) {
    record.metadata.push_back(MetadataEntry{entry.name, entry.value});
  }
  return record;
}

// Returns the ordering that puts the larger value first.
template <typename T>
std::strong_ordering larger_first(T left, T right) {
  return right <=> left;
}

}  // namespace

bool matches_step(const Query& query, const ProfileStep& step) {
  if (query.kind && *query.kind != step.kind) {
    return false;
  }
  if (query.kernel && *query.kernel != step.kernel) {
    return false;
  }
  if (query.operation_contains &&
      step.operation.find(*query.operation_contains) == std::string::npos) {
    return false;
  }
  if (!query.phases.empty() && !query.phases.contains(step.phase)) {
    return false;
  }
  return std::all_of(query.metadata.begin(), query.metadata.end(),
                     [&](const MetadataFilter& filter) { return meets(step, filter); });
}

bool matches_query(const Query& query, std::uint32_t tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) {
  return selects_tile(query, tile) && runs_at(query, offset, sample_duration) &&
         matches_step(query, sample.step);
}

GroupKey group_key(const Query& query, std::uint32_t tile, const CycleSample& sample) {
  return group_key(query, tile, sample.step);
}

GroupKey group_key(const Query& query, std::uint32_t tile, const ProfileStep& step) {
  std::string scratch;
  GroupKey key{std::string(group_name(query, tile, step, scratch)), {}};
  switch (query.group_by) {
    case GroupBy::Kind:
    case GroupBy::Kernel:
    case GroupBy::Operation:
      break;
    case GroupBy::Phase:
      key.dimensions = {{"phase", std::to_string(step.phase)},
                        {"epoch", std::to_string(step.epoch)}};
      break;
    case GroupBy::Tile:
      key.dimensions = {{"physicalTile", std::to_string(tile)}};
      break;
    case GroupBy::Metadata:
    default:
      key.dimensions = {{"metadataKey", query.metadata_key.value_or(std::string())},
                        {"metadataValue", key.name}};
      break;
  }
  return key;
}

std::optional<UsefulWork> useful_work(const CycleSample& sample) {
  return useful_work(sample.step);
}

std::optional<UsefulWork> useful_work(const ProfileStep& step) {
  const std::optional<double> useful = work_number(step, metadata::kUsefulCycles);
  if (!useful) {
    return std::nullopt;
  }
  const std::optional<double> physical = work_number(step, metadata::kPhysicalWorkCycles);
  if (!physical || *physical < *useful) {
    return std::nullopt;
  }
  return UsefulWork{*useful, *physical};
}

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

SampleRecord sample_record(const Candidate& candidate) {
  return record_of(candidate.tile, candidate.offset, candidate.duration,
                   candidate.sample.get().step);
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// What the pass over the samples needs to know of a step.
struct StepFacts {
  bool matches = false;         // meets the step filters
  bool has_work = false;        // declares available useful work
  std::uint32_t group = kNone;  // grouping by anything but the tile; kNone when not matching
  std::uint32_t phase = 0;      // dense id of its (phase, epoch) pair
};

// The facts of one query over one profile, worked out before the pass: per
// distinct step, per tile, and per group the step or tile that names it.
struct Plan {
  TimeAxis axis;
  bool by_tile = false;
  // Whether two tiles share a physical number, so that a group's tiles may repeat.
  bool repeated_tiles = false;
  // Grouping by tile without repeated numbers: every group is one tile's own.
  bool private_tiles = false;
  std::vector<StepFacts> steps;
  std::vector<std::optional<UsefulWork>> work;  // per step
  std::vector<std::uint8_t> tile_selected;      // per tile
  std::vector<std::uint32_t> tile_group;        // per tile; grouping by tile only
  std::vector<std::uint32_t> group_origin;      // per group: a step id, or a tile index by tile
  std::size_t phase_count = 0;
};

Plan plan_query(const CompactProfile& profile, const Query& query) {
  Plan plan;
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
    StepFacts& facts = plan.steps[id];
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

// A list of runs in a part's merge stack: where it begins, and its level
// (a list of level n merges about 2^n tiles).
struct RunList {
  std::size_t first = 0;
  std::uint32_t level = 0;
};

// The running totals of one group over one chunk. Its lists live in the
// chunk's arena: a query over many groups makes many small lists.
struct GroupPart {
  GroupPart(std::pmr::memory_resource* memory, std::pmr::memory_resource* runs_memory)
      : runs(runs_memory), lists(memory), tiles(memory), phases(memory) {}

  // The matched samples' durations, and the steps of the uncut samples with
  // useful work in sample order: spans of the chunk's lists once it closes.
  std::size_t sample_count = 0;
  std::size_t work_count = 0;
  std::span<const std::uint32_t> durations;
  std::span<const StepId> work_steps;
  // The union of the samples' intervals so far, as sorted disjoint runs. The
  // tiles' runs are merged as the tiles close, pairwise like a binary
  // counter: `runs` holds the lists of `lists` one after another, then the
  // finished runs of the tile being read (from `open_first`); its last run,
  // which later samples may still extend, is `open_run`.
  std::pmr::vector<Interval> runs;
  std::pmr::vector<RunList> lists;
  std::size_t open_first = 0;
  Interval open_run;
  // The length of the union of runs already counted and dropped: a group
  // private to one tile needs no runs kept for the combining.
  std::uint64_t counted_cycles = 0;
  std::size_t tile_count = 0;              // tiles with samples of the group
  std::pmr::vector<std::uint32_t> tiles;   // their physical numbers, when numbers repeat
  std::pmr::vector<std::uint32_t> phases;  // grouping by tile: distinct (phase, epoch) ids per tile
  std::uint64_t work_cycles = 0;
  std::uint64_t estimated_work_cycles = 0;
  std::uint64_t first_offset = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_offset = 0;
  std::uint32_t maximum_cycles = 0;
  std::size_t open_tile = std::numeric_limits<std::size_t>::max();  // the tile being read
  bool unsorted = false;  // the open tile's runs are out of order
};

// Sorts the runs from `first` on and merges those that overlap or touch.
void normalise_runs(std::pmr::vector<Interval>& runs, std::size_t first) {
  const auto begin = runs.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(begin, runs.end());
  auto kept = begin;
  for (auto next = begin + 1; next < runs.end(); ++next) {
    if (next->start <= kept->end) {
      kept->end = std::max(kept->end, next->end);
    } else {
      *++kept = *next;
    }
  }
  runs.erase(kept + 1, runs.end());
}

// Writes the union of two sorted lists of disjoint runs to the front of
// `out` (room for both lists, overlapping neither) as one such list, and
// returns its length; runs that overlap or touch merge.
std::size_t merge_runs(std::span<const Interval> left, std::span<const Interval> right,
                       std::span<Interval> out) {
  if (left.empty() || right.empty()) {
    const std::span<const Interval> only = left.empty() ? right : left;
    std::copy(only.begin(), only.end(), out.begin());
    return only.size();
  }
  std::size_t l = 0;
  std::size_t r = 0;
  std::size_t written = 0;
  Interval run = left[0].start <= right[0].start ? left[0] : right[0];
  // Where both lists interleave, which one comes next is unpredictable: pick
  // it without a branch.
  while (l < left.size() && r < right.size()) {
    const bool from_left = left[l].start <= right[r].start;
    const Interval next = from_left ? left[l] : right[r];
    l += from_left ? 1 : 0;
    r += from_left ? 0 : 1;
    if (next.start <= run.end) {
      run.end = std::max(run.end, next.end);
    } else {
      out[written++] = run;
      run = next;
    }
  }
  const std::span<const Interval> rest = l < left.size() ? left.subspan(l) : right.subspan(r);
  for (const Interval& next : rest) {
    if (next.start <= run.end) {
      run.end = std::max(run.end, next.end);
    } else {
      out[written++] = run;
      run = next;
    }
  }
  out[written++] = run;
  return written;
}

// Makes `buffer` hold at least `size` runs.
void make_room(std::vector<Interval>& buffer, std::size_t size) {
  if (buffer.size() < size) {
    buffer.resize(size);
  }
}

// Merges the part's two topmost run lists into one, through `scratch`.
void merge_top_lists(GroupPart& part, std::vector<Interval>& scratch) {
  const RunList upper = part.lists.back();
  part.lists.pop_back();
  RunList& lower = part.lists.back();
  const std::span<const Interval> runs(part.runs);
  make_room(scratch, runs.size() - lower.first);
  const std::size_t merged = merge_runs(runs.subspan(lower.first, upper.first - lower.first),
                                        runs.subspan(upper.first), scratch);
  std::copy_n(scratch.begin(), merged,
              part.runs.begin() + static_cast<std::ptrdiff_t>(lower.first));
  part.runs.resize(lower.first + merged);
  lower.level = std::max(lower.level, upper.level) + 1;
}

// Closes the open tile's runs: puts them in order if needed and merges them
// into the lists while the two topmost are of one level.
void close_tile(GroupPart& part, std::vector<Interval>& scratch) {
  part.runs.push_back(part.open_run);
  if (part.unsorted) {
    normalise_runs(part.runs, part.open_first);
    part.unsorted = false;
  }
  part.lists.push_back(RunList{part.open_first, 0});
  while (part.lists.size() > 1 && part.lists.back().level == part.lists.end()[-2].level) {
    merge_top_lists(part, scratch);
  }
}

// Opens the part's runs of a new tile with its first sample's interval.
void open_tile(GroupPart& part, std::size_t tile_index, std::uint32_t physical_tile,
               bool keep_tiles, Interval placed, std::vector<Interval>& scratch) {
  if (part.open_tile != std::numeric_limits<std::size_t>::max()) {
    close_tile(part, scratch);
  }
  part.open_tile = tile_index;
  part.open_first = part.runs.size();
  part.open_run = placed;
  ++part.tile_count;
  if (keep_tiles) {
    part.tiles.push_back(physical_tile);
  }
}

// Leaves the part with one list of runs.
void finish_runs(GroupPart& part, std::vector<Interval>& scratch) {
  if (part.open_tile == std::numeric_limits<std::size_t>::max()) {
    return;  // already counted
  }
  close_tile(part, scratch);
  while (part.lists.size() > 1) {
    merge_top_lists(part, scratch);
  }
  part.lists.clear();
}

// Counts the union of the part's runs, the runs of one tile that no other
// tile shares, and releases them.
void count_private_runs(GroupPart& part, std::vector<Interval>& scratch) {
  finish_runs(part, scratch);
  for (const Interval& run : part.runs) {
    part.counted_cycles += run.end - run.start;
  }
  part.runs.clear();
  part.runs.shrink_to_fit();
  part.open_tile = std::numeric_limits<std::size_t>::max();
}

// Adds a sample's interval to the runs of the open tile.
inline void add_run(GroupPart& part, Interval placed) {
  if (placed.start >= part.open_run.start && placed.start <= part.open_run.end) {
    part.open_run.end = std::max(part.open_run.end, placed.end);
    return;
  }
  // Rarely out of order: then the tile's runs are sorted when it closes.
  part.unsorted = part.unsorted || placed.start < part.open_run.start;
  part.runs.push_back(part.open_run);
  part.open_run = placed;
}

// A matched sample kept for the listing, with its place in profile order.
struct Listed {
  std::uint32_t duration = 0;
  std::uint32_t tile = 0;
  std::uint64_t offset = 0;
  std::size_t tile_index = 0;
  std::size_t sample_index = 0;
  StepId step = 0;
};

// Returns whether `left` is listed before `right`: longer first, then the
// smaller tile, the smaller offset, the earlier in profile order.
bool listed_before(const Listed& left, const Listed& right) {
  return std::tie(right.duration, left.tile, left.offset, left.tile_index, left.sample_index) <
         std::tie(left.duration, right.tile, right.offset, right.tile_index, right.sample_index);
}

// Keeps the first `limit` samples in listing order of those offered, in
// memory proportional to the smaller of `limit` and the samples offered.
class Listing {
 public:
  explicit Listing(std::size_t limit) : limit_(limit) {}

  void offer(const Listed& candidate) {
    if (full_ && !listed_before(candidate, threshold_)) {
      return;
    }
    kept_.push_back(candidate);
    if (kept_.size() / 2 >= limit_) {
      prune();
    }
  }

  // Returns the kept samples in listing order.
  std::vector<Listed> take() && {
    if (kept_.size() > limit_) {
      prune();
    }
    std::sort(kept_.begin(), kept_.end(), listed_before);
    return std::move(kept_);
  }

 private:
  void prune() {
    const auto last = kept_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1);
    std::nth_element(kept_.begin(), last, kept_.end(), listed_before);
    kept_.erase(last + 1, kept_.end());
    threshold_ = kept_.back();
    full_ = true;
  }

  std::size_t limit_;
  std::vector<Listed> kept_;
  Listed threshold_;  // the last kept sample once full_
  bool full_ = false;
};

// What one chunk of tiles contributes to a report.
struct ChunkResult {
  // The arena of the parts' lists, released with the result; declared first
  // so that it outlives them.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> memory =
      std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::uint64_t span_cycles = 0;
  std::size_t matched = 0;
  std::vector<std::uint32_t> groups;  // the group of each part
  std::vector<GroupPart> parts;
  std::vector<std::uint32_t> durations;  // the parts' durations, part after part
  std::vector<StepId> work_steps;        // the parts' work steps, part after part
  std::vector<std::uint8_t> used_steps;  // grouping by step: steps with a matched sample
  std::vector<Listed> listed;
};

// A value of one part, as the pass over a chunk writes it.
struct PartValue {
  std::uint32_t part = 0;
  std::uint32_t value = 0;
};

// Writes `value` at `count` in `values`, growing them when full, and counts it.
inline void put(std::vector<PartValue>& values, std::size_t& count, PartValue value) {
  if (count == values.size()) {
    values.resize(std::max<std::size_t>(1024, 2 * values.size()));
  }
  values[count++] = value;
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

// The state of the pass over one chunk.
struct ChunkScan {
  const Plan& plan;
  const Query& query;
  ChunkResult result;
  std::vector<std::uint32_t> part_of_group;
  std::vector<std::size_t> phase_stamps;  // grouping by tile: tile index + 1 of the last sight
  Listing listing;
  std::vector<Interval> scratch;  // for merging run lists
  // The matched samples' durations and the uncut samples' work steps, each
  // with its part, in sample order; the first `matched` and `work_count`
  // entries are written.
  std::vector<PartValue> durations;
  std::vector<PartValue> work_steps;
  std::size_t work_count = 0;

  // Returns the slot of the group's part, adding the part on its first sample.
  std::uint32_t slot_of(std::uint32_t group) {
    std::uint32_t& slot = part_of_group[group];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(result.parts.size());
      // A tile's private runs are released when it closes, so they are not
      // taken from the arena, which would keep them to the end.
      result.parts.emplace_back(result.memory.get(), plan.private_tiles
                                                         ? std::pmr::new_delete_resource()
                                                         : result.memory.get());
      result.groups.push_back(group);
    }
    return slot;
  }

  template <bool kByTile>
  void scan_tile(const TileColumns& tile, std::size_t tile_index) {
    const std::size_t count = tile.size();
    const bool selected = plan.tile_selected[tile_index] != 0;
    const std::uint32_t physical = tile.physical_tile;
    for (std::size_t i = 0; i < count; ++i) {
      const Interval placed = place(plan.axis, tile.start_cycles[i], tile.end_cycles[i]);
      result.span_cycles = std::max(result.span_cycles, placed.end);
      // Never more than the sample's own 32-bit duration.
      const auto cropped = static_cast<std::uint32_t>(placed.end - placed.start);
      const StepId step = tile.steps[i];
      const StepFacts& facts = plan.steps[step];
      if (cropped == 0 || !selected || !facts.matches || !runs_at(query, placed.start, cropped)) {
        continue;
      }
      const std::uint32_t slot = slot_of(kByTile ? plan.tile_group[tile_index] : facts.group);
      GroupPart& group = result.parts[slot];
      put(durations, result.matched, PartValue{slot, cropped});
      ++group.sample_count;
      if (group.open_tile == tile_index) {
        add_run(group, placed);
      } else {
        open_tile(group, tile_index, physical, plan.repeated_tiles, placed, scratch);
      }
      group.maximum_cycles = std::max(group.maximum_cycles, cropped);
      group.work_cycles += cropped;
      // A cut sample's declared work describes the whole step, not the part kept.
      if (facts.has_work && cropped == tile.end_cycles[i] - tile.start_cycles[i]) {
        put(work_steps, work_count, PartValue{slot, step});
        ++group.work_count;
        group.estimated_work_cycles += cropped;
      }
      group.first_offset = std::min(group.first_offset, placed.start);
      group.last_offset = std::max(group.last_offset, placed.end);
      if constexpr (kByTile) {
        if (phase_stamps[facts.phase] != tile_index + 1) {
          phase_stamps[facts.phase] = tile_index + 1;
          group.phases.push_back(facts.phase);
        }
      } else {
        result.used_steps[step] = 1;
      }
      if (query.sample_limit > 0) {
        listing.offer(Listed{cropped, physical, placed.start, tile_index, i, step});
      }
    }
  }
};

ChunkResult scan_chunk(const CompactProfile& profile, const Plan& plan, const Query& query,
                       TileChunk chunk) {
  ChunkScan scan{plan, query, {}, {}, {}, Listing(query.sample_limit), {}, {}, {}, 0};
  scan.part_of_group.assign(plan.group_origin.size(), kNone);
  if (plan.by_tile) {
    scan.phase_stamps.assign(plan.phase_count, 0);
  } else {
    scan.result.used_steps.assign(plan.steps.size(), 0);
  }
  const std::span<const TileColumns> tiles = profile.tiles();
  for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
    if (plan.by_tile) {
      scan.scan_tile<true>(tiles[t], t);
      const std::uint32_t slot = scan.part_of_group[plan.tile_group[t]];
      if (plan.private_tiles && slot != kNone) {
        count_private_runs(scan.result.parts[slot], scan.scratch);
      }
    } else {
      scan.scan_tile<false>(tiles[t], t);
    }
  }
  for (GroupPart& part : scan.result.parts) {
    finish_runs(part, scan.scratch);
  }
  scan.result.durations = by_part(
      std::span<const PartValue>(scan.durations).first(scan.result.matched),
      std::span<GroupPart>(scan.result.parts), &GroupPart::sample_count, &GroupPart::durations);
  scan.result.work_steps = by_part(
      std::span<const PartValue>(scan.work_steps).first(scan.work_count),
      std::span<GroupPart>(scan.result.parts), &GroupPart::work_count, &GroupPart::work_steps);
  if (query.sample_limit > 0) {
    scan.result.listed = std::move(scan.listing).take();
  }
  return std::move(scan.result);
}

// Returns the length of the union of sorted lists of disjoint runs, merged
// pairwise level by level; lists of runs that line up collapse quickly.
std::uint64_t union_of_runs(std::vector<std::span<const Interval>> lists) {
  std::array<std::vector<Interval>, 2> buffers;
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  for (std::size_t level = 0; lists.size() > 1; ++level) {
    std::vector<Interval>& out = buffers.at(level % 2);
    std::size_t room = 0;
    for (const std::span<const Interval> list : lists) {
      room += list.size();
    }
    make_room(out, room);
    bounds.clear();
    std::size_t written = 0;
    for (std::size_t i = 0; i < lists.size(); i += 2) {
      const std::span<Interval> free = std::span<Interval>(out).subspan(written);
      const std::size_t length =
          i + 1 < lists.size()
              ? merge_runs(lists[i], lists[i + 1], free)
              : static_cast<std::size_t>(std::distance(
                    free.begin(), std::copy(lists[i].begin(), lists[i].end(), free.begin())));
      bounds.emplace_back(written, length);
      written += length;
    }
    lists.clear();
    for (const auto& [first, length] : bounds) {
      lists.emplace_back(std::span<const Interval>(out).subspan(first, length));
    }
  }
  std::uint64_t total = 0;
  for (const std::span<const Interval> list : lists) {
    for (const Interval& run : list) {
      total += run.end - run.start;
    }
  }
  return total;
}

// The durations a group's p50_cycles and p95_cycles report.
struct Percentiles {
  std::uint32_t p50 = 0;
  std::uint32_t p95 = 0;
};

// Returns the elements that percentile() reads for 50 and 95 from the sorted
// durations of the parts (`count` of them, none above `maximum`, at least
// one), without sorting them: a histogram of the durations' high bits finds
// the bucket of each rank, and only that bucket's elements are selected from.
// Durations below the bucket count are their own buckets and need no more.
Percentiles select_percentiles(std::span<const GroupPart* const> parts, std::size_t count,
                               std::uint32_t maximum) {
  constexpr std::size_t kFewestBuckets = 256;
  constexpr std::size_t kMostBuckets = std::size_t{1} << 16U;
  const std::array<std::size_t, 2> ranks{(count - 1) * 50 / 100, (count - 1) * 95 / 100};
  const std::size_t most = std::clamp(count, kFewestBuckets, kMostBuckets);
  unsigned shift = 0;
  while ((maximum >> shift) >= most) {
    ++shift;
  }
  std::vector<std::size_t> histogram((maximum >> shift) + 1, 0);
  for (const GroupPart* part : parts) {
    for (const std::uint32_t duration : part->durations) {
      ++histogram[duration >> shift];
    }
  }
  // Each rank's bucket, and the rank within it.
  std::array<std::uint32_t, 2> buckets{};
  std::array<std::size_t, 2> inner{};
  std::size_t before = 0;
  std::size_t found = 0;
  for (std::uint32_t bucket = 0; found < ranks.size(); ++bucket) {
    const std::size_t through = before + histogram[bucket];
    while (found < ranks.size() && ranks.at(found) < through) {
      buckets.at(found) = bucket;
      inner.at(found) = ranks.at(found) - before;
      ++found;
    }
    before = through;
  }
  if (shift == 0) {
    return Percentiles{buckets[0], buckets[1]};
  }
  std::array<std::uint32_t, 2> values{};
  for (std::size_t which = 0; which < ranks.size(); ++which) {
    if (which == 1 && buckets[1] == buckets[0]) {
      break;
    }
    std::vector<std::uint32_t> members;
    members.reserve(histogram[buckets.at(which)]);
    for (const GroupPart* part : parts) {
      for (const std::uint32_t duration : part->durations) {
        if ((duration >> shift) == buckets.at(which)) {
          members.push_back(duration);
        }
      }
    }
    for (std::size_t rank = which; rank < ranks.size(); ++rank) {
      if (buckets.at(rank) == buckets.at(which)) {
        const auto nth = members.begin() + static_cast<std::ptrdiff_t>(inner.at(rank));
        std::nth_element(members.begin(), nth, members.end());
        values.at(rank) = *nth;
      }
    }
  }
  return Percentiles{values[0], values[1]};
}

// Returns the summary of one group from its parts, in chunk order.
// `phase_count` is the group's distinct (phase, epoch)
// count when grouping by step; grouping by tile counts them here.
GroupSummary summarize(const Query& query, const Plan& plan, const CompactProfile& profile,
                       std::uint32_t group, std::span<const GroupPart* const> parts,
                       std::size_t phase_count) {
  GroupSummary summary;
  GroupKey key =
      plan.by_tile
          ? group_key(query, profile.tiles()[plan.group_origin[group]].physical_tile, ProfileStep{})
          : group_key(query, 0, profile.step(plan.group_origin[group]));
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

  const Percentiles percentiles =
      select_percentiles(parts, summary.sample_count, summary.maximum_cycles);
  summary.p50_cycles = percentiles.p50;
  summary.p95_cycles = percentiles.p95;
  return summary;
}

}  // namespace

QueryReport query(const CompactProfile& profile, const Query& query, Threads threads) {
  QueryReport result;
  result.clock_hz = profile.clock_hz();
  result.tile_count = profile.tiles().size();
  result.sample_count = profile.sample_count();
  result.at_offset = query.at_offset;

  const Plan plan = plan_query(profile, query);
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  std::vector<ChunkResult> scans(chunks.size());
  parallel_for(threads, chunks.size(),
               [&](std::size_t c) { scans[c] = scan_chunk(profile, plan, query, chunks[c]); });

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
    const std::size_t count = std::min(query.sample_limit, listed.size());
    std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(count),
                      listed.end(), listed_before);
    result.samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Listed& sample = listed[i];
      result.samples.push_back(
          record_of(sample.tile, sample.offset, sample.duration, profile.step(sample.step)));
    }
  }
  return result;
}

QueryReport query(const ProfileReport& report, const Query& query) {
  return zerin_profile::query(compact_profile(report), query);
}

}  // namespace zerin_profile

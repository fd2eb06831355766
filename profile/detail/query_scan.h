// Internal to the query engine (query.cpp): the pass over one chunk of tiles,
// which sums every group the chunk's samples reach into a part of the group;
// the totals of every group, which fold the parts in chunk order; and the
// further passes that find the groups' percentiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <span>
#include <type_traits>
#include <vector>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "profile/detail/query_plan.h"
#include "profile/interval_union.h"
#include "profile/query.h"
#include "profile/rank_select.h"
#include "profile/time_base.h"

namespace zerin_profile::detail {

// The running totals of one group over one chunk. Its lists live in the
// chunk's arena: a query over many groups makes many small lists.
struct GroupPart {
  GroupPart(std::pmr::memory_resource* memory, std::pmr::memory_resource* runs_memory)
      : runs(runs_memory), tiles(memory), phases(memory) {}

  // The matched samples' durations by value bucket (value_bucket in
  // rank_select.h), which is all the percentiles need of this pass. A
  // group's durations cluster, so its counts span few buckets.
  std::size_t sample_count = 0;
  KeyCounts buckets;
  // The useful and physical work of the uncut samples with useful work: their
  // sums when the plan's sums are exact in any order, or else their steps in
  // sample order (a span of the chunk's list once it closes).
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  std::size_t work_count = 0;
  std::span<const StepId> work_steps;
  // Grouping by tile, the union of the samples' intervals so far, a list per
  // tile (see interval_union.h); once the chunk is scanned, its held runs are
  // the union's run list. Grouping by step, the worker's scratch holds the
  // group's union instead, over all its chunks.
  RunUnion runs;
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
};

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
bool listed_before(const Listed& left, const Listed& right);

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
  std::vector<StepId> work_steps;  // the parts' work steps, part after part
  std::vector<Listed> listed;      // the chunk's first sample_limit, in listing order
};

// Where a group's part sits in the result of the chunk `stamp` names.
struct GroupSlot {
  std::size_t stamp = 0;  // chunk index + 1; 0 for none yet
  std::uint32_t slot = 0;
};

// Whether a sample of a step matched. Not a character type, whose stores the
// compiler must assume change anything: the scan stores one per sample.
enum class StepUse : std::uint8_t { Unused, Used };

// What a worker keeps from one chunk's pass to the next: marks by group or
// by (phase, epoch) id, stamped with the chunk or the tile, so that no chunk
// clears a table as long as the groups (which grow with a profile's length);
// room for merging run lists; and, grouping by step, what its samples tell of
// each group and each step over all the worker's chunks, which no chunk sets
// up or hands on, and which drain_scratch() adds to the totals once the loop
// ends. A chunk of a long profile holds few tiles, yet meets about every step,
// and its tiles, running in step, give a group about as many runs as all the
// tiles together: made per chunk, each would cost in the profile's length.
struct ScanScratch {
  std::vector<GroupSlot> group_slots;     // by group
  std::vector<std::size_t> phase_stamps;  // grouping by tile: tile index + 1 of the last use
  std::vector<Interval> runs;
  // Grouping by step, by group: the union of the intervals of its samples.
  std::vector<RunUnion> unions;
  // Grouping by step, by step: its uncut matched samples, when the plan's
  // work sums are exact in any order (their work is a count times the
  // step's); and whether a sample of it matched. Both are the same whatever
  // chunks the worker took, once added over the workers.
  std::vector<std::uint64_t> worked;
  std::vector<StepUse> used;
};

// Returns a worker's scratch for the plan's chunks.
ScanScratch scan_scratch(const QueryPlan& plan);

// Returns what the chunk's samples contribute to the query's report; a tile
// the chunk does not read (Chunk::reads) gives nothing, not even its span.
ChunkResult scan_chunk(const Chunk& chunk, const QueryPlan& plan, const Query& query,
                       ScanScratch& scratch);

// The running totals of one group over the chunks merged so far.
struct GroupTotals {
  std::size_t sample_count = 0;
  std::size_t tile_count = 0;  // tiles (not physical numbers) with samples of the group
  // The union of the intervals so far: run lists, merged as they come so
  // that they stay few (each longer than the one after it).
  std::vector<std::vector<Interval>> run_lists;
  std::uint64_t counted_cycles = 0;
  std::vector<std::uint32_t> tiles;   // physical numbers, when numbers repeat
  std::vector<std::uint32_t> phases;  // grouping by tile: (phase, epoch) ids per tile
  // Summed in profile order, or over the work steps kept in `work_steps`
  // until the totals of the ranks before are known (see QueryTotals).
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  std::vector<StepId> work_steps;
  std::uint64_t work_cycles = 0;
  std::uint64_t estimated_work_cycles = 0;
  std::uint64_t first_offset = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_offset = 0;
  std::uint32_t maximum_cycles = 0;
  KeyCounts buckets;  // the durations by value bucket
};

// The totals of a query over the chunks merged so far, in chunk order.
struct QueryTotals {
  std::uint64_t span_cycles = 0;
  std::size_t matched = 0;
  std::vector<GroupTotals> groups;       // by group
  std::vector<std::uint8_t> used_steps;  // grouping by step: steps with a matched sample
  std::vector<Listed> listed;            // the first sample_limit so far, in listing order
  // Work steps are kept rather than summed: these totals start after chunks
  // whose totals they do not hold (those of the ranks before), and the sums
  // are not exact in any order (QueryPlan::exact_work).
  bool keep_work_steps = false;
};

// Returns empty totals for the plan's groups.
QueryTotals query_totals(const QueryPlan& plan, bool keep_work_steps);

// Adds the next chunk's result to the totals.
void merge_chunk(QueryTotals& totals, ChunkResult&& chunk, const QueryPlan& plan,
                 const Query& query);

// Adds to the totals what a worker's scratch holds of the chunks it scanned:
// the union of each group's intervals, the steps' used marks and their
// exactly summed work. Every worker's scratch is drained once, after the
// loop, in any order: unions, marks and exact sums agree in any order.
void drain_scratch(QueryTotals& totals, ScanScratch& scratch, const QueryPlan& plan);

// Adds the totals of the next chunks (those of the next rank) to the totals.
void merge_totals(QueryTotals& totals, QueryTotals&& next, const QueryPlan& plan,
                  const Query& query);

// Merges each group's run lists into one, their union: what a rank sends
// then grows with the gaps between a group's samples, not with its chunks.
void merge_run_lists(QueryTotals& totals);

// The wanted ranks of a group: its p50 and p95.
inline constexpr std::size_t kSearchesPerGroup = 2;

// The values of [low, low + size) (size 0: none), as a pass over the
// samples tests them: one subtraction and one comparison.
struct ValueWindow {
  std::uint32_t low = 0;
  std::uint64_t size = 0;

  bool holds(std::uint32_t value) const {
    return std::uint64_t{static_cast<std::uint32_t>(value - low)} < size;
  }
};

// The values a group's searches not yet found still look for: a window per
// search.
struct SearchWindows {
  std::array<ValueWindow, kSearchesPerGroup> windows;

  bool holds(std::uint32_t value) const {
    return windows[0].holds(value) || windows[1].holds(value);
  }
  bool empty() const { return windows[0].size == 0 && windows[1].size == 0; }
};

// The wanted ranks of the groups as the passes narrow them, group after group.
struct RankSearches {
  std::vector<RankSearch> searches;
  std::vector<std::uint32_t>
      first_of_group;  // by group: its first search; one past the last at the end
  // Before each pass (aim_windows): the windows of each group, then empty
  // ones; and grouping by step, by step, the windows its samples look up:
  // its group's, or the empty ones for a step that does not match. So the
  // pass rejects most samples with two look-ups in small tables, without
  // finding their group.
  std::vector<SearchWindows> windows;
  std::vector<std::uint32_t> step_windows;
};

// Sets the windows of the searches for the next pass.
void aim_windows(RankSearches& searches, const QueryPlan& plan);

// What one pass over a chunk finds for the searches it reaches: for each,
// the values gathered or their counts by key.
struct SearchFinds {
  std::vector<std::uint32_t> searches;
  std::vector<std::vector<std::uint32_t>> gathered;
  std::vector<KeyCounts> keys;
};

// What one pass finds for every search: the values gathered or their counts
// by key.
struct SearchCounts {
  std::vector<std::vector<std::uint32_t>> gathered;  // by search
  std::vector<KeyCounts> keys;                       // by search

  // Adds what the next chunk found.
  void add(SearchFinds&& next);
  // Adds what the next chunks (those of the next rank) found.
  void add(SearchCounts&& next);
};

// Returns what the chunk's samples hold for the searches not yet found, of
// the tiles it reads and the query selects. `slots` is a worker's scratch, kept from chunk to
// chunk.
SearchFinds scan_searches(const Chunk& chunk, const QueryPlan& plan, const Query& query,
                          const RankSearches& searches, std::vector<GroupSlot>& slots);

// The totals and the counts of a pass as they travel between ranks
// (query_codec.cpp): what the merge reads, not the pass's working state. A
// group's totals are bounded by its runs and its buckets, never by its
// samples, unless work steps are kept.
void encode_partial(ArchiveWriter& writer, const QueryTotals& totals);
QueryTotals decode_partial(ArchiveReader& reader, std::type_identity<QueryTotals> type);
void encode_partial(ArchiveWriter& writer, const SearchCounts& counts);
SearchCounts decode_partial(ArchiveReader& reader, std::type_identity<SearchCounts> type);

}  // namespace zerin_profile::detail

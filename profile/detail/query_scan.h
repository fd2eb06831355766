// Internal to the query engine (query.cpp): the pass over one chunk of tiles,
// which sums every group the chunk's samples reach into a part of the group.
#pragma once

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
#include "profile/query.h"
#include "profile/time_base.h"

namespace zerin_profile::detail {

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
  // The union of the samples' intervals so far, as a run list (see
  // interval_union.h). The tiles' runs are merged as the tiles close,
  // pairwise like a binary counter: `runs` holds the lists of `lists` one
  // after another, then the finished runs of the tile being read (from
  // `open_first`); its last run, which later samples may still extend, is
  // `open_run`. Once the chunk is scanned, `runs` is one run list.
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
  std::vector<std::uint32_t> durations;  // the parts' durations, part after part
  std::vector<StepId> work_steps;        // the parts' work steps, part after part
  std::vector<std::uint8_t> used_steps;  // grouping by step: steps with a matched sample
  std::vector<Listed> listed;            // the chunk's first sample_limit, in listing order
};

// Returns what the chunk's samples contribute to the query's report.
ChunkResult scan_chunk(const Chunk& chunk, const QueryPlan& plan, const Query& query);

// A chunk's result as it travels between ranks (query_codec.cpp): what the
// summary reads, not the pass's working state. The durations make it grow
// with the chunk's matched samples.
void encode_partial(ArchiveWriter& writer, const ChunkResult& result);
ChunkResult decode_partial(ArchiveReader& reader, std::type_identity<ChunkResult> type);

}  // namespace zerin_profile::detail

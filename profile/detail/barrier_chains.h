// Internal to the analysis library: the barrier chains, every tile's samples
// seen as a chain of barrier participations, the measurements that the
// arrivals, wait, critical-path and what-if analyses share.
//
// Samples of zero length on the cropped axis that the query engine uses
// (time_axis(profile, shared_clock), place()) are dropped: zero-length
// samples and those lying wholly inside the crop make no participation, no
// chain start and no counted compute.
//
// A tile takes part in a barrier (epoch, phase) when it has kept barrier
// samples of it (see is_exchange_boundary). All of them make one
// participation, however they lie on the tile: its arrival is their earliest
// start and its exit their latest end. A tile that meets a barrier again
// after other barriers still takes part once. A tile's chain is its
// participations in the order of their first samples; it starts at the start
// of the tile's first kept sample.
//
// Tiles here are the tile entries of the profile: two entries with one
// physical number are two chains, each reported by that number.
//
// Counted compute goes to barriers by the phase-work rule (the same step
// facts as phase_work): a counted compute sample belongs to the barrier
// sample that follows it on its tile, unless a "repeat-remainder" sample cuts
// it off; what follows the tile's last barrier sample is the tile's tail.
// Compute that the rule gives a barrier the tile takes no part in (all its
// samples of it dropped) is cut off the same way: it belongs to nothing.
//
// The samples are walked over chunks of whole tiles on up to `threads`
// threads: twice for the participations (to count them, so that each chunk
// writes its tiles' participations straight to their place, then to measure
// them), and once for the counted compute and, when asked, the time of each
// kind of sample in the segments before the barriers. Nothing is allocated
// per sample, and nothing large is allocated twice or copied: freshly
// touched memory is what such a pass costs most. Results are identical with
// any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/detail/barrier_order.h"
#include "profile/detail/step_facts.h"
#include "profile/phases/arrivals.h"
#include "profile/time_base.h"

namespace zerin_profile::phases::detail {

// One tile's part in one barrier.
struct Participation {
  std::uint32_t tile = 0;     // index of the tile entry in the profile
  std::uint32_t barrier = 0;  // barrier id
  std::uint64_t arrival = 0;  // earliest start of the tile's samples of the barrier
  std::uint64_t exit = 0;     // latest end of them
};

// Counted compute of one kernel row.
struct KernelCycles {
  std::uint32_t kernel_row = 0;
  std::uint64_t cycles = 0;
};

// Where some counted compute lies in Chains::work_store, one entry per
// kernel row.
struct WorkRange {
  std::uint32_t chunk = 0;
  std::uint32_t count = 0;
  std::size_t begin = 0;
};

struct ChainTile {
  std::size_t first = 0;  // its participations: [first, last)
  std::size_t last = 0;
  bool has_samples = false;       // some sample of it is kept
  std::uint64_t first_start = 0;  // start of its first kept sample
  std::uint64_t end = 0;          // latest end of all its samples
  // Counted compute after its last barrier sample (all of it without
  // barriers), by the phase-work rule.
  WorkRange tail;
};

// What the participations of one barrier add up to.
struct ChainBarrier {
  bool present = false;  // some tile takes part
  std::size_t participants = 0;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_entry = 0;      // the largest arrival
  std::uint64_t second_arrival = 0;  // the largest after one instance of it; last_entry alone
  std::uint64_t median_arrival = 0;  // lower median: index (n - 1) / 2 of the ascending arrivals
  std::uint64_t last_exit = 0;
  std::uint64_t total_wait = 0;  // sum of last_entry - arrival
  // The participation that arrived at last_entry: the first such tile in
  // profile order.
  std::size_t late = 0;
};

struct Chains {
  TimeAxis axis;
  Tables tables;
  std::vector<ChainTile> tiles;               // by tile entry
  std::vector<Participation> participations;  // tile by tile, each tile's chain in order
  // The counted compute the phase-work rule gives each participation's
  // barrier on its tile, by participation; filled by add_phase_compute, in
  // one store per chunk of tiles.
  std::vector<WorkRange> work;
  std::vector<std::vector<KernelCycles>> work_store;
  std::vector<ChainBarrier> barriers;  // by barrier id
  // Participation indices grouped by barrier id, in profile order within a
  // barrier: barrier b's are by_barrier[barrier_begin[b], barrier_begin[b + 1]).
  std::vector<std::size_t> by_barrier;
  std::vector<std::size_t> barrier_begin;

  std::span<const std::size_t> participants(std::size_t barrier) const {
    return std::span<const std::size_t>(by_barrier)
        .subspan(barrier_begin[barrier], barrier_begin[barrier + 1] - barrier_begin[barrier]);
  }
  std::span<const KernelCycles> work_of(const WorkRange& range) const {
    return std::span<const KernelCycles>(work_store[range.chunk]).subspan(range.begin, range.count);
  }
  std::span<const KernelCycles> work_of(std::size_t participation) const {
    return work_of(work[participation]);
  }
  // Returns the participation before `index` on its tile, if any.
  std::optional<std::size_t> previous(std::size_t index) const {
    const Participation& participation = participations[index];
    return index > tiles[participation.tile].first ? std::optional(index - 1) : std::nullopt;
  }
  // Returns where the segment before the participation starts: the tile's
  // exit from its previous barrier, else the start of its first sample.
  std::uint64_t segment_start(std::size_t index) const {
    const std::optional<std::size_t> before = previous(index);
    return before ? participations[*before].exit : tiles[participations[index].tile].first_start;
  }
};

// Which chunks the walks scan: every one, or, spread over ranks (a
// distribution in Threads), only this rank's own (chunk_owners). The tiles of
// the other chunks are then left without participations or compute, and the
// barriers' facts are those of this rank's tiles alone: a rank's part, for an
// analysis that exchanges what it needs of them itself.
enum class ChunkScope : std::uint8_t { Every, Own };

// Returns the tiles' chains and the barriers' facts; the work stays empty.
Chains measure_chains(const CompactProfile& profile, bool shared_clock, Threads threads,
                      ChunkScope scope = ChunkScope::Every);

// Returns the arrival record of a present barrier (see arrivals.h): the one
// place that turns the chains' facts into it.
BarrierArrival arrival_of(const CompactProfile& profile, const Chains& chains, std::size_t barrier);

// Returns the order of the barriers that the chains follow (see
// barrier_order.h), from each chain's steps from one participation to the
// next.
BarrierOrder chain_order(const Chains& chains);

// Returns the links that chain_order orders the barriers by: each chain's
// steps, tile by tile, but a link the same as the last one into its barrier.
std::vector<BarrierLink> chain_links(const Chains& chains);

// Returns `links` less those the same as the last one before them into their
// barrier: what chain_links keeps, also of several tiles' kept links run
// one after another.
std::vector<BarrierLink> distinct_links(std::size_t barrier_count,
                                        std::span<const BarrierLink> links);

// The time of each kind of sample in the segment before a participation: the
// samples that lie between the tile's previous barrier sample and the
// participation's barrier samples, by step kind (index: the kind's value;
// kUnknownKind for one outside the four), and kUnaccounted for the rest of
// the segment (its length less those samples, floored at 0).
inline constexpr std::size_t kUnknownKind = 4;
inline constexpr std::size_t kUnaccounted = 5;
inline constexpr std::size_t kSegmentKinds = 6;
using KindCycles = std::array<std::uint64_t, kSegmentKinds>;

struct SegmentKinds {
  std::vector<KindCycles> totals;  // by barrier id: summed over the participants
  std::vector<KindCycles> chosen;  // by barrier id: of the chosen participation only
};

// Fills the counted compute of every participation and tail. With `chosen`
// (a participation per barrier id, or none), also returns the segment kinds.
void add_phase_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                       ChunkScope scope = ChunkScope::Every);
SegmentKinds add_phase_compute(const CompactProfile& profile, Chains& chains, Threads threads,
                               const std::vector<std::optional<std::size_t>>& chosen,
                               ChunkScope scope = ChunkScope::Every);

// The critical path's participations, walked back from the final barrier
// (the latest last exit; the larger key on a tie): each path barrier's late
// participation, last first, and the exit where the path leaves the barrier.
struct PathWalk {
  std::size_t final = 0;             // barrier id
  std::vector<std::size_t> late;     // the late participation of each path barrier
  std::vector<std::uint64_t> leave;  // where the path leaves that barrier
  std::uint64_t start = 0;           // where the first tile segment starts
};

// Returns the walk, absent without barriers. The barriers must follow one
// order (chain_order without conflicts), so that no barrier is met twice.
std::optional<PathWalk> walk_path(const Chains& chains);

// Returns the participation of each barrier id that lies on the walk.
std::vector<std::optional<std::size_t>> path_participations(const Chains& chains,
                                                            const std::optional<PathWalk>& walk);

// Everything the arrivals, waits, critical path and what-if read, measured
// once: the chains with their compute, the barrier order and, when it has no
// conflicts, the path's walk and its segments' kinds.
struct Measurement {
  Chains chains;
  BarrierOrder order;
  std::optional<PathWalk> path;
  SegmentKinds kinds;
};

}  // namespace zerin_profile::phases::detail

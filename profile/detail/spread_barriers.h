// Internal to the analysis library: the barriers' facts over every tile, for
// the analyses on the barrier chains spread over ranks.
//
// Each rank measures the chains of its own chunks' tiles only
// (ChunkScope::Own), so its barrier facts are those of its tiles. Every fact
// that the wait and critical-path analyses read of a barrier as a whole but
// its lower median is a count, a sum, a minimum or a maximum, or a fact of
// the tile that arrived last (the first in profile order on a tie): the
// ranks' facts fold, in rank order, into those of one process. The median
// needs the arrivals themselves; the analysis exchanges them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/distribution.h"
#include "profile/detail/barrier_chains.h"

namespace zerin_profile::phases::detail {

// What every rank holds after gather_barriers: the facts of each barrier
// over every tile, by barrier id.
struct GatheredBarriers {
  // present, participants, first_arrival, last_entry, second_arrival,
  // last_exit and total_wait; median_arrival and late are not set.
  std::vector<ChainBarrier> barriers;
  std::vector<std::uint32_t> late_tiles;  // the late tile's entry index
  // Of the late tile's participation: where its segment starts (its exit of
  // the barrier before, or its first kept sample's start), that barrier's
  // id, and its counted compute (empty unless asked for).
  std::vector<std::uint64_t> segment_starts;
  std::vector<std::optional<std::uint32_t>> previous;
  std::vector<std::vector<KernelCycles>> late_work;
  // Each rank's barriers, ascending, with its participants in each: what
  // its later partials must agree with.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> by_rank;
};

// Sends the facts of this rank's chains (of its own chunks; with their
// compute when `with_work`) to every rank and folds every rank's in rank
// order. Bytes that read back as no facts of this profile throw ArchiveError,
// the same on every rank.
GatheredBarriers gather_barriers(const CompactProfile& profile, const Chains& chains,
                                 ChunkDistribution& distribution, bool with_work);

}  // namespace zerin_profile::phases::detail

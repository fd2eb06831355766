/*
 * Combines what every rank knows of each barrier into one set of facts per barrier. Each rank
 * turns its chains' present barriers into RankBarrier entries in ascending id, storing the sum of
 * arrivals rather than the total wait so that entries add across ranks. The entries are encoded,
 * exchanged, decoded with checks of their order and arrival bounds, then checked against this
 * profile and folded by id. Last, each folded entry is turned back into a ChainBarrier with the
 * late tile, its segment start, the barrier before it and, on request, the late tile's kernel
 * work.
 */
#include "profile/detail/spread_barriers.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/archive.h"
#include "core/chunk_loop.h"

namespace zerin_profile::phases::detail {
namespace {

// One barrier as the tiles of some ranks met it.
struct RankBarrier {
  std::uint32_t id = 0;
  std::uint64_t participants = 0;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  // Zero when only one participant arrived, since fold reads it only when participants exceeds
  // one.
  std::uint64_t second_arrival = 0;  // the largest after one instance of the last; it alone
  std::uint64_t last_exit = 0;
  // Modulo 2^64: participants × last_arrival less it is the total wait,
  // which fits.
  std::uint64_t arrival_sum = 0;
  std::uint32_t late_tile = 0;
  std::uint64_t segment_start = 0;
  std::optional<std::uint32_t> previous;
  // Filled only when gather_barriers is called with with_work.
  std::vector<KernelCycles> late_work;
};

struct RankBarriers {
  // Strictly ascending ids let decode_partial refuse duplicates and misordering with one
  // comparison against the entry before.
  std::vector<RankBarrier> barriers;  // ascending id
};

void encode_partial(ArchiveWriter& writer, const RankBarriers& rank) {
  writer.integer(static_cast<std::uint64_t>(rank.barriers.size()));
  for (const RankBarrier& barrier : rank.barriers) {
    writer.integer(barrier.id);
    writer.integer(barrier.participants);
    writer.integer(barrier.first_arrival);
    writer.integer(barrier.last_arrival);
    writer.integer(barrier.second_arrival);
    writer.integer(barrier.last_exit);
    writer.integer(barrier.arrival_sum);
    writer.integer(barrier.late_tile);
    writer.integer(barrier.segment_start);
    // Shifted up by one so that 0 means no previous barrier; decode_partial subtracts the one
    // back.
    writer.integer(barrier.previous ? *barrier.previous + std::uint64_t{1} : std::uint64_t{0});
    writer.integer(static_cast<std::uint64_t>(barrier.late_work.size()));
    for (const KernelCycles& work : barrier.late_work) {
      writer.integer(work.kernel_row);
      writer.integer(work.cycles);
    }
  }
}

// Refuses barriers out of ascending id order, without participants, or
// with arrivals that no samples give.
RankBarriers decode_partial(ArchiveReader& reader, std::type_identity<RankBarriers> /*type*/) {
  // Field widths of one barrier: 4 for id, 8 for each of six counts and arrivals, 4 for late_tile,
  // 8 each for segment_start, the previous mark and the late_work length, 80 in all.
  constexpr std::size_t kBarrierBytes = 4 + 6 * 8 + 4 + 3 * 8;
  RankBarriers rank;
  rank.barriers.resize(reader.length(kBarrierBytes));
  for (std::size_t b = 0; b < rank.barriers.size(); ++b) {
    RankBarrier& barrier = rank.barriers[b];
    barrier.id = reader.integer<std::uint32_t>();
    barrier.participants = reader.integer<std::uint64_t>();
    barrier.first_arrival = reader.integer<std::uint64_t>();
    barrier.last_arrival = reader.integer<std::uint64_t>();
    barrier.second_arrival = reader.integer<std::uint64_t>();
    barrier.last_exit = reader.integer<std::uint64_t>();
    barrier.arrival_sum = reader.integer<std::uint64_t>();
    barrier.late_tile = reader.integer<std::uint32_t>();
    barrier.segment_start = reader.integer<std::uint64_t>();
    if (const auto previous = reader.integer<std::uint64_t>(); previous != 0) {
      // Values up to 2^32 decode to at most 2^32 − 1, which still fits the uint32 id.
      if (previous > std::uint64_t{1} << 32U) {
        throw ArchiveError("archive: a barrier fact names no barrier before it");
      }
      barrier.previous = static_cast<std::uint32_t>(previous - 1);
    }
    barrier.late_work.resize(reader.length(4 + 8));
    for (KernelCycles& work : barrier.late_work) {
      work.kernel_row = reader.integer<std::uint32_t>();
      work.cycles = reader.integer<std::uint64_t>();
    }
    if (b > 0 && barrier.id <= rank.barriers[b - 1].id) {
      throw ArchiveError("archive: barrier facts out of order");
    }
    // A barrier's arrivals must satisfy first ≤ second ≤ last ≤ last exit, as the entries built
    // from samples do.
    if (barrier.participants == 0 || barrier.first_arrival > barrier.second_arrival ||
        barrier.second_arrival > barrier.last_arrival || barrier.last_arrival > barrier.last_exit) {
      throw ArchiveError("archive: barrier facts that no samples give");
    }
  }
  return rank;
}

// Folds the facts of later tiles into those of earlier ones.
void fold(std::optional<RankBarrier>& barrier, RankBarrier&& later) {
  if (!barrier) {
    barrier = std::move(later);
    return;
  }
  // The largest arrivals after one instance of the last, of each side.
  const auto rest = [](const RankBarrier& side) {
    // A side with one participant has no arrival after its last, so it adds nothing to the second
    // arrival.
    return side.participants > 1 ? std::optional(side.second_arrival) : std::nullopt;
  };
  const std::optional<std::uint64_t> earlier_rest = rest(*barrier);
  const std::optional<std::uint64_t> later_rest = rest(later);
  // Only a strictly later arrival replaces the late tile: the first tile in
  // profile order stays on a tie.
  if (later.last_arrival > barrier->last_arrival) {
    // A new latest arrival demotes the old one. Earlier last 10, second 7, later last 12 with one
    // participant: second becomes max(10, 0) = 10 and last 12.
    barrier->second_arrival = std::max(barrier->last_arrival, later_rest.value_or(0));
    barrier->last_arrival = later.last_arrival;
    barrier->late_tile = later.late_tile;
    barrier->segment_start = later.segment_start;
    barrier->previous = later.previous;
    barrier->late_work = std::move(later.late_work);
  } else {
    // On a tie the later side's arrival counts as a second instance. Earlier last 10, second 7,
    // later last 10: second becomes max(7, 10) = 10, equal to last.
    barrier->second_arrival = std::max(earlier_rest.value_or(0), later.last_arrival);
  }
  barrier->participants += later.participants;
  barrier->first_arrival = std::min(barrier->first_arrival, later.first_arrival);
  barrier->last_exit = std::max(barrier->last_exit, later.last_exit);
  // May wrap, but the total wait rebuilt from it fits, so unsigned arithmetic still yields it.
  barrier->arrival_sum += later.arrival_sum;
}

}  // namespace

GatheredBarriers gather_barriers(const CompactProfile& profile, const Chains& chains,
                                 ChunkDistribution& distribution, bool with_work) {
  const std::size_t count = chains.barriers.size();
  RankBarriers mine;
  for (std::size_t id = 0; id < count; ++id) {
    const ChainBarrier& facts = chains.barriers[id];
    if (!facts.present) {
      continue;
    }
    RankBarrier& barrier = mine.barriers.emplace_back();
    barrier.id = static_cast<std::uint32_t>(id);
    barrier.participants = facts.participants;
    barrier.first_arrival = facts.first_arrival;
    barrier.last_arrival = facts.last_entry;
    barrier.second_arrival = facts.second_arrival;
    barrier.last_exit = facts.last_exit;
    // total_wait is Σ(last − arrival), so participants × last − total_wait is the sum of arrivals,
    // which adds across ranks regardless of whose last is latest.
    barrier.arrival_sum = facts.participants * facts.last_entry - facts.total_wait;
    barrier.late_tile = chains.participations[facts.late].tile;
    barrier.segment_start = chains.segment_start(facts.late);
    if (const std::optional<std::size_t> before = chains.previous(facts.late)) {
      barrier.previous = chains.participations[*before].barrier;
    }
    if (with_work) {
      const std::span<const KernelCycles> work = chains.work_of(facts.late);
      barrier.late_work.assign(work.begin(), work.end());
    }
  }

  const std::size_t tiles = profile.tiles().size();
  const std::size_t rows = chains.tables.kernel_rows.size();
  std::vector<std::optional<RankBarrier>> combined(count);
  GatheredBarriers gathered;
  merge_ranks_partials(distribution, mine, [&](RankBarriers&& rank) {
    auto& listed = gathered.by_rank.emplace_back();
    for (RankBarrier& barrier : rank.barriers) {
      // Decoding checked only each entry's own consistency; ids, tiles, previous barriers and
      // kernel rows must also lie inside this profile before they index its tables.
      if (barrier.id >= count || barrier.late_tile >= tiles ||
          (barrier.previous && *barrier.previous >= count)) {
        throw ArchiveError("archive: barrier facts of a barrier or tile the profile does not have");
      }
      for (const KernelCycles& work : barrier.late_work) {
        if (work.kernel_row >= rows) {
          throw ArchiveError("archive: barrier facts of a kernel the profile does not have");
        }
      }
      // Records each barrier and its participant count for the rank that reported it, separately
      // from the folded totals.
      listed.emplace_back(barrier.id, barrier.participants);
      fold(combined[barrier.id], std::move(barrier));
    }
  });

  gathered.barriers.resize(count);
  gathered.late_tiles.resize(count);
  gathered.segment_starts.resize(count);
  gathered.previous.resize(count);
  gathered.late_work.resize(count);
  for (std::size_t id = 0; id < count; ++id) {
    std::optional<RankBarrier>& barrier = combined[id];
    // No rank reported this barrier, so its slot keeps its default facts with present unset.
    if (!barrier) {
      continue;
    }
    ChainBarrier& facts = gathered.barriers[id];
    facts.present = true;
    facts.participants = barrier->participants;
    facts.first_arrival = barrier->first_arrival;
    facts.last_entry = barrier->last_arrival;
    facts.second_arrival = barrier->second_arrival;
    facts.last_exit = barrier->last_exit;
    // Rebuilds the total wait against the combined last arrival: participants 3, last 12, arrival
    // sum 30 gives 36 − 30 = 6 cycles of waiting.
    facts.total_wait = barrier->participants * barrier->last_arrival - barrier->arrival_sum;
    gathered.late_tiles[id] = barrier->late_tile;
    gathered.segment_starts[id] = barrier->segment_start;
    gathered.previous[id] = barrier->previous;
    gathered.late_work[id] = std::move(barrier->late_work);
  }
  return gathered;
}

}  // namespace zerin_profile::phases::detail

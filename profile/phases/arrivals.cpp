#include "profile/phases/arrivals.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "profile/detail/barrier_chains.h"
#include "profile/detail/barrier_table.h"

namespace zerin_profile::phases {

namespace detail {

BarrierArrival arrival_of(const CompactProfile& profile, const Chains& chains,
                          std::size_t barrier) {
  const ChainBarrier& facts = chains.barriers[barrier];
  BarrierArrival arrival;
  arrival.epoch = chains.tables.barriers.keys[barrier].epoch;
  arrival.phase = chains.tables.barriers.keys[barrier].phase;
  arrival.participants = facts.participants;
  arrival.first_arrival = facts.first_arrival;
  arrival.last_arrival = facts.last_entry;
  arrival.last_exit = facts.last_exit;
  arrival.last_arriving_tile =
      profile.tiles()[chains.participations[facts.late].tile].physical_tile;
  arrival.spread_cycles = facts.last_entry - facts.first_arrival;
  arrival.after_last_arrival_cycles = facts.last_exit - facts.last_entry;
  return arrival;
}

}  // namespace detail

namespace {

// A barrier as the tiles of some chunks arrived at it: what BarrierArrival
// reports, all of it minima, maxima and a count, so that the tiles of
// consecutive chunks fold into it in profile order.
struct ArrivalPartial {
  std::uint32_t id = 0;  // barrier id
  std::uint64_t participants = 0;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  std::uint64_t last_exit = 0;
  std::uint32_t last_arriving_tile = 0;  // physical number
};

// Folds the arrivals of later tiles into those of earlier ones.
void fold_arrival(std::optional<ArrivalPartial>& barrier, const ArrivalPartial& later) {
  if (!barrier) {
    barrier = later;
    return;
  }
  barrier->participants += later.participants;
  barrier->first_arrival = std::min(barrier->first_arrival, later.first_arrival);
  // Only a strictly later arrival replaces the last tile: the first tile in
  // profile order stays on a tie.
  if (later.last_arrival > barrier->last_arrival) {
    barrier->last_arrival = later.last_arrival;
    barrier->last_arriving_tile = later.last_arriving_tile;
  }
  barrier->last_exit = std::max(barrier->last_exit, later.last_exit);
}

// The barriers that some tiles take part in, by ascending id: what one rank
// sends of its chunks.
struct RankArrivals {
  std::vector<ArrivalPartial> barriers;
};

void encode_partial(ArchiveWriter& writer, const RankArrivals& rank) {
  writer.integer(static_cast<std::uint64_t>(rank.barriers.size()));
  for (const ArrivalPartial& barrier : rank.barriers) {
    writer.integer(barrier.id);
    writer.integer(barrier.participants);
    writer.integer(barrier.first_arrival);
    writer.integer(barrier.last_arrival);
    writer.integer(barrier.last_exit);
    writer.integer(barrier.last_arriving_tile);
  }
}

// Refuses barriers out of ascending id order, without participants, or with
// arrivals that no samples give (the first after the last, an exit before
// the last arrival).
RankArrivals decode_partial(ArchiveReader& reader, std::type_identity<RankArrivals> /*type*/) {
  RankArrivals rank;
  rank.barriers.resize(reader.length(40));
  for (std::size_t b = 0; b < rank.barriers.size(); ++b) {
    ArrivalPartial& barrier = rank.barriers[b];
    barrier.id = reader.integer<std::uint32_t>();
    barrier.participants = reader.integer<std::uint64_t>();
    barrier.first_arrival = reader.integer<std::uint64_t>();
    barrier.last_arrival = reader.integer<std::uint64_t>();
    barrier.last_exit = reader.integer<std::uint64_t>();
    barrier.last_arriving_tile = reader.integer<std::uint32_t>();
    if (b > 0 && barrier.id <= rank.barriers[b - 1].id) {
      throw ArchiveError("archive: arrival partials out of order");
    }
    if (barrier.participants == 0 || barrier.first_arrival > barrier.last_arrival ||
        barrier.last_arrival > barrier.last_exit) {
      throw ArchiveError("archive: an arrival partial that no samples give");
    }
  }
  return rank;
}

// A worker's lookups by barrier id, left as found after every chunk: the
// tile that last met the barrier (1 + its index in the chunk) with its
// arrival and exit so far, and the barrier's place in the chunk's list.
struct ArrivalScratch {
  struct Tile {
    std::size_t stamp = 0;
    std::uint64_t arrival = 0;
    std::uint64_t exit = 0;
  };
  std::vector<Tile> tiles;
  std::vector<std::optional<std::size_t>> places;
  std::vector<std::uint32_t> met;  // by the tile being walked, in order of meeting
};

// Returns the chunk's barriers in order of first meeting: one walk of each
// tile finds its arrival at and exit from each barrier it takes part in.
std::vector<ArrivalPartial> chunk_arrivals(const Chunk& chunk, const BarrierIds& ids,
                                           const TimeAxis& axis, ArrivalScratch& scratch) {
  std::vector<ArrivalPartial> reached;
  for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
    const TileColumns& tile = chunk.tiles[i];
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const std::optional<std::uint32_t> id = ids.of(tile.steps[s]);
      if (!id) {
        continue;
      }
      const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
      if (placed.start == placed.end) {
        continue;  // dropped: no part in the barrier
      }
      ArrivalScratch::Tile& seen = scratch.tiles[*id];
      if (seen.stamp != i + 1) {
        seen = {i + 1, placed.start, placed.end};
        scratch.met.push_back(*id);
        continue;
      }
      seen.arrival = std::min(seen.arrival, placed.start);
      seen.exit = std::max(seen.exit, placed.end);
    }
    for (const std::uint32_t id : scratch.met) {
      const ArrivalScratch::Tile& seen = scratch.tiles[id];
      std::optional<std::size_t>& place = scratch.places[id];
      std::optional<ArrivalPartial> barrier;
      if (place) {
        barrier = reached[*place];
      }
      fold_arrival(barrier, {id, 1, seen.arrival, seen.arrival, seen.exit, tile.physical_tile});
      if (!place) {
        place = reached.size();
        reached.push_back(*barrier);
      } else {
        reached[*place] = *barrier;
      }
    }
    scratch.met.clear();
  }
  for (const ArrivalPartial& barrier : reached) {
    scratch.places[barrier.id].reset();
    scratch.tiles[barrier.id].stamp = 0;
  }
  return reached;
}

std::vector<BarrierArrival> arrivals_of(const CompactProfile& profile,
                                        const detail::Chains& chains) {
  std::vector<BarrierArrival> arrivals;
  // Barrier ids ascend with (epoch, phase).
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    if (chains.barriers[id].present) {
      arrivals.push_back(detail::arrival_of(profile, chains, id));
    }
  }
  return arrivals;
}

std::vector<BarrierTiles> tiles_of(const CompactProfile& profile, const detail::Chains& chains,
                                   std::span<const BarrierName> barriers) {
  const std::vector<BarrierKey>& keys = chains.tables.barriers.keys;
  std::vector<BarrierTiles> answer;
  answer.reserve(barriers.size());
  for (const BarrierName& name : barriers) {
    BarrierTiles& found = answer.emplace_back(BarrierTiles{name.epoch, name.phase, {}});
    const BarrierKey key{name.epoch, name.phase};
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) {
      continue;
    }
    const auto id = static_cast<std::size_t>(at - keys.begin());
    if (!chains.barriers[id].present) {
      continue;
    }
    const std::uint64_t last = chains.barriers[id].last_entry;
    for (const std::size_t p : chains.participants(id)) {
      const detail::Participation& participation = chains.participations[p];
      found.tiles.push_back({profile.tiles()[participation.tile].physical_tile,
                             participation.arrival, participation.exit,
                             last - participation.arrival});
    }
    // Participants come in profile order: a stable sort keeps it on ties.
    std::stable_sort(found.tiles.begin(), found.tiles.end(),
                     [](const TileArrival& left, const TileArrival& right) {
                       return left.arrival < right.arrival;
                     });
  }
  return answer;
}

}  // namespace

std::vector<BarrierArrival> barrier_arrivals(const CompactProfile& profile, bool shared_clock,
                                             Threads threads) {
  // One walk that keeps nothing per tile: the chains' facts by barrier are
  // minima, maxima and counts. Spread over ranks, a rank folds its own chunks
  // (a contiguous run) and the ranks' barriers fold in rank order.
  const TimeAxis axis = time_axis(profile, shared_clock);
  const BarrierIds ids = barrier_ids(profile);
  std::vector<std::optional<ArrivalPartial>> combined(ids.keys.size());
  const auto fold = [&combined](std::vector<ArrivalPartial>&& reached) {
    for (const ArrivalPartial& barrier : reached) {
      fold_arrival(combined[barrier.id], barrier);
    }
  };
  run_own_chunks(
      profile, threads,
      [&ids] {
        ArrivalScratch scratch;
        scratch.tiles.resize(ids.keys.size());
        scratch.places.resize(ids.keys.size());
        return scratch;
      },
      [&](const Chunk& chunk, ArrivalScratch& scratch) {
        return chunk_arrivals(chunk, ids, axis, scratch);
      },
      fold);
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    RankArrivals mine;
    for (const std::optional<ArrivalPartial>& barrier : combined) {
      if (barrier) {
        mine.barriers.push_back(*barrier);
      }
    }
    combined.assign(ids.keys.size(), std::nullopt);
    merge_ranks_partials(*threads.distribution, mine, [&](RankArrivals&& rank) {
      if (!rank.barriers.empty() && rank.barriers.back().id >= ids.keys.size()) {
        throw ArchiveError("archive: an arrival partial of a barrier the profile does not have");
      }
      fold(std::move(rank.barriers));
    });
  }
  std::vector<BarrierArrival> arrivals;
  for (std::size_t id = 0; id < combined.size(); ++id) {
    if (const std::optional<ArrivalPartial>& barrier = combined[id]) {
      arrivals.push_back({ids.keys[id].epoch, ids.keys[id].phase,
                          static_cast<std::size_t>(barrier->participants), barrier->first_arrival,
                          barrier->last_arrival, barrier->last_exit, barrier->last_arriving_tile,
                          barrier->last_arrival - barrier->first_arrival,
                          barrier->last_exit - barrier->last_arrival});
    }
  }
  return arrivals;
}

std::vector<BarrierArrival> barrier_arrivals(const CompactProfile& profile,
                                             const MeasuredBarriers& measured) {
  return arrivals_of(profile, measured.measurement->chains);
}

std::vector<BarrierArrival> barrier_arrivals(const ProfileReport& report, bool shared_clock) {
  return barrier_arrivals(compact_profile(report), shared_clock);
}

std::optional<std::uint32_t> other_last_tile(const ExchangeBoundary& barrier,
                                             std::span<const BarrierArrival> arrivals) {
  const auto key = std::pair(barrier.epoch, barrier.phase);
  const auto found = std::lower_bound(arrivals.begin(), arrivals.end(), key,
                                      [](const BarrierArrival& arrival, const auto& wanted) {
                                        return std::pair(arrival.epoch, arrival.phase) < wanted;
                                      });
  if (found == arrivals.end() || std::pair(found->epoch, found->phase) != key ||
      found->last_arriving_tile == barrier.last_arriving_tile) {
    return std::nullopt;
  }
  return found->last_arriving_tile;
}

std::vector<BarrierTiles> barrier_tiles(const CompactProfile& profile, bool shared_clock,
                                        std::span<const BarrierName> barriers, Threads threads) {
  return tiles_of(profile, detail::measure_chains(profile, shared_clock, threads), barriers);
}

std::vector<BarrierTiles> barrier_tiles(const CompactProfile& profile,
                                        const MeasuredBarriers& measured,
                                        std::span<const BarrierName> barriers) {
  return tiles_of(profile, measured.measurement->chains, barriers);
}

}  // namespace zerin_profile::phases

#include "profile/phases/arrivals.h"

#include <algorithm>
#include <utility>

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
  return arrivals_of(profile, detail::measure_chains(profile, shared_clock, threads));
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

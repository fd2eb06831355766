#include "profile/phases/arrivals.h"

#include <algorithm>
#include <utility>

#include "profile/detail/barrier_chains.h"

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

std::vector<BarrierArrival> barrier_arrivals(const CompactProfile& profile, bool shared_clock,
                                             Threads threads) {
  const detail::Chains chains = detail::measure_chains(profile, shared_clock, threads);
  std::vector<BarrierArrival> arrivals;
  // Barrier ids ascend with (epoch, phase).
  for (std::size_t id = 0; id < chains.barriers.size(); ++id) {
    if (chains.barriers[id].present) {
      arrivals.push_back(detail::arrival_of(profile, chains, id));
    }
  }
  return arrivals;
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

}  // namespace zerin_profile::phases

// Wait states: how long the tiles waited at each barrier, for whom, and which
// kernels made the last tile late.
//
// All times are cycles on the query engine's cropped axis (the initial
// sample entry span cut from the front unless the tiles share one clock).
// Barriers are (epoch, phase) occurrences; their samples are those that
// is_exchange_boundary accepts. A tile takes part in a barrier when it has
// samples of it; several of one tile are one participation (see
// barrier_chains.h), also when other barriers lie between them:
//
//   arrival(t, b)   the earliest start of t's samples of b;
//   exit(t, b)      their latest end;
//   last_arrival(b) the largest arrival. The last-arriving tile is the tile
//                   with that arrival, the first in profile order on a tie.
//                   This can differ from exchange_boundaries' last entry (the
//                   latest start of any sample) when a tile reaches a barrier
//                   through a marked synchronization step and then runs the
//                   exchange step of the same (epoch, phase): here the tile
//                   arrived when its first sample started;
//   wait(t, b)      last_arrival(b) - arrival(t, b); wait(b) sums it over t;
//   slack(b)        last_arrival(b) - the second-largest arrival; 0 with one
//                   participant or a tie for last. Making the last tile x
//                   cycles faster moves the barrier by min(x, slack);
//   lateness(b)     last_arrival(b) - the lower median of the arrivals.
//
// Blame. work_t(k) is tile t's counted compute of the (operation, kernel)
// pair k that the phase-work rule gives barrier b. With L the last-arriving
// tile, typical(k) is the lower median of work_t(k) over the participants (0
// for those without k), excess(k) = max(0, work_L(k) - typical(k)) and E the
// sum of the excesses. When E >= lateness, k is blamed for wait(b) *
// excess(k) / E; otherwise for wait(b) * excess(k) / lateness, and the rest,
// wait(b) * (lateness - E) / lateness, is "(other)": time that no kernel's
// excess explains. With lateness 0, all of wait(b) is "(other)".
//
// Tiles are the profile's tile entries (entries that share a physical number
// are reported separately, by that number). Results are the same bit for bit
// with any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/phases/measured_barriers.h"

namespace zerin_profile::phases {

// Wait blamed on one (operation, kernel) pair, or on nothing in particular.
struct WaitBlame {
  // Both absent for "(other)", the wait no kernel's excess explains.
  std::optional<std::string> operation;
  std::optional<std::string> kernel;
  double blamed_wait_tile_cycles = 0.0;

  bool operator==(const WaitBlame&) const = default;
};

// One barrier occurrence.
struct BarrierWait {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::size_t participants = 0;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;  // the largest arrival
  std::uint64_t last_exit = 0;
  std::uint32_t last_arriving_tile = 0;  // physical number
  std::uint64_t spread_cycles = 0;       // last_arrival - first_arrival
  std::uint64_t slack_cycles = 0;
  std::uint64_t lateness_cycles = 0;
  std::uint64_t wait_tile_cycles = 0;  // summed over the tiles: tile-cycles
  // Every non-zero share, largest first (equal shares by (operation, kernel),
  // "(other)" last); empty when nobody waited.
  std::vector<WaitBlame> blame;

  bool operator==(const BarrierWait&) const = default;
};

// One tile's barriers.
struct TileWait {
  std::uint32_t physical_tile = 0;
  std::size_t barriers = 0;               // barriers it took part in
  std::size_t times_last = 0;             // ... and arrived last at
  double last_share = 0.0;                // times_last / barriers
  std::uint64_t wait_endured_cycles = 0;  // sum of its waits
  // Total wait of the barriers it arrived last at: tile-cycles of the others.
  std::uint64_t wait_imposed_tile_cycles = 0;

  bool operator==(const TileWait&) const = default;
};

// One (operation, kernel) pair's blame over all barriers.
struct KernelWait {
  // Both absent for "(other)".
  std::optional<std::string> operation;
  std::optional<std::string> kernel;
  double blamed_wait_tile_cycles = 0.0;
  // blamed_wait_tile_cycles / WaitReport::wait_tile_cycles; absent without wait.
  std::optional<double> share_of_wait;
  std::size_t barriers_blamed = 0;  // barriers where its share is non-zero

  bool operator==(const KernelWait&) const = default;
};

struct WaitReport {
  std::size_t participations = 0;      // (tile, barrier) pairs
  std::uint64_t wait_tile_cycles = 0;  // over every barrier: tile-cycles
  // By total wait, largest first, then by (epoch, phase).
  std::vector<BarrierWait> barriers;
  // Tiles that take part in a barrier: by wait imposed, then wait endured,
  // largest first, then in profile order.
  std::vector<TileWait> tiles;
  // Pairs with a non-zero share somewhere (and "(other)"): by blamed wait,
  // largest first, then by (operation, kernel), "(other)" last.
  std::vector<KernelWait> kernels;

  bool operator==(const WaitReport&) const = default;
};

// Returns the wait states of the profile; empty lists and zeros without
// barriers.
WaitReport waits(const CompactProfile& profile, bool shared_clock, Threads threads = {});
WaitReport waits(const CompactProfile& profile, const MeasuredBarriers& measured);
WaitReport waits(const ProfileReport& report, bool shared_clock);

}  // namespace zerin_profile::phases

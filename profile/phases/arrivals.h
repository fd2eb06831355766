// Arrivals: when the tiles reached each barrier, as the wait, critical-path
// and what-if analyses, the comparison of runs, the report and the trace all
// read it.
//
// A tile takes part in a barrier (epoch, phase) when it has kept barrier
// samples of it (see is_exchange_boundary); all of them make one
// participation. A sample is kept when its length on the query engine's axis
// (time_axis(profile, shared_clock), place()) is not 0: samples of zero length
// and those wholly inside the crop are dropped, as in every analysis, and a
// barrier whose samples were all dropped has no record. A tile's arrival is
// the earliest start of its kept samples of the barrier and its exit their
// latest end, on that axis. The barrier's last arrival is the largest
// arrival, and its last tile the first tile in profile order that arrived
// then.
//
// exchange_boundaries, which takes the latest start of any barrier sample as
// the last entry and counts every sample, differs in two ways: a tile that
// reaches a barrier through a marked synchronization step and then runs the
// exchange step of the same (epoch, phase) arrived when its first sample
// started, and dropped samples take no part here. Without dropped barrier
// samples, the first arrival and the last exit are the exchanges' first entry
// and last exit moved onto the axis.
//
// Tiles are the profile's tile entries, reported by physical number. Results
// are the same with any number of threads and, for barrier_arrivals of a
// profile, spread over ranks (a distribution in Threads), where each rank
// scans only its own chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/phases/measured_barriers.h"

namespace zerin_profile::phases {

// One barrier occurrence as its tiles arrived at it.
struct BarrierArrival {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::size_t participants = 0;          // tiles that take part
  std::uint64_t first_arrival = 0;       // the earliest arrival
  std::uint64_t last_arrival = 0;        // the largest arrival
  std::uint64_t last_exit = 0;           // the latest exit
  std::uint32_t last_arriving_tile = 0;  // physical number
  // last_arrival - first_arrival: how long the first tile waited for the last.
  std::uint64_t spread_cycles = 0;
  // last_exit - last_arrival: the barrier's own time once everyone arrived.
  std::uint64_t after_last_arrival_cycles = 0;

  bool operator==(const BarrierArrival&) const = default;
};

// Returns one record per barrier some tile takes part in, in ascending
// (epoch, phase). Empty without barrier samples.
std::vector<BarrierArrival> barrier_arrivals(const CompactProfile& profile, bool shared_clock,
                                             Threads threads = {});
std::vector<BarrierArrival> barrier_arrivals(const CompactProfile& profile,
                                             const MeasuredBarriers& measured);
std::vector<BarrierArrival> barrier_arrivals(const ProfileReport& report, bool shared_clock);

// Returns the last-arriving tile of the exchange barrier's arrival record
// where it differs from the barrier's own last_arriving_tile; absent when
// they agree or `arrivals` (ascending (epoch, phase), as barrier_arrivals
// gives them) has no record of the barrier. What marks the barriers that the
// exchange and phase tables name another last tile for.
std::optional<std::uint32_t> other_last_tile(const ExchangeBoundary& barrier,
                                             std::span<const BarrierArrival> arrivals);

// One tile's participation in a barrier.
struct TileArrival {
  std::uint32_t physical_tile = 0;
  std::uint64_t arrival = 0;
  std::uint64_t exit = 0;
  std::uint64_t wait_cycles = 0;  // the barrier's last arrival - arrival

  bool operator==(const TileArrival&) const = default;
};

// The tiles of one barrier in the order they arrived.
struct BarrierTiles {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  // Earliest arrival first, equal arrivals in profile order (so of several
  // tiles that arrived last, the barrier's last tile is the first of them).
  std::vector<TileArrival> tiles;

  bool operator==(const BarrierTiles&) const = default;
};

// The (epoch, phase) of a barrier to look up.
struct BarrierName {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;

  bool operator==(const BarrierName&) const = default;
};

// Returns the tiles of each barrier asked for, in the order asked; a barrier
// that no tile takes part in has no tiles. One walk of the samples, however
// many barriers are asked for.
std::vector<BarrierTiles> barrier_tiles(const CompactProfile& profile, bool shared_clock,
                                        std::span<const BarrierName> barriers,
                                        Threads threads = {});
std::vector<BarrierTiles> barrier_tiles(const CompactProfile& profile,
                                        const MeasuredBarriers& measured,
                                        std::span<const BarrierName> barriers);

}  // namespace zerin_profile::phases

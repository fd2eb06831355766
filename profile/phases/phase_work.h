// Phase work: the compute that leads up to each exchange barrier.
//
// Each tile's samples are cut at its barrier samples (see is_exchange_boundary):
// a counted compute sample belongs to the barrier that follows it on its tile,
// whatever its own phase number and local index. A phase is keyed by that
// barrier's (epoch, phase). Compute that no barrier closes on its tile (after
// the tile's last barrier sample, or cut off by a "repeat-remainder" sample)
// forms an open phase keyed by the compute step's own epoch and no phase.
// Every barrier yields a record, also one that no compute precedes.
//
// All offsets are cycles from the common origin after the crop of the initial
// sample entry span (no crop when the tiles share one clock), as the query
// engine places samples. Tile count means every tile of the report, with or
// without samples.
//
// The analysis runs over a compact profile, split into chunks of tiles on up
// to `threads` threads, and over ranks when `threads` has a distribution
// (each rank scanning its own chunks, which are all a partial profile needs
// to hold); results are the same bit for bit with any number of threads and
// ranks. The overload over the records converts them first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/metadata.h"

namespace zerin_profile::phases {

// A counted compute sample placed on the cropped axis; start < end. It refers
// to a sample of the report and is only valid while the report is.
struct PhaseSample {
  std::uint32_t tile = 0;  // physical tile holding the sample
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::reference_wrapper<const CycleSample> sample;
};

// The work of one (operation, kernel) pair among some phase samples.
struct KernelWork {
  std::string operation;
  std::string kernel;
  std::size_t samples = 0;
  std::size_t tiles = 0;             // distinct physical tiles among the samples
  std::uint64_t work_cycles = 0;     // sum of sample lengths; may exceed end - start
  std::uint64_t maximum_cycles = 0;  // longest single sample
  std::uint64_t start = 0;           // earliest sample start
  std::uint64_t end = 0;             // latest sample end

  bool operator==(const KernelWork&) const = default;
};

// Returns one row per (operation, kernel) pair of the samples' steps (texts
// compared byte-wise), heaviest work first, then earliest start, then
// ascending (operation, kernel). Empty input gives an empty list.
std::vector<KernelWork> kernels(std::span<const PhaseSample> samples);

// The compute that closes at one barrier, or an open phase.
struct PhaseWork {
  std::uint32_t epoch = 0;
  // Phase of the closing barrier; absent for an open phase.
  std::optional<std::uint32_t> next_exchange_phase;
  // Earliest start and latest end of the counted samples; both the barrier's
  // last entry when there are none (0 for no barrier).
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t span_cycles = 0;  // end - start
  std::uint64_t work_cycles = 0;  // sum of the counted samples' lengths
  std::size_t active_tiles = 0;   // tiles with a counted sample
  // work / (span * tile count); 0.0 when either factor is 0.
  double occupancy = 0.0;
  // The barrier's last entry minus the last exit of the one barrier that came
  // before it on the tiles, floored at 0; absent without a barrier or unless
  // exactly one earlier barrier precedes it.
  std::optional<std::uint64_t> exposed_preparation_cycles;
  std::vector<KernelWork> kernels;  // of all counted samples
  // The closing barrier moved onto the cropped axis; present exactly when
  // next_exchange_phase is.
  std::optional<ExchangeBoundary> exchange;
  // Cycles the tiles sent or received in the barrier / (scheduled event
  // cycles * tile count); present only with a non-zero schedule, a barrier
  // sample with an event timeline, and at least one tile.
  std::optional<double> exchange_occupancy;
  // Of the counted samples on the barrier's last-arriving tile; empty without
  // a barrier.
  std::vector<KernelWork> late_tile_kernels;
  // The barrier's last entry minus the end of the late tile's last counted
  // compute (else its exit from its previous barrier), floored at 0; 0 when
  // neither exists or there is no barrier.
  std::uint64_t unattributed_before_barrier_cycles = 0;

  bool operator==(const PhaseWork&) const = default;
};

// Returns one record per barrier and per open phase, ordered by (start, epoch,
// next_exchange_phase), absent phase first. Not counted, and leaving the
// assignment of earlier compute alone: non-compute steps (Idle, unmarked
// Synchronization, unknown kinds), compute marked "active" = "false", and
// compute that is empty after the crop. A "repeat-remainder" kernel is not
// counted and cuts the compute before it off from the barrier after it.
// Barrier samples of one (epoch, phase) that follow each other on a tile (a
// marked synchronization step, then the exchange step) are one barrier, never
// each other's predecessor. An empty report gives an empty list.
std::vector<PhaseWork> phase_work(const CompactProfile& profile, bool shared_clock,
                                  Threads threads = {});
std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock);

}  // namespace zerin_profile::phases

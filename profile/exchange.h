// Exchange analysis: the barriers where tiles meet to exchange data, the split
// of an exchange's scheduled window by the tile's role, and a profile-wide
// summary of both.
//
// A barrier is one occurrence of an exchange, identified by (epoch, phase): the
// same phase number in a later epoch is a barrier of its own. Its samples are
// the exchange steps of that epoch and phase, and the synchronization steps the
// producer marked with the metadata "reason" = "ExchangeBarrier".
//
// Barrier offsets are taken from the profile's common cycle origin without any
// crop, so they may exceed 2^32 - 1 but never wrap back; the forms that take
// an axis give them on the cropped axis that the other analyses use
// (crop_boundary moves one barrier there).
//
// The enumerations are 16-bit values from the producer: a step kind outside
// the four known ones is never a barrier, and an activity kind outside the
// three roles takes no role and is counted as no interval.
//
// The analyses run over a compact profile, split into chunks of tiles on up
// to `threads` threads, and over ranks when `threads` has a distribution
// (each rank scanning only its own chunks); results are the same with any
// number of threads and ranks. The overloads over the records convert them
// first and give the same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/metadata.h"
#include "profile/time_base.h"

namespace zerin_profile {

// Returns whether the step takes part in an exchange barrier: an Exchange
// step, or a Synchronization step with some metadata entry "reason" =
// "ExchangeBarrier" (exact, case included). Compute, Idle and unknown kinds
// never do, whatever their metadata.
bool is_exchange_boundary(const ProfileStep& step);

// Returns whether the sample's step takes part in an exchange barrier.
bool is_exchange_boundary(const CycleSample& sample);

// One barrier occurrence, measured on the uncropped axis.
struct ExchangeBoundary {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t first_entry = 0;  // earliest start of the barrier's samples
  std::uint64_t last_entry = 0;   // latest start: the last arrival
  std::uint64_t last_exit = 0;    // latest end
  // The tile whose sample started at last_entry; on a tie the first one in
  // profile order (tiles, then samples within a tile).
  std::uint32_t last_arriving_tile = 0;
  std::uint64_t arrival_spread_cycles = 0;      // last_entry - first_entry
  std::uint64_t after_last_arrival_cycles = 0;  // last_exit - last_entry
  // Largest non-zero exchange_event_cycles of the barrier's steps; absent when
  // all of them are 0.
  std::optional<std::uint64_t> scheduled_event_cycles;

  bool operator==(const ExchangeBoundary&) const = default;
};

// Returns one record per barrier (epoch, phase), in completion order: by
// (last_exit, epoch, phase). Every barrier sample counts, several of one tile
// included; local index, operation and kernel play no part. Empty when the
// profile has no barrier sample.
std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile,
                                                  Threads threads = {});
std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report);

// Returns the same barriers on the profile's axis `axis` (time_axis of the
// profile), each moved there by crop_boundary, in the same order: by
// completion on the uncropped axis, which the cropped exits keep, barriers
// whose exits the crop moves to 0 among them.
std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile,
                                                  const TimeAxis& axis, Threads threads = {});

// Returns the barrier moved onto an axis cropped by `crop` cycles (see
// time_base.h): its entries and exit lose the crop, each floored at 0, and its
// spread and after-last-arrival time are recomputed from them. A crop of 0
// returns the barrier unchanged.
ExchangeBoundary crop_boundary(ExchangeBoundary barrier, std::uint64_t crop);

// Cycles of an exchange's scheduled window, split by the roles open in them.
struct ExchangeRoleCycles {
  std::uint64_t send = 0;          // some Send interval open
  std::uint64_t receive = 0;       // some Receive interval open
  std::uint64_t simultaneous = 0;  // Send and Receive both open (also in both)
  std::uint64_t partner_busy = 0;  // some PartnerBusy interval open
  std::uint64_t idle = 0;          // no interval of any role open

  bool operator==(const ExchangeRoleCycles&) const = default;
};

// Writes "ExchangeRoleCycles { send: 1, receive: 2, simultaneous: 3,
// partner_busy: 4, idle: 5 }" (one line), so failed checks print both sides.
std::ostream& operator<<(std::ostream& out, const ExchangeRoleCycles& cycles);

// Returns the role split of the window [0, event_cycles). Each activity covers
// [start_cycle, end_cycle) clipped to the window; empty, inverted and
// out-of-window activities, and those of an unknown kind, are left out.
// Overlaps of one role count once. No activities gives idle = event_cycles;
// event_cycles 0 gives all zeros. Cost is O(n log n) in the activities,
// independent of the window length.
ExchangeRoleCycles exchange_role_cycles(std::span<const ProfileExchangeActivity> activities,
                                        std::uint64_t event_cycles);

// The exchanges of a profile summed up two independent ways: from the tiles'
// activity descriptions and from the measured barriers.
struct ExchangeActivitySummary {
  std::size_t exchange_samples = 0;   // samples of kind Exchange
  std::size_t described_samples = 0;  // ... with event cycles and activities
  // Activities of described samples by kind, clipped-away ones included.
  std::size_t send_intervals = 0;
  std::size_t receive_intervals = 0;
  std::size_t partner_busy_intervals = 0;
  // Role splits of the described samples, summed.
  std::uint64_t estimated_send_work_cycles = 0;
  std::uint64_t estimated_receive_work_cycles = 0;
  std::uint64_t estimated_simultaneous_work_cycles = 0;
  std::uint64_t estimated_partner_busy_work_cycles = 0;
  std::uint64_t estimated_idle_work_cycles = 0;
  // Over the barriers that have scheduled event cycles only, summed.
  std::size_t scheduled_barriers = 0;        // how many they are
  std::uint64_t measured_phase_cycles = 0;   // after-last-arrival cycles
  std::uint64_t scheduled_event_cycles = 0;  // scheduled event cycles
  std::uint64_t arrival_wait_cycles = 0;     // arrival spreads
  std::uint64_t phase_boundary_cycles = 0;   // overruns past the schedule, each floored at 0

  bool operator==(const ExchangeActivitySummary&) const = default;
};

// Returns the summary. Only Exchange samples count in the first half: a
// synchronization barrier adds to the barrier totals but never to
// exchange_samples. A sample is described when it has non-zero event cycles
// and at least one activity. A profile without exchanges gives all zeros.
ExchangeActivitySummary exchange_activity_summary(const CompactProfile& profile,
                                                  Threads threads = {});
ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report);

}  // namespace zerin_profile

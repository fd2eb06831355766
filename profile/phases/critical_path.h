// The critical path: the chain of late tiles and barriers that sets the run's
// length, and what lies on it.
//
// Times are cycles on the query engine's cropped axis; barriers,
// participations, arrivals, exits and last-arriving tiles are those of the
// wait analysis (waits.h). The path is found walking back from the barrier
// with the latest last exit (on a tie, the one with the larger (epoch,
// phase)):
//
//   barrier segment  the barrier from its last arrival until the path leaves
//                    it: its last exit for the final barrier, otherwise the
//                    exit of the tile whose segment follows on the path;
//   tile segment     the barrier's last-arriving tile from its exit of the
//                    barrier before it on its chain (or its first sample
//                    start) to its arrival;
//
// then the barrier before it, and so on, until a tile segment starts at the
// start of the tile's first kept sample. The walk needs the barriers in one
// order (barrier_order.h): when the tiles meet barriers in contradicting
// orders there is no path, and the answer is an error naming two of them and
// a tile, as what_if's is. Each segment starts where the one before it
// ended, from the path's start to its end. A segment that ends before it
// starts (a tile that left a barrier before its last arrival, or met a
// barrier again after others) has length 0.
//
// On the path, per (operation, kernel): the counted compute that the
// phase-work rule gives each path barrier on its late tile, and its
// imbalance: that time less, for the same barriers, the mean over their
// participants of their work of the pair, floored at 0 over the whole path.
// Per kind: the samples in the tile segments by step kind ("compute",
// "synchronization", "idle", "unknown"; every sample between the tile's
// previous barrier sample and the barrier, counted or not), "unaccounted"
// for tile-segment time no sample covers, and "barrier" for the barrier
// segments; the imbalance of each is its time on the path less the mean of
// the same over the participants of the path's barriers (a participant's
// barrier time being its exit less the last arrival), floored at 0.
//
// Results are the same bit for bit with any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/phases/measured_barriers.h"

namespace zerin_profile::phases {

enum class PathSegmentKind : std::uint8_t {
  Tile,     // a late tile running up to its arrival
  Barrier,  // a barrier after its last arrival
};

struct PathSegment {
  PathSegmentKind kind = PathSegmentKind::Tile;
  std::uint32_t epoch = 0;  // the barrier the segment leads to, or is
  std::uint32_t phase = 0;
  std::optional<std::uint32_t> tile;  // physical number of the late tile; absent for a barrier
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length_cycles = 0;  // end - start, floored at 0

  bool operator==(const PathSegment&) const = default;
};

struct PathKernel {
  std::string operation;
  std::string kernel;
  std::uint64_t on_path_cycles = 0;
  double imbalance_cycles = 0.0;

  bool operator==(const PathKernel&) const = default;
};

struct PathKind {
  std::string kind;  // a step kind name, "unaccounted" or "barrier"
  std::uint64_t on_path_cycles = 0;
  double imbalance_cycles = 0.0;

  bool operator==(const PathKind&) const = default;
};

struct CriticalPath {
  std::uint64_t start = 0;             // start of the first segment
  std::uint64_t end = 0;               // last exit of the final barrier
  std::uint64_t path_span_cycles = 0;  // end - start, floored at 0
  // The latest end of any sample, where the run ends; what runs after the
  // final barrier (its tiles' tails) is not on the path.
  std::uint64_t profile_span_cycles = 0;
  std::uint64_t after_path_cycles = 0;  // profile_span_cycles - end, floored at 0
  std::size_t barriers = 0;             // barriers on the path
  // Pairs with time on the path: by it, largest first, then by (operation,
  // kernel).
  std::vector<PathKernel> kernels;
  // Kinds with time on the path: by it, largest first, then in the order
  // compute, synchronization, idle, unknown, unaccounted, barrier.
  std::vector<PathKind> kinds;
  std::vector<PathSegment> segments;  // in time order

  bool operator==(const CriticalPath&) const = default;
};

// Returns the critical path, no segments and zeros without barriers; or why
// there is none: the tiles meet barriers in contradicting orders.
Result<CriticalPath> critical_path(const CompactProfile& profile, bool shared_clock,
                                   Threads threads = {});
Result<CriticalPath> critical_path(const CompactProfile& profile, const MeasuredBarriers& measured);
Result<CriticalPath> critical_path(const ProfileReport& report, bool shared_clock);

}  // namespace zerin_profile::phases

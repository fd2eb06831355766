// What-if: how long the run would take if some compute were faster (or
// slower), or the load balanced, under a barrier model of the run.
//
// Times are cycles on the query engine's cropped axis; participations,
// arrivals, exits and last arrivals are those of the wait analysis (waits.h).
// Each tile with kept samples is a chain: the segment before each of its
// barriers (from its exit of the barrier before, or the start of its first
// kept sample for the first one, to its arrival), then the barrier; after its
// last barrier comes its tail, up to the latest end of its samples. The
// model predicts
//
//   arrival'(t, b)  = exit'(t, previous barrier of t) (the first kept sample's
//                     start for the first) + the segment's length after the
//                     change;
//   last_arrival'(b) = the largest arrival';
//   exit'(t, b)      = last_arrival'(b) + (exit(t, b) - last_arrival(b));
//   end'(t)         = exit'(t, last barrier) + the tail's length after the
//                     change (a tile without barriers: its first kept
//                     sample's start + its whole length after the change; a
//                     tile without kept samples keeps its end);
//   span'           = the latest end' of any tile, floored at 0; the measured
//                     span is the latest end of any sample.
//
// With no change the model gives back the measured times exactly. A tile that
// left a barrier before its last arrival (exit < last_arrival) breaks the
// model's assumption: its exit' keeps its offset floored at 0 (exit' =
// last_arrival'), and it counts as a model violation, reported with every
// answer (the measured times come back exactly only without violations).
//
// A change alters a segment by the counted compute it scales: the compute
// that the phase-work rule gives the barrier on the tile (compute that a
// repeat remainder cuts off from its barrier keeps its length), and for a
// tail the tile's counted compute after its last barrier sample (the same
// cut applies). A kernel speedup K = F divides the compute of kernel K
// (matched as the kernel, or as "operation:kernel") by F; a tile factor T = F
// divides the compute of every tile entry with physical number T by F.
// Factors are exact fractions: those of several changes that meet on one
// kernel of one tile multiply exactly, and each kernel's compute in a
// segment becomes compute / factor rounded to whole cycles, exact halves up,
// in one division. Balancing then sets each tile's new compute before a
// barrier to the mean over that barrier's participants, and each tail's to
// the mean over the tiles whose last barrier is the same (or that have none,
// among the tiles with kept samples), rounded the same way. A segment's new
// length is its measured length less its measured compute plus its new
// compute, never shorter than 0 (or than it was, when it was already
// negative: a tile that met a barrier again after others).
//
// The barriers are predicted in an order where every tile's barriers come
// after the ones before them on its chain (barrier_order.h); when the tiles
// meet barriers in contradicting orders there is none, and the answer is an
// error naming two of them and a tile. Arithmetic is exact: a prediction
// with a time or length beyond 2^63 - 1 cycles is refused, never wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/fraction.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/phases/measured_barriers.h"

namespace zerin_profile::phases {

// The factors a change accepts, both ends included: from a millionth of the
// speed to a million times it. Front ends that read factors as decimals take
// at most kFactorDecimals digits after the point, which keeps every factor's
// terms within 64 bits.
inline constexpr Fraction kMinimumFactor{1, 1'000'000};
inline constexpr Fraction kMaximumFactor{1'000'000, 1};
inline constexpr std::size_t kFactorDecimals = 12;

// Compute of a kernel runs `factor` times as fast.
struct KernelSpeedup {
  std::string kernel;  // a kernel name, or "operation:kernel"
  Fraction factor{1, 1};

  bool operator==(const KernelSpeedup&) const = default;
};

// Compute of a tile runs `factor` times as fast.
struct TileSpeedup {
  std::uint32_t physical_tile = 0;
  Fraction factor{1, 1};

  bool operator==(const TileSpeedup&) const = default;
};

struct WhatIfChanges {
  std::vector<KernelSpeedup> kernels;
  std::vector<TileSpeedup> tiles;
  bool balance = false;

  bool operator==(const WhatIfChanges&) const = default;
};

// How one barrier moves.
struct BarrierGain {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t last_arrival = 0;
  std::int64_t predicted_last_arrival = 0;
  std::int64_t moved_cycles = 0;  // last_arrival - predicted_last_arrival: earlier by this much
  // moved_cycles less the move of the barrier before it on its measured
  // last-arriving tile's chain (0 for that tile's first): what the barrier's
  // own phase adds.
  std::int64_t gain_cycles = 0;

  bool operator==(const BarrierGain&) const = default;
};

struct WhatIf {
  std::uint64_t measured_span_cycles = 0;
  std::uint64_t predicted_span_cycles = 0;  // floored at 0
  std::int64_t gain_cycles = 0;             // measured - predicted; negative when slower
  // gain / measured span; absent when the measured span is 0.
  std::optional<double> gain_share;
  std::size_t model_violations = 0;  // participations with exit < last_arrival
  // Every barrier: by gain, largest first, then by moved cycles, largest
  // first, then by (epoch, phase).
  std::vector<BarrierGain> barriers;

  bool operator==(const WhatIf&) const = default;
};

// Returns why the changes cannot apply to the profile: a factor outside
// [kMinimumFactor, kMaximumFactor], a kernel that no counted compute runs, a
// tile number that no tile has, or factors that meet on one kernel of one
// tile whose product has a term beyond 64 bits. Absent when they apply.
std::optional<Error> check_changes(const CompactProfile& profile, const WhatIfChanges& changes);

// Returns the measured and predicted spans under the changes, or why there
// is no answer: the changes do not apply (check_changes), the tiles meet
// barriers in contradicting orders, or a predicted time does not fit in 63
// bits.
Result<WhatIf> what_if(const CompactProfile& profile, bool shared_clock,
                       const WhatIfChanges& changes, Threads threads = {});
Result<WhatIf> what_if(const ProfileReport& report, bool shared_clock,
                       const WhatIfChanges& changes);

// Returns the answer to each set of changes, in order, as what_if gives it;
// the samples are walked once for them all.
std::vector<Result<WhatIf>> what_ifs(const CompactProfile& profile, bool shared_clock,
                                     std::span<const WhatIfChanges> changes, Threads threads = {});
std::vector<Result<WhatIf>> what_ifs(const CompactProfile& profile,
                                     const MeasuredBarriers& measured,
                                     std::span<const WhatIfChanges> changes);

}  // namespace zerin_profile::phases

// Internal to the analysis library: the barriers of a compact profile by
// dense id, shared by the exchange, phase and health-check analyses.
//
// Every distinct (epoch, phase) key of the barrier steps in the step table gets
// an id, in ascending key order, so a walk over samples turns a step id into a
// barrier id with one array lookup. Keys of steps that no sample uses get ids
// too; their barriers are simply never reached.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/compact_profile.h"
#include "core/debug_check.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/time_base.h"

namespace zerin_profile {

// (epoch, phase) of a barrier.
struct BarrierKey {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;

  auto operator<=>(const BarrierKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

struct BarrierIds {
  std::vector<BarrierKey> keys;                       // by id, ascending
  std::vector<std::optional<std::uint32_t>> of_step;  // by step id; absent for other steps

  // Returns the barrier id of a step of the table; absent for a step of no barrier.
  std::optional<std::uint32_t> of(StepId step) const {
    ZERIN_DCHECK(step < of_step.size());
    return of_step[step];
  }
};

// Returns the ids of the profile's barrier keys.
BarrierIds barrier_ids(const CompactProfile& profile);

// Returns the barriers by id on the uncropped axis, differences filled in;
// absent for a key that no sample reaches. Equal to exchange_boundaries before
// its completion order.
std::vector<std::optional<ExchangeBoundary>> boundaries_by_id(const CompactProfile& profile,
                                                              const BarrierIds& ids,
                                                              Threads threads);

// The same on the profile's axis `axis`: each barrier moved there by
// crop_boundary.
std::vector<std::optional<ExchangeBoundary>> boundaries_by_id(const CompactProfile& profile,
                                                              const BarrierIds& ids,
                                                              const TimeAxis& axis,
                                                              Threads threads);

}  // namespace zerin_profile

/*
 * Measures a profile's barrier chains once into a shared Measurement: the chains, their order and,
 * when the order has no conflicts, the walked path and its segments' kinds, with phase compute
 * added either way.
 */
#include "profile/phases/measured_barriers.h"

#include <utility>

#include "profile/detail/barrier_chains.h"

namespace zerin_profile::phases {

MeasuredBarriers measure_barriers(const CompactProfile& profile, bool shared_clock,
                                  Threads threads) {
  auto measured = std::make_shared<detail::Measurement>();
  measured->chains = detail::measure_chains(profile, shared_clock, threads);
  measured->order = detail::chain_order(measured->chains);
  if (measured->order.conflicts.empty()) {
    // The compute walk keeps the kinds of the path's segments on the way.
    measured->path = detail::walk_path(measured->chains);
    measured->kinds =
        detail::add_phase_compute(profile, measured->chains, threads,
                                  detail::path_participations(measured->chains, measured->path));
  } else {
    // With conflicts, path and kinds keep their defaults; critical_path returns the order error
    // before reading them.
    detail::add_phase_compute(profile, measured->chains, threads);
  }
  return MeasuredBarriers{std::move(measured)};
}

}  // namespace zerin_profile::phases

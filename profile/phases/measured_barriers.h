// The barrier chains of a profile measured once, for a front end that asks
// several of the analyses built on them (arrivals, waits, critical path,
// what-if) about one profile: each of those analyses walks the samples two or
// three times on its own, and most of that work is the same for all of them.
//
// measure_barriers walks the samples three times, as the critical path does
// alone; the analyses then read the measurement and walk no sample again. An
// analysis given a measurement returns exactly what it returns given the
// profile, the same axis and any number of threads. A measurement belongs to
// the profile and the axis it was made with: give an analysis that same
// profile beside it.
#pragma once

#include <memory>

#include "core/compact_profile.h"
#include "core/parallel.h"

namespace zerin_profile::phases {

namespace detail {
struct Measurement;
}  // namespace detail

// What the analyses read, opaque to callers; cheap to copy (it is shared).
struct MeasuredBarriers {
  std::shared_ptr<const detail::Measurement> measurement;
};

MeasuredBarriers measure_barriers(const CompactProfile& profile, bool shared_clock,
                                  Threads threads = {});

}  // namespace zerin_profile::phases

// The records of the exchange analysis: every barrier with its arrival skew,
// and the profile-wide summary.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "report/fields.h"

namespace zerin_report {

// One barrier; `clock_hz` gives its arrival spread in milliseconds, and
// `arrivals` (barrier_arrivals) its last tile by arrival where that differs.
std::vector<Field<zerin_profile::ExchangeBoundary>> barrier_fields(
    std::uint64_t clock_hz, std::span<const zerin_profile::phases::BarrierArrival> arrivals);

// The profile-wide exchange summary.
std::vector<Field<zerin_profile::ExchangeActivitySummary>> summary_fields();

// What `exchanges` reports.
struct ExchangesReport {
  std::uint64_t clock_hz = 0;
  // On the report's axis: the library measures barriers from the origin
  // without the crop, so they are moved onto the cropped axis here.
  std::vector<zerin_profile::ExchangeBoundary> barriers;
  zerin_profile::ExchangeActivitySummary summary;
  // What marks the barriers whose last tile by arrival differs.
  std::vector<zerin_profile::phases::BarrierArrival> arrivals;
};

// Returns the barriers of the profile on the axis `shared_clock` chooses.
std::vector<zerin_profile::ExchangeBoundary> barriers_on_axis(
    const zerin_profile::CompactProfile& profile, bool shared_clock,
    zerin_profile::Threads threads);

// Returns the exchanges of the profile on the axis `shared_clock` chooses.
ExchangesReport exchanges_report(const zerin_profile::CompactProfile& profile, bool shared_clock,
                                 zerin_profile::Threads threads);

// The report: the clock, its barriers and its summary. The fields read the
// report's arrivals, so they are valid while it is.
std::vector<Field<ExchangesReport>> exchanges_fields(const ExchangesReport& report);

}  // namespace zerin_report

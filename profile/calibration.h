// Kernel calibration: per-kernel cycle measurements from profiles of one build.
//
// Only compute samples with a kernel are measured. A sample's geometry is its
// metadata less seven names that describe the graph, the merged invocations
// or the work: "reason", "value", "invocations", "uniformInvocations",
// "usefulCycles", "physicalWorkCycles" and "workEstimateBasis". When a name
// repeats, its last entry gives the value. Samples of one kernel and one
// geometry share a key. A sample that merges several invocations counts once,
// with its duration divided by the invocation count (rounded up), and only
// when it is flagged "uniformInvocations" = "true"; otherwise the invocations
// may differ in geometry and the sample is left out.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profile/model.h"
#include "core/result.h"

namespace zerin_profile {

// What a measurement is about: a kernel and the geometry it ran in.
//
// Keys order by kernel, then by dimensions as a sequence of (name, value)
// pairs in ascending name order, compared pair by pair, name before value;
// all texts compare byte-wise as unsigned bytes, and a sequence that is a
// prefix of another sorts first (no dimensions before any dimensions).
struct CalibrationKey {
  std::string kernel;  // never empty
  std::map<std::string, std::string> dimensions;

  auto operator<=>(const CalibrationKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// The per-invocation cycle counts of one key.
struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;  // contributing samples, at least 1
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;  // lower nearest rank, see percentile()
  std::uint32_t p95_cycles = 0;     // lower nearest rank, see percentile()
  std::uint32_t maximum_cycles = 0;

  bool operator==(const CalibrationMeasurement&) const = default;
};

// The calibration of one build on one target.
struct CalibrationDatabase {
  std::uint32_t schema_version = 1;
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;                        // shared by all calibrated profiles
  std::vector<CalibrationMeasurement> measurements;  // one per key, ascending key order

  bool operator==(const CalibrationDatabase&) const = default;
};

// Returns the calibration database of the reports, or an error: "at least one
// profile is required" for no reports, "profile clock frequencies differ" when
// any report's clock_hz differs from the first's (checked before any sample).
//
// The invocation count is the first "invocations" entry read as one or more
// ASCII digits with an optional single leading "+", at most 4294967295; a
// missing entry, any other text, or 0 counts as 1. Durations are taken across
// the counter wrap; a zero-length sample measures 0 cycles. Reports without
// qualifying samples give a database without measurements. The result does
// not depend on the order of reports, tiles or samples.
Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id);

}  // namespace zerin_profile

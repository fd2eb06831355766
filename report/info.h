// The profile as it is, before any analysis: what `info` reports, and the
// Python module's frames of every sample and of the step table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "report/envelope.h"
#include "report/fields.h"

namespace zerin_report {

// The texts a step kind takes: the four kinds, then "unknown" for any other.
std::vector<std::string> step_kind_categories();

// What a profile holds.
struct ProfileInfo {
  std::optional<std::string> format_version;  // the version the file declares
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t empty_tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t distinct_steps = 0;
  std::uint64_t span_cycles = 0;  // latest end of a sample on the axis
  double span_ms = 0.0;
  std::uint64_t first_sample_spread_cycles = 0;  // the initial sample entry span
  AxisFacts axis;
};

// Returns what the profile holds, on the axis `shared_clock` chooses; the
// format version is the file's, which the caller reads.
ProfileInfo profile_info(const zerin_profile::CompactProfile& profile, bool shared_clock);

// The profile's figures, then its axis (not in JSON, whose envelope states
// it).
std::vector<Field<ProfileInfo>> info_fields();

// One sample as the Python module's sample frame gives it.
struct PlacedSample {
  std::uint32_t tile = 0;
  std::uint32_t step = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint64_t offset = 0;
  std::uint64_t duration = 0;
};

// The sample frame: one row per sample (Python only).
std::vector<Field<PlacedSample>> placed_sample_fields();

// The step table as the Python module gives it, one row per step.
std::vector<Field<zerin_profile::ProfileStep>> step_fields();

}  // namespace zerin_report

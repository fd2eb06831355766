#include "profile/calibration.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "profile/time_base.h"

namespace zerin_profile {
namespace {

// Returns the step's invocation count: the first "invocations" entry, or 1
// when it is missing, does not parse or is 0.
std::uint32_t invocations(const ProfileStep& step) {
  const std::optional<std::string_view> text = metadata_value(step, metadata::kInvocations);
  if (!text) {
    return 1;
  }
  const std::optional<std::uint32_t> count = parse_count(*text);
  return count && *count != 0 ? *count : 1;
}

bool is_excluded(std::string_view name) {
  return std::find(metadata::kNotDimensions.begin(), metadata::kNotDimensions.end(), name) !=
         metadata::kNotDimensions.end();
}

// Returns the step's geometry; the last entry of a repeated name wins.
std::map<std::string, std::string> dimensions(const ProfileStep& step) {
  std::map<std::string, std::string> result;
  for (const ProfileMetadata& entry : step.metadata) {
    if (!is_excluded(entry.name)) {
      result.insert_or_assign(entry.name, entry.value);
    }
  }
  return result;
}

// Returns ceil(cycles / count) for count >= 1, formed in 64 bits so that the
// rounding term cannot wrap; the result never exceeds `cycles`.
std::uint32_t per_invocation(std::uint32_t cycles, std::uint32_t count) {
  const std::uint64_t rounded_up =
      (static_cast<std::uint64_t>(cycles) + count - 1) / static_cast<std::uint64_t>(count);
  return static_cast<std::uint32_t>(rounded_up);
}

CalibrationMeasurement summarize(const CalibrationKey& key, std::vector<std::uint32_t>& cycles) {
  std::sort(cycles.begin(), cycles.end());
  CalibrationMeasurement measurement;
  measurement.key = key;
  measurement.samples = cycles.size();
  measurement.minimum_cycles = cycles.front();
  measurement.median_cycles = percentile(cycles, 50);
  measurement.p95_cycles = percentile(cycles, 95);
  measurement.maximum_cycles = cycles.back();
  return measurement;
}

}  // namespace

Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id) {
  if (reports.empty()) {
    return Error{"at least one profile is required"};
  }
  const std::uint64_t clock_hz = reports.front().clock_hz;
  if (std::any_of(reports.begin(), reports.end(), [clock_hz](const ProfileReport& report) {
        return report.clock_hz != clock_hz;
      })) {
    return Error{"profile clock frequencies differ"};
  }

  std::map<CalibrationKey, std::vector<std::uint32_t>> cycles_by_key;
  for (const ProfileReport& report : reports) {
    for (const TileProfile& tile : report.tiles) {
      for (const CycleSample& sample : tile.samples) {
        const ProfileStep& step = sample.step;
        if (step.kind != StepKind::Compute || step.kernel.empty()) {
          continue;
        }
        const std::uint32_t count = invocations(step);
        if (count > 1 && !has_metadata(step, metadata::kUniformInvocations, metadata::kTrue)) {
          continue;
        }
        CalibrationKey key{step.kernel, dimensions(step)};
        cycles_by_key[std::move(key)].push_back(per_invocation(duration(sample), count));
      }
    }
  }

  CalibrationDatabase database;
  database.schema_version = 1;
  database.target = std::string(target);
  database.build_id = std::string(build_id);
  database.clock_hz = clock_hz;
  database.measurements.reserve(cycles_by_key.size());
  for (auto& [key, cycles] : cycles_by_key) {
    database.measurements.push_back(summarize(key, cycles));
  }
  return database;
}

}  // namespace zerin_profile

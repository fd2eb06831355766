#include "profile/calibration.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "profile/time_base.h"

namespace zerin_profile {
namespace {

constexpr std::string_view kNoProfiles = "at least one profile is required";
constexpr std::string_view kClocksDiffer = "profile clock frequencies differ";

using CyclesByKey = std::map<CalibrationKey, std::vector<std::uint32_t>>;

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

// What one entry of a profile's step table contributes, worked out once per
// profile so that the pass over the samples does no lookups.
struct StepFacts {
  std::vector<std::uint32_t>* cycles = nullptr;  // its key's list; null when not measured
  std::uint32_t invocations = 1;
};

// A measured sample of a chunk: its step, and the cycles of one invocation.
struct Measurement {
  StepId step = 0;
  std::uint32_t cycles = 0;
};

// Returns the facts of every step of the table, adding the keys of measured
// steps to `cycles` with empty lists; `added` receives the keys that were new.
std::vector<StepFacts> step_facts(const CompactProfile& profile, CyclesByKey& cycles,
                                  std::vector<CyclesByKey::iterator>& added) {
  const std::span<const ProfileStep> steps = profile.steps();
  std::vector<StepFacts> facts(steps.size());
  for (std::size_t id = 0; id < steps.size(); ++id) {
    const ProfileStep& step = steps[id];
    if (step.kind != StepKind::Compute || step.kernel.empty()) {
      continue;
    }
    const std::uint32_t count = invocations(step);
    if (count > 1 && !has_metadata(step, metadata::kUniformInvocations, metadata::kTrue)) {
      continue;
    }
    const auto [entry, inserted] =
        cycles.try_emplace(CalibrationKey{step.kernel, dimensions(step)});
    if (inserted) {
      added.push_back(entry);
    }
    facts[id] = StepFacts{&entry->second, count};
  }
  return facts;
}

// Returns the measured samples of the chunk's tiles, in profile order.
std::vector<Measurement> measure_chunk(const CompactProfile& profile, TileChunk chunk,
                                       std::span<const StepFacts> facts) {
  const std::span<const TileColumns> tiles =
      profile.tiles().subspan(chunk.first_tile, chunk.last_tile - chunk.first_tile);
  std::size_t samples = 0;
  for (const TileColumns& tile : tiles) {
    samples += tile.size();
  }
  std::vector<Measurement> measured;
  measured.reserve(samples);
  for (const TileColumns& tile : tiles) {
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const StepFacts& step = facts[tile.steps[s]];
      if (step.cycles == nullptr) {
        continue;
      }
      const std::uint32_t cycles = tile.end_cycles[s] - tile.start_cycles[s];
      measured.push_back(
          Measurement{tile.steps[s],
                      step.invocations == 1 ? cycles : per_invocation(cycles, step.invocations)});
    }
  }
  return measured;
}

// Returns the index of the given percentile in an ascending list of `size`
// numbers, as percentile() in time_base.h reads it.
std::size_t rank(std::size_t size, std::size_t percentage) { return (size - 1) * percentage / 100; }

// Summarises a non-empty list by selection; reorders the list.
CalibrationMeasurement summarize(const CalibrationKey& key, std::vector<std::uint32_t>& cycles) {
  const auto begin = cycles.begin();
  const auto median = begin + static_cast<std::ptrdiff_t>(rank(cycles.size(), 50));
  const auto p95 = begin + static_cast<std::ptrdiff_t>(rank(cycles.size(), 95));
  // After the first selection everything past the median is at least the
  // median, so the 95th percentile (at or past it) is selected among those.
  std::nth_element(begin, median, cycles.end());
  if (p95 != median) {
    std::nth_element(std::next(median), p95, cycles.end());
  }
  CalibrationMeasurement measurement;
  measurement.key = key;
  measurement.samples = cycles.size();
  measurement.minimum_cycles = *std::min_element(begin, std::next(median));
  measurement.median_cycles = *median;
  measurement.p95_cycles = *p95;
  measurement.maximum_cycles = *std::max_element(p95, cycles.end());
  return measurement;
}

}  // namespace

std::optional<Error> add_profile(CalibrationAccumulator& accumulator, const CompactProfile& profile,
                                 Threads threads) {
  if (accumulator.clocks_differ ||
      (accumulator.clock_hz && *accumulator.clock_hz != profile.clock_hz())) {
    return Error{std::string(kClocksDiffer)};
  }

  std::vector<CyclesByKey::iterator> added;
  const std::vector<StepFacts> facts = step_facts(profile, accumulator.cycles, added);
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  std::vector<std::vector<Measurement>> measured(chunks.size());
  parallel_for(threads, chunks.size(),
               [&](std::size_t c) { measured[c] = measure_chunk(profile, chunks[c], facts); });
  for (const std::vector<Measurement>& chunk : measured) {
    for (const Measurement& m : chunk) {
      facts[m.step].cycles->push_back(m.cycles);
    }
  }
  // A step of the table that no sample uses must not leave a key behind.
  for (const CyclesByKey::iterator& entry : added) {
    if (entry->second.empty()) {
      accumulator.cycles.erase(entry);
    }
  }

  ++accumulator.profiles;
  if (!accumulator.clock_hz) {
    accumulator.clock_hz = profile.clock_hz();
  }
  return std::nullopt;
}

CalibrationAccumulator merge(CalibrationAccumulator left, CalibrationAccumulator right) {
  left.clocks_differ = left.clocks_differ || right.clocks_differ ||
                       (left.clock_hz && right.clock_hz && *left.clock_hz != *right.clock_hz);
  if (!left.clock_hz) {
    left.clock_hz = right.clock_hz;
  }
  left.profiles += right.profiles;
  // Keys only `right` has move over whole; the rest stay behind to be appended.
  left.cycles.merge(right.cycles);
  for (auto& [key, cycles] : right.cycles) {
    std::vector<std::uint32_t>& into = left.cycles.at(key);
    into.insert(into.end(), cycles.begin(), cycles.end());
  }
  return left;
}

Result<CalibrationDatabase> calibration_database(CalibrationAccumulator accumulator,
                                                 std::string_view target, std::string_view build_id,
                                                 Threads threads) {
  if (accumulator.profiles == 0 || !accumulator.clock_hz) {
    return Error{std::string(kNoProfiles)};
  }
  if (accumulator.clocks_differ) {
    return Error{std::string(kClocksDiffer)};
  }

  std::vector<CyclesByKey::value_type*> entries;
  entries.reserve(accumulator.cycles.size());
  for (CyclesByKey::value_type& entry : accumulator.cycles) {
    entries.push_back(&entry);
  }
  CalibrationDatabase database;
  database.schema_version = 1;
  database.target = std::string(target);
  database.build_id = std::string(build_id);
  database.clock_hz = *accumulator.clock_hz;
  database.measurements.resize(entries.size());
  parallel_for(threads, entries.size(), [&](std::size_t k) {
    database.measurements[k] = summarize(entries[k]->first, entries[k]->second);
  });
  return database;
}

Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id) {
  if (reports.empty()) {
    return Error{std::string(kNoProfiles)};
  }
  const std::uint64_t clock_hz = reports.front().clock_hz;
  if (std::any_of(reports.begin(), reports.end(), [clock_hz](const ProfileReport& report) {
        return report.clock_hz != clock_hz;
      })) {
    return Error{std::string(kClocksDiffer)};
  }

  CalibrationAccumulator accumulator;
  for (const ProfileReport& report : reports) {
    if (std::optional<Error> error = add_profile(accumulator, compact_profile(report))) {
      return std::move(*error);
    }
  }
  return calibration_database(std::move(accumulator), target, build_id);
}

}  // namespace zerin_profile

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

// What one entry of a profile's step table contributes.
struct StepFacts {
  bool measured = false;
  std::uint32_t slot = 0;  // the key's slot, when measured
  std::uint32_t invocations = 1;
};

// Where a profile's measurements go: a slot per key its measured steps
// resolve to, and the facts of every entry of the step table. Worked out once
// per profile, so that the passes over the samples do no lookups.
struct ProfilePlan {
  std::vector<StepFacts> steps;                   // indexed by StepId
  std::map<CalibrationKey, std::uint32_t> slots;  // dense slot numbers from 0
};

ProfilePlan plan_profile(const CompactProfile& profile) {
  const std::span<const ProfileStep> steps = profile.steps();
  ProfilePlan plan;
  plan.steps.resize(steps.size());
  for (std::size_t id = 0; id < steps.size(); ++id) {
    std::optional<CalibrationKey> key = calibration_key(steps[id]);
    if (!key) {
      continue;
    }
    const auto slot = static_cast<std::uint32_t>(plan.slots.size());
    const auto entry = plan.slots.try_emplace(std::move(*key), slot).first;
    plan.steps[id] = StepFacts{true, entry->second, *invocation_divisor(steps[id])};
  }
  return plan;
}

// Adds the number of measured samples of the chunk's tiles, per slot, to
// `counts`.
void count_chunk(const CompactProfile& profile, TileChunk chunk, std::span<const StepFacts> facts,
                 std::span<std::uint64_t> counts) {
  for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
    for (const StepId step : profile.tiles()[t].steps) {
      if (facts[step].measured) {
        ++counts[facts[step].slot];
      }
    }
  }
}

// Writes the per-invocation cycles of the chunk's measured samples, in
// profile order, into each slot's list from the position in `next` on.
void place_chunk(const CompactProfile& profile, TileChunk chunk, std::span<const StepFacts> facts,
                 std::span<std::uint32_t* const> lists, std::span<std::uint64_t> next) {
  for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
    const TileColumns& tile = profile.tiles()[t];
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const StepFacts& step = facts[tile.steps[s]];
      if (!step.measured) {
        continue;
      }
      const std::uint32_t cycles = tile.end_cycles[s] - tile.start_cycles[s];
      lists[step.slot][next[step.slot]++] =
          step.invocations == 1 ? cycles : per_invocation_cycles(cycles, step.invocations);
    }
  }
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

std::optional<std::uint32_t> invocation_divisor(const ProfileStep& step) {
  const std::optional<std::string_view> text = metadata_value(step, metadata::kInvocations);
  const std::optional<std::uint32_t> count = text ? parse_count(*text) : std::nullopt;
  if (!count || *count <= 1) {
    return 1;
  }
  if (!has_metadata(step, metadata::kUniformInvocations, metadata::kTrue)) {
    return std::nullopt;
  }
  return count;
}

std::uint32_t per_invocation_cycles(std::uint32_t cycles, std::uint32_t count) {
  // Formed in 64 bits so that the rounding term cannot wrap.
  const std::uint64_t rounded_up =
      (static_cast<std::uint64_t>(cycles) + count - 1) / static_cast<std::uint64_t>(count);
  return static_cast<std::uint32_t>(rounded_up);
}

std::optional<CalibrationKey> calibration_key(const ProfileStep& step) {
  if (step.kind != StepKind::Compute || step.kernel.empty() || !invocation_divisor(step)) {
    return std::nullopt;
  }
  return CalibrationKey{step.kernel, dimensions(step)};
}

std::optional<Error> add_profile(CalibrationAccumulator& accumulator, const CompactProfile& profile,
                                 Threads threads) {
  if (accumulator.clocks_differ ||
      (accumulator.clock_hz && *accumulator.clock_hz != profile.clock_hz())) {
    return Error{std::string(kClocksDiffer)};
  }

  const ProfilePlan plan = plan_profile(profile);
  const std::size_t slots = plan.slots.size();
  // The samples are counted per chunk and slot, then each chunk writes its
  // numbers straight into the lists, after those of the chunks before it, so
  // the lists come out the same with any chunks and threads. When that table
  // of counts would outgrow the samples (many distinct keys), the profile is
  // one chunk.
  std::vector<TileChunk> chunks = tile_chunks(profile);
  if (chunks.size() > 1 && slots > profile.sample_count() / chunks.size()) {
    chunks = {TileChunk{0, profile.tiles().size()}};
  }
  std::vector<std::uint64_t> table(chunks.size() * slots);
  const auto row = [&](std::size_t c) { return std::span(table).subspan(c * slots, slots); };
  parallel_for(threads, chunks.size(),
               [&](std::size_t c) { count_chunk(profile, chunks[c], plan.steps, row(c)); });

  // Turn the counts into each chunk's first position in each list. A key no
  // sample uses gets no list.
  std::vector<std::uint32_t*> lists(slots);
  for (const auto& [key, k] : plan.slots) {
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      total += row(c)[k];
    }
    if (total == 0) {
      continue;
    }
    std::vector<std::uint32_t>& list = accumulator.cycles[key];
    std::uint64_t next = list.size();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      next += std::exchange(row(c)[k], next);
    }
    list.resize(next);
    lists[k] = list.data();
  }
  parallel_for(threads, chunks.size(),
               [&](std::size_t c) { place_chunk(profile, chunks[c], plan.steps, lists, row(c)); });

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
    if (!entry.second.empty()) {  // only an accumulator filled by hand has empty lists
      entries.push_back(&entry);
    }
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

void encode_partial(ArchiveWriter& writer, const CalibrationAccumulator& accumulator) {
  writer.integer(accumulator.profiles);
  writer.integer(accumulator.clock_hz.has_value());
  writer.integer(accumulator.clock_hz.value_or(0));
  writer.integer(accumulator.clocks_differ);
  writer.integer(static_cast<std::uint64_t>(accumulator.cycles.size()));
  for (const auto& [key, cycles] : accumulator.cycles) {
    writer.text(key.kernel);
    writer.integer(static_cast<std::uint64_t>(key.dimensions.size()));
    for (const auto& [name, value] : key.dimensions) {
      writer.text(name);
      writer.text(value);
    }
    writer.integers(std::span<const std::uint32_t>(cycles));
  }
}

CalibrationAccumulator decode_partial(ArchiveReader& reader,
                                      std::type_identity<CalibrationAccumulator> /*type*/) {
  CalibrationAccumulator accumulator;
  accumulator.profiles = reader.integer<std::uint64_t>();
  const bool has_clock = reader.integer<bool>();
  const auto clock_hz = reader.integer<std::uint64_t>();
  if (has_clock) {
    accumulator.clock_hz = clock_hz;
  }
  accumulator.clocks_differ = reader.integer<bool>();
  // A key takes at least its kernel's length, its dimension count and its list's length.
  const std::size_t keys = reader.length(3 * sizeof(std::uint64_t));
  for (std::size_t k = 0; k < keys; ++k) {
    CalibrationKey key;
    key.kernel = reader.text();
    const std::size_t dimensions = reader.length(2 * sizeof(std::uint64_t));
    for (std::size_t d = 0; d < dimensions; ++d) {
      std::string name = reader.text();
      key.dimensions[std::move(name)] = reader.text();
    }
    accumulator.cycles[std::move(key)] = reader.integers<std::uint32_t>();
  }
  return accumulator;
}

}  // namespace zerin_profile

#include "profile/calibration.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "core/chunk_loop.h"
#include "core/debug_check.h"
#include "profile/rank_select.h"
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

  const StepFacts& step(StepId id) const {
    ZERIN_DCHECK(id < steps.size());
    return steps[id];
  }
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

// The measured samples of one chunk, by slot in order of first touch: their
// count after the first pass, then where the chunk's first one goes in the
// slot's list.
struct SlotCount {
  std::uint32_t slot = 0;
  std::uint64_t count = 0;
};

// Returns the number of measured samples of the chunk's tiles per slot;
// `counts` (by slot) is left all zero.
std::vector<SlotCount> count_chunk(const Chunk& chunk, const ProfilePlan& plan,
                                   std::vector<std::uint64_t>& counts) {
  std::vector<std::uint32_t> touched;
  for (const TileColumns& tile : chunk.tiles) {
    for (const StepId step : tile.steps) {
      const StepFacts& facts = plan.step(step);
      if (facts.measured && counts[facts.slot]++ == 0) {
        touched.push_back(facts.slot);
      }
    }
  }
  std::vector<SlotCount> result;
  result.reserve(touched.size());
  for (const std::uint32_t slot : touched) {
    result.push_back({slot, std::exchange(counts[slot], 0)});
  }
  return result;
}

// Writes the per-invocation cycles of the chunk's measured samples, in
// profile order, into each slot's list from the chunk's first position on;
// `next` (by slot) is scratch.
void place_chunk(const Chunk& chunk, const ProfilePlan& plan, std::span<const SlotCount> firsts,
                 std::span<std::uint32_t* const> lists, std::vector<std::uint64_t>& next) {
  for (const SlotCount& first : firsts) {
    next[first.slot] = first.count;
  }
  for (const TileColumns& tile : chunk.tiles) {
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const StepFacts& step = plan.step(tile.steps[s]);
      if (!step.measured) {
        continue;
      }
      const std::uint32_t cycles = tile.end_cycles[s] - tile.start_cycles[s];
      lists[step.slot][next[step.slot]++] =
          step.invocations == 1 ? cycles : per_invocation_cycles(cycles, step.invocations);
    }
  }
}

// Summarises a non-empty list by selection; reorders the list.
CalibrationMeasurement summarize(const CalibrationKey& key, std::vector<std::uint32_t>& cycles) {
  const std::size_t last = cycles.size() - 1;
  const std::array<std::size_t, 4> ranks{0, percentile_rank(cycles.size(), 50),
                                         percentile_rank(cycles.size(), 95), last};
  select_ranks(std::span<std::uint32_t>(cycles), ranks);
  CalibrationMeasurement measurement;
  measurement.key = key;
  measurement.samples = cycles.size();
  measurement.minimum_cycles = cycles[ranks[0]];
  measurement.median_cycles = cycles[ranks[1]];
  measurement.p95_cycles = cycles[ranks[2]];
  measurement.maximum_cycles = cycles[ranks[3]];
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
  // the lists come out the same with any threads.
  using Counts = std::vector<std::uint64_t>;
  std::vector<std::vector<SlotCount>> chunks = collect_chunks(
      profile, threads, [slots] { return Counts(slots); },
      [&plan](const Chunk& chunk, Counts& counts) { return count_chunk(chunk, plan, counts); });

  // Make room in the lists, then turn the counts into each chunk's first
  // position in its slots' lists. A key no sample uses gets no list.
  std::vector<std::uint64_t> totals(slots);
  for (const std::vector<SlotCount>& chunk : chunks) {
    for (const SlotCount& slot : chunk) {
      totals[slot.slot] += slot.count;
    }
  }
  std::vector<std::uint64_t> next(slots);
  std::vector<std::uint32_t*> lists(slots);
  for (const auto& [key, k] : plan.slots) {
    if (totals[k] == 0) {
      continue;
    }
    std::vector<std::uint32_t>& list = accumulator.cycles[key];
    next[k] = list.size();
    list.resize(list.size() + totals[k]);
    lists[k] = list.data();
  }
  for (std::vector<SlotCount>& chunk : chunks) {
    for (SlotCount& slot : chunk) {
      slot.count = std::exchange(next[slot.slot], next[slot.slot] + slot.count);
    }
  }
  for_each_chunk(
      profile, threads, [slots] { return Counts(slots); },
      [&](const Chunk& chunk, Counts& scratch) {
        place_chunk(chunk, plan, chunks[chunk.index], lists, scratch);
      });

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

void encode_partial(ArchiveWriter& writer, const CalibrationKey& key) {
  writer.text(key.kernel);
  writer.integer(static_cast<std::uint64_t>(key.dimensions.size()));
  for (const auto& [name, value] : key.dimensions) {
    writer.text(name);
    writer.text(value);
  }
}

CalibrationKey decode_partial(ArchiveReader& reader, std::type_identity<CalibrationKey> /*type*/) {
  CalibrationKey key;
  key.kernel = reader.text();
  const std::size_t dimensions = reader.length(2 * sizeof(std::uint64_t));
  for (std::size_t d = 0; d < dimensions; ++d) {
    std::string name = reader.text();
    key.dimensions[std::move(name)] = reader.text();
  }
  return key;
}

void encode_partial(ArchiveWriter& writer, const CalibrationAccumulator& accumulator) {
  writer.integer(accumulator.profiles);
  writer.integer(accumulator.clock_hz.has_value());
  writer.integer(accumulator.clock_hz.value_or(0));
  writer.integer(accumulator.clocks_differ);
  writer.integer(static_cast<std::uint64_t>(accumulator.cycles.size()));
  for (const auto& [key, cycles] : accumulator.cycles) {
    encode_partial(writer, key);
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
    CalibrationKey key = decode_partial(reader, std::type_identity<CalibrationKey>{});
    accumulator.cycles[std::move(key)] = reader.integers<std::uint32_t>();
  }
  return accumulator;
}

}  // namespace zerin_profile

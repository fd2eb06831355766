#include "profile/calibration.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/chunk_loop.h"
#include "core/debug_check.h"
#include "core/distribution.h"
#include "profile/rank_select.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

constexpr std::string_view kNoProfiles = "at least one profile is required";
constexpr std::string_view kClocksDiffer = "profile clock frequencies differ";
constexpr std::string_view kUnreadable = "the measurements of the ranks cannot be read";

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

// The database's percentiles of a key: the median, then the 95th.
constexpr std::array<std::size_t, 2> kPercentages{50, 95};

// One key's values as a rank describes them to the others: enough to find
// where each wanted rank lies without the values themselves.
struct ValueSummary {
  std::uint64_t count = 0;
  std::uint32_t minimum = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t maximum = 0;
  KeyCounts buckets;  // the values by value_bucket()
};

ValueSummary describe(std::span<const std::uint32_t> values) {
  ValueSummary summary;
  summary.count = values.size();
  for (const std::uint32_t value : values) {
    summary.minimum = std::min(summary.minimum, value);
    summary.maximum = std::max(summary.maximum, value);
    summary.buckets.add(value_bucket(value));
  }
  return summary;
}

void add_summary(ValueSummary& into, const ValueSummary& other) {
  into.count += other.count;
  into.minimum = std::min(into.minimum, other.minimum);
  into.maximum = std::max(into.maximum, other.maximum);
  into.buckets.add(other.buckets);
}

// Returns the key of the first and of the last non-zero count; absent for
// none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> counted_keys(const KeyCounts& counts) {
  const auto nonzero = [](std::uint64_t count) { return count != 0; };
  const auto first = std::find_if(counts.counts.begin(), counts.counts.end(), nonzero);
  if (first == counts.counts.end()) {
    return std::nullopt;
  }
  const auto last = std::find_if(counts.counts.rbegin(), counts.counts.rend(), nonzero);
  return std::pair{counts.first + static_cast<std::uint32_t>(first - counts.counts.begin()),
                   counts.first + static_cast<std::uint32_t>(counts.counts.rend() - last - 1)};
}

// Returns the sum of the counts, refusing one past `limit`.
std::uint64_t counted(const KeyCounts& counts, std::uint64_t limit) {
  std::uint64_t sum = 0;
  for (const std::uint64_t count : counts.counts) {
    if (count > limit - sum) {
      throw ArchiveError("archive: counts beyond the values they count");
    }
    sum += count;
  }
  return sum;
}

// Reads one key's summary, refusing figures that contradict each other (a
// search would otherwise look for a rank among values that are not there).
ValueSummary decode_summary(ArchiveReader& reader) {
  ValueSummary summary;
  summary.count = reader.integer<std::uint64_t>();
  summary.minimum = reader.integer<std::uint32_t>();
  summary.maximum = reader.integer<std::uint32_t>();
  summary.buckets = decode_partial(reader, std::type_identity<KeyCounts>{});
  const auto ends = counted_keys(summary.buckets);
  if (summary.count == 0 || counted(summary.buckets, summary.count) != summary.count || !ends ||
      ends->first != value_bucket(summary.minimum) ||
      ends->second != value_bucket(summary.maximum)) {
    throw ArchiveError("archive: a key's value counts do not fit its count and extremes");
  }
  return summary;
}

// What the ranks agree on: their accumulators' profiles and clocks merged, and
// each key's values summarised, in key order.
struct SpreadTotals {
  CalibrationAccumulator profiles;  // no lists
  std::map<CalibrationKey, ValueSummary> keys;
};

// Returns every rank's summaries merged in rank order, the same on every rank.
SpreadTotals gather_summaries(const CalibrationAccumulator& mine, ChunkDistribution& ranks,
                              Threads threads) {
  const std::vector<std::string> sent = all_gather_made(ranks, [&] {
    std::vector<const CyclesByKey::value_type*> entries;
    for (const CyclesByKey::value_type& entry : mine.cycles) {
      if (!entry.second.empty()) {
        entries.push_back(&entry);
      }
    }
    std::vector<ValueSummary> summaries(entries.size());
    parallel_for(threads, entries.size(),
                 [&](std::size_t k) { summaries[k] = describe(entries[k]->second); });
    ArchiveWriter writer;
    writer.integer(mine.profiles);
    writer.integer(mine.clock_hz.has_value());
    writer.integer(mine.clock_hz.value_or(0));
    writer.integer(mine.clocks_differ);
    writer.integer(static_cast<std::uint64_t>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k) {
      encode_partial(writer, entries[k]->first);
      writer.integer(summaries[k].count);
      writer.integer(summaries[k].minimum);
      writer.integer(summaries[k].maximum);
      encode_partial(writer, summaries[k].buckets);
    }
    return writer.take();
  });
  SpreadTotals totals;
  for (std::size_t rank = 0; rank < sent.size(); ++rank) {
    try {
      ArchiveReader reader(sent[rank]);
      CalibrationAccumulator profiles;
      profiles.profiles = reader.integer<std::uint64_t>();
      const bool has_clock = reader.integer<bool>();
      const auto clock_hz = reader.integer<std::uint64_t>();
      profiles.clock_hz = has_clock ? std::optional(clock_hz) : std::nullopt;
      profiles.clocks_differ = reader.integer<bool>();
      totals.profiles = merge(std::move(totals.profiles), std::move(profiles));
      // A key takes at least its kernel's length, its dimension count and its figures.
      const std::size_t keys = reader.length(5 * sizeof(std::uint64_t));
      for (std::size_t k = 0; k < keys; ++k) {
        CalibrationKey key = decode_partial(reader, std::type_identity<CalibrationKey>{});
        add_summary(totals.keys[std::move(key)], decode_summary(reader));
      }
      reader.finish();
    } catch (const ArchiveError& error) {
      throw ArchiveError("rank " + std::to_string(rank) + ": " + error.what());
    }
  }
  return totals;
}

// A wanted rank of one key's values, and this rank's values of the key.
struct SpreadSearch {
  RankSearch search;
  std::span<const std::uint32_t> mine;
};

// Narrows every search not yet found by one exchange: each rank gives its
// values of the search's range, or their counts by key, as the search asks.
void narrow_on_ranks(std::vector<SpreadSearch>& searches, ChunkDistribution& ranks,
                     Threads threads) {
  std::vector<std::size_t> open;
  for (std::size_t at = 0; at < searches.size(); ++at) {
    if (!searches[at].search.found()) {
      open.push_back(at);
    }
  }
  const std::vector<std::string> sent = all_gather_made(ranks, [&] {
    std::vector<std::vector<std::uint32_t>> gathered(open.size());
    std::vector<KeyCounts> keys(open.size());
    parallel_for(threads, open.size(), [&](std::size_t i) {
      const RankSearch& search = searches[open[i]].search;
      for (const std::uint32_t value : searches[open[i]].mine) {
        if (!search.holds(value)) {
          continue;
        }
        if (search.gather) {
          gathered[i].push_back(value);
        } else {
          keys[i].add(search.key(value));
        }
      }
    });
    ArchiveWriter writer;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (searches[open[i]].search.gather) {
        writer.integers(std::span<const std::uint32_t>(gathered[i]));
      } else {
        encode_partial(writer, keys[i]);
      }
    }
    return writer.take();
  });
  std::vector<std::vector<std::uint32_t>> gathered(open.size());
  std::vector<KeyCounts> keys(open.size());
  for (std::size_t rank = 0; rank < sent.size(); ++rank) {
    try {
      ArchiveReader reader(sent[rank]);
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (searches[open[i]].search.gather) {
          const std::vector<std::uint32_t> values = reader.integers<std::uint32_t>();
          gathered[i].insert(gathered[i].end(), values.begin(), values.end());
        } else {
          keys[i].add(decode_partial(reader, std::type_identity<KeyCounts>{}));
        }
      }
      reader.finish();
    } catch (const ArchiveError& error) {
      throw ArchiveError("rank " + std::to_string(rank) + ": " + error.what());
    }
  }
  // Every value of a search's range is met once: figures that add up to
  // another count, or lie outside the range, come from a damaged exchange
  // (and would make the search wander or never end).
  const auto misfit = [] { throw ArchiveError("percentile counts that do not fit the totals"); };
  for (std::size_t i = 0; i < open.size(); ++i) {
    RankSearch& search = searches[open[i]].search;
    if (search.gather) {
      if (gathered[i].size() != search.count ||
          !std::all_of(gathered[i].begin(), gathered[i].end(),
                       [&search](std::uint32_t value) { return search.holds(value); })) {
        misfit();
      }
      settle_rank(search, gathered[i]);
    } else {
      const auto ends = counted_keys(keys[i]);
      if (counted(keys[i], search.count) != search.count || !ends ||
          ends->second > search.key(search.high)) {
        misfit();
      }
      narrow_rank(search, keys[i]);
    }
  }
}

// The database of every rank's accumulator (calibration_database() spread
// over ranks): the ranks' summaries, then passes that narrow each wanted rank
// until it is one value.
Result<CalibrationDatabase> database_on_ranks(const CalibrationAccumulator& mine,
                                              std::string_view target, std::string_view build_id,
                                              Threads threads) {
  ChunkDistribution& ranks = *threads.distribution;
  SpreadTotals totals;
  std::vector<SpreadSearch> searches;
  try {
    totals = gather_summaries(mine, ranks, threads);
    if (totals.profiles.profiles == 0 || !totals.profiles.clock_hz) {
      return Error{std::string(kNoProfiles)};
    }
    if (totals.profiles.clocks_differ) {
      return Error{std::string(kClocksDiffer)};
    }
    searches.reserve(kPercentages.size() * totals.keys.size());
    for (const auto& [key, summary] : totals.keys) {
      const auto own = mine.cycles.find(key);
      const std::span<const std::uint32_t> values =
          own == mine.cycles.end() ? std::span<const std::uint32_t>() : own->second;
      for (const std::size_t percentage : kPercentages) {
        searches.push_back(
            {locate_rank(summary.buckets, percentile_rank(summary.count, percentage)), values});
      }
    }
    while (std::any_of(searches.begin(), searches.end(),
                       [](const SpreadSearch& wanted) { return !wanted.search.found(); })) {
      narrow_on_ranks(searches, ranks, threads);
    }
  } catch (const ArchiveError& error) {
    return Error{std::string(kUnreadable) + ": " + error.what()};
  }

  CalibrationDatabase database;
  database.schema_version = 1;
  database.target = std::string(target);
  database.build_id = std::string(build_id);
  database.clock_hz = *totals.profiles.clock_hz;
  database.measurements.reserve(totals.keys.size());
  auto wanted = searches.begin();
  for (const auto& [key, summary] : totals.keys) {
    CalibrationMeasurement measurement;
    measurement.key = key;
    measurement.samples = summary.count;
    measurement.minimum_cycles = summary.minimum;
    measurement.median_cycles = (wanted++)->search.low;
    measurement.p95_cycles = (wanted++)->search.low;
    measurement.maximum_cycles = summary.maximum;
    database.measurements.push_back(std::move(measurement));
  }
  return database;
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
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    return database_on_ranks(accumulator, target, build_id, threads);
  }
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

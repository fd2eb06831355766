#include "profile/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <string_view>
#include <system_error>
#include <utility>

#include "profile/time_base.h"

namespace zerin_profile {
namespace {

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";

bool meets(const ProfileStep& step, const MetadataFilter& filter) {
  if (filter.value) {
    return has_metadata(step, filter.name, *filter.value);
  }
  return std::any_of(step.metadata.begin(), step.metadata.end(),
                     [&](const ProfileMetadata& entry) { return entry.name == filter.name; });
}

std::optional<double> work_number(const ProfileStep& step, std::string_view name) {
  const std::optional<std::string_view> text = metadata_value(step, name);
  if (!text) {
    return std::nullopt;
  }
  return parse_work_cycles(*text);
}

// Returns the name of the sample's group under the query's `group_by`; a name
// that has to be composed is written into `scratch`, whose text it then views.
std::string_view group_name(const Query& query, std::uint32_t tile, const CycleSample& sample,
                            std::string& scratch) {
  const ProfileStep& step = sample.step;
  switch (query.group_by) {
    case GroupBy::Kind:
      return kind_name(sample);
    case GroupBy::Kernel:
      return step.kernel.empty() ? kNoKernel : std::string_view(step.kernel);
    case GroupBy::Operation:
      return step.operation;
    case GroupBy::Phase:
      scratch = "phase " + std::to_string(step.phase) + "/" + std::to_string(step.epoch);
      return scratch;
    case GroupBy::Tile:
      scratch = "tile " + std::to_string(tile);
      return scratch;
    case GroupBy::Metadata:
      break;
  }
  // GroupBy::Metadata, and any value outside the enumeration.
  const std::string_view key =
      query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
  return metadata_value(step, key).value_or(kMissing);
}

// The running totals of one group while a query walks the profile.
struct Accumulator {
  Dimensions dimensions;
  std::vector<std::uint32_t> durations;
  std::set<std::uint32_t> tiles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> phases;  // (phase, epoch)
  std::vector<Interval> intervals;
  std::uint64_t work_cycles = 0;
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  std::uint64_t estimated_work_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
};

using Groups = std::map<std::string, Accumulator, std::less<>>;

// Adds one matched sample to its group, creating the group on its first sample.
void accumulate(Groups& groups, const Query& query, std::uint32_t tile, const CycleSample& sample,
                std::uint64_t offset, std::uint32_t sample_duration) {
  // Most samples join an existing group: find it by name without allocating,
  // and build the whole key only for a group's first sample.
  std::string scratch;
  auto found = groups.find(group_name(query, tile, sample, scratch));
  if (found == groups.end()) {
    GroupKey key = group_key(query, tile, sample);
    Accumulator fresh;
    fresh.dimensions = std::move(key.dimensions);
    fresh.first_offset = offset;
    found = groups.emplace(std::move(key.name), std::move(fresh)).first;
  }
  Accumulator& group = found->second;
  const std::uint64_t end = offset + sample_duration;
  group.durations.push_back(sample_duration);
  group.tiles.insert(tile);
  group.phases.emplace(sample.step.phase, sample.step.epoch);
  group.intervals.push_back(Interval{offset, end});
  group.work_cycles += sample_duration;
  // A cut sample's declared work describes the whole step, not the part kept.
  if (sample_duration == duration(sample)) {
    if (const std::optional<UsefulWork> work = useful_work(sample)) {
      group.useful_cycles += work->useful;
      group.physical_work_cycles += work->physical;
      group.estimated_work_cycles += sample_duration;
    }
  }
  group.first_offset = std::min(group.first_offset, offset);
  group.last_offset = std::max(group.last_offset, end);
}

GroupSummary summarize(std::string name, Accumulator&& group, const ProfileReport& report) {
  std::sort(group.durations.begin(), group.durations.end());
  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(group.dimensions);
  summary.sample_count = group.durations.size();
  summary.tile_count = group.tiles.size();
  summary.phase_count = group.phases.size();
  summary.phase_cycles = union_length(group.intervals);
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, report.clock_hz);
  summary.work_cycles = group.work_cycles;
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  summary.average_active_tiles =
      summary.phase_cycles == 0 ? 0.0 : static_cast<double>(group.work_cycles) / phase_cycles;
  summary.useful_cycles = group.useful_cycles;
  summary.estimated_work_cycles = group.estimated_work_cycles;
  if (group.estimated_work_cycles > 0) {
    summary.useful_utilization =
        group.useful_cycles / static_cast<double>(group.estimated_work_cycles);
  }
  if (group.physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = group.useful_cycles / group.physical_work_cycles;
  }
  if (group.estimated_work_cycles > 0 && summary.phase_cycles > 0) {
    const double device_cycles = phase_cycles * static_cast<double>(report.tiles.size());
    summary.device_useful_utilization = group.useful_cycles / device_cycles;
  }
  // A group holds at least one sample, so the mean never divides by zero.
  summary.mean_cycles =
      static_cast<double>(group.work_cycles) / static_cast<double>(summary.sample_count);
  summary.p50_cycles = percentile(group.durations, 50);
  summary.p95_cycles = percentile(group.durations, 95);
  summary.maximum_cycles = group.durations.empty() ? 0 : group.durations.back();
  summary.first_offset = group.first_offset;
  summary.last_offset = group.last_offset;
  return summary;
}

// Returns the ordering that puts the larger value first.
template <typename T>
std::strong_ordering larger_first(T left, T right) {
  return right <=> left;
}

}  // namespace

bool matches_query(const Query& query, std::uint32_t tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) {
  const ProfileStep& step = sample.step;
  if (query.kind && *query.kind != step.kind) {
    return false;
  }
  if (query.kernel && *query.kernel != step.kernel) {
    return false;
  }
  if (query.operation_contains &&
      step.operation.find(*query.operation_contains) == std::string::npos) {
    return false;
  }
  if (!query.tiles.empty() && !query.tiles.contains(tile)) {
    return false;
  }
  if (!query.phases.empty() && !query.phases.contains(step.phase)) {
    return false;
  }
  if (query.at_offset) {
    const std::uint64_t at = *query.at_offset;
    if (at < offset || at - offset >= sample_duration) {
      return false;
    }
  }
  return std::all_of(query.metadata.begin(), query.metadata.end(),
                     [&](const MetadataFilter& filter) { return meets(step, filter); });
}

GroupKey group_key(const Query& query, std::uint32_t tile, const CycleSample& sample) {
  std::string scratch;
  GroupKey key{std::string(group_name(query, tile, sample, scratch)), {}};
  switch (query.group_by) {
    case GroupBy::Kind:
    case GroupBy::Kernel:
    case GroupBy::Operation:
      break;
    case GroupBy::Phase:
      key.dimensions = {{"phase", std::to_string(sample.step.phase)},
                        {"epoch", std::to_string(sample.step.epoch)}};
      break;
    case GroupBy::Tile:
      key.dimensions = {{"physicalTile", std::to_string(tile)}};
      break;
    case GroupBy::Metadata:
    default:
      key.dimensions = {{"metadataKey", query.metadata_key.value_or(std::string())},
                        {"metadataValue", key.name}};
      break;
  }
  return key;
}

std::optional<UsefulWork> useful_work(const CycleSample& sample) {
  const std::optional<double> useful = work_number(sample.step, metadata::kUsefulCycles);
  if (!useful) {
    return std::nullopt;
  }
  const std::optional<double> physical = work_number(sample.step, metadata::kPhysicalWorkCycles);
  if (!physical || *physical < *useful) {
    return std::nullopt;
  }
  return UsefulWork{*useful, *physical};
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right) {
  std::strong_ordering primary = std::strong_ordering::equal;
  switch (sort_by) {
    case SortBy::PhaseCycles:
      primary = larger_first(left.phase_cycles, right.phase_cycles);
      break;
    case SortBy::WorkCycles:
      primary = larger_first(left.work_cycles, right.work_cycles);
      break;
    case SortBy::MaximumCycles:
      primary = larger_first(left.maximum_cycles, right.maximum_cycles);
      break;
    case SortBy::Samples:
      primary = larger_first(left.sample_count, right.sample_count);
      break;
    case SortBy::Name:
      primary = left.name <=> right.name;
      break;
  }
  if (std::is_neq(primary)) {
    return primary;
  }
  if (const auto earlier = left.first_offset <=> right.first_offset; std::is_neq(earlier)) {
    return earlier;
  }
  return left.name <=> right.name;
}

SampleRecord sample_record(const Candidate& candidate) {
  const CycleSample& sample = candidate.sample.get();
  SampleRecord record;
  record.physical_tile = candidate.tile;
  record.offset = candidate.offset;
  record.duration = candidate.duration;
  record.phase = sample.step.phase;
  record.epoch = sample.step.epoch;
  record.kind = std::string(kind_name(sample));
  record.operation = sample.step.operation;
  record.kernel = sample.step.kernel;
  record.metadata.reserve(sample.step.metadata.size());
  for (const ProfileMetadata& entry : sample.step.metadata) {
    record.metadata.push_back(MetadataEntry{entry.name, entry.value});
  }
  return record;
}

QueryReport query(const ProfileReport& report, const Query& query) {
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  result.at_offset = query.at_offset;
  for (const TileProfile& tile : report.tiles) {
    result.sample_count += tile.samples.size();
  }

  const TimeAxis axis = time_axis(report, query.shared_clock);
  Groups groups;
  std::vector<Candidate> candidates;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      const Interval placed = place(axis, sample);
      result.profile_span_cycles = std::max(result.profile_span_cycles, placed.end);
      // Never more than the sample's own 32-bit duration.
      const auto sample_duration = static_cast<std::uint32_t>(placed.end - placed.start);
      if (sample_duration == 0 ||
          !matches_query(query, tile.physical_tile, sample, placed.start, sample_duration)) {
        continue;
      }
      ++result.matched_sample_count;
      accumulate(groups, query, tile.physical_tile, sample, placed.start, sample_duration);
      if (query.sample_limit > 0) {
        candidates.push_back(Candidate{tile.physical_tile, placed.start, sample_duration, sample});
      }
    }
  }
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);

  result.groups.reserve(groups.size());
  for (auto& [name, group] : groups) {
    result.groups.push_back(summarize(name, std::move(group), report));
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& left, const GroupSummary& right) {
                     return std::is_lt(compare_groups(query.sort_by, left, right));
                   });
  if (query.limit && *query.limit < result.groups.size()) {
    result.groups.resize(*query.limit);
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& left, const Candidate& right) {
                     if (left.duration != right.duration) {
                       return left.duration > right.duration;
                     }
                     if (left.tile != right.tile) {
                       return left.tile < right.tile;
                     }
                     return left.offset < right.offset;
                   });
  const std::size_t listed = std::min(query.sample_limit, candidates.size());
  result.samples.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) {
    result.samples.push_back(sample_record(candidates[i]));
  }
  return result;
}

}  // namespace zerin_profile

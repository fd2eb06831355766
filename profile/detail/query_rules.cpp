/*
 * Holds a query's rules for one step or one sample: whether a step and a tile pass the filters,
 * which group a sample falls in (its name and its dimensions), and what useful work the step's
 * metadata declares. plan_query applies matches_step, selects_tile and useful_work once per step
 * or tile, and keys its groups by the text group_name returns.
 */
#include "profile/detail/query_rules.h"

#include <algorithm>

namespace zerin_profile::detail {
namespace {

// These have static storage, so the views that group_name returns from them stay valid after it
// returns.
constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";

// With a value, the step needs an entry of that name and that value (has_metadata). Without one,
// any entry of the name passes, whatever its value.
bool meets(const ProfileStep& step, const MetadataFilter& filter) {
  if (filter.value) {
    return has_metadata(step, filter.name, *filter.value);
  }
  return std::any_of(step.metadata.begin(), step.metadata.end(),
                     [&](const ProfileMetadata& entry) { return entry.name == filter.name; });
}

// Absent when the step has no entry of the name; otherwise the result is what parse_work_cycles
// makes of that entry's text.
std::optional<double> work_number(const ProfileStep& step, std::string_view name) {
  const std::optional<std::string_view> text = metadata_value(step, name);
  if (!text) {
    return std::nullopt;
  }
  return parse_work_cycles(*text);
}

}  // namespace

// A filter the query leaves unset passes, and the first set filter the step fails returns false.
// An empty phases set admits every phase, and an empty metadata list passes because all_of over
// nothing is true.
bool matches_step(const Query& query, const ProfileStep& step) {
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
  if (!query.phases.empty() && !query.phases.contains(step.phase)) {
    return false;
  }
  return std::all_of(query.metadata.begin(), query.metadata.end(),
                     [&](const MetadataFilter& filter) { return meets(step, filter); });
}

bool selects_tile(const Query& query, std::uint32_t tile) {
  return query.tiles.empty() || query.tiles.contains(tile);
}

// Phase and tile names are composed into scratch, so the returned view lasts only until scratch is
// written again; for example, phase 3 of epoch 1 gives "phase 3/1". plan_query calls this only for
// groupings other than phase and tile, which is why it passes a tile of 0.
std::string_view group_name(const Query& query, std::uint32_t tile, const ProfileStep& step,
                            std::string& scratch) {
  switch (query.group_by) {
    case GroupBy::Kind:
      return step_kind_name(step.kind);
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

// The name is copied into an owned string before the local scratch, which it may view, goes out of
// scope.
GroupKey group_key(const Query& query, std::uint32_t tile, const ProfileStep& step) {
  std::string scratch;
  GroupKey key{std::string(group_name(query, tile, step, scratch)), {}};
  switch (query.group_by) {
    case GroupBy::Kind:
    case GroupBy::Kernel:
    case GroupBy::Operation:
      break;
    case GroupBy::Phase:
      key.dimensions = {{"phase", std::to_string(step.phase)},
                        {"epoch", std::to_string(step.epoch)}};
      break;
    case GroupBy::Tile:
      key.dimensions = {{"physicalTile", std::to_string(tile)}};
      break;
    case GroupBy::Metadata:
    // default treats values outside the enumeration as metadata grouping, as group_name does.
    default:
      key.dimensions = {{"metadataKey", query.metadata_key.value_or(std::string())},
                        {"metadataValue", key.name}};
      break;
  }
  return key;
}

// Both numbers must parse, and physical must not fall below useful. For example, useful 80 with
// physical 100 gives {80, 100}, while useful 120 with physical 100 gives nothing.
std::optional<UsefulWork> useful_work(const ProfileStep& step) {
  const std::optional<double> useful = work_number(step, metadata::kUsefulCycles);
  if (!useful) {
    return std::nullopt;
  }
  const std::optional<double> physical = work_number(step, metadata::kPhysicalWorkCycles);
  if (!physical || *physical < *useful) {
    return std::nullopt;
  }
  return UsefulWork{*useful, *physical};
}

SampleRecord sample_record(std::uint32_t tile, std::uint64_t offset, std::uint32_t sample_duration,
                           const ProfileStep& step) {
  SampleRecord record;
  record.physical_tile = tile;
  record.offset = offset;
  record.duration = sample_duration;
  record.phase = step.phase;
  record.epoch = step.epoch;
  record.kind = std::string(step_kind_name(step.kind));
  record.operation = step.operation;
  record.kernel = step.kernel;
  record.metadata.reserve(step.metadata.size());
  for (const ProfileMetadata& entry : step.metadata) {
    record.metadata.push_back(MetadataEntry{entry.name, entry.value});
  }
  return record;
}

}  // namespace zerin_profile::detail

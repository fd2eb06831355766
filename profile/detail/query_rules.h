// Internal to the analysis library: the rules of a query that depend on one
// step or one sample, used by the query engine's plan and summary and shared
// with the tests' reference analyses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "profile/metadata.h"
#include "profile/query.h"

namespace zerin_profile::detail {

// Returns whether the step meets the query's step filters: kind, kernel,
// operation, phases and metadata (not the tiles, not at_offset). Two metadata
// filters may be met by different entries of the step.
bool matches_step(const Query& query, const ProfileStep& step);

// Returns whether the physical tile passes the query's tile filter.
bool selects_tile(const Query& query, std::uint32_t tile);

// Returns whether a sample at [offset, offset + sample_duration) on the
// cropped axis passes the query's at_offset filter: it runs at t when
// offset <= t < offset + sample_duration. Inline: every pass over the
// samples asks it.
inline bool runs_at(std::optional<std::uint64_t> at_offset, std::uint64_t offset,
                    std::uint32_t sample_duration) {
  if (!at_offset) {
    return true;
  }
  const std::uint64_t at = *at_offset;
  return at >= offset && at - offset < sample_duration;
}
inline bool runs_at(const Query& query, std::uint64_t offset, std::uint32_t sample_duration) {
  return runs_at(query.at_offset, offset, sample_duration);
}

// Returns the name of the group of the step's samples on physical tile `tile`
// under the query's `group_by`: the kind text, the kernel ("(no kernel)" for
// an empty one), the operation, "phase <phase>/<epoch>", "tile <tile>", or
// the first value of the metadata name `metadata_key` ("(missing)" without
// one). A name that has to be composed is written into `scratch`, whose text
// it then views.
std::string_view group_name(const Query& query, std::uint32_t tile, const ProfileStep& step,
                            std::string& scratch);

// The name of a group and what the name is made of.
struct GroupKey {
  std::string name;
  Dimensions dimensions;

  bool operator==(const GroupKey&) const = default;
};

// Returns the group_name and the dimensions of the step's group: phase
// grouping gives "phase" and "epoch", tile grouping "physicalTile", metadata
// grouping "metadataKey" and "metadataValue"; the others none. A kernel
// literally named "(no kernel)", or a metadata value literally "(missing)",
// shares the group of the steps without one.
GroupKey group_key(const Query& query, std::uint32_t tile, const ProfileStep& step);

// The work that a step declares in its metadata.
struct UsefulWork {
  double useful = 0.0;
  double physical = 0.0;

  bool operator==(const UsefulWork&) const = default;
};

// Returns the step's "usefulCycles" and "physicalWorkCycles", each the first
// entry of its name, when both are decimal numbers (parse_work_cycles) and
// useful <= physical; otherwise absent.
std::optional<UsefulWork> useful_work(const ProfileStep& step);

// Returns the listing record of a sample of the step on physical tile `tile`,
// at `offset` for `sample_duration` cycles on the cropped axis.
SampleRecord sample_record(std::uint32_t tile, std::uint64_t offset, std::uint32_t sample_duration,
                           const ProfileStep& step);

}  // namespace zerin_profile::detail

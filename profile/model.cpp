/*
 * Turns a sample's step kind into lowercase text and looks up a step's metadata by scanning its
 * entries in order. metadata_value stops at the first entry with the name, and has_metadata checks
 * every entry for the name and value together.
 */
#include "profile/model.h"

#include <algorithm>

namespace zerin_profile {

std::string_view kind_name(const CycleSample& sample) {
  switch (sample.step.kind) {
    case StepKind::Exchange:
      return "exchange";
    case StepKind::Compute:
      return "compute";
    case StepKind::Synchronization:
      return "synchronization";
    case StepKind::Idle:
      return "idle";
  }
  // The kind is a 16-bit value from the producer and may be out of range.
  return "unknown";
}

std::optional<std::string_view> metadata_value(const ProfileStep& step, std::string_view name) {
  const auto found =
      std::find_if(step.metadata.begin(), step.metadata.end(),
                   [name](const ProfileMetadata& entry) { return entry.name == name; });
  if (found == step.metadata.end()) {
    return std::nullopt;
  }
  // The view points into the step's own entry, so it stays valid only while the step and its
  // metadata are unchanged.
  return std::string_view(found->value);
}

bool has_metadata(const ProfileStep& step, std::string_view name, std::string_view value) {
  return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& entry) {
    return entry.name == name && entry.value == value;
  });
}

}  // namespace zerin_profile

// Reading the profile records: the names the analyses use for them, the text
// of a step kind, and the two ways of looking up metadata.
//
// Metadata names may repeat within a step. A lookup of one value takes the
// first entry of the name; a check for a name/value pair looks at every entry.
// Names and values compare byte for byte.
#pragma once

#include <optional>
#include <string_view>

#include "package/profile.h"

namespace zerin_profile {

using zerin_package::profile::CycleSample;
using zerin_package::profile::ExchangeActivityKind;
using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileMetadata;
using zerin_package::profile::ProfileReport;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_package::profile::TileProfile;

// Returns the lowercase text of the sample's step kind: "exchange", "compute",
// "synchronization" or "idle"; "unknown" for a value outside the four kinds.
std::string_view kind_name(const CycleSample& sample);

// Returns the value of the step's first metadata entry named `name`.
std::optional<std::string_view> metadata_value(const ProfileStep& step, std::string_view name);

// Returns whether any metadata entry of the step has this name and value.
bool has_metadata(const ProfileStep& step, std::string_view name, std::string_view value);

}  // namespace zerin_profile

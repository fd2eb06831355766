// The metadata of the profile records: the names the analyses use for the
// records, the metadata names the analyses interpret, the two ways of looking
// up metadata, and the parsing of the metadata values that are numbers. (The
// texts of the kinds are core/kinds.h's.)
//
// Metadata names may repeat within a step. A lookup of one value takes the
// first entry of the name; a check for a name/value pair looks at every entry.
// Names and values compare byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/kinds.h"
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

// The metadata names (and values) that mean something to the analyses. Every
// other name is opaque: queries filter and group on it, calibration keeps it
// as a dimension.
namespace metadata {
// Useful and physical work of a step, decimal numbers (parse_work_cycles).
inline constexpr std::string_view kUsefulCycles = "usefulCycles";
inline constexpr std::string_view kPhysicalWorkCycles = "physicalWorkCycles";
// "reason" = "ExchangeBarrier" on a synchronization step: an exchange barrier.
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kExchangeBarrier = "ExchangeBarrier";
// "active" = "false" on a compute step: the phase analysis ignores it.
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kFalse = "false";
// Kernel invocations merged into a step (parse_count), and whether they share
// one geometry ("uniformInvocations" = "true").
inline constexpr std::string_view kInvocations = "invocations";
inline constexpr std::string_view kUniformInvocations = "uniformInvocations";
inline constexpr std::string_view kTrue = "true";
// Never a calibration dimension, besides the names above.
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kWorkEstimateBasis = "workEstimateBasis";

// Graph metadata, invocation fields and work annotations: they describe how a
// step was scheduled or weighed, not the geometry its kernel ran in.
inline constexpr std::array<std::string_view, 7> kNotDimensions{
    kReason,           kValue,
    kInvocations,      kUniformInvocations,
    kUsefulCycles,     kPhysicalWorkCycles,
    kWorkEstimateBasis};
}  // namespace metadata

// The kernel name of a step that marks an opaque repeat boundary: the phase
// analysis does not count it, and it cuts the compute before it off from the
// barrier after it.
inline constexpr std::string_view kRepeatRemainder = "repeat-remainder";

// Returns the value of the step's first metadata entry named `name`.
std::optional<std::string_view> metadata_value(const ProfileStep& step, std::string_view name);

// Returns whether any metadata entry of the step has this name and value.
bool has_metadata(const ProfileStep& step, std::string_view name, std::string_view value);

// Returns the whole text as a finite, non-negative double: an optional sign,
// digits with an optional fraction and exponent, nothing else (no blanks, no
// hexadecimal, no "inf" or "nan"). A decimal too large for a double is
// absent; one too small reads as 0.
std::optional<double> parse_work_cycles(std::string_view text);

// Returns the whole text as an unsigned 32-bit decimal: one or more ASCII
// digits with an optional single leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_count(std::string_view text);

}  // namespace zerin_profile

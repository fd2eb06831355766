// The texts of the two kind enumerations of the profile records: one list each,
// shared by the analyses (group names, listed samples), the profile files and
// the command line.
//
// Both enumerations are 16-bit values written by a producer and may hold
// values outside the named ones; those have no text here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "package/profile.h"

namespace zerin_profile {

// Texts of the step kinds, indexed by their enumerator values.
inline constexpr std::array<std::string_view, 4> kStepKindNames{"exchange", "compute",
                                                                "synchronization", "idle"};

// Texts of the exchange activity kinds, indexed by their enumerator values.
inline constexpr std::array<std::string_view, 3> kActivityKindNames{"send", "receive",
                                                                    "partner_busy"};

// The text given to a step kind outside the named ones.
inline constexpr std::string_view kUnknownKindName = "unknown";

// Returns the text of a step kind; "unknown" for a value outside the four.
constexpr std::string_view step_kind_name(zerin_package::profile::StepKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  return value < kStepKindNames.size() ? kStepKindNames.at(value) : kUnknownKindName;
}

// Returns the text of an exchange activity kind; "unknown" for a value outside
// the three.
constexpr std::string_view activity_kind_name(zerin_package::profile::ExchangeActivityKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  return value < kActivityKindNames.size() ? kActivityKindNames.at(value) : kUnknownKindName;
}

// Returns the step kind named by `text`; absent for any other text.
constexpr std::optional<zerin_package::profile::StepKind> step_kind_named(std::string_view text) {
  for (std::size_t i = 0; i < kStepKindNames.size(); ++i) {
    if (kStepKindNames.at(i) == text) {
      return static_cast<zerin_package::profile::StepKind>(i);
    }
  }
  return std::nullopt;
}

}  // namespace zerin_profile

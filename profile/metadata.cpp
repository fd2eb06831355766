#include "profile/metadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace zerin_profile {
namespace {

// Returns whether a decimal that std::from_chars found out of range lies
// above the doubles (overflow) rather than below them (underflow). The text is
// already known to be well formed: [-]digits[.digits][(e|E)[+|-]digits].
bool overflows(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  // The power of ten of the leading non-zero digit, before the exponent part.
  std::int64_t power = 0;
  std::int64_t integer_digits = 0;  // from the leading non-zero digit to the point
  std::int64_t fraction_digits = 0;
  bool point = false;
  bool nonzero = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    const char c = text[at];
    if (c == '.') {
      point = true;
    } else if (!point) {
      nonzero = nonzero || c != '0';
      integer_digits += nonzero ? 1 : 0;
    } else {
      ++fraction_digits;
      if (!nonzero && c != '0') {
        nonzero = true;
        power = -fraction_digits;
      }
    }
  }
  if (integer_digits > 0) {
    power = integer_digits - 1;
  }
  // Out of range means above 1e308 or below 1e-323 in magnitude, so the sign
  // of the leading digit's power decides; the exponent saturates far beyond
  // any length a text can have.
  constexpr std::int64_t kSaturated = std::int64_t{1} << 48;
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (at < text.size()) {
    ++at;  // 'e' or 'E'
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      negative_exponent = text[at] == '-';
      ++at;
    }
    for (; at < text.size(); ++at) {
      exponent = std::min(kSaturated, exponent * 10 + (text[at] - '0'));
    }
  }
  return power + (negative_exponent ? -exponent : exponent) >= 0;
}

}  // namespace

std::optional<std::string_view> metadata_value(const ProfileStep& step, std::string_view name) {
  const auto found =
      std::find_if(step.metadata.begin(), step.metadata.end(),
                   [name](const ProfileMetadata& entry) { return entry.name == name; });
  if (found == step.metadata.end()) {
    return std::nullopt;
  }
  return std::string_view(found->value);
}

bool has_metadata(const ProfileStep& step, std::string_view name, std::string_view value) {
  return std::any_of(step.metadata.begin(), step.metadata.end(), [&](const ProfileMetadata& entry) {
    return entry.name == name && entry.value == value;
  });
}

std::optional<double> parse_work_cycles(std::string_view text) {
  // std::from_chars takes no leading '+', but a number may carry one; it must
  // not be followed by a second sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) {
      return std::nullopt;
    }
  }
  double value = 0.0;
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value, std::chars_format::general);
  if (end != last || (error != std::errc{} && error != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) {
    // Out of range leaves the value unset; a decimal too small for a double
    // reads as zero, one too large is not finite.
    if (overflows(text)) {
      return std::nullopt;
    }
    value = text.starts_with('-') ? -0.0 : 0.0;
  }
  if (!std::isfinite(value) || value < 0.0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Stops before the 64-bit value could wrap; leading zeros keep it small.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMax) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace zerin_profile

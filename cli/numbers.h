// Numbers on the command line: the one parser behind every numeric option of
// every subcommand (and behind numbers inside option values, such as tile
// lists), the parser of decimal factors, and the parser of sizes.
//
// A value is one or more ASCII digits and nothing else: no sign, no blanks,
// no hexadecimal, no exponent. Each option has a range; a value outside it,
// too large for 64 bits, or not a number at all is refused with a message
// that names the option and the range:
//
//   --samples: expected a whole number from 0 to 18446744073709551615, found "-1"
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace zerin_cli {

// The values an option accepts, both ends included.
struct NumberRange {
  std::uint64_t minimum = 0;
  std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
};

// Returns the text as a whole number within the range, or why it is not one
// ("expected a whole number from 1 to 16, found \"0\"").
zerin_profile::Result<std::uint64_t> parse_whole_number(std::string_view text, NumberRange range);

// The values a decimal option accepts: numbers with at most `decimals` digits
// after the point, counted exactly in units of 10^-decimals, from `minimum` to
// `maximum` units, both ends included.
struct DecimalRange {
  std::uint32_t decimals = 6;  // at most 18
  std::uint64_t minimum = 0;
  std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
};

// Returns the text as a number of the range's units: digits, optionally
// followed by a point and more digits ("2", "1.5", "0.25"), and nothing else
// (no sign, no exponent, no blanks, digits on both sides of a point). Zeros
// at the end of the fraction do not count as decimals. Anything else, or a
// value outside the range, is refused with the range:
// "expected a number from 0.01 to 100 with at most 6 decimals, found \"1e3\"".
zerin_profile::Result<std::uint64_t> parse_decimal(std::string_view text, DecimalRange range);

// Returns the bytes a size names: digits, then optionally a binary unit (K, M,
// G or T, also written KiB, MiB, GiB or TiB); nothing for anything else,
// signs and sizes beyond 64 bits included.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace zerin_cli

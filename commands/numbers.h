// Numbers on the command line: the one parser behind every numeric option of
// every subcommand (and behind numbers inside option values, such as tile
// lists and factors), and the parser of sizes.
//
// A whole number is one or more ASCII digits and nothing else: no sign, no
// blanks, no hexadecimal, no exponent. A decimal is a whole number, then
// optionally a point and one or more digits; it is read exactly, as a
// fraction. Each option has a range; a value outside it, too large, or not a
// number at all is refused with a message that names the option and the
// range:
//
//   --samples: expected a whole number from 0 to 18446744073709551615, found "-1"
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/fraction.h"
#include "core/result.h"

namespace zerin_commands {

// The values an option accepts, both ends included.
struct NumberRange {
  std::uint64_t minimum = 0;
  std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
};

// Returns the text as a whole number within the range, or why it is not one
// ("expected a whole number from 1 to 16, found \"0\"").
zerin_profile::Result<std::uint64_t> parse_whole_number(std::string_view text, NumberRange range);

// The decimals an option accepts: from `minimum` to `maximum`, both included,
// with at most `decimals` digits after the point once trailing zeros are
// dropped. maximum * 10^decimals must be below 2^64, so that every value
// accepted is exactly digits / 10^decimals.
struct DecimalRange {
  zerin_profile::Fraction minimum;
  zerin_profile::Fraction maximum;
  std::size_t decimals = 0;
};

// Returns the text as an exact fraction in lowest terms within the range, or
// why it is not one ("expected a number from 0.000001 to 1000000 with at most
// 12 decimals, found \"1e3\"").
zerin_profile::Result<zerin_profile::Fraction> parse_decimal(std::string_view text,
                                                             const DecimalRange& range);

// Returns the bytes a size names: digits, then optionally a binary unit (K, M,
// G or T, also written KiB, MiB, GiB or TiB); nothing for anything else,
// signs and sizes beyond 64 bits included.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace zerin_commands

/*
 * Parses numbers written on the command line: whole numbers within a range, decimal numbers held
 * exactly as integer units of 10^-decimals, and byte sizes with binary unit suffixes. Each parser
 * first requires plain ASCII digits, then converts while guarding against 64-bit overflow. Whole
 * and decimal values are checked against both inclusive ends of their range. A refusal in the
 * first two parsers returns an Error that shows the range and the escaped input text, and decimal
 * bounds are printed back as short decimals. parse_size only returns an empty optional on failure.
 */
#include "cli/numbers.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cli/terminal.h"

namespace zerin_cli {

zerin_profile::Result<std::uint64_t> parse_whole_number(std::string_view text, NumberRange range) {
  // One message covers every reason for refusal; the input goes through terminal_text so that it
  // is shown escaped.
  const auto refuse = [&] {
    return zerin_profile::Error{fmt::format("expected a whole number from {} to {}, found \"{}\"",
                                            range.minimum, range.maximum, terminal_text(text))};
  };
  // from_chars alone would take a leading '-' for a signed type and stop at
  // junk; only a whole run of digits is a value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return refuse();
  }
  std::uint64_t value = 0;
  // The digit check above cannot catch overflow, so from_chars is still needed:
  // "99999999999999999999" fails here with result_out_of_range. Both ends are inclusive, so with
  // the range 1 to 16, "0" is refused and "16" is taken.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < range.minimum ||
      value > range.maximum) {
    return refuse();
  }
  return value;
}

namespace {

// Returns units of 10^-decimals as the shortest decimal text: 1000000 with 6
// decimals is "1", 10000 is "0.01".
std::string decimal_text(std::uint64_t units, std::uint32_t decimals) {
  // Trace: 100 units with 4 decimals gives digits "100", which is padded to "00100"; the split
  // gives "0" and "0100", and trimming leaves "0.01". With 0 decimals the fraction is empty and
  // only the whole part is returned.
  std::string digits = std::to_string(units);
  // Padding to decimals+1 digits leaves at least one digit before the point: 5 units with 2
  // decimals becomes "005", which prints as "0.05".
  if (digits.size() <= decimals) {
    digits.insert(0, decimals + 1 - digits.size(), '0');
  }
  std::string text = digits.substr(0, digits.size() - decimals);
  std::string fraction = digits.substr(digits.size() - decimals);
  // For an all-zero fraction find_last_not_of returns npos, and npos+1 wraps to 0, so the whole
  // fraction is erased.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fraction.empty() ? text : text + "." + fraction;
}

// Empty text fails, which is how "2.", ".5" and "" are refused by parse_decimal.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

zerin_profile::Result<std::uint64_t> parse_decimal(std::string_view text, DecimalRange range) {
  const auto refuse = [&] {
    return zerin_profile::Error{fmt::format(
        "expected a number from {} to {} with at most {} decimals, found \"{}\"",
        decimal_text(range.minimum, range.decimals), decimal_text(range.maximum, range.decimals),
        range.decimals, terminal_text(text))};
  };
  // Only the first point splits the text, so "1.5.2" leaves the fraction "5.2", which then fails
  // all_digits.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (!all_digits(whole) || (point != std::string_view::npos && !all_digits(fraction))) {
    return refuse();
  }
  // Trailing zeros are dropped before the decimals are counted: "1.00000000000000000000" has no
  // decimals left, and "1.00001" keeps five, which is too many for 4.
  fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);
  if (fraction.size() > range.decimals) {
    return refuse();
  }
  // whole * 10^decimals + the fraction's digits, each step checked against
  // overflow; leading zeros add nothing.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t units = 0;
  // Appends one digit only if units*10+value still fits in 64 bits. The test units >
  // (max-value)/10 rejects exactly the cases where that product and sum would wrap.
  const auto append = [&units](char digit) {
    const auto value = static_cast<std::uint64_t>(digit - '0');
    if (units > (kMost - value) / 10) {
      return false;
    }
    units = units * 10 + value;
    return true;
  };
  for (const char digit : whole) {
    if (!append(digit)) {
      return refuse();
    }
  }
  // The fraction is padded with zeros to exactly `decimals` digits, scaling as it goes: "1.5" with
  // 4 decimals appends 1, 5, 0, 0, 0, which gives 15000.
  for (std::uint32_t i = 0; i < range.decimals; ++i) {
    if (!append(i < fraction.size() ? fraction[i] : '0')) {
      return refuse();
    }
  }
  // The range is compared in units, so with 4 decimals "0.0099" is 99 units and falls below a
  // minimum of 100.
  if (units < range.minimum || units > range.maximum) {
    return refuse();
  }
  return units;
}

// Reads a digit prefix, then looks up the rest as a suffix that is matched case-sensitively (""
// means bytes). "16K" gives 16<<10 = 16384, while "-1", "k" and "16KB" are refused. A count is
// refused if shifting it left would lose high bits.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  std::uint64_t number = 0;
  const char* end = text.data() + (digits == std::string_view::npos ? text.size() : digits);
  if (end == text.data() || std::from_chars(text.data(), end, number).ec != std::errc()) {
    return std::nullopt;
  }
  const std::map<std::string_view, unsigned> shifts{{"", 0},     {"K", 10},   {"M", 20},
                                                    {"G", 30},   {"T", 40},   {"KiB", 10},
                                                    {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  const auto shift = shifts.find(text.substr(static_cast<std::size_t>(end - text.data())));
  if (shift == shifts.end() ||
      number > (std::numeric_limits<std::uint64_t>::max() >> shift->second)) {
    return std::nullopt;
  }
  return number << shift->second;
}

}  // namespace zerin_cli

/*
 * Reads numbers from command-line text: whole numbers and exact decimals checked against a range
 * the caller gives, and byte sizes with binary units. The two range parsers check every character
 * themselves before converting with from_chars, so signs, blanks and trailing junk never reach a
 * conversion. Each of their refusals comes from a local lambda that repeats the range and the
 * text, escaped by terminal_text. parse_size reports failure as an empty optional, with no
 * message.
 */
#include "commands/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "commands/terminal.h"

namespace zerin_commands {

zerin_profile::Result<std::uint64_t> parse_whole_number(std::string_view text, NumberRange range) {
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
  // The digit check has passed, so an error here can only be overflow: "18446744073709551616"
  // gives result_out_of_range and is refused just like a value outside the range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < range.minimum ||
      value > range.maximum) {
    return refuse();
  }
  return value;
}

zerin_profile::Result<zerin_profile::Fraction> parse_decimal(std::string_view text,
                                                             const DecimalRange& range) {
  const auto refuse = [&] {
    return zerin_profile::Error{fmt::format(
        "expected a number from {} to {} with at most {} decimals, found \"{}\"",
        zerin_profile::decimal_text(range.minimum), zerin_profile::decimal_text(range.maximum),
        range.decimals, terminal_text(text))};
  };
  // Splits at the first point, and without one the whole text is the whole part: "1.5" gives "1"
  // and "5", while "1.5.2" gives the fraction part "5.2", which the digit check refuses; with a
  // point both parts must be non-empty, so "2." and ".5" fail too.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) {
    return refuse();
  }
  // Trailing zeros change nothing. The digits left, without leading zeros,
  // are the numerator over 10^decimals; a value in range fits in 64 bits, so
  // digits that do not are out of range.
  fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);
  // Once trailing zeros are trimmed, "1.00" has no decimals left, while "1.00001" keeps five,
  // which a four-decimal range refuses.
  if (fraction.size() > range.decimals) {
    return refuse();
  }
  std::string all = std::string(whole) + std::string(fraction);
  // "007.2500" becomes "725"; an all-zero text such as "0.00" becomes empty and leaves the
  // numerator at 0.
  all.erase(0, std::min(all.find_first_not_of('0'), all.size()));
  std::uint64_t numerator = 0;
  // Any 19 digits fit below 2^64, so only longer texts can overflow here.
  if (!all.empty() &&
      (all.size() > 19 ||
       std::from_chars(all.data(), all.data() + all.size(), numerator).ec != std::errc())) {
    return refuse();
  }
  std::uint64_t denominator = 1;
  // The denominator is 10 to the number of decimals kept, so 725/100 is formed and then reduced to
  // 29/4.
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    denominator *= 10;
  }
  const zerin_profile::Fraction value = zerin_profile::reduced({numerator, denominator});
  if (zerin_profile::compare(value, range.minimum) < 0 ||
      zerin_profile::compare(value, range.maximum) > 0) {
    return refuse();
  }
  return value;
}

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
  // "4K" leaves the suffix "K", which means a shift of 10 and 4096 bytes; digits alone leave an
  // empty suffix, a shift of 0; a lowercase "k" matches no key.
  const auto shift = shifts.find(text.substr(static_cast<std::size_t>(end - text.data())));
  // Refuses any number that would lose bits when shifted: with "T" the limit is 2^24 - 1, so
  // "16777216T" is refused.
  if (shift == shifts.end() ||
      number > (std::numeric_limits<std::uint64_t>::max() >> shift->second)) {
    return std::nullopt;
  }
  return number << shift->second;
}

}  // namespace zerin_commands

#include "cli/numbers.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "cli/terminal.h"

namespace zerin_cli {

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
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < range.minimum ||
      value > range.maximum) {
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
  const auto shift = shifts.find(text.substr(static_cast<std::size_t>(end - text.data())));
  if (shift == shifts.end() ||
      number > (std::numeric_limits<std::uint64_t>::max() >> shift->second)) {
    return std::nullopt;
  }
  return number << shift->second;
}

}  // namespace zerin_cli

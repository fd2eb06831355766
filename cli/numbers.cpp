#include "cli/numbers.h"

#include <charconv>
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

CLI::Validator whole_number(NumberRange range, bool full) {
  return {[range](std::string& text) {
            const auto parsed = parse_whole_number(text, range);
            return parsed ? std::string() : parsed.error().message;
          },
          full ? std::string() : fmt::format("{} to {}", range.minimum, range.maximum)};
}

}  // namespace zerin_cli

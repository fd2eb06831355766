// Whole-number options: the one parser behind every numeric option of every
// subcommand.
//
// A value is one or more ASCII digits and nothing else: no sign, no blanks,
// no hexadecimal, no exponent. Each option has a range; a value outside it,
// too large for 64 bits, or not a number at all is refused with a message
// that names the option and the range:
//
//   --samples: expected a whole number from 0 to 18446744073709551615, found "-1"
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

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

// Returns a CLI11 check that refuses what parse_whole_number refuses; help
// shows the range unless `full` says it is the whole range of the type.
CLI::Validator whole_number(NumberRange range, bool full);

namespace detail {

template <typename T>
struct Element {
  using Type = T;
};
template <typename T>
struct Element<std::optional<T>> {
  using Type = T;
};
template <typename T>
struct Element<std::set<T>> {
  using Type = T;
};

template <typename T>
inline constexpr bool kIsSet = false;
template <typename T>
inline constexpr bool kIsSet<std::set<T>> = true;

}  // namespace detail

// Adds an option that stores a whole number in `target`: an unsigned integer,
// a std::optional of one (set when given), or a std::set of them (the option
// repeats, one value each time). The range defaults to the whole range of the
// integer type and is narrowed to it in any case.
template <typename Target>
CLI::Option* add_number_option(CLI::App& command, const std::string& name, Target& target,
                               const std::string& description, NumberRange range = {}) {
  using Integer = typename detail::Element<Target>::Type;
  static_assert(std::unsigned_integral<Integer>);
  range.maximum = std::min<std::uint64_t>(range.maximum, std::numeric_limits<Integer>::max());
  // The check has run when the callback does, so parsing again cannot fail.
  const auto convert = [range](const std::string& text) {
    return static_cast<Integer>(parse_whole_number(text, range).value());
  };
  CLI::Option* option = nullptr;
  if constexpr (detail::kIsSet<Target>) {
    option = command.add_option_function<std::vector<std::string>>(
        name,
        [&target, convert](const std::vector<std::string>& texts) {
          for (const std::string& text : texts) {
            target.insert(convert(text));
          }
        },
        description);
    option->allow_extra_args(false);
  } else {
    option = command.add_option_function<std::string>(
        name, [&target, convert](const std::string& text) { target = convert(text); }, description);
    if constexpr (std::same_as<Target, Integer>) {
      option->default_str(std::to_string(target));
    }
  }
  const bool full = range.minimum == 0 && range.maximum == std::numeric_limits<Integer>::max();
  return option->check(whole_number(range, full))->type_name("N");
}

}  // namespace zerin_cli

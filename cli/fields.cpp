/*
 * Turns a field's Value into text or JSON by visiting the variant with one lambda per alternative,
 * built with the Overloaded helper. table_cell chooses a format from the Kind. figure_cell starts
 * from that text and adds milliseconds at a clock rate when one is given. csv_cell and json_value
 * ignore Kind and keep every number whole. align_of sets column alignment from Kind alone.
 */
#include "cli/fields.h"

#include <fmt/format.h>

#include "profile/time_base.h"

namespace zerin_cli {
namespace {

// Overloads of a visitor, one per alternative.
template <typename... Functions>
struct Overloaded : Functions... {
  using Functions::operator()...;
};
// Deduction guide so that Overloaded{lambda, ...} deduces its base classes from the lambdas it is
// given.
template <typename... Functions>
Overloaded(Functions...) -> Overloaded<Functions...>;

// Negates in unsigned arithmetic, so even the most negative int64 gives its true size with no
// signed overflow; -56 gives 56.
std::uint64_t magnitude(std::int64_t number) {
  return number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
}

// Returns a change as tables show it: signed, "+1,234", "-56", "0".
std::string signed_text(Kind kind, std::int64_t number) {
  // The digits come from the magnitude and the sign is added separately: -1234 as Cycles becomes
  // "-" plus cycles_text(1234), and 0 gets no sign.
  const std::uint64_t size = magnitude(number);
  const std::string digits = kind == Kind::Id ? std::to_string(size) : cycles_text(size);
  return (number < 0 ? "-" : number > 0 ? "+" : "") + digits;
}

}  // namespace

std::string table_cell(Kind kind, const Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return std::string(kAbsent); },
          [kind](std::uint64_t number) {
            // Only Id values show the raw number; every other kind of whole number goes through
            // cycles_text.
            return kind == Kind::Id ? std::to_string(number) : cycles_text(number);
          },
          [kind](double number) {
            switch (kind) {
              case Kind::Ms:
                return ms_text(number);
              case Kind::Percent:
                return percent_text(number);
              case Kind::Change:
                // Only a positive change gets an added "+"; zero gets none.
                return (number > 0 ? "+" : "") + percent_text(number);
              default:
                // Decimal, and any other kind holding a double, shows two decimal places.
                return fmt::format("{:.2f}", number);
            }
          },
          [](const std::string& text) { return text.empty() ? std::string(kAbsent) : text; },
          [](const Json& nested) { return nested.dump(); },
          [kind](std::int64_t number) { return signed_text(kind, number); },
      },
      value);
}

std::string figure_cell(Kind kind, const Value& value, std::optional<std::uint64_t> clock_hz) {
  std::string cell = table_cell(kind, value);
  const auto* cycles = std::get_if<std::uint64_t>(&value);
  // A clock adds the time only for whole, unsigned Cycles or TileCycles values; anything else
  // falls through to the later cases.
  if ((kind == Kind::Cycles || kind == Kind::TileCycles) && cycles != nullptr && clock_hz) {
    const std::string ms = ms_text(zerin_profile::cycles_to_ms(*cycles, *clock_hz));
    return kind == Kind::Cycles ? fmt::format("{} cycles ({} ms)", cell, ms)
                                : fmt::format("{} tile-cycles ({} tile-ms)", cell, ms);
  }
  const auto* change = std::get_if<std::int64_t>(&value);
  // The milliseconds come from the magnitude and the sign is written by hand, so a change of
  // -2,000 cycles carries "-" on both the cycles and the ms figure.
  if (kind == Kind::Cycles && change != nullptr && clock_hz) {
    const double ms = zerin_profile::cycles_to_ms(magnitude(*change), *clock_hz);
    return fmt::format("{} cycles ({}{} ms)", cell,
                       *change < 0   ? "-"
                       : *change > 0 ? "+"
                                     : "",
                       ms_text(ms));
  }
  // An Ms double gets its unit appended; every other value keeps the plain table text.
  if (kind == Kind::Ms && std::holds_alternative<double>(value)) {
    return cell + " ms";
  }
  return cell;
}

std::string csv_cell(const Value& value) {
  // An absent value is an empty cell here, not the table's absent marker, and a double uses the
  // shortest text that reads back exactly.
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](std::uint64_t number) { return std::to_string(number); },
                        // The shortest text that reads back as the same double.
                        [](double number) { return fmt::format("{}", number); },
                        [](const std::string& text) { return text; },
                        [](const Json& nested) { return nested.dump(); },
                        [](std::int64_t number) { return std::to_string(number); },
                    },
                    value);
}

// Absent becomes JSON null, and a nested Json value is returned as it is, not wrapped.
Json json_value(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return Json(nullptr); },
                        [](std::uint64_t number) { return Json(number); },
                        [](double number) { return Json(number); },
                        [](const std::string& text) { return Json(text); },
                        [](const Json& nested) { return nested; },
                        [](std::int64_t number) { return Json(number); },
                    },
                    value);
}

// Only Text columns are left-aligned; all numeric kinds and Nested align right.
Align align_of(Kind kind) { return kind == Kind::Text ? Align::Left : Align::Right; }

}  // namespace zerin_cli

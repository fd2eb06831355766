/*
 * Turns report field values into the text and JSON each output needs: table_cell for table
 * columns, figure_cell for the two-column record table (adding unit words and milliseconds at a
 * clock), csv_cell for CSV and json_value for JSON. Each of these visits the Value variant with an
 * Overloaded set of lambdas, and the field's Unit picks the formatting for numbers. described
 * builds a field's FieldInfo from the type deduced from its accessor, with the Options applied
 * over it.
 */
#include "report/fields.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "profile/time_base.h"

namespace zerin_report {
namespace {

// Overloads of a visitor, one per alternative.
template <typename... Functions>
struct Overloaded : Functions... {
  using Functions::operator()...;
};
// The deduction guide lets Overloaded{lambda, ...} take its base classes from the lambdas without
// naming their types.
template <typename... Functions>
Overloaded(Functions...) -> Overloaded<Functions...>;

// Negates in unsigned arithmetic, so the most negative int64 gives 2^63 instead of overflowing;
// -56 gives 56.
std::uint64_t magnitude(std::int64_t number) {
  return number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
}

// Ids and counters are written as bare digits; every other unit goes through cycles_text.
bool plain_number(Unit unit) { return unit == Unit::Id || unit == Unit::Counter; }

// Returns a signed whole number as tables show it: "+1,234", "-56", "0".
std::string signed_text(Unit unit, std::int64_t number) {
  // The sign is put back in front of the magnitude's digits: -56 of Cycles gives "-56", 1234 gives
  // "+" before cycles_text(1234), and 0 gets no sign.
  const std::uint64_t size = magnitude(number);
  const std::string digits = plain_number(unit) ? std::to_string(size) : cycles_text(size);
  return (number < 0 ? "-" : number > 0 ? "+" : "") + digits;
}

}  // namespace

namespace detail {

FieldInfo described(std::string name, Unit unit, std::string header, std::string meaning,
                    Deduced deduced, Options options) {
  FieldInfo info;
  info.name = std::move(name);
  info.header = std::move(header);
  info.unit = unit;
  // An explicit type in the options wins; failing that, a non-empty category list makes the field
  // a Category; otherwise the accessor's deduced type stands.
  info.type = options.type.value_or(options.categories.empty() ? deduced.type : Type::Category);
  info.optional = deduced.optional;
  // A Change may be negative whatever its accessor returns; otherwise a signed accessor or the
  // option allows it.
  info.negative = deduced.negative || options.negative || unit == Unit::Change;
  info.meaning = std::move(meaning);
  info.views = options.views;
  info.categories = std::move(options.categories);
  info.schema = std::move(options.schema);
  info.python_name = std::move(options.python_name);
  return info;
}

}  // namespace detail

// Negative inputs are raised to 0 before llround, which rounds halves away from zero: 2.5 gives 3,
// -1.2 gives 0.
std::uint64_t rounded_cycles(double cycles) {
  return static_cast<std::uint64_t>(std::llround(std::max(cycles, 0.0)));
}

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::Cycles:
      return "cycles";
    case Unit::TileCycles:
      return "tile-cycles";
    case Unit::Ms:
      return "ms";
    case Unit::TileMs:
      return "tile-ms";
    case Unit::Count:
      return "count";
    case Unit::Hz:
      return "Hz";
    case Unit::Ratio:
      return "ratio";
    case Unit::Change:
      return "change";
    case Unit::Number:
      return "number";
    case Unit::Id:
      return "id";
    case Unit::Counter:
      return "counter value";
    case Unit::PValue:
      return "p-value";
    case Unit::Barrier:
      return "barrier";
    case Unit::Text:
      return "text";
    case Unit::None:
      return "-";
  }
  // Reached only for a value outside the enumerators; it keeps every path returning a name.
  return "-";
}

std::string python_name(const FieldInfo& field) {
  // An empty python_name means the Python column uses the JSON name.
  return field.python_name.empty() ? field.name : field.python_name;
}

std::string table_cell(Unit unit, const Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return std::string(kAbsent); },
          [unit](std::uint64_t number) {
            // Same rule as signed_text: ids and counters as bare digits, other units through
            // cycles_text.
            return plain_number(unit) ? std::to_string(number) : cycles_text(number);
          },
          [unit](std::int64_t number) { return signed_text(unit, number); },
          [unit](double number) {
            // Real numbers are formatted by unit. Only a positive Change gets a "+" added here. A
            // p-value below 0.0001 prints as "<0.0001", otherwise with four decimals (0.01234
            // gives "0.0123"). Any other unit gets two decimals (3.5412 gives "3.54").
            switch (unit) {
              case Unit::Ms:
              case Unit::TileMs:
                return ms_text(number);
              case Unit::Ratio:
                return percent_text(number);
              case Unit::Change:
                return (number > 0 ? "+" : "") + percent_text(number);
              case Unit::PValue:
                return number < 0.0001 ? std::string("<0.0001") : fmt::format("{:.4f}", number);
              default:
                return fmt::format("{:.2f}", number);
            }
          },
          [](bool flag) { return std::string(flag ? "true" : "false"); },
          [](const std::string& text) { return text.empty() ? std::string(kAbsent) : text; },
          [](const Json& nested) { return nested.dump(); },
      },
      value);
}

std::string figure_cell(Unit unit, const Value& value, std::optional<std::uint64_t> clock_hz) {
  std::string cell = table_cell(unit, value);
  // Millisecond reals get their unit word whether or not a clock is given.
  if (std::holds_alternative<double>(value) && (unit == Unit::Ms || unit == Unit::TileMs)) {
    return cell + (unit == Unit::Ms ? " ms" : " tile-ms");
  }
  // Without a clock no cycles are converted, so the cell is the plain table text.
  if (!clock_hz) {
    return cell;
  }
  // Unsigned cycles and tile-cycles get their milliseconds at the clock in parentheses;
  // tile-cycles are labelled tile-ms.
  if (const auto* cycles = std::get_if<std::uint64_t>(&value);
      cycles != nullptr && (unit == Unit::Cycles || unit == Unit::TileCycles)) {
    const std::string ms = ms_text(zerin_profile::cycles_to_ms(*cycles, *clock_hz));
    return unit == Unit::Cycles ? fmt::format("{} cycles ({} ms)", cell, ms)
                                : fmt::format("{} tile-cycles ({} tile-ms)", cell, ms);
  }
  // A signed change only gets milliseconds when its unit is Cycles. The milliseconds come from the
  // magnitude, and the sign is written back in front, so -2000 shows "-" before the milliseconds
  // as well as before the cycles.
  if (const auto* change = std::get_if<std::int64_t>(&value);
      change != nullptr && unit == Unit::Cycles) {
    const double ms = zerin_profile::cycles_to_ms(magnitude(*change), *clock_hz);
    return fmt::format("{} cycles ({}{} ms)", cell,
                       *change < 0   ? "-"
                       : *change > 0 ? "+"
                                     : "",
                       ms_text(ms));
  }
  // Anything else, including signed tile-cycles, keeps the table_cell text.
  return cell;
}

// CSV writes raw digits with no separators or "+" signs, texts unaltered, and an empty cell for an
// absent value.
std::string csv_cell(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](std::uint64_t number) { return std::to_string(number); },
                        [](std::int64_t number) { return std::to_string(number); },
                        // The shortest text that reads back as the same double.
                        [](double number) { return fmt::format("{}", number); },
                        [](bool flag) { return std::string(flag ? "true" : "false"); },
                        [](const std::string& text) { return text; },
                        [](const Json& nested) { return nested.dump(); },
                    },
                    value);
}

// Absent becomes JSON null; a nested value is passed through as it is.
Json json_value(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return Json(nullptr); },
                        [](std::uint64_t number) { return Json(number); },
                        [](std::int64_t number) { return Json(number); },
                        [](double number) { return Json(number); },
                        [](bool flag) { return Json(flag); },
                        [](const std::string& text) { return Json(text); },
                        [](const Json& nested) { return nested; },
                    },
                    value);
}

Align align_of(Unit unit) {
  // Only Text and None columns are left-aligned; every other unit, numbers of any kind, is
  // right-aligned.
  return unit == Unit::Text || unit == Unit::None ? Align::Left : Align::Right;
}

}  // namespace zerin_report

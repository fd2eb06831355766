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
template <typename... Functions>
Overloaded(Functions...) -> Overloaded<Functions...>;

}  // namespace

std::string table_cell(Kind kind, const Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return std::string(kAbsent); },
          [kind](std::uint64_t number) {
            return kind == Kind::Id ? std::to_string(number) : cycles_text(number);
          },
          [kind](double number) {
            switch (kind) {
              case Kind::Ms:
                return ms_text(number);
              case Kind::Percent:
                return percent_text(number);
              default:
                return fmt::format("{:.2f}", number);
            }
          },
          [](const std::string& text) { return text.empty() ? std::string(kAbsent) : text; },
          [](const Json& nested) { return nested.dump(); },
      },
      value);
}

std::string figure_cell(Kind kind, const Value& value, std::optional<std::uint64_t> clock_hz) {
  std::string cell = table_cell(kind, value);
  const auto* cycles = std::get_if<std::uint64_t>(&value);
  if (kind == Kind::Cycles && cycles != nullptr && clock_hz) {
    return fmt::format("{} cycles ({} ms)", cell,
                       ms_text(zerin_profile::cycles_to_ms(*cycles, *clock_hz)));
  }
  if (kind == Kind::Ms && std::holds_alternative<double>(value)) {
    return cell + " ms";
  }
  return cell;
}

std::string csv_cell(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](std::uint64_t number) { return std::to_string(number); },
                        // The shortest text that reads back as the same double.
                        [](double number) { return fmt::format("{}", number); },
                        [](const std::string& text) { return text; },
                        [](const Json& nested) { return nested.dump(); },
                    },
                    value);
}

Json json_value(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return Json(nullptr); },
                        [](std::uint64_t number) { return Json(number); },
                        [](double number) { return Json(number); },
                        [](const std::string& text) { return Json(text); },
                        [](const Json& nested) { return nested; },
                    },
                    value);
}

Align align_of(Kind kind) { return kind == Kind::Text ? Align::Left : Align::Right; }

}  // namespace zerin_cli

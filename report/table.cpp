/*
 * Writes a table as CSV and formats single values as table cell text. print_csv writes the column
 * headers, then each row, passing every cell through print_csv_cell; row lengths are not checked
 * against the column count. The other functions give fixed text forms for cycles, milliseconds,
 * percentages and barriers.
 */
#include "report/table.h"

#include <fmt/format.h>

namespace zerin_report {
namespace {

void print_csv_cell(std::ostream& out, std::string_view cell) {
  // A cell without a comma, quote, CR or LF is written as is; any other is enclosed in quotes with
  // each quote doubled: a"b becomes "a""b".
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out << cell;
    return;
  }
  out << '"';
  for (char c : cell) {
    if (c == '"') {
      out << '"';
    }
    out << c;
  }
  out << '"';
}

}  // namespace

void print_csv(std::ostream& out, const Table& table) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) {
      out << ',';
    }
    print_csv_cell(out, table.columns[i].header);
  }
  out << '\n';
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) {
        out << ',';
      }
      print_csv_cell(out, row[i]);
    }
    out << '\n';
  }
}

std::string cycles_text(std::uint64_t cycles) {
  std::string digits = std::to_string(cycles);
  std::string result;
  result.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, counting it, are a multiple of three:
    // "1234567" gives "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      result += ',';
    }
    result += digits[i];
  }
  return result;
}

std::string ms_text(double milliseconds) { return fmt::format("{:.3f}", milliseconds); }

std::string percent_text(double ratio) { return fmt::format("{:.1f}%", ratio * 100.0); }

std::string barrier_text(std::uint32_t epoch, std::optional<std::uint32_t> phase) {
  return phase ? fmt::format("{}/{}", epoch, *phase) : fmt::format("{}/open", epoch);
}

}  // namespace zerin_report

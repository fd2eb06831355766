#include "cli/output.h"

#include <algorithm>

#include <fmt/format.h>

namespace zerin_cli {
namespace {

void print_padded(std::ostream& out, std::string_view cell, std::size_t width, Align align) {
  const std::string padding(width - std::min(width, cell.size()), ' ');
  if (align == Align::Right) {
    out << padding << cell;
  } else {
    out << cell << padding;
  }
}

void print_csv_cell(std::ostream& out, std::string_view cell) {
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

void print_table(std::ostream& out, const Table& table) {
  std::vector<std::size_t> widths;
  widths.reserve(table.columns.size());
  for (const Column& column : table.columns) {
    widths.push_back(column.header.size());
  }
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  const auto print_row = [&](const auto& cell_at) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (i > 0) {
        out << "  ";
      }
      // The last left-aligned column needs no trailing blanks.
      const bool last = i + 1 == table.columns.size();
      const Align align = table.columns[i].align;
      print_padded(out, cell_at(i), last && align == Align::Left ? 0 : widths[i], align);
    }
    out << '\n';
  };
  print_row([&](std::size_t i) -> std::string_view { return table.columns[i].header; });
  for (const auto& row : table.rows) {
    print_row([&](std::size_t i) -> std::string_view {
      return i < row.size() ? std::string_view(row[i]) : std::string_view();
    });
  }
}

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
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      result += ',';
    }
    result += digits[i];
  }
  return result;
}

std::string ms_text(double milliseconds) { return fmt::format("{:.3f}", milliseconds); }

std::string percent_text(double ratio) { return fmt::format("{:.1f}%", ratio * 100.0); }

std::string percent_text(std::optional<double> ratio) {
  return ratio ? percent_text(*ratio) : std::string(kAbsent);
}

std::string optional_text(std::optional<std::uint64_t> value) {
  return value ? cycles_text(*value) : std::string(kAbsent);
}

}  // namespace zerin_cli

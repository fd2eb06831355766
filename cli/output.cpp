/*
 * Renders a Table either as column-aligned text or as CSV, and formats the values that fill table
 * cells. print_table escapes and measures every cell once, takes each column's width from the
 * widest cell including the header, then pads each cell to the left or right according to its
 * column. print_csv writes the texts as they are, quoting only cells that need it. The value
 * formatters return fixed-format strings, and the optional overloads fall back to kAbsent.
 */
#include "cli/output.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/terminal.h"

namespace zerin_cli {
namespace {

// A cell as the terminal shows it: escaped, with its width in columns.
struct ShownCell {
  std::string text;
  std::size_t width = 0;
};

// The width is measured on the escaped text, because escaping can make it longer than the raw
// cell.
ShownCell shown(std::string_view cell) {
  ShownCell result{terminal_text(cell), 0};
  result.width = display_width(result.text);
  return result;
}

void print_padded(std::ostream& out, const ShownCell& cell, std::size_t width, Align align) {
  // The min keeps the subtraction from wrapping when a width of 0 is asked for, as it is for the
  // last left-aligned column, so that case gets no padding.
  const std::string padding(width - std::min(width, cell.width), ' ');
  if (align == Align::Right) {
    out << padding << cell.text;
  } else {
    out << cell.text << padding;
  }
}

// Quotes are doubled inside a quoted cell: a"b is written as "a""b". Cells with no comma, quote,
// CR or LF are written unquoted.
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
  // Every cell is escaped and measured once, then padded to its column.
  std::vector<std::vector<ShownCell>> lines;
  lines.reserve(table.rows.size() + 1);
  // The header line is stored first, so headers count toward the column widths like any other
  // cell.
  std::vector<ShownCell>& headers = lines.emplace_back();
  for (const Column& column : table.columns) {
    headers.push_back(shown(column.header));
  }
  for (const auto& row : table.rows) {
    std::vector<ShownCell>& line = lines.emplace_back();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      // Short rows are filled out with empty cells and cells beyond the column count are dropped,
      // so every line has exactly columns.size() cells, which the width loop and the columns[i]
      // lookup depend on.
      line.push_back(i < row.size() ? shown(row[i]) : ShownCell{});
    }
  }
  std::vector<std::size_t> widths(table.columns.size(), 0);
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], line[i].width);
    }
  }
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) {
        out << "  ";
      }
      // The last left-aligned column needs no trailing blanks.
      const bool last = i + 1 == line.size();
      const Align align = table.columns[i].align;
      print_padded(out, line[i], last && align == Align::Left ? 0 : widths[i], align);
    }
    out << '\n';
  }
}

// Unlike print_table, each row is written with its own number of cells, so neither a short nor a
// long row is adjusted to the column count.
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

// A comma goes before each digit that has a multiple of three digits after it. Trace for 1234567
// (7 digits): commas go before index 1 and index 4, giving "1,234,567".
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

#include "commands/output.h"

#include <algorithm>

#include "commands/terminal.h"

namespace zerin_commands {
namespace {

// A cell as the terminal shows it: escaped, with its width in columns.
struct ShownCell {
  std::string text;
  std::size_t width = 0;
};

ShownCell shown(std::string_view cell) {
  ShownCell result{terminal_text(cell), 0};
  result.width = display_width(result.text);
  return result;
}

void print_padded(std::ostream& out, const ShownCell& cell, std::size_t width, Align align) {
  const std::string padding(width - std::min(width, cell.width), ' ');
  if (align == Align::Right) {
    out << padding << cell.text;
  } else {
    out << cell.text << padding;
  }
}

}  // namespace

void print_table(std::ostream& out, const Table& table) {
  // Every cell is escaped and measured once, then padded to its column.
  std::vector<std::vector<ShownCell>> lines;
  lines.reserve(table.rows.size() + 1);
  std::vector<ShownCell>& headers = lines.emplace_back();
  for (const Column& column : table.columns) {
    headers.push_back(shown(column.header));
  }
  for (const auto& row : table.rows) {
    std::vector<ShownCell>& line = lines.emplace_back();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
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

}  // namespace zerin_commands

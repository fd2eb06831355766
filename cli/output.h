// Output of the command line: aligned text tables for people, CSV rows for
// spreadsheets, and the value formats of tables (cycles, milliseconds,
// percentages, absent values).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zerin_cli {

enum class Format : std::uint8_t { Table, Json, Csv };

enum class Align : std::uint8_t { Left, Right };

struct Column {
  std::string header;
  Align align = Align::Right;
};

// A table of text cells: printed with aligned columns, or as CSV.
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;
};

// Prints the table with a header line and columns padded to their widest cell.
// Cells are shown escaped (terminal_text) and measured in terminal columns
// (display_width), so no text can act on the terminal or shift a column.
void print_table(std::ostream& out, const Table& table);

// Prints the table as CSV: a header row, then one row per table row; cells
// with commas, quotes or line breaks are quoted. Texts stay exact.
void print_csv(std::ostream& out, const Table& table);

// The text shown for an absent value.
inline constexpr std::string_view kAbsent = "-";

// Returns the number with thousands separators: 1234567 -> "1,234,567".
std::string cycles_text(std::uint64_t cycles);

// Returns milliseconds with three decimals: "0.012".
std::string ms_text(double milliseconds);

// Returns a ratio as a percentage with one decimal: 0.4667 -> "46.7%".
std::string percent_text(double ratio);
std::string percent_text(std::optional<double> ratio);

// Returns the number as cycles_text does, or the absent text.
std::string optional_text(std::optional<std::uint64_t> value);

}  // namespace zerin_cli

// Tables of text cells, as every front end shows records: the cells, the
// value formats of tables (cycles, milliseconds, percentages, absent values)
// and CSV. Aligning a table on a terminal is the command line's.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zerin_report {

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

// Prints the table as CSV: a header row, then one row per table row; cells
// with commas, quotes or line breaks are quoted. Texts stay exact.
void print_csv(std::ostream& out, const Table& table);

// The text a table shows for an absent value.
inline constexpr std::string_view kAbsent = "-";

// Returns the number with thousands separators: 1234567 -> "1,234,567".
std::string cycles_text(std::uint64_t cycles);

// Returns milliseconds with three decimals: "0.012".
std::string ms_text(double milliseconds);

// Returns a ratio as a percentage with one decimal: 0.4667 -> "46.7%".
std::string percent_text(double ratio);

// Returns "epoch/phase" for a barrier, "epoch/open" for an open phase.
std::string barrier_text(std::uint32_t epoch, std::optional<std::uint32_t> phase);

}  // namespace zerin_report

// Output of the command line on a terminal: tables aligned for people. The
// cells, their formats and CSV are the report catalogue's (report/table.h).
#pragma once

#include <ostream>

#include "report/table.h"

namespace zerin_commands {

using zerin_report::Align;
using zerin_report::Column;
using zerin_report::cycles_text;
using zerin_report::Format;
using zerin_report::kAbsent;
using zerin_report::ms_text;
using zerin_report::percent_text;
using zerin_report::print_csv;
using zerin_report::Table;

// Prints the table with a header line and columns padded to their widest cell.
// Cells are shown escaped (terminal_text) and measured in terminal columns
// (display_width), so no text can act on the terminal or shift a column.
void print_table(std::ostream& out, const Table& table);

}  // namespace zerin_commands

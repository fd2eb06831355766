// What a subcommand prints, in any of the three formats.
//
// A subcommand describes its output once, as a document: the input and time
// axis, a few lines of lead text, named sections of records, and its JSON
// results. The document is then written as
//
//   table  the input and axis lines, the lead lines, then every section (or
//          the one --section names) with its title;
//   csv    the one section --section names (the first by default);
//   json   one object: the envelope (report/envelope.h), then the results.
//
// The records' fields, and so every column and member, are the report
// catalogue's (report/).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/output.h"
#include "report/envelope.h"
#include "report/fields.h"

namespace zerin_commands {

using zerin_report::axis_facts;
using zerin_report::AxisFacts;
using zerin_report::Field;
using zerin_report::InputFacts;
using zerin_report::Json;
using zerin_report::list_json;
using zerin_report::record_json;
using zerin_report::record_table;
using zerin_report::rows_table;
using zerin_report::tool_version;

// A named part of a document: a list of records, or one record.
struct Section {
  std::string name;   // what --section selects
  std::string title;  // printed above the table; empty for none
  // Returns the section's table for Format::Table or Format::Csv.
  std::function<Table(Format)> table;
  // Printed instead of a table without rows; when empty, such a section is
  // left out of the table output (unless --section selects it).
  std::string empty;
  // Rows that --limit left out; a table says how many under its rows.
  std::size_t left_out = 0;
};

struct Document {
  InputFacts input;
  std::vector<std::string> lead;  // table lines after the input and axis lines
  std::vector<Section> sections;
  std::function<Json()> results;  // the JSON members after the envelope
  std::string note;               // said on standard error after writing an -o file, unless --quiet
};

// Returns a section of one row per record.
template <typename Record>
Section rows_section(std::string name, std::string title, std::vector<Field<Record>> fields,
                     const std::vector<Record>& records, std::string empty = "") {
  return {std::move(name), std::move(title),
          [fields = std::move(fields), &records](Format format) {
            return rows_table(fields, std::span<const Record>(records), format);
          },
          std::move(empty)};
}

// Keeps the first `limit` records, if there is a limit; returns how many it
// left out.
template <typename Record>
std::size_t keep_first(std::vector<Record>& records, std::optional<std::size_t> limit) {
  if (!limit || records.size() <= *limit) {
    return 0;
  }
  const std::size_t left_out = records.size() - *limit;
  records.resize(*limit);
  return left_out;
}

// Returns "N noun", or "N of M noun" when a limit left rows out.
std::string shown_of(std::size_t shown, std::size_t left_out, std::string_view noun);

// Returns a section of the records a limit kept, `left_out` others cut off:
// titled as shown_of says, and a table says under its rows how many it left
// out.
template <typename Record>
Section limited_section(std::string name, std::string_view noun, std::vector<Field<Record>> fields,
                        const std::vector<Record>& records, std::size_t left_out,
                        std::string empty = "") {
  Section section = rows_section(std::move(name), shown_of(records.size(), left_out, noun),
                                 std::move(fields), records, std::move(empty));
  section.left_out = left_out;
  return section;
}

// Returns a section of one record, with cycles in milliseconds at the clock.
template <typename Record>
Section record_section(std::string name, std::string title, std::vector<Field<Record>> fields,
                       const Record& record, std::optional<std::uint64_t> clock_hz) {
  return {std::move(name), std::move(title),
          [fields = std::move(fields), &record, clock_hz](Format format) {
            return record_table(fields, record, format, clock_hz);
          },
          ""};
}

// Returns the table lines that state the input and its time axis.
std::vector<std::string> input_lines(const InputFacts& input);

// Returns the table lines that explain the "last by arrival" column when
// `marked` of the `all` barriers shown have one; none when no barrier has.
std::vector<std::string> last_tile_note(std::size_t marked, std::size_t all);

}  // namespace zerin_commands

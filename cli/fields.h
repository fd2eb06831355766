// Output records described once: each record's fields are listed in one place
// (their JSON and CSV name, their table header, how a table shows them), and
// that one list makes the record's table columns, CSV columns and JSON object.
//
//   name     the JSON key and the CSV column; empty for a field shown in
//            tables only (a display of other fields, such as "epoch/phase");
//   header   the table column; empty for a field tables leave out;
//   kind     how a table shows the value; CSV and JSON show every number in
//            full precision and every text exactly;
//   in_json  false for a flat copy of part of a nested field, which CSV and
//            tables need and JSON already has inside the nested value.
//
// Absent values are "-" in tables, empty in CSV and null in JSON. Nested
// fields (lists or objects of records) appear in JSON only; CSV gives them
// sections of their own.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/output.h"

namespace zerin_cli {

using Json = nlohmann::ordered_json;

// How a table shows a field's value.
enum class Kind : std::uint8_t {
  Count,   // a number of things: 1,234
  Cycles,  // clock cycles: 1,234
  // Clock cycles summed over tiles (tile-cycles): 1,234. Never a stretch of
  // time, so a record table shows it in tile-ms, not ms.
  TileCycles,
  Id,       // a tile, epoch or phase number, or a raw counter value: 1234
  Ms,       // milliseconds: 0.012
  Percent,  // a ratio: 46.7%
  Decimal,  // a real number: 3.54
  Text,     // text, left-aligned; an empty text shows as "-"
  Nested,   // a list or object of records: JSON only
  Change,   // a relative change, signed: +4.7%
};

// A field's value: absent, a whole number, a real number, a text, nested
// records, or a signed whole number (a change: tables show its sign).
using Value = std::variant<std::monostate, std::uint64_t, double, std::string, Json, std::int64_t>;

template <std::unsigned_integral T>
Value value_of(T value) {
  return Value(std::in_place_type<std::uint64_t>, value);
}
template <std::signed_integral T>
Value value_of(T value) {
  return Value(std::in_place_type<std::int64_t>, value);
}
inline Value value_of(double value) { return Value(std::in_place_type<double>, value); }
inline Value value_of(std::string_view value) {
  return Value(std::in_place_type<std::string>, value);
}
inline Value value_of(const std::string& value) { return value_of(std::string_view(value)); }
inline Value value_of(Json value) { return Value(std::in_place_type<Json>, std::move(value)); }
template <typename T>
Value value_of(const std::optional<T>& value) {
  return value ? value_of(*value) : Value();
}

template <typename Record>
struct Field {
  std::string name;
  std::string header;
  Kind kind = Kind::Text;
  std::function<Value(const Record&)> value;
  bool in_json = true;
};

// Returns the field that shows a data member of the record.
template <typename Record, typename Member>
Field<Record> member(std::string name, std::string header, Kind kind, Member Record::*pointer) {
  return {std::move(name), std::move(header), kind,
          [pointer](const Record& record) { return value_of(record.*pointer); }};
}

// Returns the fields of `Inner` as fields of `Outer`, reading the inner record
// that `project` returns for an outer one.
template <typename Outer, typename Inner, typename Project>
std::vector<Field<Outer>> lifted(const std::vector<Field<Inner>>& fields, Project project) {
  std::vector<Field<Outer>> result;
  result.reserve(fields.size());
  for (const Field<Inner>& field : fields) {
    result.push_back(
        {field.name, field.header, field.kind,
         [value = field.value, project](const Outer& outer) { return value(project(outer)); },
         field.in_json});
  }
  return result;
}

// Returns the text a table shows for the value; "-" when absent.
std::string table_cell(Kind kind, const Value& value);

// Returns the text of the value in a record table: cycles as "1,234 cycles
// (0.001 ms)" and tile-cycles as "1,234 tile-cycles (0.001 tile-ms)" at the
// clock, when there is one; otherwise as table_cell.
std::string figure_cell(Kind kind, const Value& value, std::optional<std::uint64_t> clock_hz);

// Returns the CSV cell of the value: every digit of a number, texts exact,
// empty when absent.
std::string csv_cell(const Value& value);

// Returns the JSON of the value; null when absent.
Json json_value(const Value& value);

// Returns how a table aligns a column of this kind.
Align align_of(Kind kind);

// Returns the record as a JSON object of its named fields, in list order.
template <typename Record>
Json record_json(const std::vector<Field<Record>>& fields, const Record& record) {
  Json object = Json::object();
  for (const Field<Record>& field : fields) {
    if (!field.name.empty() && field.in_json) {
      object[field.name] = json_value(field.value(record));
    }
  }
  return object;
}

// Returns the records as a JSON list of objects.
template <typename Record>
Json list_json(const std::vector<Field<Record>>& fields,
               std::type_identity_t<std::span<const Record>> records) {
  Json list = Json::array();
  for (const Record& record : records) {
    list.push_back(record_json(fields, record));
  }
  return list;
}

// Returns one row per record: the fields with a header for the table format,
// the named fields that are not nested for CSV.
template <typename Record>
Table rows_table(const std::vector<Field<Record>>& fields,
                 std::type_identity_t<std::span<const Record>> records, Format format) {
  const bool csv = format == Format::Csv;
  std::vector<const Field<Record>*> shown;
  Table table;
  for (const Field<Record>& field : fields) {
    if (csv ? !field.name.empty() && field.kind != Kind::Nested : !field.header.empty()) {
      shown.push_back(&field);
      table.columns.push_back(csv ? Column{field.name}
                                  : Column{field.header, align_of(field.kind)});
    }
  }
  table.rows.reserve(records.size());
  for (const Record& record : records) {
    std::vector<std::string>& row = table.rows.emplace_back();
    row.reserve(shown.size());
    for (const Field<Record>* field : shown) {
      const Value value = field->value(record);
      row.push_back(csv ? csv_cell(value) : table_cell(field->kind, value));
    }
  }
  return table;
}

// Returns one record: as a two-column table of its headed fields (figure,
// value) for people, or as a one-row CSV of its named fields.
template <typename Record>
Table record_table(const std::vector<Field<Record>>& fields, const Record& record, Format format,
                   std::optional<std::uint64_t> clock_hz) {
  if (format == Format::Csv) {
    return rows_table(fields, std::span<const Record>(&record, 1), format);
  }
  Table table{{{"figure", Align::Left}, {"value", Align::Left}}, {}};
  for (const Field<Record>& field : fields) {
    if (!field.header.empty()) {
      table.rows.push_back({field.header, figure_cell(field.kind, field.value(record), clock_hz)});
    }
  }
  return table;
}

}  // namespace zerin_cli

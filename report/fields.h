// Output records described once. Every record a front end outputs is a list
// of fields, and that one list gives the record's JSON object, its CSV
// columns, its table columns, its Python columns and dtypes, its rows in
// docs/metrics.md and its JSON Schema. A field has
//
//   name     the JSON key, the CSV column and the Python name; empty for a
//            column that only tables show (a display of other fields, such as
//            "epoch/phase");
//   header   the table column; empty for a field tables leave out;
//   unit     what the figure measures, which also says how a table shows it;
//   type     the kind of its value (deduced from what the accessor returns,
//            so it cannot disagree with the values), whether it may be
//            absent and whether it may be negative: the Python dtype and the
//            JSON type follow from it;
//   meaning  one line, as the docs and the Python help give it;
//   views    where it appears besides tables: JSON, CSV and Python. A flat
//            copy of part of a nested value is in CSV and Python, not in
//            JSON, which holds it inside the nested value; a nested list is in
//            JSON alone, and CSV and Python give it a section or a frame of
//            its own;
//
// and the accessor that reads its value from a record. Absent values are "-"
// in tables, empty in CSV, null in JSON, and NaN, <NA> or None in Python.
// CSV and JSON give every number in full precision and every text exactly.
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

#include "report/table.h"

namespace zerin_report {

using Json = nlohmann::ordered_json;

// What a figure measures.
enum class Unit : std::uint8_t {
  Cycles,      // clock cycles: a length, or an offset on the time axis; 1,234
  TileCycles,  // cycles summed over tiles: never a stretch of time; 1,234
  Ms,          // milliseconds: 0.012
  TileMs,      // tile-cycles in milliseconds: 0.012
  Count,       // a number of things: 1,234
  Hz,          // a clock frequency: 1,234
  Ratio,       // a share, a plain number in JSON, CSV and Python: 46.7% in tables
  Change,      // a relative change: +4.7% in tables, with its sign
  Number,      // a real number of no unit (an average, a statistic): 3.54
  Id,          // a tile, epoch, phase or version number: 1234
  Counter,     // a value of a tile's 32-bit counter: 4294903250
  PValue,      // a test's p-value: 0.0123, <0.0001 below 0.0001
  Barrier,     // a barrier as [epoch, phase], shown 3/1 and sorted by epoch, then phase
  Text,        // a name or a word; left-aligned, "-" when empty
  None,        // a list or object of records, or a flag
};

// Returns the unit's name, as the docs and the HTML pages give it:
// "cycles", "tile-cycles", "p-value", ...; "-" for None.
std::string_view unit_name(Unit unit);

// The kind of a field's value.
enum class Type : std::uint8_t {
  Int,       // a whole number: int64 in Python (nullable Int64 when it may be absent)
  Uint32,    // a 32-bit counter or index of the sample frame: uint32 in Python
  Float,     // a real number: float64 in Python, NaN when absent
  Bool,      // true or false
  Category,  // a text of a small set (of fixed categories when the field lists them)
  Text,      // a text: str in Python, None when absent
  Nested,    // a list or object of records, or of texts: object in Python
  Pairs,     // a list of records, each a tuple of its values in Python
};

// Where a field appears besides tables.
struct Views {
  bool json = true;
  bool csv = true;
  bool python = true;
};

// What a field is, without its accessor: what the documentation, the JSON
// Schemas and the Python layouts are made of.
struct FieldInfo {
  std::string name;
  std::string header;
  Unit unit = Unit::Text;
  Type type = Type::Text;
  bool optional = false;  // may be absent
  bool negative = false;  // may be below 0
  std::string meaning;    // one line
  Views views;
  // The texts a Category takes, in order, when they are fixed; empty when
  // any text may occur.
  std::vector<std::string> categories;
  // More JSON Schema keywords for the value (a JSON object, as text), such
  // as {"minimum": 1}; the whole schema of a nested value that lists no
  // fields (a dict of texts).
  std::string schema;
  // The Python column where it is not `name` (one name the Python module
  // kept from before the two front ends shared their fields).
  std::string python_name;
  // The fields of the records of a nested list or object.
  std::vector<FieldInfo> nested;
  bool list = false;  // nested: a list of records, else one record
};

// Returns the name of the field in Python.
std::string python_name(const FieldInfo& field);

// A field's value: absent, a whole number, a signed whole number, a real
// number, a flag, a text, or nested records.
using Value =
    std::variant<std::monostate, std::uint64_t, std::int64_t, double, bool, std::string, Json>;

inline Value value_of(bool value) { return Value(std::in_place_type<bool>, value); }
template <std::integral T>
requires(!std::same_as<T, bool>) Value value_of(T value) {
  if constexpr (std::is_signed_v<T>) {
    return Value(std::in_place_type<std::int64_t>, value);
  } else {
    return Value(std::in_place_type<std::uint64_t>, value);
  }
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
  FieldInfo info;
  std::function<Value(const Record&)> value;
  // How CSV and tables write a nested value; unset for every other field.
  std::function<std::string(const Record&)> text;
};

// What a field adds to the common case: every view, the type of its values.
struct Options {
  Views views{};
  // Overrides the deduced type: Category for the texts of a small set,
  // Uint32, Pairs for a nested list.
  std::optional<Type> type{};
  std::vector<std::string> categories{};  // fixed categories; makes a text a Category
  bool negative = false;                  // a real number that may be below 0
  std::string schema{};
  std::string python_name{};
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct Deduced {
  Type type = Type::Text;
  bool optional = false;
  bool negative = false;
};

// The type of a field whose accessor returns a T.
template <typename T>
constexpr Deduced deduced() {
  if constexpr (IsOptional<T>::value) {
    Deduced inner = deduced<typename T::value_type>();
    inner.optional = true;
    return inner;
  } else if constexpr (std::is_same_v<T, bool>) {
    return {Type::Bool};
  } else if constexpr (std::is_integral_v<T>) {
    return {Type::Int, false, std::is_signed_v<T>};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {Type::Float};
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return {Type::Text};
  } else {
    static_assert(std::is_same_v<T, Json>, "a field's accessor returns a number, text or JSON");
    return {Type::Nested};
  }
}

// Returns the deduced description with the options applied.
FieldInfo described(std::string name, Unit unit, std::string header, std::string meaning,
                    Deduced deduced, Options options);

template <typename Record, typename Read>
using ReadType = std::remove_cvref_t<std::invoke_result_t<const Read&, const Record&>>;

}  // namespace detail

// Returns the field whose value `read` returns (a data member pointer or a
// function of the record).
template <typename Record, typename Read>
Field<Record> field(std::string name, Unit unit, std::string header, std::string meaning, Read read,
                    Options options = {}) {
  using T = detail::ReadType<Record, Read>;
  return {detail::described(std::move(name), unit, std::move(header), std::move(meaning),
                            detail::deduced<T>(), std::move(options)),
          [read](const Record& record) { return value_of(std::invoke(read, record)); },
          {}};
}

// Returns a column that only tables show: a display of other fields.
template <typename Record, typename Read>
Field<Record> display(std::string header, Unit unit, std::string meaning, Read read) {
  return field<Record>("", unit, std::move(header), std::move(meaning), std::move(read),
                       {.views = {false, false, false}});
}

// Returns the field with `text` as how CSV and tables write its value.
template <typename Record, typename Text>
Field<Record> with_text(Field<Record> field, Text text) {
  field.text = [text](const Record& record) { return std::string(text(record)); };
  return field;
}

// Returns the descriptions of the fields.
template <typename Record>
std::vector<FieldInfo> infos(const std::vector<Field<Record>>& fields) {
  std::vector<FieldInfo> result;
  result.reserve(fields.size());
  for (const Field<Record>& field : fields) {
    result.push_back(field.info);
  }
  return result;
}

// Returns the fields of `Inner` as fields of `Outer`, reading the inner record
// that `project` returns for an outer one.
template <typename Outer, typename Inner, typename Project>
std::vector<Field<Outer>> lifted(const std::vector<Field<Inner>>& fields, Project project) {
  std::vector<Field<Outer>> result;
  result.reserve(fields.size());
  for (const Field<Inner>& field : fields) {
    Field<Outer> outer{
        field.info,
        [value = field.value, project](const Outer& record) { return value(project(record)); },
        {}};
    if (field.text) {
      outer.text = [text = field.text, project](const Outer& record) {
        return text(project(record));
      };
    }
    result.push_back(std::move(outer));
  }
  return result;
}

// Appends the fields of `more` to `fields`.
template <typename Record>
void append(std::vector<Field<Record>>& fields, std::vector<Field<Record>> more) {
  fields.insert(fields.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
}

// Returns fractional cycles (a share of a wait, a signed gain) in
// milliseconds, as cycles_to_ms does whole ones: 0 with a clock of 0.
inline double ms_of(double cycles, std::uint64_t clock_hz) {
  return clock_hz == 0 ? 0.0 : cycles * 1000.0 / static_cast<double>(clock_hz);
}

// Returns fractional cycles as a table shows them: rounded to whole cycles,
// floored at 0.
std::uint64_t rounded_cycles(double cycles);

// Returns part / whole; absent when whole is 0.
inline std::optional<double> share_of(double part, std::uint64_t whole) {
  return whole == 0 ? std::nullopt : std::optional(part / static_cast<double>(whole));
}

// Returns the text a table shows for the value; "-" when absent.
std::string table_cell(Unit unit, const Value& value);

// Returns the text of the value in a record table: cycles as "1,234 cycles
// (0.001 ms)" and tile-cycles as "1,234 tile-cycles (0.001 tile-ms)" at the
// clock, when there is one; otherwise as table_cell.
std::string figure_cell(Unit unit, const Value& value, std::optional<std::uint64_t> clock_hz);

// Returns the CSV cell of the value: every digit of a number, texts exact,
// empty when absent.
std::string csv_cell(const Value& value);

// Returns the JSON of the value; null when absent.
Json json_value(const Value& value);

// Returns how a table aligns a column of this unit: texts (and nested values
// written out as text) left, numbers right.
Align align_of(Unit unit);

// Returns the record as a JSON object of its fields in JSON, in list order.
template <typename Record>
Json record_json(const std::vector<Field<Record>>& fields, const Record& record) {
  Json object = Json::object();
  for (const Field<Record>& field : fields) {
    if (!field.info.name.empty() && field.info.views.json) {
      object[field.info.name] = json_value(field.value(record));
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

// Returns whether CSV (`csv`) or a table shows the field.
template <typename Record>
bool shown_in(const Field<Record>& field, bool csv) {
  return csv ? !field.info.name.empty() && field.info.views.csv : !field.info.header.empty();
}

// Returns one row per record: the fields with a header for the table format,
// the fields in CSV for CSV.
template <typename Record>
Table rows_table(const std::vector<Field<Record>>& fields,
                 std::type_identity_t<std::span<const Record>> records, Format format) {
  const bool csv = format == Format::Csv;
  std::vector<const Field<Record>*> shown;
  Table table;
  for (const Field<Record>& field : fields) {
    if (shown_in(field, csv)) {
      shown.push_back(&field);
      table.columns.push_back(csv ? Column{field.info.name}
                                  : Column{field.info.header, align_of(field.info.unit)});
    }
  }
  table.rows.reserve(records.size());
  for (const Record& record : records) {
    std::vector<std::string>& row = table.rows.emplace_back();
    row.reserve(shown.size());
    for (const Field<Record>* field : shown) {
      if (field->text) {
        std::string cell = field->text(record);
        row.push_back(csv || !cell.empty() ? std::move(cell) : std::string(kAbsent));
      } else {
        const Value value = field->value(record);
        row.push_back(csv ? csv_cell(value) : table_cell(field->info.unit, value));
      }
    }
  }
  return table;
}

// Returns one record: as a two-column table of its headed fields (figure,
// value) for people, or as a one-row CSV of its fields in CSV.
template <typename Record>
Table record_table(const std::vector<Field<Record>>& fields, const Record& record, Format format,
                   std::optional<std::uint64_t> clock_hz) {
  if (format == Format::Csv) {
    return rows_table(fields, std::span<const Record>(&record, 1), format);
  }
  Table table{{{"figure", Align::Left}, {"value", Align::Left}}, {}};
  for (const Field<Record>& field : fields) {
    if (!field.info.header.empty()) {
      std::string cell = field.text ? field.text(record)
                                    : figure_cell(field.info.unit, field.value(record), clock_hz);
      table.rows.push_back({field.info.header, cell.empty() ? std::string(kAbsent) : cell});
    }
  }
  return table;
}

// A nested list of records (a span or vector of `Inner`, which `read`
// returns), in JSON alone unless the options say otherwise.
template <typename Record, typename Inner, typename Read>
Field<Record> list_of(std::string name, std::string meaning, std::vector<Field<Inner>> inner,
                      Read read, Options options = {.views = {true, false, false}}) {
  Field<Record> result{detail::described(std::move(name), Unit::None, "", std::move(meaning),
                                         {Type::Nested}, std::move(options)),
                       {},
                       {}};
  result.info.nested = infos(inner);
  result.info.list = true;
  result.value = [inner = std::move(inner), read](const Record& record) {
    return value_of(list_json(inner, std::span<const Inner>(std::invoke(read, record))));
  };
  return result;
}

// A nested record (`read` returns a const reference to an `Inner`, or to an
// optional one), in JSON alone unless the options say otherwise.
template <typename Record, typename Inner, typename Read>
Field<Record> object_of(std::string name, std::string meaning, std::vector<Field<Inner>> inner,
                        Read read, Options options = {.views = {true, false, false}}) {
  using T = detail::ReadType<Record, Read>;
  constexpr bool kOptional = detail::IsOptional<T>::value;
  Field<Record> result{detail::described(std::move(name), Unit::None, "", std::move(meaning),
                                         {Type::Nested, kOptional}, std::move(options)),
                       {},
                       {}};
  result.info.nested = infos(inner);
  result.value = [inner = std::move(inner), read](const Record& record) -> Value {
    const T& object = std::invoke(read, record);
    if constexpr (kOptional) {
      return object ? value_of(record_json(inner, *object)) : Value();
    } else {
      return value_of(record_json(inner, object));
    }
  };
  return result;
}

}  // namespace zerin_report

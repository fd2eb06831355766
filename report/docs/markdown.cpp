// The Markdown made from the catalogue: docs/fields.md whole, and the field
// tables inside docs/metrics.md, whose prose around them is written by hand.
#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>

#include "report/catalogue.h"
#include "report/docs/documents.h"

namespace zerin_report::docs {
namespace {

constexpr std::string_view kBlockStart = "<!-- fields ";
constexpr std::string_view kBlockEnd = "<!-- end fields -->";

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::Cycles:
      return "cycles";
    case Unit::TileCycles:
      return "tile-cycles";
    case Unit::Ms:
      return "ms";
    case Unit::TileMs:
      return "tile-ms";
    case Unit::Count:
      return "count";
    case Unit::Hz:
      return "Hz";
    case Unit::Ratio:
      return "ratio";
    case Unit::Change:
      return "change";
    case Unit::Number:
      return "number";
    case Unit::Id:
      return "id";
    case Unit::Counter:
      return "counter value";
    case Unit::Text:
      return "text";
    case Unit::None:
      return "-";
  }
  return "-";
}

// Returns "JSON, CSV, Python" as far as the field appears in them; "table"
// for a column only tables show.
std::string views_text(const FieldInfo& field) {
  std::string views;
  const auto add = [&views](bool shown, std::string_view name) {
    if (shown) {
      views += views.empty() ? "" : ", ";
      views += name;
    }
  };
  add(field.views.json, "JSON");
  add(field.views.csv, "CSV");
  add(field.views.python, "Python");
  return views.empty() ? "table" : views;
}

// Returns the text with the characters a Markdown table cell cannot hold
// escaped.
std::string cell(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '|') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// The name cell: the JSON/CSV name, the Python name where it differs.
std::string name_cell(const FieldInfo& field) {
  std::string name = field.name.empty() ? "—" : "`" + cell(field.name) + "`";
  if (!field.python_name.empty()) {
    name += " (Python `" + cell(field.python_name) + "`)";
  }
  return name;
}

// The unit as a reader of the glossary wants it: what is measured, and
// whether the value is real or signed.
std::string unit_cell(const FieldInfo& field) {
  if (field.type == Type::Nested || field.type == Type::Pairs) {
    const bool list = field.list || (field.nested.empty() &&
                                     field.schema.find(R"("array")") != std::string::npos);
    return list ? "list" : "object";
  }
  if (field.type == Type::Bool) {
    return "flag";
  }
  std::string unit(unit_name(field.unit));
  const bool cycles = field.unit == Unit::Cycles || field.unit == Unit::TileCycles;
  const bool measure = cycles || field.unit == Unit::Ms || field.unit == Unit::TileMs ||
                       field.unit == Unit::Ratio || field.unit == Unit::Number;
  if (cycles && field.type == Type::Float) {
    unit += field.negative ? " (real, signed)" : " (real)";
  } else if (field.negative && measure) {
    unit += " (signed)";
  }
  return unit;
}

// Returns whether a layout of their own lists the fields (a layout may hold
// more, such as the keys of the record they sit in).
bool own_layout(const std::vector<FieldInfo>& fields) {
  const auto listed = [&fields](const Layout& layout) {
    return std::all_of(fields.begin(), fields.end(), [&layout](const FieldInfo& field) {
      return field.name.empty() ||
             std::any_of(layout.fields.begin(), layout.fields.end(),
                         [&field](const FieldInfo& other) { return other.name == field.name; });
    });
  };
  return std::any_of(layouts().begin(), layouts().end(), listed);
}

// Appends the rows of the fields, a nested record's members after it as
// `record.member` (where the record is) unless a layout of their own lists
// them.
void add_rows(std::string& table, const std::vector<FieldInfo>& fields, const std::string& prefix,
              const Views& within) {
  for (const FieldInfo& field : fields) {
    FieldInfo shown = field;
    if (!field.name.empty()) {
      shown.name = prefix + field.name;
    }
    shown.views = {within.json && field.views.json, within.csv && field.views.csv,
                   within.python && field.views.python};
    table += "| " + (field.header.empty() ? std::string("—") : cell(field.header)) + " | " +
             name_cell(shown) + " | " + unit_cell(field) + " | " + views_text(shown) + " | " +
             cell(field.meaning) + " |\n";
    if (!field.nested.empty() && !own_layout(field.nested)) {
      add_rows(table, field.nested, shown.name + ".", shown.views);
    }
  }
}

// The field table of a layout in docs/metrics.md.
std::string metrics_table(const Layout& layout) {
  std::string table = "| Table | JSON / CSV | Unit | In | Definition |\n|---|---|---|---|---|\n";
  add_rows(table, layout.fields, "", Views{});
  return table;
}

}  // namespace

std::string fields_document() {
  std::ostringstream out;
  out << "<!-- Generated by zerin-catalogue-docs from the report catalogue (report/): do not "
         "edit.\n"
         "     Regenerate: cmake --build --preset release --target zerin-catalogue-docs &&\n"
         "     build/release/report/docs/zerin-catalogue-docs . -->\n"
         "# Output fields of zerin-profile\n\n"
         "Every record the command line, the Python module and the JSON outputs give, field by "
         "field: its name (the JSON member, CSV column and DataFrame column), its table header, "
         "unit, value type (the Python type: `nint` is a nullable integer) and meaning. "
         "[metrics.md](metrics.md) defines each figure in full.\n";
  for (const Layout& layout : layouts()) {
    out << "\n## `" << layout.id << "`\n\n"
        << "| Name | Table | Unit | Type | In | Meaning |\n|---|---|---|---|---|---|\n";
    for (const FieldInfo& field : layout.fields) {
      out << "| " << name_cell(field) << " | " << (field.header.empty() ? "—" : cell(field.header))
          << " | " << unit_name(field.unit) << " | " << python_type(field)
          << (field.optional ? ", may be absent" : "") << " | " << views_text(field) << " | "
          << cell(field.meaning) << " |\n";
    }
  }
  return out.str();
}

Filled metrics_document(std::string_view current) {
  Filled filled;
  std::size_t line_number = 0;
  const Layout* open = nullptr;  // the layout of the block being replaced
  std::size_t open_line = 0;
  while (!current.empty()) {
    const std::size_t end = current.find('\n');
    const std::string_view line = current.substr(0, end);
    current.remove_prefix(end == std::string_view::npos ? current.size() : end + 1);
    ++line_number;
    const auto error = [&filled, line_number](const std::string& what) {
      filled.error = "line " + std::to_string(line_number) + ": " + what;
      return filled;
    };
    if (line.starts_with(kBlockStart) && line != kBlockEnd) {
      if (open != nullptr) {
        return error("a field table starts inside another");
      }
      if (!line.ends_with(" -->")) {
        return error("a field table's marker is `<!-- fields LAYOUT -->`");
      }
      const std::string_view id =
          line.substr(kBlockStart.size(), line.size() - kBlockStart.size() - 4);
      open = find_layout(id);
      if (open == nullptr) {
        return error("no layout `" + std::string(id) + "` in the catalogue");
      }
      open_line = line_number;
      filled.text += std::string(line) + "\n" + metrics_table(*open);
    } else if (line == kBlockEnd) {
      if (open == nullptr) {
        return error("`" + std::string(kBlockEnd) + "` without its start");
      }
      open = nullptr;
      filled.text += std::string(line) + "\n";
    } else if (open == nullptr) {
      filled.text += std::string(line) + (end == std::string_view::npos ? "" : "\n");
    }
  }
  if (open != nullptr) {
    filled.error = "line " + std::to_string(open_line) + ": the field table of `" + open->id +
                   "` has no `" + std::string(kBlockEnd) + "`";
  }
  return filled;
}

}  // namespace zerin_report::docs

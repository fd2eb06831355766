// The catalogue: every record layout the front ends output, by name, and the
// JSON layout of every command. The documentation (docs/metrics.md's field
// tables and docs/schemas/) is generated from it, and the Python module takes
// its frames' columns, dtypes and help from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/fields.h"

namespace zerin_report {

// One record layout: its fields as every front end shows them.
struct Layout {
  std::string id;  // "waits.barriers": the command, then the record
  std::vector<FieldInfo> fields;
};

// Every layout, in the order of the documentation.
const std::vector<Layout>& layouts();

// Returns the layout of this id; absent for an unknown one.
const Layout* find_layout(std::string_view id);

// The JSON output of one command: its envelope (with the axis when it
// places samples) and its results, once per variant of their layout (diff's
// groups have the key of their grouping).
struct CommandLayout {
  std::string command;
  bool placed = true;
  std::vector<std::vector<FieldInfo>> variants;
};

const std::vector<CommandLayout>& command_layouts();

// Returns the Python type of a field: int, nint (nullable), uint32, float,
// bool, category, text or object.
std::string_view python_type(const FieldInfo& field);

}  // namespace zerin_report

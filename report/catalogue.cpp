/*
 * Builds the catalogue once and lazily: the record layouts, and the JSON layout of every command.
 * It also maps field types to Python type names. Each layout is the FieldInfo list that infos()
 * takes from a report module's field list, built with placeholder arguments. make_layouts and
 * make_command_layouts run only to initialize the function-local statics in layouts() and
 * command_layouts(). Later calls therefore get the same vectors, and the pointers that find_layout
 * returns stay valid for the life of the program.
 */
#include "report/catalogue.h"

#include <algorithm>

#include "report/calibration.h"
#include "report/check.h"
#include "report/critical_path.h"
#include "report/diff.h"
#include "report/envelope.h"
#include "report/exchanges.h"
#include "report/info.h"
#include "report/phases.h"
#include "report/query.h"
#include "report/waits.h"
#include "report/what_if.h"

namespace zerin_report {
namespace {

// The layouts are made with neutral arguments (a clock of 0, no arrivals):
// they change values, never the fields. Tables show every column they can.
std::vector<Layout> make_layouts() {
  using zerin_profile::GroupBy;
  // The order here is the documentation order that layouts() promises. Each id is the command and
  // the record joined by a dot. find_layout returns the first match, so a duplicate id would hide
  // every later entry with that id.
  std::vector<Layout> all{
      {"envelope", infos(envelope_fields(true))},
      {"input", infos(input_fields(true))},
      {"info.profile", infos(info_fields())},
      {"info.samples", infos(placed_sample_fields())},
      {"info.steps", infos(step_fields())},
      {"query.report", infos(report_fields(GroupBy::Kernel, 0))},
      {"query.groups", infos(group_fields(GroupBy::Kernel))},
      {"query.samples", infos(sample_fields(0))},
      {"exchanges.barriers", infos(barrier_fields(0, {}))},
      {"exchanges.summary", infos(summary_fields())},
      {"phases.phases", infos(phase_fields(0, {}))},
      {"phases.kernels", infos(kernel_row_fields())},
      {"waits.report", infos(waits_fields(0))},
      {"waits.barriers", infos(barrier_wait_fields(0))},
      {"waits.blame", infos(blame_row_fields())},
      {"waits.tiles", infos(tile_wait_fields(0))},
      {"waits.kernels", infos(kernel_wait_fields(0))},
      {"critical-path.report", infos(critical_path_fields(0, 0))},
      {"critical-path.kernels", infos(path_kernel_fields(0, 0))},
      {"critical-path.kinds", infos(path_kind_fields(0, 0))},
      {"critical-path.segments", infos(path_segment_fields(0))},
      {"what-if.changes", infos(changes_fields())},
      {"what-if.summary", infos(what_if_fields(0))},
      {"what-if.barriers", infos(barrier_gain_fields())},
      {"calibrate.database", infos(database_fields())},
      {"calibrate.measurements", infos(measurement_fields())},
      {"check.report", infos(check_fields())},
      {"check.findings", infos(finding_fields())},
      {"diff.report", infos(diff_fields(zerin_profile::DiffGrouping::OperationKernel))},
  };
  // One key layout per grouping, named "diff.key." plus the grouping's name, because the key
  // fields differ with the grouping. They come after diff.report and before diff.groups.
  for (const zerin_profile::DiffGrouping grouping : kGroupings) {
    all.push_back({"diff.key." + std::string(zerin_profile::grouping_name(grouping)),
                   infos(diff_key_fields(grouping))});
  }
  all.push_back({"diff.groups", infos(group_diff_fields(true, true))});
  all.push_back({"diff.barriers", infos(barrier_diff_fields())});
  all.push_back({"diff.tiles", infos(tile_diff_fields())});
  all.push_back({"diff.run", infos(run_diff_fields())});
  all.push_back({"diff.runs", infos(run_input_fields())});
  // The diff entries appended last keep diff's layouts together at the end of the documentation
  // order.
  return all;
}

// The bool is CommandLayout::placed, whether the envelope carries the axis; calibrate and diff are
// false. Reports whose fields take a whole report are given default-constructed ones, relying on
// the rule above that arguments change values, not fields.
std::vector<CommandLayout> make_command_layouts() {
  using zerin_profile::GroupBy;
  std::vector<CommandLayout> commands{
      {"query", true, {infos(report_fields(GroupBy::Kernel, 0))}},
      {"exchanges", true, {infos(exchanges_fields(ExchangesReport{}))}},
      {"phases", true, {infos(phases_fields(PhasesReport{}))}},
      {"calibrate", false, {infos(calibrate_fields())}},
      {"info", true, {infos(info_fields())}},
      {"waits", true, {infos(waits_fields(0))}},
      {"critical-path", true, {infos(critical_path_fields(0, 0))}},
      {"what-if", true, {infos(what_if_report_fields(0))}},
      {"check", true, {infos(check_fields())}},
      {"diff", false, {}},
  };
  // diff starts with no variants and gets one per grouping, in kGroupings order. This relies on
  // diff being the last command in the list above.
  for (const zerin_profile::DiffGrouping grouping : kGroupings) {
    commands.back().variants.push_back(infos(diff_fields(grouping)));
  }
  return commands;
}

}  // namespace

const std::vector<Layout>& layouts() {
  // Built once, on the first call; the returned reference stays valid for the rest of the program.
  static const std::vector<Layout> all = make_layouts();
  return all;
}

const Layout* find_layout(std::string_view id) {
  const std::vector<Layout>& all = layouts();
  const auto found =
      std::find_if(all.begin(), all.end(), [id](const Layout& layout) { return layout.id == id; });
  // A linear search that returns a pointer into the static vector, or nullptr for an unknown id.
  return found == all.end() ? nullptr : &*found;
}

const std::vector<CommandLayout>& command_layouts() {
  static const std::vector<CommandLayout> all = make_command_layouts();
  return all;
}

// Only Int is split by optionality ("nint" versus "int"); an optional field of any other type gets
// the same name as a required one.
std::string_view python_type(const FieldInfo& field) {
  switch (field.type) {
    case Type::Int:
      return field.optional ? "nint" : "int";
    case Type::Uint32:
      return "uint32";
    case Type::Float:
      return "float";
    case Type::Bool:
      return "bool";
    case Type::Category:
      return "category";
    case Type::Text:
      return "text";
    case Type::Nested:
    case Type::Pairs:
      return "object";
  }
  // Reached only for a value outside the listed enumerators, since every case above returns.
  return "object";
}

}  // namespace zerin_report

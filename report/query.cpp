/*
 * Builds the field lists that describe a query report in every output: the report's own figures,
 * then a nested list of group summaries and a nested list of the longest samples. report_fields
 * composes group_fields and sample_fields, so the grouping passed in decides the title and text of
 * each group's first table column, and the clock passed in converts each sample's duration to
 * milliseconds. group_header and group_text work as a pair: one titles the group column, the other
 * fills its cells, both chosen by the same GroupBy. dimensions_json turns a group's dimension map
 * into a JSON object for the structured views.
 */
#include "report/query.h"

#include "profile/time_base.h"
#include "report/info.h"

namespace zerin_report {
namespace {

using zerin_profile::GroupBy;
using zerin_profile::GroupSummary;
using zerin_profile::MetadataEntry;
using zerin_profile::QueryReport;
using zerin_profile::SampleRecord;

// A group as its table column shows it: phase groups as epoch/phase and tile
// groups by number, from the dimensions; the others by name.
std::string group_text(GroupBy group_by, const GroupSummary& group) {
  // Looks a dimension up by key and returns a copy of its text, or nullopt when the group lacks
  // that key, so the branches below can test presence before using it.
  const auto dimension = [&group](const char* name) -> std::optional<std::string> {
    const auto found = group.dimensions.find(name);
    return found == group.dimensions.end() ? std::nullopt : std::optional(found->second);
  };
  // A phase group shows as epoch/phase only when both dimensions are present; for example epoch
  // "3" and phase "7" give "3/7". If either is missing, control falls through to the group's name.
  if (group_by == GroupBy::Phase) {
    const auto epoch = dimension("epoch");
    const auto phase = dimension("phase");
    if (epoch && phase) {
      return *epoch + "/" + *phase;
    }
  } else if (group_by == GroupBy::Tile) {
    // A tile group shows its physicalTile dimension text unchanged, for example "12", rather than
    // the longer library name.
    if (const auto tile = dimension("physicalTile")) {
      return *tile;
    }
  }
  // Kind, kernel, operation and metadata groups, and phase or tile groups missing their
  // dimensions, all show the library's name.
  return group.name;
}

}  // namespace

// The titles match what group_text puts in the column, so the Phase title "epoch/phase" sits above
// cells such as "3/7".
std::string group_header(GroupBy group_by) {
  switch (group_by) {
    case GroupBy::Kind:
      return "kind";
    case GroupBy::Kernel:
      return "kernel";
    case GroupBy::Operation:
      return "operation";
    case GroupBy::Phase:
      return "epoch/phase";
    case GroupBy::Tile:
      return "tile";
    case GroupBy::Metadata:
      return "metadata value";
  }
  // Every listed enumerator returns above; this line is reached only for a value outside them, and
  // it keeps the function from ending without a return.
  return "group";
}

// Each dimension becomes a string property. Starting from an explicit empty object means a group
// without dimensions still yields an object, as kDimensionsSchema describes.
Json dimensions_json(const zerin_profile::Dimensions& dimensions) {
  Json object = Json::object();
  for (const auto& [name, value] : dimensions) {
    object[name] = value;
  }
  return object;
}

// The nested lists are built here from group_fields(group_by) and sample_fields(clock_hz); the
// same clock_hz should be the profile's, or the samples' milliseconds will not match the report's
// clock_hz field.
std::vector<Field<QueryReport>> report_fields(GroupBy group_by, std::uint64_t clock_hz) {
  using R = QueryReport;
  return {
      field<R>("clock_hz", Unit::Hz, "clock Hz", "The tiles' clock frequency, from the profile.",
               &R::clock_hz),
      field<R>("tile_count", Unit::Count, "tiles",
               "Tiles in the profile, including tiles without samples.", &R::tile_count),
      field<R>("sample_count", Unit::Count, "samples", "Samples in the profile, matched or not.",
               &R::sample_count),
      field<R>("matched_sample_count", Unit::Count, "matched",
               "Samples that meet every filter and have a non-zero length on the axis. Samples "
               "dropped by the crop, and zero-length samples, never match.",
               &R::matched_sample_count),
      field<R>("profile_span_cycles", Unit::Cycles, "span",
               "The latest end of any sample on the axis.", &R::profile_span_cycles),
      field<R>("profile_span_ms", Unit::Ms, "span ms", "The span in milliseconds.",
               &R::profile_span_ms),
      field<R>("at_offset", Unit::Cycles, "at offset",
               "The `--at` offset, echoed: only samples running at that cycle (offset ≤ at < "
               "offset + duration) matched; absent without it.",
               &R::at_offset),
      list_of<R>("groups", "The groups, in report order (section `groups`).",
                 group_fields(group_by), &R::groups),
      list_of<R>("samples", "The longest matched samples (section `samples`).",
                 sample_fields(clock_hz), &R::samples),
  };
}

// The stored `name` keeps the library's wording for the structured views, while the display field
// beside it carries group_text under group_header's title. The display lambda captures group_by by
// value, so the returned fields stay usable after this call returns.
std::vector<Field<GroupSummary>> group_fields(GroupBy group_by) {
  using R = GroupSummary;
  return {
      field<R>("name", Unit::Text, "",
               "The group, as the library names it: the kernel (`(no kernel)` for none), the "
               "kind, the operation, `phase <phase>/<epoch>`, `tile <n>`, or the metadata value "
               "(`(missing)` for none).",
               &R::name),
      display<R>(group_header(group_by), Unit::Text,
                 "The group as the grouping names it: a phase group as `epoch/phase`, a tile "
                 "group by its number, any other by its name.",
                 [group_by](const R& group) { return group_text(group_by, group); }),
      field<R>("dimensions", Unit::None, "",
               "What the name is made of: `phase` and `epoch`, `physicalTile`, or `metadataKey` "
               "and `metadataValue`; empty for the other groupings.",
               [](const R& group) { return dimensions_json(group.dimensions); },
               {.views = {true, false, true}, .schema = kDimensionsSchema}),
      field<R>("sample_count", Unit::Count, "samples", "Matched samples in the group.",
               &R::sample_count),
      field<R>("tile_count", Unit::Count, "tiles", "Distinct physical tiles among them.",
               &R::tile_count),
      field<R>("phase_count", Unit::Count, "", "Distinct (phase, epoch) pairs among them.",
               &R::phase_count),
      field<R>("phase_cycles", Unit::Cycles, "phase cycles",
               "Cycles during which at least one sample of the group was running: the length of "
               "the union of their [offset, end) intervals.",
               &R::phase_cycles),
      field<R>("phase_ms", Unit::Ms, "phase ms", "Phase cycles in milliseconds.", &R::phase_ms),
      field<R>("work_cycles", Unit::Cycles, "work cycles",
               "Sum of the samples' lengths; exceeds phase cycles when samples run at once on "
               "several tiles.",
               &R::work_cycles),
      field<R>("average_active_tiles", Unit::Number, "active tiles",
               "`work cycles / phase cycles`: how many tiles were busy with the group on average "
               "while it ran; 0 without phase cycles.",
               &R::average_active_tiles),
      field<R>("useful_cycles", Unit::Cycles, "",
               "Sum of the `usefulCycles` metadata of the samples whose useful work is available: "
               "uncut samples whose `usefulCycles` and `physicalWorkCycles` are both non-negative "
               "decimal numbers with useful ≤ physical.",
               &R::useful_cycles),
      field<R>("estimated_work_cycles", Unit::Cycles, "",
               "Sum of the lengths of those same samples.", &R::estimated_work_cycles),
      field<R>("useful_utilization", Unit::Ratio, "useful",
               "`useful_cycles / estimated_work_cycles`: the share of the samples' run time that "
               "did useful work. Absent when no sample has useful work available.",
               &R::useful_utilization),
      field<R>("work_lane_occupancy", Unit::Ratio, "lane occupancy",
               "`useful_cycles / Σ physicalWorkCycles` over the same samples: the share of the "
               "work issued that was useful. Absent when that sum is 0.",
               &R::work_lane_occupancy),
      field<R>("device_useful_utilization", Unit::Ratio, "device useful",
               "`useful_cycles / (phase cycles × tiles in the profile)`: the useful share of the "
               "whole device while the group ran, empty tiles included. Absent without useful "
               "work or phase cycles.",
               &R::device_useful_utilization),
      field<R>("mean_cycles", Unit::Cycles, "", "`work cycles / samples`.", &R::mean_cycles),
      field<R>("p50_cycles", Unit::Cycles, "p50",
               "Median sample length: the element at index ⌊(n − 1) × 50 / 100⌋ of the ascending "
               "lengths (the lower neighbour, never interpolated).",
               &R::p50_cycles),
      field<R>("p95_cycles", Unit::Cycles, "p95",
               "The element at index ⌊(n − 1) × 95 / 100⌋ of the ascending lengths.",
               &R::p95_cycles),
      field<R>("maximum_cycles", Unit::Cycles, "max", "The longest sample.", &R::maximum_cycles),
      field<R>("first_offset", Unit::Cycles, "", "The earliest offset of a sample of the group.",
               &R::first_offset),
      field<R>("last_offset", Unit::Cycles, "", "The latest end of a sample of the group.",
               &R::last_offset),
  };
}

std::vector<Field<SampleRecord>> sample_fields(std::uint64_t clock_hz) {
  using R = SampleRecord;
  // Describes one metadata entry; it is the element layout of the nested `metadata` list below.
  const std::vector<Field<MetadataEntry>> entry{
      field<MetadataEntry>("name", Unit::Text, "", "The entry's name.", &MetadataEntry::name),
      field<MetadataEntry>("value", Unit::Text, "", "Its value.", &MetadataEntry::value),
  };
  // The `duration` field keeps its key but is exposed to Python as duration_cycles, beside the
  // separate duration_ms.
  return {
      field<R>("physical_tile", Unit::Id, "tile", "The tile that ran the sample.",
               &R::physical_tile),
      field<R>("offset", Unit::Cycles, "offset", "Start on the axis.", &R::offset),
      field<R>("duration", Unit::Cycles, "duration",
               "Length on the axis: shorter than the sample when the crop cut it.", &R::duration,
               {.python_name = "duration_cycles"}),
      field<R>("duration_ms", Unit::Ms, "ms", "The duration in milliseconds.",
               [clock_hz](const R& sample) {
                 // clock_hz is captured when the field list is built, not read from the sample, so
                 // every sample of one list is converted with the same clock.
                 return zerin_profile::cycles_to_ms(sample.duration, clock_hz);
               }),
      field<R>("epoch", Unit::Id, "", "The step's epoch.", &R::epoch),
      field<R>("phase", Unit::Id, "", "The step's phase.", &R::phase),
      display<R>("epoch/phase", Unit::Text, "The step's epoch and phase.",
                 [](const R& sample) { return barrier_text(sample.epoch, sample.phase); }),
      field<R>("kind", Unit::Text, "kind",
               "`exchange`, `compute`, `synchronization`, `idle`, or `unknown`.", &R::kind,
               {.categories = step_kind_categories()}),
      field<R>("operation", Unit::Text, "operation", "The step's operation.", &R::operation),
      field<R>("kernel", Unit::Text, "kernel",
               "The step's kernel; `-` in tables (empty in CSV and JSON) for none.", &R::kernel),
      with_text(
          list_of<R>("metadata",
                     "Every metadata entry of the step, `{name, value}`, in order; in Python "
                     "a list of (name, value) pairs; in the HTML report `name=value name=value`.",
                     entry, &R::metadata, {.views = {true, false, true}, .type = Type::Pairs}),
          [](const R& sample) {
            // Builds the HTML text of the metadata list; an empty list gives an empty string.
            std::string text;
            for (const MetadataEntry& item : sample.metadata) {
              // Entries are joined as name=value with one space between them and no quoting:
              // entries (a, 1) and (b, 2) give "a=1 b=2". The separator is skipped only while the
              // text is still empty, that is before the first entry.
              text += (text.empty() ? "" : " ") + item.name + "=" + item.value;
            }
            return text;
          }),
  };
}

}  // namespace zerin_report

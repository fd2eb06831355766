/*
 * Collects the whole-profile facts behind the info report and describes the fields of that report,
 * of placed samples and of steps. profile_info fixes the time axis first, then scans every sample
 * of every tile to find the span, and takes the first-sample spread from the same axis origin.
 * info_fields lifts the axis facts into ProfileInfo fields and splices them into fixed places in
 * its list. The sample and step fields have no table headers, and every one of them has only its
 * Python view switched on.
 */
#include "report/info.h"

#include <algorithm>

#include "core/kinds.h"
#include "profile/time_base.h"

namespace zerin_report {

// Returns the fixed step-kind names in their order, with the unknown-kind name appended last, so a
// kind outside the table still has a category.
std::vector<std::string> step_kind_categories() {
  std::vector<std::string> names(zerin_profile::kStepKindNames.begin(),
                                 zerin_profile::kStepKindNames.end());
  names.emplace_back(zerin_profile::kUnknownKindName);
  return names;
}

ProfileInfo profile_info(const zerin_profile::CompactProfile& profile, bool shared_clock) {
  ProfileInfo info;
  // The axis must be set before the loop and the spread below, since both read info.axis.axis.
  info.axis = axis_facts(profile, shared_clock);
  info.clock_hz = profile.clock_hz();
  info.tile_count = profile.tiles().size();
  info.sample_count = profile.sample_count();
  for (const zerin_profile::TileColumns& tile : profile.tiles()) {
    // A tile with no samples is counted here and adds nothing to the span.
    if (tile.size() == 0) {
      ++info.empty_tile_count;
    }
    // Each sample's end is taken as place puts it on the axis, not as its raw counter value; the
    // span is the largest such end, and stays 0 when no tile has a sample.
    for (std::size_t s = 0; s < tile.size(); ++s) {
      info.span_cycles = std::max(
          info.span_cycles,
          zerin_profile::place(info.axis.axis, tile.start_cycles[s], tile.end_cycles[s]).end);
    }
  }
  info.span_ms = zerin_profile::cycles_to_ms(info.span_cycles, info.clock_hz);
  // Counts entries of the step table, which can be fewer than the samples that ran them.
  info.distinct_steps = profile.steps().size();
  info.first_sample_spread_cycles =
      zerin_profile::initial_sample_entry_span(profile, info.axis.axis.origin);
  return info;
}

// The axis facts come from their own field list, read through info.axis.
std::vector<Field<ProfileInfo>> info_fields() {
  using R = ProfileInfo;
  // The JSON envelope's input states the axis already; CSV has no envelope.
  std::vector<Field<R>> axis =
      lifted<R>(axis_fields(), [](const R& info) -> const AxisFacts& { return info.axis; });
  // The axis fields are kept out of JSON, because the JSON envelope states the axis already; they
  // stay in CSV, tables and Python.
  for (Field<R>& field : axis) {
    field.info.views.json = false;
  }
  // The first two axis fields sit between span_ms and first_sample_spread_cycles, and the rest
  // follow at the end. Indexing axis[0] and axis[1] requires axis_fields to return at least two
  // fields.
  std::vector<Field<R>> fields{
      field<R>("format_version", Unit::Text, "format version",
               "The `version` the file declares (`major.minor`); of a `.zpc` file, the version in "
               "its header. Absent when it cannot be read again (standard input, a pipe).",
               &R::format_version),
      field<R>("clock_hz", Unit::Hz, "clock Hz", "The tiles' clock frequency.", &R::clock_hz),
      field<R>("tile_count", Unit::Count, "tiles", "Tiles in the profile.", &R::tile_count),
      field<R>("empty_tile_count", Unit::Count, "tiles without samples",
               "Tiles that recorded nothing.", &R::empty_tile_count),
      field<R>("sample_count", Unit::Count, "samples", "Samples over all tiles.", &R::sample_count),
      field<R>("distinct_steps", Unit::Count, "distinct steps",
               "Different steps the samples ran (equal step records count once).",
               &R::distinct_steps),
      field<R>("span_cycles", Unit::Cycles, "span, to last sample end",
               "The latest end of any sample on the axis: from the first sample's start (0 on the "
               "axis) to the last sample's end. `what-if`'s measured span and `diff`'s span are "
               "the same figure; the critical path's span stops earlier.",
               &R::span_cycles),
      // The span row of a table shows it.
      field<R>("span_ms", Unit::Ms, "", "The span in milliseconds.", &R::span_ms),
      std::move(axis[0]),
      std::move(axis[1]),
      field<R>("first_sample_spread_cycles", Unit::Cycles, "first-sample spread",
               "The largest `(first-sample start − origin) mod 2^32` over the tiles: how long "
               "after the first tile the last one started recording. It is the crop on a cropped "
               "axis.",
               &R::first_sample_spread_cycles),
  };
  // Starts at 2 because the first two axis fields were already moved into the list above.
  for (std::size_t i = 2; i < axis.size(); ++i) {
    fields.push_back(std::move(axis[i]));
  }
  return fields;
}

std::vector<Field<PlacedSample>> placed_sample_fields() {
  using R = PlacedSample;
  // Both option sets switch on only the Python view. The counter set also stores its value as
  // Uint32, which fits the tiles' 32-bit counter values and the tile and step indexes; the python
  // set keeps the deduced type.
  const Options counter{.views = {false, false, true}, .type = Type::Uint32};
  const Options python{.views = {false, false, true}};
  // No field has a header, so tables never show a placed sample, and none is written to JSON or
  // CSV.
  return {
      field<R>("tile", Unit::Id, "", "The physical tile that ran the sample.", &R::tile, counter),
      field<R>("step", Unit::Id, "", "The sample's step: a row of the step table.", &R::step,
               counter),
      field<R>("start_cycle", Unit::Counter, "",
               "The tile's counter at the start (wraps modulo 2^32).", &R::start_cycle, counter),
      field<R>("end_cycle", Unit::Counter, "", "The tile's counter at the end.", &R::end_cycle,
               counter),
      field<R>("offset", Unit::Cycles, "", "Start on the time axis.", &R::offset, python),
      field<R>("duration_cycles", Unit::Cycles, "",
               "Length on the time axis: shorter than `(end_cycle − start_cycle) mod 2^32` when "
               "the crop cut the sample, 0 when it dropped it.",
               &R::duration, python),
  };
}

std::vector<Field<zerin_profile::ProfileStep>> step_fields() {
  using R = zerin_profile::ProfileStep;
  using Activity = zerin_profile::ProfileExchangeActivity;
  using Metadata = zerin_profile::ProfileMetadata;
  const Views python{false, false, true};
  // As with step kinds, the unknown-kind name is appended after the fixed activity kinds.
  std::vector<std::string> activity_kinds(zerin_profile::kActivityKindNames.begin(),
                                          zerin_profile::kActivityKindNames.end());
  activity_kinds.emplace_back(zerin_profile::kUnknownKindName);
  // These inner fields keep the default views, so record_json writes each of them into every
  // activity object of the nested list.
  const std::vector<Field<Activity>> activity{
      field<Activity>("kind", Unit::Text, "", "The activity's role.",
                      [](const Activity& a) { return zerin_profile::activity_kind_name(a.kind); },
                      {.categories = activity_kinds}),
      field<Activity>("start_cycle", Unit::Cycles, "",
                      "Its start, from the start of the step's scheduled event timeline.",
                      &Activity::start_cycle),
      field<Activity>("end_cycle", Unit::Cycles, "", "Its end, likewise.", &Activity::end_cycle),
      field<Activity>("fanout", Unit::Count, "", "As the producer gives it.", &Activity::fanout),
      field<Activity>("paired", Unit::None, "", "As the producer gives it.", &Activity::paired),
  };
  // Every step field is Python-only. operation and kernel are forced to Category with no fixed
  // list, so any text may occur, while kind lists its categories. metadata is Pairs, giving each
  // entry as a tuple in Python.
  return {
      field<R>("kind", Unit::Text, "",
               "`exchange`, `compute`, `synchronization`, `idle`, or `unknown`.",
               [](const R& step) { return zerin_profile::step_kind_name(step.kind); },
               {.views = python, .categories = step_kind_categories()}),
      field<R>("operation", Unit::Text, "", "The program operation.", &R::operation,
               {.views = python, .type = Type::Category}),
      field<R>("kernel", Unit::Text, "", "The kernel the step ran; empty for none.", &R::kernel,
               {.views = python, .type = Type::Category}),
      field<R>("phase", Unit::Id, "", "Program phase; on a barrier step it names the barrier.",
               &R::phase, {.views = python}),
      field<R>("epoch", Unit::Id, "", "Repetition count of the phase.", &R::epoch,
               {.views = python}),
      field<R>("local_index", Unit::Id, "", "The producer's numbering of the step.",
               &R::local_index, {.views = python}),
      field<R>("exchange_event_cycles", Unit::Cycles, "",
               "Length of the exchange's scheduled event timeline; 0 when unknown.",
               &R::exchange_event_cycles, {.views = python}),
      list_of<R>("metadata", "The step's (name, value) pairs, in the producer's order.",
                 std::vector<Field<Metadata>>{
                     field<Metadata>("name", Unit::Text, "", "The entry's name.", &Metadata::name),
                     field<Metadata>("value", Unit::Text, "", "Its value.", &Metadata::value),
                 },
                 &R::metadata, {.views = python, .type = Type::Pairs}),
      list_of<R>("exchange_activities", "The step's activity intervals.", activity,
                 &R::exchange_activities, {.views = python}),
  };
}

}  // namespace zerin_report

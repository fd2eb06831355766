/*
 * Builds the envelope that heads every JSON output: a fixed schema version, the tool's name and
 * build version, and an input record. The input record holds the files and, for outputs that place
 * samples, the time axis and what its crop did. `axis_facts` computes the axis facts from a
 * profile. The field lists describe each member once and serve both rendering, through
 * `record_json` in `envelope`, and the generated schemas, which call `envelope_fields` for both
 * values of `placed`.
 */
#include "report/envelope.h"

#ifndef ZERIN_VERSION
#error "ZERIN_VERSION must be the project's version, defined by the build"
#endif

namespace zerin_report {

// The version is fixed at compile time by the build's `ZERIN_VERSION` define, and the `#error`
// above stops a build without it.
std::string tool_version() { return ZERIN_VERSION; }

// The crop effect is measured against the axis computed just before it, so the axis must be set
// first.
AxisFacts axis_facts(const zerin_profile::CompactProfile& profile, bool shared_clock) {
  AxisFacts facts;
  facts.shared_clock = shared_clock;
  facts.axis = zerin_profile::time_axis(profile, shared_clock);
  facts.effect = zerin_profile::crop_effect(profile, facts.axis);
  return facts;
}

std::string_view axis_name(const AxisFacts& facts) {
  return facts.shared_clock ? "shared_clock" : "cropped";
}

// The order of the list is the order of the members in the JSON and the columns elsewhere.
std::vector<Field<AxisFacts>> axis_fields() {
  using R = AxisFacts;
  return {
      field<R>("axis", Unit::Text, "",
               "`cropped` (the default) cuts the initial sample entry span from the front of the "
               "axis, because tiles that start recording at different times on unaligned clocks "
               "make that span meaningless; `shared_clock` (`--shared-clock`) keeps it: use it "
               "when the tiles' counters share one clock.",
               axis_name, {.categories = {"cropped", "shared_clock"}}),
      field<R>("origin", Unit::Counter, "origin (counter cycle)",
               "The earliest first-sample start over all tiles (the comparison allows for the "
               "counter's wrap): the counter value of the axis's cycle 0. Raw offset of a sample "
               "= `(start_cycle − origin) mod 2^32`.",
               [](const R& facts) { return facts.axis.origin; },
               {.schema = R"({"maximum": 4294967295})"}),
      field<R>("crop_cycles", Unit::Cycles, "crop",
               "Cycles cut from the front of the axis: the first-sample spread on a cropped axis, "
               "0 with a shared clock. A sample's offset and end each lose the crop, floored at 0.",
               [](const R& facts) { return facts.axis.crop; }),
      field<R>("dropped_samples", Unit::Count, "samples dropped by the crop",
               "Samples of non-zero length wholly inside the cropped span (raw end ≤ crop). They "
               "are placed at [0, 0) and take part in no analysis but the exchanges table's, which "
               "measures barriers before the crop ([waits.md](waits.md) says how waits, "
               "critical-path and what-if leave them out).",
               [](const R& facts) { return facts.effect.dropped_samples; }),
      field<R>("cut_samples", Unit::Count, "samples cut by the crop",
               "Samples straddling the crop's edge (raw start < crop < raw end). They keep only "
               "their later part.",
               [](const R& facts) { return facts.effect.cut_samples; }),
  };
}

std::vector<Field<InputFacts>> input_fields(bool placed) {
  using R = InputFacts;
  std::vector<Field<R>> fields{
      field<R>("files", Unit::None, "input", "The input files, as given on the command line.",
               [](const R& input) { return Json(input.files); },
               {.schema = R"({"type": "array", "items": {"type": "string"}, "minItems": 1})"}),
  };
  // When `placed` is false, `input` holds only `files`.
  if (placed) {
    // Present exactly when the output places samples, which its layout says.
    append(fields, lifted<R>(axis_fields(), [](const R& input) -> const AxisFacts& {
             // This dereferences without a check, so these fields may only read an `InputFacts`
             // whose axis is set. `envelope` ensures that by passing `axis.has_value()` as
             // `placed`.
             return *input.axis;  // NOLINT(bugprone-unchecked-optional-access)
           }));
  }
  return fields;
}

std::vector<Field<Envelope>> envelope_fields(bool placed) {
  using R = Envelope;
  const std::vector<Field<Tool>> tool{
      field<Tool>("name", Unit::Text, "", "`zerin-profile`.", &Tool::name,
                  {.schema = R"({"const": "zerin-profile"})"}),
      field<Tool>("version", Unit::Text, "", "Its version, as `--version` prints it.",
                  &Tool::version),
  };
  // `tool` and `input` are nested objects built from their own field lists.
  return {
      field<R>("schema_version", Unit::Id, "",
               "Version of the output layout (2). It rises when a member changes meaning or goes "
               "away; new members do not raise it.",
               &R::schema_version, {.schema = R"({"const": 2})"}),
      object_of<R>("tool", "The program and its version.", tool, &R::tool),
      object_of<R>(
          "input",
          placed ? "The input files and the time axis of every offset in the output."
                 : "The input files, for an output without one time axis: calibrate measures "
                   "durations, which no axis changes; diff gives each run's axis with the run.",
          input_fields(placed), &R::input),
  };
}

// `placed` comes from the input itself, so an input with an axis always gets the axis members and
// one without never does. The version written is `kSchemaVersion`, which the `const: 2` schema
// keyword above must match.
Json envelope(const InputFacts& input) {
  return record_json(envelope_fields(input.axis.has_value()),
                     Envelope{kSchemaVersion, {std::string(kToolName), tool_version()}, input});
}

}  // namespace zerin_report

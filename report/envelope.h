// What every JSON output starts with, and the facts every output states
// about its input: the files and the time axis its offsets are on.
//
//   {"schema_version": 2, "tool": {"name", "version"},
//    "input": {"files", "axis", "origin", "crop_cycles", "dropped_samples",
//              "cut_samples"}, ...results}
//
// (the axis members only for outputs that place samples).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "profile/time_base.h"
#include "report/fields.h"

namespace zerin_report {

// The version of JSON outputs' layout; raised when a member changes meaning
// or goes away (new members do not raise it).
inline constexpr int kSchemaVersion = 2;

// The name every JSON output gives the tool.
inline constexpr std::string_view kToolName = "zerin-profile";

// Returns the tool's version, the project's version from the build.
std::string tool_version();

// The time axis an output places its samples on.
struct AxisFacts {
  bool shared_clock = false;  // no crop
  zerin_profile::TimeAxis axis;
  zerin_profile::CropEffect effect;
};

// Returns the time axis of the profile and what its crop did.
AxisFacts axis_facts(const zerin_profile::CompactProfile& profile, bool shared_clock);

// The names of the two axes, as the `axis` member gives them.
std::string_view axis_name(const AxisFacts& facts);

// The axis: axis, origin, crop_cycles, dropped_samples, cut_samples.
std::vector<Field<AxisFacts>> axis_fields();

// What an output was made from.
struct InputFacts {
  std::vector<std::string> files;  // as given
  std::optional<AxisFacts> axis;   // absent when the output places no samples
};

// The input member: the files, and the axis members when `placed`.
std::vector<Field<InputFacts>> input_fields(bool placed);

// The envelope: schema_version, tool and input.
struct Tool {
  std::string name;
  std::string version;
};
struct Envelope {
  int schema_version = kSchemaVersion;
  Tool tool;
  InputFacts input;
};
std::vector<Field<Envelope>> envelope_fields(bool placed);

// Returns the JSON envelope of an output about this input.
Json envelope(const InputFacts& input);

}  // namespace zerin_report

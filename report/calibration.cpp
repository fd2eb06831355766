/*
 * Builds the field lists through which the front ends write a calibration database and its
 * measurements. database_fields nests measurement_fields as the `measurements` list, and
 * calibrate_fields wraps the whole database as a single `database` object. Each measurement
 * carries its key twice: as a nested `key` object, and as flat `kernel` and `dimensions` fields
 * built with the `flat` views rather than the default ones. dimensions_text gives the geometry's
 * text form for tables and CSV.
 */
#include "report/calibration.h"

#include <functional>

#include "report/query.h"

namespace zerin_report {

using zerin_profile::CalibrationDatabase;
using zerin_profile::CalibrationKey;
using zerin_profile::CalibrationMeasurement;

namespace {

// "name=value name=value", in name order.
std::string dimensions_text(const std::map<std::string, std::string>& dimensions) {
  // std::map iterates in ascending name order, so equal dimensions always give the same text, e.g.
  // {b: 2, a: 1} becomes "a=1 b=2".
  std::string text;
  for (const auto& [name, value] : dimensions) {
    // The space goes before every pair but the first, so an empty map gives an empty string and
    // the text never ends in a space.
    if (!text.empty()) {
      text += ' ';
    }
    text.append(name).append(1, '=').append(value);
  }
  return text;
}

}  // namespace

// The `schema` option adds JSON Schema constraints to a field; here schema_version must be exactly
// 1.
std::vector<Field<CalibrationDatabase>> database_fields() {
  using R = CalibrationDatabase;
  return {
      field<R>("schema_version", Unit::Id, "", "Version of the database layout (1).",
               &R::schema_version, {.schema = R"({"const": 1})"}),
      field<R>("target", Unit::Text, "target", "`--target`: the target the profiles ran on.",
               &R::target),
      field<R>("build_id", Unit::Text, "build", "`--build-id`: the profiled build.", &R::build_id),
      field<R>("clock_hz", Unit::Hz, "clock Hz",
               "The clock shared by every profile (profiles with different clocks are refused).",
               &R::clock_hz),
      list_of<R>("measurements",
                 "One per kernel and geometry, in ascending order of kernel, then geometry "
                 "(section `measurements`).",
                 measurement_fields(), &R::measurements),
  };
}

std::vector<Field<CalibrationMeasurement>> measurement_fields() {
  using R = CalibrationMeasurement;
  // The three flags are positional, so their order must follow the members of Views.
  const Views flat{false, true, true};
  // The key's own fields, nested under `key`; its dimensions use dimensions_json and
  // kDimensionsSchema, the same as the flat copy below.
  const std::vector<Field<CalibrationKey>> key{
      field<CalibrationKey>("kernel", Unit::Text, "", "The kernel.", &CalibrationKey::kernel,
                            {.schema = R"({"minLength": 1})"}),
      field<CalibrationKey>(
          "dimensions", Unit::None, "", "The geometry.",
          [](const CalibrationKey& geometry) { return dimensions_json(geometry.dimensions); },
          {.schema = kDimensionsSchema}),
  };
  // with_text gives `dimensions` a second rendering, from dimensions_text, while its value stays
  // the dimensions_json form. The help texts fix the order statistics: with n = 10 ascending
  // durations, the median is index ⌊9 / 2⌋ = 4 and p95 is index ⌊9 × 95 / 100⌋ = 8.
  return {
      object_of<R>("key", "The kernel and its geometry.", key, &R::key),
      field<R>("kernel", Unit::Text, "kernel", "The kernel (JSON has it in `key`).",
               [](const R& measurement) { return measurement.key.kernel; }, {.views = flat}),
      with_text(
          field<R>("dimensions", Unit::None, "dimensions",
                   "The geometry: the step's metadata less the names about scheduling and "
                   "work; tables and CSV write it `name=value name=value`, Python gives a "
                   "dict (JSON has it in `key`).",
                   [](const R& measurement) { return dimensions_json(measurement.key.dimensions); },
                   {.views = flat, .schema = kDimensionsSchema}),
          [](const R& measurement) { return dimensions_text(measurement.key.dimensions); }),
      field<R>("samples", Unit::Count, "samples", "Samples measured for the key.", &R::samples,
               {.schema = R"({"minimum": 1})"}),
      field<R>("minimum_cycles", Unit::Cycles, "min cycles",
               "The shortest per-invocation duration.", &R::minimum_cycles),
      field<R>("median_cycles", Unit::Cycles, "median cycles",
               "The lower median: the element at index ⌊(n − 1) / 2⌋ of the ascending durations.",
               &R::median_cycles),
      field<R>("p95_cycles", Unit::Cycles, "p95 cycles",
               "The element at index ⌊(n − 1) × 95 / 100⌋.", &R::p95_cycles),
      field<R>("maximum_cycles", Unit::Cycles, "max cycles", "The longest.", &R::maximum_cycles),
  };
}

// std::identity hands the accessor the database itself, so the one `database` object holds the
// whole record.
std::vector<Field<CalibrationDatabase>> calibrate_fields() {
  using R = CalibrationDatabase;
  return {
      object_of<R>("database", "The calibration database.", database_fields(), std::identity{}),
  };
}

}  // namespace zerin_report

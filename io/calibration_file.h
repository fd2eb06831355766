// Calibration database files: reading back what `zerin-profile calibrate -o
// FILE.json` writes, for the front ends that compare a run with a calibrated
// build.
//
// The file is the command line's JSON envelope with the database in its
// "database" member: schema_version (1 when absent), target and build_id
// (texts, empty when absent), clock_hz and the list of measurements, each a
// key {kernel, dimensions} and its samples, minimum_cycles, median_cycles,
// p95_cycles and maximum_cycles. Other members, the envelope's included, are
// ignored. Every fault gives one error that starts with the file's name and
// names the place in the database:
//
//   base.json: database.measurements[2].p95_cycles: expected a whole number
//   from 0 to 4294967295
//
// The measurements come back in ascending key order, whatever the file's
// order.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "profile/calibration.h"

namespace zerin_io {

// Returns the database in the file at `path`, or the first fault, naming the
// file: "cannot be read" when it cannot be opened or read.
zerin_profile::Result<zerin_profile::CalibrationDatabase> read_calibration_file(
    const std::string& path);

// Returns the database in `text`, or the first fault, naming the input `name`.
zerin_profile::Result<zerin_profile::CalibrationDatabase> parse_calibration(std::string_view text,
                                                                            std::string_view name);

}  // namespace zerin_io

// The records of a calibration: the database and its measurements.
#pragma once

#include <vector>

#include "profile/calibration.h"
#include "report/fields.h"

namespace zerin_report {

// A calibration database; its measurements are nested.
std::vector<Field<zerin_profile::CalibrationDatabase>> database_fields();

// One calibration measurement.
std::vector<Field<zerin_profile::CalibrationMeasurement>> measurement_fields();

// What `calibrate` reports (and writes to its database file): the database.
std::vector<Field<zerin_profile::CalibrationDatabase>> calibrate_fields();

}  // namespace zerin_report

// calibrate: the kernel calibration database of several profiles of one build.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/progress.h"
#include "profile/calibration.h"
#include "report/calibration.h"

namespace zerin_cli {

int run_calibrate(const CalibrateOptions& options) {
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  // One profile in memory at a time: each is added and dropped before the
  // next one loads.
  zerin_profile::CalibrationAccumulator accumulator;
  for (const std::string& file : options.files) {
    const auto profile = load_or_complain(file, options.common.quiet);
    if (!profile) {
      return kUsageError;
    }
    Progress progress(show_progress(options.common));
    progress.stage("calibrating " + file);
    const std::optional<std::uint64_t> first_clock = accumulator.clock_hz;
    if (const auto refused =
            zerin_profile::add_profile(accumulator, *profile, options.common.threads)) {
      progress.clear();
      // The library's message stays as it is; which file has which clock is
      // known here only.
      complain(fmt::format("calibrate: {}{}", refused->message,
                           first_clock
                               ? fmt::format(": {} has {} Hz, the first profile {} {} Hz", file,
                                             cycles_text(profile->clock_hz()),
                                             options.files.front(), cycles_text(*first_clock))
                               : ""));
      return kAnalysisError;
    }
  }
  const auto calibrated = zerin_profile::calibration_database(
      std::move(accumulator), options.target, options.build_id, options.common.threads);
  if (!calibrated) {
    complain("calibrate: " + calibrated.error().message);
    return kAnalysisError;
  }

  const zerin_profile::CalibrationDatabase& database = calibrated.value();
  Document document;
  // Calibration measures durations, which no time axis changes: the input
  // names the files only.
  document.input = {options.files, std::nullopt};
  document.lead = {fmt::format("target {}, build {}, clock {} Hz", database.target,
                               database.build_id, cycles_text(database.clock_hz))};
  document.sections = {
      rows_section("measurements", fmt::format("{} measurements", database.measurements.size()),
                   zerin_report::measurement_fields(), database.measurements, "no measurements"),
  };
  document.results = [&database] {
    return record_json(zerin_report::calibrate_fields(), database);
  };
  document.note = fmt::format("wrote {} measurements to {}", database.measurements.size(),
                              options.common.output);
  return emit(options.common, *out, document);
}

}  // namespace zerin_cli

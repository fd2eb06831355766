// calibrate: the kernel calibration database of several profiles of one build.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "commands/spread_files.h"
#include "core/archive.h"
#include "core/distribution.h"
#include "profile/calibration.h"
#include "report/calibration.h"

namespace zerin_commands {
namespace {

// Returns why the profile of `file`, whose clock differs from the first
// profile's, is refused: the library's message, with the clocks of both.
std::string clock_refusal(const std::string& message, const CalibrateOptions& options,
                          const std::string& file, std::uint64_t clock_hz,
                          std::uint64_t first_clock) {
  // The library's message stays as it is; which file has which clock is
  // known here only.
  return fmt::format("calibrate: {}: {} has {} Hz, the first profile {} {} Hz", message, file,
                     cycles_text(clock_hz), options.files.front(), cycles_text(first_clock));
}

// Spread over ranks: each rank adds its run of the files to an accumulator of
// its own, stopping at a file whose clock differs from its accumulator's, and
// every rank then checks the files' clocks in file order, as one process
// would have met them. Returns this rank's accumulator, which the database
// summarises with the other ranks', or the exit status after saying why not.
std::variant<zerin_profile::CalibrationAccumulator, int> accumulate_on_ranks(
    const CalibrateOptions& options, zerin_profile::ChunkDistribution& ranks) {
  using zerin_profile::ArchiveReader;
  using zerin_profile::ArchiveWriter;
  zerin_profile::Threads threads = options.common.threads;
  threads.distribution = nullptr;  // the ranks calibrate different files
  zerin_profile::CalibrationAccumulator mine;
  std::optional<std::uint64_t> first_clock;
  FileSteps steps;
  steps.measure = [&](std::size_t /*file*/, const zerin_profile::CompactProfile& profile,
                      ArchiveWriter& writer) {
    writer.integer(profile.clock_hz());
    // A clock of its own stops here: the clocks in file order say which.
    return zerin_profile::add_profile(mine, profile, threads).has_value();
  };
  steps.read = [&](std::size_t file, ArchiveReader& reader) -> std::optional<int> {
    const auto clock_hz = reader.integer<std::uint64_t>();
    if (!first_clock) {
      first_clock = clock_hz;
    } else if (clock_hz != *first_clock) {
      complain(clock_refusal("profile clock frequencies differ", options, options.files[file],
                             clock_hz, *first_clock));
      return kAnalysisError;
    }
    return std::nullopt;
  };
  const int status = spread_files("calibrate", options.files, options.common.quiet, ranks, steps);
  if (status != kSuccess) {
    return status;
  }
  return mine;
}

}  // namespace

int run_calibrate(const CalibrateOptions& options) {
  const auto out = open_output(options.common);
  if (!out) {
    return kUsageError;
  }
  zerin_profile::CalibrationAccumulator accumulator;
  zerin_profile::ChunkDistribution* ranks = options.common.threads.distribution;
  const bool spread = ranks != nullptr && ranks->ranks() > 1;
  if (spread) {
    auto accumulated = accumulate_on_ranks(options, *ranks);
    if (const int* status = std::get_if<int>(&accumulated)) {
      return *status;
    }
    accumulator = std::get<zerin_profile::CalibrationAccumulator>(std::move(accumulated));
  }
  // One profile in memory at a time: each is added and dropped before the
  // next one loads. Spread, the accumulator holds this rank's files and the
  // database is made of every rank's.
  for (const std::string& file : spread ? std::vector<std::string>{} : options.files) {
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
      complain(first_clock ? clock_refusal(refused->message, options, file, profile->clock_hz(),
                                           *first_clock)
                           : "calibrate: " + refused->message);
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

}  // namespace zerin_commands

// calibrate: the kernel calibration database of several profiles of one build.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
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

// What one rank found in one of its files, in file order.
struct FileOutcome {
  std::optional<std::string> load_error;
  std::optional<std::string> note;  // the health check's line
  std::uint64_t clock_hz = 0;
};

// Spread over ranks: each rank loads and measures its run of the files
// (item_owner) into an accumulator of its own, stopping at its first file that
// fails; the ranks send each other what each file gave and their
// accumulators, and every rank then reads the files' outcomes in file order,
// as one process would have met them, and merges the accumulators in file
// order. Returns the accumulator, or the exit status after saying why not.
std::variant<zerin_profile::CalibrationAccumulator, int> accumulate_on_ranks(
    const CalibrateOptions& options, zerin_profile::ChunkDistribution& ranks) {
  using zerin_profile::ArchiveReader;
  using zerin_profile::ArchiveWriter;
  using zerin_profile::CalibrationAccumulator;
  zerin_profile::Threads threads = options.common.threads;
  threads.distribution = nullptr;  // the ranks calibrate different files
  std::string sent;
  try {
    std::vector<FileOutcome> outcomes;
    CalibrationAccumulator accumulator;
    for (std::size_t i = 0; i < options.files.size(); ++i) {
      if (zerin_profile::item_owner(i, options.files.size(), ranks.ranks()) != ranks.rank()) {
        continue;
      }
      const std::string& file = options.files[i];
      FileOutcome& outcome = outcomes.emplace_back();
      auto loaded = zerin_io::load_profile(file, {}, load_limits());
      if (!loaded) {
        outcome.load_error = loaded.error().message;
        break;
      }
      if (!options.common.quiet) {
        outcome.note = health_note(file, loaded.value());
      }
      outcome.clock_hz = loaded.value().clock_hz();
      if (zerin_profile::add_profile(accumulator, loaded.value(), threads)) {
        break;  // a clock of its own: the files' outcomes say which
      }
    }
    ArchiveWriter writer;
    writer.integer(static_cast<std::uint64_t>(outcomes.size()));
    for (const FileOutcome& outcome : outcomes) {
      writer.integer(outcome.load_error.has_value());
      writer.text(outcome.load_error.value_or(""));
      writer.integer(outcome.note.has_value());
      writer.text(outcome.note.value_or(""));
      writer.integer(outcome.clock_hz);
    }
    encode_partial(writer, accumulator);
    sent = writer.take();
  } catch (const zerin_profile::DistributedFailure&) {
    throw;
  } catch (const std::exception& error) {
    ranks.fail(error.what());
  }
  const std::vector<std::string> received = ranks.all_gather(sent);

  // The files' outcomes in file order, as one process meets them.
  std::size_t file = 0;
  std::optional<std::uint64_t> first_clock;
  CalibrationAccumulator accumulator;
  for (const std::string& bytes : received) {
    ArchiveReader reader(bytes);
    const std::size_t count = reader.length(1);
    for (std::size_t k = 0; k < count; ++k, ++file) {
      const bool failed = reader.integer<bool>();
      const std::string load_error = reader.text();
      const bool has_note = reader.integer<bool>();
      const std::string note = reader.text();
      const auto clock_hz = reader.integer<std::uint64_t>();
      if (failed) {
        complain(load_error);
        return kUsageError;
      }
      if (has_note) {
        complain(note);
      }
      if (!first_clock) {
        first_clock = clock_hz;
      } else if (clock_hz != *first_clock) {
        complain(clock_refusal("profile clock frequencies differ", options, options.files[file],
                               clock_hz, *first_clock));
        return kAnalysisError;
      }
    }
    accumulator =
        zerin_profile::merge(std::move(accumulator),
                             decode_partial(reader, std::type_identity<CalibrationAccumulator>{}));
    reader.finish();
  }
  return accumulator;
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
  // next one loads.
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

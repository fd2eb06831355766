// calibrate: the kernel calibration database of several profiles of one build.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json.h"
#include "profile/calibration.h"

namespace zerin_cli {
namespace {

struct CalibrateOptions {
  std::vector<std::string> files;
  std::string target;
  std::string build_id;
  std::string output;
  Format format = Format::Table;
};

std::string dimensions_text(const std::map<std::string, std::string>& dimensions) {
  std::string text;
  for (const auto& [name, value] : dimensions) {
    if (!text.empty()) {
      text += ' ';
    }
    text.append(name).append(1, '=').append(value);
  }
  return text;
}

Table measurement_table(const zerin_profile::CalibrationDatabase& database) {
  Table table{{{"kernel", Align::Left},
               {"dimensions", Align::Left},
               {"samples"},
               {"min cycles"},
               {"median cycles"},
               {"p95 cycles"},
               {"max cycles"}},
              {}};
  for (const auto& measurement : database.measurements) {
    table.rows.push_back(
        {measurement.key.kernel, dimensions_text(measurement.key.dimensions),
         std::to_string(measurement.samples), cycles_text(measurement.minimum_cycles),
         cycles_text(measurement.median_cycles), cycles_text(measurement.p95_cycles),
         cycles_text(measurement.maximum_cycles)});
  }
  return table;
}

int run_calibrate(const CalibrateOptions& options) {
  std::vector<zerin_package::profile::ProfileReport> reports;
  reports.reserve(options.files.size());
  for (const std::string& file : options.files) {
    auto report = load_or_complain(file);
    if (!report) {
      return kUsageError;
    }
    reports.push_back(std::move(*report));
  }
  const auto database =
      zerin_profile::calibrate_profiles(reports, options.target, options.build_id);
  if (!database) {
    std::cerr << "zerin-profile calibrate: " << database.error().message << '\n';
    return kAnalysisError;
  }
  if (!options.output.empty()) {
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out << to_json(database.value()).dump(2) << '\n';
    out.close();
    if (!out) {
      std::cerr << "zerin-profile calibrate: cannot write " << options.output << '\n';
      return kUsageError;
    }
    std::cerr << "wrote " << database.value().measurements.size() << " measurements to "
              << options.output << '\n';
    return kSuccess;
  }
  switch (options.format) {
    case Format::Json:
      std::cout << to_json(database.value()).dump(2) << '\n';
      break;
    case Format::Csv:
      print_csv(std::cout, measurement_table(database.value()));
      break;
    case Format::Table:
      std::cout << "target " << database.value().target << ", build " << database.value().build_id
                << ", clock " << cycles_text(database.value().clock_hz) << " Hz\n\n";
      print_table(std::cout, measurement_table(database.value()));
      break;
  }
  return kSuccess;
}

}  // namespace

void add_calibrate_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* command = app.add_subcommand(
      "calibrate",
      "Build the kernel calibration database (per-invocation cycles per kernel and geometry) "
      "from profiles of one build.");
  command->add_option("files", options->files, "Profile files of the same build")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--target", options->target, "Label of the target the profiles ran on")
      ->required();
  command->add_option("--build-id", options->build_id, "Identifier of the profiled build")
      ->required();
  command->add_option("-o,--output", options->output,
                      "Write the database as JSON to this file instead of printing it");
  add_format_option(*command, options->format);
  command->callback([options, &action] { action = [options] { return run_calibrate(*options); }; });
}

}  // namespace zerin_cli

// report: write a self-contained HTML report of a profile, with charts.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "export/html_report.h"
#include "io/output_file.h"

namespace zerin_cli {
namespace {

struct ReportCommandOptions {
  std::string file;
  std::string output;
  zerin_export::ReportOptions report;
  bool quiet = false;
  zerin_profile::Threads threads;
};

int run_report(ReportCommandOptions& options) {
  zerin_io::OutputFile out(options.output);
  if (const auto failure = out.error()) {
    complain(failure->message);
    return kUsageError;
  }
  const auto profile = load_or_complain(options.file, options.quiet);
  if (!profile) {
    return kUsageError;
  }
  options.report.title = std::filesystem::path(options.file).filename().string();
  Progress progress(!options.quiet && stderr_is_terminal());
  progress.stage("analysing");
  const auto data = zerin_export::report_data(*profile, options.report, options.threads);
  progress.clear();
  zerin_export::write_html_report(out.stream(), data);
  const auto committed = out.commit();
  if (!committed) {
    complain(committed.error().message);
    return kUsageError;
  }
  if (!options.quiet) {
    std::cerr << fmt::format("wrote the report of {} tiles and {} samples ({} bytes) to {}\n",
                             cycles_text(profile->tiles().size()),
                             cycles_text(profile->sample_count()), cycles_text(committed.value()),
                             options.output);
  }
  return kSuccess;
}

}  // namespace

void add_report_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<ReportCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "report",
      "Write a self-contained HTML report: the profile in a paragraph, a tile x time heatmap, "
      "kernel, barrier and phase charts, the top groups and the longest samples.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  command->add_option("-o,--output", options->output, "HTML file to write")->required();
  command->add_flag("--shared-clock", options->report.shared_clock,
                    "The tiles share one clock: keep the initial entry span instead of "
                    "cropping it");
  command->add_flag("-q,--quiet", options->quiet, "No progress and no notes on standard error");
  add_number_option(*command, "--threads", options->threads.count,
                    "Threads (default 0: one per core); the report is the same with any number");
  add_input_options(*command);
  command->footer(std::string(kGlossary));
  command->callback([options, &action] { action = [options] { return run_report(*options); }; });
}

}  // namespace zerin_cli

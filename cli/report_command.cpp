// report: write a self-contained HTML report of a profile, with charts.
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "export/html_report.h"
#include "io/output_file.h"

namespace zerin_cli {

// Opens the output before loading the profile, so a bad output path is reported as a usage error
// without reading the input; nothing written to it counts until commit succeeds.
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
  // Overwrites any title already in the report options with the input's file name, directories
  // stripped, which is why the options are taken by non-const reference.
  options.report.title = std::filesystem::path(options.file).filename().string();
  // Progress shows only when not quiet and stderr is a terminal.
  Progress progress(!options.quiet && stderr_is_terminal());
  progress.stage("analysing");
  const auto data = zerin_export::report_data(*profile, options.report, options.threads);
  progress.clear();
  zerin_export::write_html_report(out.stream(), data);
  // On success the committed value is the byte count printed below; a failed commit still exits as
  // a usage error.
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

}  // namespace zerin_cli

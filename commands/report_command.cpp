// report: write a self-contained HTML report of a profile, with charts; or,
// with --vs, a before/after page of two sets of runs.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/output.h"
#include "commands/progress.h"
#include "export/html_report.h"
#include "io/output_file.h"

namespace zerin_commands {
namespace {

// Writes the page and says so; returns the exit status.
int write_page(zerin_io::OutputFile& out, const nlohmann::ordered_json& data, bool quiet,
               const std::string& what, const std::string& output) {
  // The page is written into the output file's stream first, and the byte count in the message
  // comes from commit's result, so nothing is announced unless the commit succeeded.
  zerin_export::write_html_report(out.stream(), data);
  const auto committed = out.commit();
  if (!committed) {
    complain(committed.error().message);
    return kUsageError;
  }
  // --quiet silences only this confirmation; a commit failure is still reported above and still
  // returns kUsageError.
  if (!quiet) {
    std::cerr << fmt::format("wrote the {} ({} bytes) to {}\n", what,
                             cycles_text(committed.value()), output);
  }
  return kSuccess;
}

// The before/after page: each run loaded, summarised and dropped in turn, so
// one profile is in memory at a time.
int run_diff_report(const ReportCommandOptions& options, zerin_profile::DiffOptions compared_by,
                    zerin_io::OutputFile& out) {
  // This one options object goes to every run_facts call and to diff_report_data, so every run on
  // both sides is summarised under the same clock, grouping and comparison settings.
  zerin_export::DiffReportOptions page;
  page.shared_clock = options.report.shared_clock;
  page.grouping = options.comparison.grouping;
  page.diff = std::move(compared_by);
  std::vector<zerin_export::RunFacts> base;
  std::vector<zerin_export::RunFacts> next;
  // One loop serves both sides: each tuple pairs a file list with the vector its facts go into, so
  // the positional files fill base and the --vs files fill next, with the base files handled
  // first.
  for (const auto& [files, facts] :
       {std::tuple{&options.files, &base}, std::tuple{&options.versus, &next}}) {
    for (const std::string& file : *files) {
      // A profile that fails to load ends the whole page with kUsageError; the facts gathered so
      // far are dropped and the output is never committed.
      const auto profile = load_or_complain(file, options.quiet);
      if (!profile) {
        return kUsageError;
      }
      // The indicator and the profile both live inside the iteration, so each run's profile is
      // released before the next file is loaded.
      Progress progress(!options.quiet && stderr_is_terminal());
      progress.stage("summarising " + file);
      // facts->empty() is true only for the first run of each side, which tells run_facts that it
      // is handling the first run of its list.
      facts->push_back(
          zerin_export::run_facts(*profile, file, page, facts->empty(), options.threads));
    }
  }
  Progress progress(!options.quiet && stderr_is_terminal());
  progress.stage("comparing");
  const auto data = zerin_export::diff_report_data(base, next, page, options.threads);
  progress.clear();
  // A failed comparison is an analysis error (kAnalysisError) rather than a usage error, because
  // the inputs themselves were accepted.
  if (!data) {
    complain("report: " + data.error().message);
    return kAnalysisError;
  }
  return write_page(
      out, data.value(), options.quiet,
      fmt::format("before/after page of {} base and {} new runs", base.size(), next.size()),
      options.output);
}

}  // namespace

int run_report(ReportCommandOptions& options) {
  // Without --vs exactly one profile is accepted; for example, two files and no --vs are refused
  // before any output is opened.
  if (options.versus.empty() && options.files.size() != 1) {
    complain(fmt::format(
        "report: expected one profile, or BASE... --vs NEW...; found {} files and no --vs",
        options.files.size()));
    return kUsageError;
  }
  // A calibration that cannot be read fails before the output is opened,
  // as in diff.
  std::optional<zerin_profile::DiffOptions> compared_by;
  // compared_by is set only when --vs is given, so it both holds the comparison settings and
  // selects the before/after path below.
  if (!options.versus.empty()) {
    compared_by = diff_options_or_complain(options.comparison);
    if (!compared_by) {
      return kUsageError;
    }
  }
  // The output is opened before any profile is loaded, so an unusable output path fails before the
  // slow load and analysis.
  zerin_io::OutputFile out(options.output);
  if (const auto failure = out.error()) {
    complain(failure->message);
    return kUsageError;
  }
  if (compared_by) {
    return run_diff_report(options, std::move(*compared_by), out);
  }
  const std::string& file = options.files.front();
  const auto profile = load_or_complain(file, options.quiet);
  if (!profile) {
    return kUsageError;
  }
  // The title is the file name without its directories, so "runs/a.zrn" is titled "a.zrn".
  options.report.title = std::filesystem::path(file).filename().string();
  Progress progress(!options.quiet && stderr_is_terminal());
  progress.stage("analysing");
  const auto data = zerin_export::report_data(*profile, options.report, options.threads);
  // The indicator is cleared before write_page prints its confirmation, so that line does not land
  // on top of the progress line.
  progress.clear();
  return write_page(
      out, data, options.quiet,
      fmt::format("report of {} tiles and {} samples", cycles_text(profile->tiles().size()),
                  cycles_text(profile->sample_count())),
      options.output);
}

}  // namespace zerin_commands

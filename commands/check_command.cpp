// check: what in a profile the analyses would read wrongly or leave out.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "profile/check.h"
#include "report/check.h"

namespace zerin_commands {
namespace {

// The results of the subcommand: where every analysis call of it is.
struct CheckResults {
  AxisFacts axis;
  zerin_report::CheckReport report;
};

CheckResults check_results(const zerin_profile::CompactProfile& profile, bool shared_clock,
                           zerin_profile::Threads threads) {
  // The raw findings of check_profile are turned into the report's tally and finding list by
  // check_report.
  return {axis_facts(profile, shared_clock),
          zerin_report::check_report(zerin_profile::check_profile(profile, shared_clock, threads))};
}

// Returns "2 errors, 1 warning and 3 notes", or "no findings".
std::string tally_text(const zerin_profile::FindingTally& tally) {
  // Joins the non-zero counts in order errors, warnings, notes: for 2 errors, 1 warning and 3
  // notes, the parts are "2 errors", "1 warning", "3 notes", joined as "2 errors, 1 warning and 3
  // notes".
  std::vector<std::string> parts;
  const auto add = [&parts](std::size_t count, const char* what) {
    // A zero count is left out rather than shown as "0 errors".
    if (count != 0) {
      // Only a count of exactly 1 stays singular.
      parts.push_back(fmt::format("{} {}{}", count, what, count == 1 ? "" : "s"));
    }
  };
  add(tally.errors, "error");
  add(tally.warnings, "warning");
  add(tally.notes, "note");
  // All three counts zero leaves no parts.
  if (parts.empty()) {
    return "no findings";
  }
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Comma before every later part but the last, which takes " and "; with two parts this gives
    // "1 error and 2 notes".
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

}  // namespace

int run_check(const CheckOptions& options) {
  const auto opened = output_and_profile(options.common, options.file, Health::Unchecked);
  if (!opened) {
    return kUsageError;
  }
  const zerin_profile::CompactProfile& profile = opened->profile;
  Progress progress(show_progress(options.common));
  progress.stage("checking");
  const CheckResults results = check_results(profile, options.shared_clock, options.common.threads);
  progress.clear();

  Document document;
  document.input = {{options.file}, results.axis};
  document.lead = {tally_text(results.report.tally) +
                   (results.report.tally.errors != 0
                        ? ": the analyses give wrong results for this profile"
                        : "")};
  document.sections = {
      rows_section("findings", "findings, errors first", zerin_report::finding_fields(),
                   results.report.findings, "nothing in this profile misleads the analyses"),
  };
  document.results = [&results] {
    return record_json(zerin_report::check_fields(), results.report);
  };
  const int written = emit(options.common, *opened->out, document);
  // A failed write returns its own status before the findings are considered.
  if (written != kSuccess) {
    return written;
  }
  // Errors make the exit status an analysis error even though the findings were written; warnings
  // and notes still exit with success.
  return results.report.tally.errors != 0 ? kAnalysisError : kSuccess;
}

}  // namespace zerin_commands

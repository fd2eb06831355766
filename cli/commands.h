// The subcommands of zerin-profile. Each adds itself to the application with
// its options; when the command line selects it, it leaves the work to run in
// `action`, which returns the exit status.
//
// A subcommand runs in three steps: open where the output goes (so a bad -o
// fails before any work), load and analyse (one small function per
// subcommand), then describe the results as a Document and emit it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/document.h"
#include "cli/output.h"
#include "core/compact_profile.h"
#include "core/parallel.h"
#include "io/output_file.h"

namespace zerin_cli {

// Exit statuses of the program.
inline constexpr int kSuccess = 0;
inline constexpr int kAnalysisError = 1;
inline constexpr int kUsageError = 2;  // bad usage, or a file that cannot be read or written
inline constexpr int kRegression = 3;  // diff --fail-on-regression: a slowdown beyond the limit

// Where the glossary of every column and figure is.
inline constexpr std::string_view kGlossary =
    "Every column and figure is defined, with its formula and unit, in docs/metrics.md.";

using Action = std::function<int()>;

void add_query_command(CLI::App& app, Action& action);
void add_exchanges_command(CLI::App& app, Action& action);
void add_phases_command(CLI::App& app, Action& action);
void add_calibrate_command(CLI::App& app, Action& action);
void add_generate_command(CLI::App& app, Action& action);
void add_info_command(CLI::App& app, Action& action);
void add_trace_command(CLI::App& app, Action& action);
void add_report_command(CLI::App& app, Action& action);
void add_waits_command(CLI::App& app, Action& action);
void add_critical_path_command(CLI::App& app, Action& action);
void add_what_if_command(CLI::App& app, Action& action);
void add_diff_command(CLI::App& app, Action& action);
void add_check_command(CLI::App& app, Action& action);

// Adds an option that takes one of the names of `choices` and stores the
// value of that name in `target`; other names fail with the list of choices.
template <typename Target, typename Value>
CLI::Option* add_choice_option(CLI::App& command, const std::string& name, Target& target,
                               const std::map<std::string, Value>& choices,
                               const std::string& description) {
  std::vector<std::string> names;
  names.reserve(choices.size());
  for (const auto& choice : choices) {
    names.push_back(choice.first);
  }
  // The membership check runs before the function, so the lookup finds it.
  return command
      .add_option_function<std::string>(
          name, [&target, choices](const std::string& text) { target = choices.at(text); },
          description)
      ->check(CLI::IsMember(names));
}

// The options every reporting subcommand has.
struct CommonOptions {
  std::optional<Format> format;    // absent: from the -o file's extension, else table
  std::string section;             // empty: every section in a table, the first in CSV
  std::string output;              // empty: standard output
  bool quiet = false;              // no progress and no notes on standard error
  bool csv = true;                 // whether the subcommand offers CSV
  zerin_profile::Threads threads;  // --threads; 0: one per core
};

// Adds --format, --section (one of `sections`), -o/--output, --quiet,
// --threads and the input options below, and the pointer to the glossary at
// the end of the subcommand's help.
void add_common_options(CLI::App& command, CommonOptions& options,
                        const std::vector<std::string>& sections);

// Adds --max-input-size SIZE (bytes, or with a binary unit K, M, G or T; 16G by
// default) and --max-zstd-window-log N (10 to 31; 27 by default): the limits
// that load_or_complain loads within. One subcommand runs per process, so
// they are kept for the process.
void add_input_options(CLI::App& command);

// Returns the check for a profile argument: "-" (standard input), or a path
// that exists and is not a directory (a FIFO or a device will do).
CLI::Validator profile_path();

// Returns the format to write: --format, else the -o file's extension (.json,
// .csv), else table.
Format output_format(const CommonOptions& options);

// Returns where the output goes (the -o file or standard output), or prints
// why it cannot be opened and returns null.
std::unique_ptr<zerin_io::OutputFile> open_output(const CommonOptions& options);

// Writes the document to `out` in the chosen format, puts the file in place
// and says the document's note. Returns kSuccess, or kUsageError after
// printing why the output could not be written.
int emit(const CommonOptions& options, zerin_io::OutputFile& out, const Document& document);

// Returns the profile in `path` ("-": standard input), or prints why it cannot
// be read to standard error and returns nothing. Shows loading progress on a
// terminal unless quiet. Unless quiet, says in one line on standard error how
// many errors and warnings the health check finds in the profile, if any.
std::optional<zerin_profile::CompactProfile> load_or_complain(const std::string& path, bool quiet);

// The same, without the health check's line: for the check itself.
std::optional<zerin_profile::CompactProfile> load_unchecked_or_complain(const std::string& path,
                                                                        bool quiet);

// Returns the time axis of the profile and what its crop did.
AxisFacts axis_facts(const zerin_profile::CompactProfile& profile, bool shared_clock);

// Prints a message of the program on standard error: "zerin-profile: <text>".
void complain(const std::string& text);

// Returns whether progress may be shown: not quiet, and standard error is a
// terminal.
bool show_progress(const CommonOptions& options);

}  // namespace zerin_cli

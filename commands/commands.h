// The subcommands of zerin-profile. Each is a record of its options, which the
// command line (commands/command_line.cpp, the one source that parses arguments)
// fills, and a function that runs it and returns the exit status.
//
// A subcommand runs in three steps: open where the output goes (so a bad -o
// fails before any work), load and analyse (one small function per
// subcommand), then describe the results as a Document and emit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_line.h"
#include "commands/document.h"
#include "commands/output.h"
#include "core/compact_profile.h"
#include "core/parallel.h"
#include "export/chrome_trace.h"
#include "export/html_report.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "io/zpc_writer.h"
#include "profile/diff.h"
#include "profile/query.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_commands {

// Exit statuses of the program.
inline constexpr int kSuccess = 0;
inline constexpr int kAnalysisError = 1;
inline constexpr int kUsageError = 2;  // bad usage, or a file that cannot be read or written
inline constexpr int kRegression = 3;  // diff --fail-on-regression: a slowdown beyond the limit

// Where the glossary of every column and figure is.
inline constexpr std::string_view kGlossary =
    "Every column and figure is defined, with its formula and unit, in docs/metrics.md.";

// The options every reporting subcommand has.
struct CommonOptions {
  std::optional<Format> format;    // absent: from the -o file's extension, else table
  std::string section;             // empty: every section in a table, the first in CSV
  std::string output;              // empty: standard output
  bool quiet = false;              // no progress and no notes on standard error
  zerin_profile::Threads threads;  // --threads; 0: one per core
};

// Returns the format to write: --format, else the -o file's extension (.json,
// .csv), else table.
Format output_format(const CommonOptions& options);

// The rows of each long list a table shows when --limit is not given; JSON
// and CSV give every row.
inline constexpr std::size_t kTableRows = 20;

// Returns how many rows of each list to give: --limit when given (`limit`),
// else kTableRows in a table and all in JSON and CSV.
std::optional<std::size_t> row_limit(const CommonOptions& options,
                                     std::optional<std::size_t> limit);

// Returns where the output goes (the -o file or standard output; /dev/null on
// a rank that does not write), or prints why it cannot be opened and returns
// null.
std::unique_ptr<zerin_io::OutputFile> open_output(const CommonOptions& options);

// A file a subcommand reads, as the command line names it: the option that
// gives it (empty for a positional argument) and the path ("-": standard
// input).
struct InputFile {
  std::string option;
  std::string path;
};

// Returns why writing `output` would replace one of the inputs, naming both;
// absent when it would not. Files are compared by identity (device and inode,
// after symbolic links), so a hard link, a symbolic link or another spelling
// of an input's path is that input; a path where nothing exists yet is none.
// Character devices (a terminal, /dev/null) are never replaced, so they are
// not compared.
std::optional<std::string> output_replaces_input(const std::string& output,
                                                 const std::vector<InputFile>& inputs);

// Writes the document to `out` in the chosen format, puts the file in place
// and says the document's note. Returns kSuccess, or kUsageError after
// printing why the output could not be written.
int emit(const CommonOptions& options, zerin_io::OutputFile& out, const Document& document);

// Where the command line runs (alone or as one rank of several), set once
// per process by run_command_line.
CommandContext& command_context();

// The limits every load of a profile keeps to: --max-input-size and
// --max-zstd-window-log set them. One subcommand runs per process, so they are
// kept for the process.
zerin_io::LoadLimits& load_limits();

// Returns the profile in `path` ("-": standard input), or prints why it cannot
// be read to standard error and returns nothing. Spread over ranks, every rank
// reads the file, and when one cannot, every rank returns nothing with its
// message (the lowest such rank's). Shows loading progress on a
// terminal unless quiet. Unless quiet, says in one line on standard error how
// many errors and warnings the health check finds in the profile, if any.
std::optional<zerin_profile::CompactProfile> load_or_complain(const std::string& path, bool quiet);

// The same, without the health check's line: for the check itself.
std::optional<zerin_profile::CompactProfile> load_unchecked_or_complain(const std::string& path,
                                                                        bool quiet);

// Whether a load says the health check's line (load_or_complain) or not
// (load_unchecked_or_complain).
enum class Health : std::uint8_t { Noted, Unchecked };

// Where a subcommand over one profile writes, and the profile.
struct OutputAndProfile {
  std::unique_ptr<zerin_io::OutputFile> out;
  zerin_profile::CompactProfile profile;
};

// Opens the output (open_output), then loads the profile in `path` as
// `health` says; nothing, after saying why, when either fails.
std::optional<OutputAndProfile> output_and_profile(const CommonOptions& options,
                                                   const std::string& path,
                                                   Health health = Health::Noted);

// A profile with the time axis its output names.
struct ProfileOnAxis {
  zerin_profile::CompactProfile profile;
  AxisFacts axis;
  // The profile's span on the axis, when it was loaded in part: from the
  // file's summary, since the samples left out are not there to tell it.
  std::optional<std::uint64_t> span_cycles;
};

// Returns the profile in `path` as load_or_complain does, with its axis. A
// .zpc file whose index and summary give the axis and its crop's effect
// (zerin_io::summary_figures) is loaded in part when no health line is due
// (quiet), for an analysis that scans nothing but its own chunks and
// selected tiles (the query, phases, exchanges, waits and critical-path):
// over several ranks each rank reads only the tiles of its own chunks, and
// of those only the tiles whose physical number `tiles` holds, when it holds
// any. The result is then
// a partial profile (compact_profile.h). A block of a tile left out is not
// read, so its damage goes unseen. Otherwise the file is loaded whole, on
// every rank.
std::optional<ProfileOnAxis> load_share_or_complain(const std::string& path, bool quiet,
                                                    bool shared_clock,
                                                    const std::set<std::uint32_t>& tiles = {});

// Returns the line that load_or_complain says about the profile's health
// check: how many errors and warnings it finds, if any.
std::optional<std::string> health_note(const std::string& path,
                                       const zerin_profile::CompactProfile& profile);

// Prints a message of the program on standard error: "zerin-profile: <text>".
void complain(const std::string& text);

// Returns whether progress may be shown: not quiet, and standard error is a
// terminal.
bool show_progress(const CommonOptions& options);

// The subcommands, in the order the usage message lists them. What each
// option means is in its help text, in commands/command_line.cpp.

struct QueryOptions {
  std::string file;
  zerin_profile::Query query;
  std::optional<std::string> metadata_key;
  std::vector<std::string> metadata_filters;  // NAME or NAME=VALUE, as given
  CommonOptions common;
};
int run_query(QueryOptions& options);

struct ExchangesOptions {
  std::string file;
  bool shared_clock = false;
  CommonOptions common;
};
int run_exchanges(const ExchangesOptions& options);

struct PhasesOptions {
  std::string file;
  bool shared_clock = false;
  CommonOptions common;
};
int run_phases(const PhasesOptions& options);

struct WaitsOptions {
  std::string file;
  bool shared_clock = false;
  std::optional<std::size_t> limit;
  CommonOptions common;
};
int run_waits(const WaitsOptions& options);

struct CriticalPathOptions {
  std::string file;
  bool shared_clock = false;
  std::size_t segments = 10;
  CommonOptions common;
};
int run_critical_path(const CriticalPathOptions& options);

struct WhatIfOptions {
  std::string file;
  bool shared_clock = false;
  std::vector<std::string> speedups;  // KERNEL=F, as given
  std::vector<std::string> tiles;     // T=F, as given
  bool balance = false;
  std::size_t limit = 10;
  CommonOptions common;
};
int run_what_if(const WhatIfOptions& options);

struct CalibrateOptions {
  std::vector<std::string> files;
  std::string target;
  std::string build_id;
  CommonOptions common;
};
int run_calibrate(const CalibrateOptions& options);

// The file format of a profile that a subcommand writes.
enum class ProfileFormat : std::uint8_t { JsonText, Zpc };

// How a subcommand writes a profile: --format, --encoding and --zstd.
struct ProfileOutput {
  std::optional<ProfileFormat> format;  // absent: .zpc for a name ending in .zpc, else JSON
  std::optional<zerin_io::ZpcEncoding> encoding;  // absent: zstd with --zstd, else raw
  bool zstd = false;                              // JSON: one zstd stream; .zpc: the zstd encoding
};

// Returns why `output` cannot be written to `path` (options that disagree),
// or nothing.
std::optional<std::string> profile_output_problem(const std::string& path,
                                                  const ProfileOutput& output);

// Writes the profile to `out` (the file at `path`, which names it in
// messages) as `output` says and puts the file in place. Returns the bytes
// written, or prints why it could not and returns nothing.
std::optional<std::uint64_t> write_profile_file(zerin_io::OutputFile& out, const std::string& path,
                                                const zerin_profile::CompactProfile& profile,
                                                const ProfileOutput& output);

// Returns whether `output` writes a .zpc file with the zstd encoding to `path`.
bool writes_zstd_zpc(const std::string& path, const ProfileOutput& output);

// Puts the file an encoder wrote to `out` in place, once `encoded` says it
// succeeded. Returns the bytes written, or prints why not (the system's reason
// for a failed write, else the encoder's message) and returns nothing.
std::optional<std::uint64_t> commit_profile_file(
    zerin_io::OutputFile& out, const std::string& path,
    const zerin_profile::Result<std::uint64_t>& encoded);

struct GenerateOptions {
  zerin_synthetic::SyntheticOptions synthetic;
  std::vector<std::string> kernel_scales;  // NAME=F, as given
  std::vector<std::string> tile_scales;    // T=F, as given
  std::string output;
  ProfileOutput written;
  bool quiet = false;
};
int run_generate(const GenerateOptions& options);

struct ConvertOptions {
  std::string input;
  std::string output;  // "-": standard output
  ProfileOutput written;
  zerin_profile::Threads threads;  // for loading a .zpc input
  bool quiet = false;
};
int run_convert(const ConvertOptions& options);

struct InfoOptions {
  std::string file;
  bool shared_clock = false;
  CommonOptions common;
};
int run_info(const InfoOptions& options);

enum class TraceFormat : std::uint8_t { Perfetto, ChromeJson };

struct TraceCommandOptions {
  std::string file;
  std::string output;
  std::optional<TraceFormat> format;  // absent: JSON for an -o file ending in .json
  std::optional<std::string> tiles;   // numbers and ranges, as given
  zerin_export::TraceOptions trace;
  bool quiet = false;
  zerin_profile::Threads threads;
};
int run_trace(TraceCommandOptions& options);

// How runs are compared: diff's --by, --threshold and --base-calibration,
// which report --vs takes too.
struct ComparisonOptions {
  zerin_profile::DiffGrouping grouping = zerin_profile::DiffGrouping::OperationKernel;
  std::uint64_t threshold_percent = 2;
  std::string base_calibration;  // empty: none
};

// Returns the comparison's options, with the base calibration read; or
// prints why the calibration cannot be read and returns nothing.
std::optional<zerin_profile::DiffOptions> diff_options_or_complain(
    const ComparisonOptions& options);

struct ReportCommandOptions {
  std::vector<std::string> files;   // one profile, or the base runs with --vs
  std::vector<std::string> versus;  // the new runs of a before/after page
  ComparisonOptions comparison;     // of the before/after page
  std::string output;
  zerin_export::ReportOptions report;
  bool quiet = false;
  zerin_profile::Threads threads;
};
int run_report(ReportCommandOptions& options);

struct DiffCommandOptions {
  std::vector<std::string> files;
  std::vector<std::string> versus;
  ComparisonOptions comparison;
  std::optional<std::uint64_t> fail_on_regression_percent;
  std::optional<std::size_t> limit;
  bool shared_clock = false;
  CommonOptions common;
};
int run_diff(const DiffCommandOptions& options);

struct CheckOptions {
  std::string file;
  bool shared_clock = false;
  CommonOptions common;
};
int run_check(const CheckOptions& options);

}  // namespace zerin_commands

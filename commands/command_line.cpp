// The command line of zerin-profile: every subcommand's options and help, and
// the parsing of the arguments into the subcommand's option record. The one
// source that uses CLI11, whose headers cost more to compile than the rest of
// a subcommand.
#include "commands/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "commands/numbers.h"
#include "commands/output.h"
#include "commands/terminal.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "profile/phases/what_if.h"

namespace zerin_commands {
namespace {

using zerin_profile::DiffGrouping;
using zerin_profile::GroupBy;
using zerin_profile::SortBy;
using zerin_profile::StepKind;

// The work the selected subcommand leaves to run once parsing is done.
using Action = std::function<int()>;

// Returns a check that refuses what parse_whole_number refuses; help shows the
// range unless `full` says it is the whole range of the type.
CLI::Validator whole_number(NumberRange range, bool full) {
  // The lambda accepts by returning an empty string and refuses by returning parse_whole_number's
  // message, which CLI11 prints. The second argument is the text help shows, so a range of {1,
  // 1048576} appears as "1 to 1048576" and a full range shows nothing. The range is captured by
  // value, so the validator outlives the caller's copy.
  return {[range](std::string& text) {
            const auto parsed = parse_whole_number(text, range);
            return parsed ? std::string() : parsed.error().message;
          },
          full ? std::string() : fmt::format("{} to {}", range.minimum, range.maximum)};
}

namespace detail {

// Maps an option's target type to the integer it holds; a plain integer maps to itself, so
// add_number_option handles all three target shapes with one Integer.
template <typename T>
struct Element {
  using Type = T;
};
// An optional target holds a T, which the option's callback assigns when the option is given.
template <typename T>
struct Element<std::optional<T>> {
  using Type = T;
};
// A set target holds Ts, one added for each time the option is given.
template <typename T>
struct Element<std::set<T>> {
  using Type = T;
};

// Picks the repeating branch of add_number_option at compile time; only std::set targets are true.
template <typename T>
inline constexpr bool kIsSet = false;
template <typename T>
inline constexpr bool kIsSet<std::set<T>> = true;

}  // namespace detail

// Adds an option that stores a whole number in `target`: an unsigned integer,
// a std::optional of one (set when given), or a std::set of them (the option
// repeats, one value each time). The range defaults to the whole range of the
// integer type and is narrowed to it in any case.
template <typename Target>
CLI::Option* add_number_option(CLI::App& command, const std::string& name, Target& target,
                               const std::string& description, NumberRange range = {}) {
  using Integer = detail::Element<Target>::Type;
  // Only unsigned targets compile, so a std::optional<int> or std::set<long> target is refused at
  // build time rather than at parse time.
  static_assert(std::unsigned_integral<Integer>);
  // Narrows the upper bound to what the target can hold. For a std::uint8_t target given a maximum
  // of 1000, the maximum becomes 255, so the check already refuses 300 and the static_cast below
  // never truncates.
  range.maximum = std::min<std::uint64_t>(range.maximum, std::numeric_limits<Integer>::max());
  // The check has run when the callback does, so parsing again cannot fail.
  const auto convert = [range](const std::string& text) {
    // The value is within `range`, whose maximum fits Integer after the narrowing above, so the
    // cast keeps every digit.
    return static_cast<Integer>(parse_whole_number(text, range).value());
  };
  // Filled by whichever branch applies; both branches then get the same check and placeholder
  // below.
  CLI::Option* option = nullptr;
  // A set target collects every occurrence as text and inserts each one, so duplicates collapse:
  // --tile 3 --tile 3 --tile 5 stores {3, 5}.
  if constexpr (detail::kIsSet<Target>) {
    option = command.add_option_function<std::vector<std::string>>(
        name,
        [&target, convert](const std::vector<std::string>& texts) {
          for (const std::string& text : texts) {
            target.insert(convert(text));
          }
        },
        description);
    // Each occurrence takes exactly one value, so the word after "--tile 3" is not swallowed as a
    // second tile and stays for a positional argument.
    option->allow_extra_args(false);
  } else {
    // A plain or optional target receives one value; assigning to an optional engages it, so an
    // option left out keeps the optional empty.
    option = command.add_option_function<std::string>(
        name, [&target, convert](const std::string& text) { target = convert(text); }, description);
    // Only a plain integer has a value to show as its default. The value shown is the target's at
    // registration, so the option record must already hold its defaults when this runs.
    if constexpr (std::same_as<Target, Integer>) {
      option->default_str(std::to_string(target));
    }
  }
  // Decides whether help prints the range. --seed with the default range over a std::uint64_t is
  // full and shows no range. --tiles with {1, 1048576} is not full and shows "1 to 1048576".
  const bool full = range.minimum == 0 && range.maximum == std::numeric_limits<Integer>::max();
  // Every number option shows N as its placeholder in help.
  return option->check(whole_number(range, full))->type_name("N");
}

// Adds an option that takes one of the names of `choices` and stores the
// value of that name in `target`; other names fail with the list of choices.
template <typename Target, typename Value>
CLI::Option* add_choice_option(CLI::App& command, const std::string& name, Target& target,
                               const std::map<std::string, Value>& choices,
                               const std::string& description) {
  // Names come from the map's keys in sorted order, and IsMember lists them when a name is
  // refused. The callback captures `choices` by copy, so a temporary map passed by the caller, as
  // add_profile_output_options does, stays alive until parsing.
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

// Returns the check for a profile argument: "-" (standard input), or a path
// that exists and is not a directory (a FIFO or a device will do).
CLI::Validator profile_path() {
  // ExistingFile returns an empty string for an existing path that is not a directory, and a
  // message otherwise. "-" is let through without touching the file system, because it names
  // standard input.
  return {[](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); },
          ""};
}

// Returns the check for an -o file name: not empty, which would otherwise
// be taken for no file at all. `standard_output` says whether leaving -o out
// writes to standard output.
CLI::Validator output_path(bool standard_output) {
  // An empty string accepts the path. When -o is optional, the refusal for an empty name points at
  // leaving -o out; when -o is required, it asks for a file name instead.
  return {[standard_output](std::string& path) {
            return !path.empty() ? std::string()
                   : standard_output
                       ? std::string(
                             "the file name is empty: name a file, or leave -o out to "
                             "write to standard output")
                       : std::string("the file name is empty: name the file to write");
          },
          ""};
}

// Returns the check for a label that must say something: not empty.
CLI::Validator not_empty() {
  // Only the empty text is refused; text made only of spaces passes.
  return {[](std::string& text) {
            return text.empty() ? std::string("must not be empty") : std::string();
          },
          ""};
}

// The options that name the files a subcommand reads: its profiles and a
// calibration database. Every subcommand that reads a file names its option
// so, and the output may be none of them.
constexpr std::array<const char*, 4> kInputOptions{"file", "files", "--vs", "--base-calibration"};

// Returns why the selected subcommand's --output would replace one of the
// files it reads; absent when it would not, or when it has no -o.
std::optional<std::string> output_over_input(const CLI::App& command) {
  // get_option_no_throw returns nullptr for a subcommand without --output, such as help. results()
  // is empty when -o was not given, so output goes to standard output and nothing can be
  // overwritten.
  const CLI::Option* output = command.get_option_no_throw("--output");
  if (output == nullptr || output->results().empty()) {
    return std::nullopt;
  }
  // Gathers every path the subcommand reads, one entry for each given value, so a calibrate with
  // three files yields three entries.
  std::vector<InputFile> inputs;
  for (const char* name : kInputOptions) {
    if (const CLI::Option* option = command.get_option_no_throw(name)) {
      for (const std::string& path : option->results()) {
        // A positional option is passed with an empty name and a named option with its own, such
        // as "--vs". output_replaces_input receives both the name and the path of each input.
        inputs.push_back({option->get_positional() ? "" : option->get_name(), path});
      }
    }
  }
  // -o takes a single value, so its first result is the file that would be written.
  return output_replaces_input(output->results().front(), inputs);
}

// Adds --max-input-size SIZE (bytes, or with a binary unit K, M, G or T; 16G by
// default) and --max-zstd-window-log N (10 to 31; 27 by default): the limits
// that load_or_complain loads within.
void add_input_options(CLI::App& command) {
  // The callback writes into load_limits(), a record shared by every later load. It dereferences
  // parse_size without testing the result, which relies on the check below refusing any text that
  // parse_size cannot read before the callback runs.
  command
      .add_option_function<std::string>(
          "--max-input-size",
          [](const std::string& text) { load_limits().max_input_size = *parse_size(text); },
          "Refuse a profile whose JSON text, after decompression, or .zpc columns (12 bytes a "
          "sample) are larger than this: bytes, or with K, M, G or T (default 16G)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // Echoes the refused text through terminal_text inside the message, so the user sees
            // what was typed.
            return parse_size(text) ? std::string()
                                    : "expected a size in bytes, or with K, M, G or T (such as "
                                      "500M or 32G), found \"" +
                                          terminal_text(text) + "\"";
          },
          ""));
  // The bounds come from zerin_io's zstd constants, and add_number_option narrows them further to
  // the type of max_zstd_window_log.
  add_number_option(command, "--max-zstd-window-log", load_limits().max_zstd_window_log,
                    "Accept zstd frames whose window, which the decoder holds in memory, is up to "
                    "2^N bytes",
                    {zerin_io::kMinZstdWindowLog, zerin_io::kMaxZstdWindowLog});
}

// Adds --format, --section (one of `sections`), -o/--output, --quiet,
// --threads and the input options, and the pointer to the glossary at the end
// of the subcommand's help.
void add_common_options(CLI::App& command, CommonOptions& options,
                        const std::vector<std::string>& sections) {
  // Values are optional so that choosing a name engages options.format. Without --format it stays
  // empty, which the help describes as taking the format from the -o file's extension.
  const std::map<std::string, std::optional<Format>> formats{
      {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};
  add_choice_option(command, "--format", options.format, formats,
                    "Output format: table, json or csv (default: from the -o file's extension "
                    ".json or .csv, else table)");
  // Joins the section names for the help text: {"groups", "samples"} becomes "groups, samples".
  std::string section_names;
  for (const std::string& name : sections) {
    section_names += (section_names.empty() ? "" : ", ") + name;
  }
  // IsMember refuses any name not in this subcommand's list. The same list feeds the help text, so
  // the two cannot drift apart.
  command
      .add_option("--section", options.section,
                  "Only this section (" + section_names +
                      "); CSV shows one section, the first unless this names another")
      ->check(CLI::IsMember(sections));
  // output_path(true) is used here because -o is optional for these subcommands, so its error
  // message can suggest leaving -o out.
  command
      .add_option("-o,--output", options.output,
                  "Write the output to this file, replaced only once it is complete, instead "
                  "of standard output; never one of the input files")
      ->check(output_path(true));
  command.add_flag("-q,--quiet", options.quiet,
                   "No progress and no notes on standard error; errors only");
  // No range is given, so the whole range of the count's type is accepted and help shows none.
  add_number_option(command, "--threads", options.threads.count,
                    "Threads for the analyses (default 0: one per core); the results are the same "
                    "with any number");
  // A .zpc file loads on the same threads; the analyses are spread over the
  // ranks of the command line's context.
  command.parse_complete_callback([&options] {
    // This runs once this subcommand's arguments are parsed, and before the subcommand's own
    // callback. That is why command_context() must be set before parse. The reference to `options`
    // stays valid because the record is owned by a shared_ptr that the subcommand's callback holds
    // as long as the app exists.
    options.threads.distribution = command_context().distribution;
    load_limits().threads = options.threads;
  });
  // Every subcommand with common options also takes the load limits.
  add_input_options(command);
  // The glossary closes this subcommand's help, the same text that begins the program's footer.
  command.footer(std::string(kGlossary));
}

// Says in --quiet's help what it does to the load of a subcommand whose
// every read of samples is in its scans (load_share_or_complain).
void describe_streaming(CLI::App& command) {
  // get_option throws when --quiet is absent, so this must follow add_common_options, which adds
  // that flag. Every call here comes right after it.
  command.get_option("--quiet")->description(
      "No progress and no notes on standard error; errors only. Without the note on the "
      "profile's health, which needs every sample, a compressed .zpc file is streamed: "
      "each thread decodes the blocks it scans as it scans them, so memory holds a few "
      "chunks, not the profile; a raw .zpc file is read in place");
}

// Adds --shared-clock, which keeps the initial entry span instead of cropping
// it, storing whether it is given in `target`.
void add_shared_clock_flag(CLI::App& command, bool& target) {
  // add_flag leaves `target` false unless the flag is given; the record's initial value is the
  // default.
  command.add_flag("--shared-clock", target,
                   "The tiles share one clock: keep the initial entry span instead of cropping it");
}

// Adds the options of a subcommand that writes one file rather than a
// document: --quiet, --threads (the `product` is the same with any number)
// and the input options, and the pointer to the glossary.
void add_file_writer_options(CLI::App& command, bool& quiet, zerin_profile::Threads& threads,
                             const std::string& product) {
  // The quiet text is shorter than in add_common_options because a file writer has no output
  // document to keep clean.
  command.add_flag("-q,--quiet", quiet, "No progress and no notes on standard error");
  // The product name only fills in the help text, such as "the report is the same with any
  // number".
  add_number_option(
      command, "--threads", threads.count,
      "Threads (default 0: one per core); the " + product + " is the same with any number");
  // These subcommands have no --output of type optional or --format, and no
  // parse_complete_callback; they take only the load limits.
  add_input_options(command);
  command.footer(std::string(kGlossary));
}

// Each add_*_command follows the same plan. A record is allocated in a shared_ptr, and its fields
// are bound to options by reference. The subcommand callback, which CLI11 runs only for the
// subcommand that was given, then stores in `action` a closure that owns the record. Running is
// deferred, so nothing is read before run_command_line's checks.
void add_query_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<QueryOptions>();
  // A reference to save repeating options->query; it refers into the heap record, so it stays
  // valid after this function returns.
  zerin_profile::Query& query = options->query;
  CLI::App* command = app.add_subcommand(
      "query", "Select samples, group them and summarise each group; list the longest samples.");
  // The positional is named "file", which kInputOptions lists, so output_over_input can find it.
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());

  // Map keys are the spellings accepted on the command line; the order of the map is alphabetical
  // and that is the order an error message lists them in.
  const std::map<std::string, GroupBy> group_by{
      {"kind", GroupBy::Kind},   {"kernel", GroupBy::Kernel}, {"operation", GroupBy::Operation},
      {"phase", GroupBy::Phase}, {"tile", GroupBy::Tile},     {"metadata", GroupBy::Metadata}};
  add_choice_option(*command, "-g,--group-by", query.group_by, group_by,
                    "Group by kind, kernel (default), operation, phase (epoch/phase), tile or "
                    "metadata (the value of --metadata-key)");
  // A plain string option, so "--metadata-key" with no --group-by metadata is accepted here; any
  // rule tying the two is left to run_query.
  command->add_option("--metadata-key", options->metadata_key,
                      "Metadata name whose value names the group with --group-by metadata "
                      "(which needs it)");
  const std::map<std::string, SortBy> sort_by{{"phase-cycles", SortBy::PhaseCycles},
                                              {"work-cycles", SortBy::WorkCycles},
                                              {"maximum-cycles", SortBy::MaximumCycles},
                                              {"samples", SortBy::Samples},
                                              {"name", SortBy::Name}};
  add_choice_option(*command, "-s,--sort-by", query.sort_by, sort_by,
                    "Order groups by phase-cycles (default), work-cycles, maximum-cycles, samples "
                    "(largest first) or name");

  const std::map<std::string, StepKind> kinds{{"exchange", StepKind::Exchange},
                                              {"compute", StepKind::Compute},
                                              {"synchronization", StepKind::Synchronization},
                                              {"idle", StepKind::Idle}};
  add_choice_option(*command, "--kind", query.kind, kinds,
                    "Only steps of this kind: exchange, compute, synchronization or idle");
  command->add_option("--kernel", query.kernel,
                      "Only steps of exactly this kernel (\"\" selects steps without one)");
  command->add_option("--operation", query.operation_contains,
                      "Only steps whose operation contains this text (case-sensitive)");
  // A set target: the option repeats, and each tile number is checked against the range of the
  // set's element type.
  add_number_option(*command, "--tile", query.tiles,
                    "Only this physical tile (repeatable); with -q, of a .zpc file only these "
                    "tiles' blocks are read, so damage elsewhere goes unseen");
  // Also a set: --phase 2 --phase 7 keeps both phases.
  add_number_option(*command, "--phase", query.phases,
                    "Only this phase, in any epoch (repeatable)");
  command->add_option("--metadata", options->metadata_filters,
                      "Only steps with metadata NAME, or NAME=VALUE (repeatable; all must hold)");
  add_number_option(*command, "--at", query.at_offset,
                    "Only samples running at this cycle of the time axis");
  add_shared_clock_flag(*command, query.shared_clock);
  add_number_option(*command, "--limit", query.limit,
                    "Show at most this many groups; a table says how many there are");
  add_number_option(*command, "-n,--samples", query.sample_limit,
                    "List this many of the longest matching samples");
  // The sections this subcommand's output can be limited to with --section.
  add_common_options(*command, options->common, {"groups", "samples"});
  // Placed after add_common_options because it rewrites the help of --quiet that call added.
  describe_streaming(*command);
  // The callback only records what to run. The analysis runs after parse returns, once the
  // output-over-input check has passed.
  command->callback([options, &action] { action = [options] { return run_query(*options); }; });
}

// The same plan as query, with no filters: one profile, the shared-clock flag and the common
// options.
void add_exchanges_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<ExchangesOptions>();
  CLI::App* command = app.add_subcommand(
      "exchanges",
      "List every exchange barrier (arrival spread, last-arriving tile, time after the last "
      "arrival, scheduled cycles) and the profile-wide exchange summary.");
  // Required, so leaving the profile out fails in parse with a usage error before any callback.
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  add_shared_clock_flag(*command, options->shared_clock);
  add_common_options(*command, options->common, {"barriers", "summary"});
  describe_streaming(*command);
  command->callback([options, &action] { action = [options] { return run_exchanges(*options); }; });
}

// Like exchanges: the phases and kernels sections, and streaming described for --quiet.
void add_phases_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<PhasesOptions>();
  CLI::App* command = app.add_subcommand(
      "phases",
      "For every barrier, the compute that led up to it: span, work, occupancy, kernels, the "
      "last-arriving tile and the exposed preparation time.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  add_shared_clock_flag(*command, options->shared_clock);
  add_common_options(*command, options->common, {"phases", "kernels"});
  describe_streaming(*command);
  command->callback([options, &action] { action = [options] { return run_phases(*options); }; });
}

// Adds a --limit of its own to the usual file, clock and common options.
void add_waits_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<WaitsOptions>();
  CLI::App* command = app.add_subcommand(
      "waits",
      "How long the tiles waited at each barrier: per barrier (spread, slack, wait summed over "
      "its tiles and per tile, last tile, most-blamed kernel), per tile (times last, wait "
      "endured and imposed) and per kernel (wait blamed on it).");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  add_shared_clock_flag(*command, options->shared_clock);
  // The help embeds kTableRows, so it shows the actual default row count of a table.
  add_number_option(*command, "--limit", options->limit,
                    fmt::format("Show at most this many barriers, tiles and kernels, the largest "
                                "(default: {} in a table, all in JSON and CSV)",
                                kTableRows));
  add_common_options(*command, options->common, {"barriers", "tiles", "kernels"});
  describe_streaming(*command);
  command->callback([options, &action] { action = [options] { return run_waits(*options); }; });
}

// --segments is this subcommand's only option of its own.
void add_critical_path_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<CriticalPathOptions>();
  CLI::App* command = app.add_subcommand(
      "critical-path",
      "The chain of late tiles and barriers that sets the run's length: its span up to the "
      "final barrier's last exit, the time on it per kernel and per kind with their imbalance, "
      "and its longest segments.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  add_shared_clock_flag(*command, options->shared_clock);
  add_number_option(*command, "--segments", options->segments,
                    "List this many of the path's longest segments");
  add_common_options(*command, options->common, {"kernels", "kinds", "segments"});
  describe_streaming(*command);
  command->callback(
      [options, &action] { action = [options] { return run_critical_path(*options); }; });
}

// Unlike the analyses above, it does not call describe_streaming, so its --quiet keeps the plain
// help text.
void add_what_if_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<WhatIfOptions>();
  CLI::App* command = app.add_subcommand(
      "what-if",
      "The run's span if kernels or tiles ran faster, or the compute were balanced over the "
      "tiles of each barrier: measured and predicted span, the gain, the barriers that gain "
      "most and the model violations.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  add_shared_clock_flag(*command, options->shared_clock);
  // Built only for the help text. The factors themselves are kept as KERNEL=F strings, and this
  // file does not check them.
  const std::string factor_range =
      zerin_profile::decimal_text(zerin_profile::phases::kMinimumFactor) + " to " +
      zerin_profile::decimal_text(zerin_profile::phases::kMaximumFactor) + " with at most " +
      std::to_string(zerin_profile::phases::kFactorDecimals) + " decimals";
  // Each occurrence takes one KERNEL=F string into the vector, and allow_extra_args(false) keeps a
  // following positional from being taken as another factor.
  command
      ->add_option("--speedup", options->speedups,
                   "KERNEL=F: the compute of this kernel (or OPERATION:KERNEL) runs F times as "
                   "fast; F below 1 is slower (repeatable). F is a decimal from " +
                       factor_range + "; factors that meet on a kernel of a tile multiply exactly")
      ->allow_extra_args(false)
      ->type_name("KERNEL=F");
  // Same form as --speedup, with a tile number before the equals sign.
  command
      ->add_option("--tile", options->tiles,
                   "T=F: the compute of physical tile T runs F times as fast (repeatable; F as "
                   "for --speedup)")
      ->allow_extra_args(false)
      ->type_name("T=F");
  command->add_flag("--balance", options->balance,
                    "Spread each barrier's compute evenly over its tiles (after any factors)");
  // A number option without a range: any value of the field's unsigned type is accepted.
  add_number_option(*command, "--limit", options->limit,
                    "List this many of the barriers that gain most");
  add_common_options(*command, options->common, {"summary", "barriers"});
  command->callback([options, &action] { action = [options] { return run_what_if(*options); }; });
}

// Reads several profiles, all listed under the positional "files", which kInputOptions names for
// the overwrite check.
void add_calibrate_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* command = app.add_subcommand(
      "calibrate",
      "Build the kernel calibration database (per-invocation cycles per kernel and geometry) "
      "from profiles of one build. Written to an -o file ending in .json, the output is the "
      "database file.");
  // The check applies to each path given, so one missing file refuses the whole command line.
  command->add_option("files", options->files, "Profile files of the same build")
      ->required()
      ->check(profile_path());
  // Both labels are required and must not be empty: required() rejects a missing option, and
  // not_empty() rejects --target "".
  command
      ->add_option("--target", options->target,
                   "Label of the target the profiles ran on (not empty)")
      ->required()
      ->check(not_empty());
  command
      ->add_option("--build-id", options->build_id, "Identifier of the profiled build (not empty)")
      ->required()
      ->check(not_empty());
  // With -o FILE.json the common --format defaults to json, which the help above calls the
  // database file.
  add_common_options(*command, options->common, {"measurements"});
  command->callback([options, &action] { action = [options] { return run_calibrate(*options); }; });
}

// Adds --format, --encoding and --zstd: how a profile file is written.
void add_profile_output_options(CLI::App& command, ProfileOutput& output) {
  // Here --format chooses the written profile's format, not a document format; convert and
  // generate take no common options, so the name is free.
  add_choice_option(command, "--format", output.format,
                    std::map<std::string, ProfileFormat>{{"json", ProfileFormat::JsonText},
                                                         {"zpc", ProfileFormat::Zpc}},
                    "File format: json or zpc, the columnar file (default: zpc for an -o file "
                    "ending in .zpc, else json)");
  // An option without a default in its target type's optional sense: the encoding's initial value
  // in ProfileOutput stands when --encoding is left out.
  add_choice_option(command, "--encoding", output.encoding,
                    std::map<std::string, zerin_io::ZpcEncoding>{
                        {"raw", zerin_io::ZpcEncoding::Raw}, {"zstd", zerin_io::ZpcEncoding::Zstd}},
                    "How a .zpc file stores its samples: raw (12 bytes a sample, the fastest to "
                    "read) or zstd (about a third of that); default raw, or zstd with --zstd");
  // The flag only sets output.zstd; how it combines with --encoding is decided after parsing.
  command.add_flag("--zstd", output.zstd,
                   "Compress with zstd: a JSON file as a whole, a .zpc file block by block");
}

// Has -o and a "file" positional, so output_over_input refuses converting a profile onto itself.
void add_convert_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<ConvertOptions>();
  CLI::App* command = app.add_subcommand(
      "convert",
      "Convert a profile between the JSON file (plain or zstd) and the columnar .zpc file (raw "
      "or zstd), which opens without parsing and loads many times faster.");
  command->add_option("file", options->input, "Profile file")->required()->check(profile_path());
  // No output_path check, and "-" is a valid name for standard output. Giving -o with an empty
  // name is not refused here.
  command
      ->add_option("-o,--output", options->output,
                   "Profile file to write (\"-\": standard output), replaced only once it is "
                   "complete")
      ->required();
  add_profile_output_options(*command, options->written);
  // The thread count goes into options->threads for run_convert; this file does not copy it into
  // load_limits() for convert.
  add_number_option(*command, "--threads", options->threads.count,
                    "Threads that load a .zpc file (default 0: one per core)");
  command->add_flag("-q,--quiet", options->quiet,
                    "No progress and no note on standard error; errors only");
  // Convert loads a profile, so it takes the same size and window limits as the analyses.
  add_input_options(*command);
  command->callback([options, &action] { action = [options] { return run_convert(*options); }; });
}

// Reads no profile, so it has no positional and kInputOptions finds nothing to compare with its
// -o.
void add_generate_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<GenerateOptions>();
  zerin_synthetic::SyntheticOptions& synthetic = options->synthetic;
  CLI::App* command = app.add_subcommand(
      "generate",
      "Write a deterministic synthetic profile: wrapping counters, skewed barrier arrivals, "
      "synchronization barriers, exchange activities, repeat boundaries and useful-work "
      "metadata.");
  // output_path(false), because -o is required here and the empty-name message should not suggest
  // leaving it out.
  command->add_option("-o,--output", options->output, "Profile file to write")
      ->required()
      ->check(output_path(false));
  // 1 to 1048576 tiles, and the upper bound is also narrowed to the field's type.
  add_number_option(*command, "--tiles", synthetic.tiles, "Number of tiles",
                    NumberRange{1, std::uint64_t{1} << 20U});
  // 1 to 16777216 samples per tile; zero is refused because the minimum is 1.
  add_number_option(*command, "--samples", synthetic.samples_per_tile, "Samples per tile",
                    NumberRange{1, std::uint64_t{1} << 24U});
  add_number_option(*command, "--kernels", synthetic.kernels, "Number of distinct kernels",
                    NumberRange{1, std::uint64_t{1} << 16U});
  // The full range of the seed's type, so help shows no range and 0 is a valid seed.
  add_number_option(*command, "--seed", synthetic.seed, "Seed of the generator");
  // Only the minimum is set. The maximum stays at NumberRange's default, narrowed to the field's
  // type, and since the minimum is not 0 the help shows the range.
  add_number_option(*command, "--clock-hz", synthetic.clock_hz, "Tile clock frequency in Hz",
                    NumberRange{1});
  // Stored as raw NAME=F strings; the range and decimals the help states are not checked in this
  // file.
  command
      ->add_option("--scale-kernel", options->kernel_scales,
                   "NAME=F: the compute samples of this kernel, which the profile must run, "
                   "last F times as long (F from 0.01 to 100, at most 6 decimals); later samples "
                   "on their tiles move with them, and the seed's draws stay (repeatable)")
      ->allow_extra_args(false)
      ->type_name("NAME=F");
  command
      ->add_option("--scale-tile", options->tile_scales,
                   "T=F: every compute sample of tile T lasts F times as long (F as for "
                   "--scale-kernel; repeatable)")
      ->allow_extra_args(false)
      ->type_name("T=F");
  add_profile_output_options(*command, options->written);
  command->add_flag("-q,--quiet", options->quiet, "No note on standard error; errors only");
  command->callback([options, &action] { action = [options] { return run_generate(*options); }; });
}

// Describes one profile with the shared-clock flag and the common options; no streaming note for
// --quiet.
void add_info_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand(
      "info",
      "Describe a profile: format version, clock, tiles, samples, distinct steps, span, and "
      "the time axis (origin, first-sample spread, crop and the samples it drops or cuts).");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  add_shared_clock_flag(*command, options->shared_clock);
  add_common_options(*command, options->common, {"profile"});
  command->callback([options, &action] { action = [options] { return run_info(*options); }; });
}

// Writes a file rather than a document, so it uses add_file_writer_options instead of the common
// options.
void add_trace_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<TraceCommandOptions>();
  zerin_export::TraceOptions& trace = options->trace;
  CLI::App* command = app.add_subcommand(
      "trace",
      "Write the profile as a timeline for trace viewers (the Perfetto UI, chrome://tracing): "
      "one track per tile, a slice per sample, barriers and the number of compute-active "
      "tiles over time.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  // Required, and output_path(false) refuses an empty name; the "not the input" rule is enforced
  // by output_over_input after parsing.
  command->add_option("-o,--output", options->output, "Trace file to write (not the input)")
      ->required()
      ->check(output_path(false));
  // The values are optional so that leaving --format out leaves the choice open; the help gives
  // perfetto, or json for a .json file, as the defaults.
  const std::map<std::string, std::optional<TraceFormat>> formats{
      {"perfetto", TraceFormat::Perfetto}, {"json", TraceFormat::ChromeJson}};
  add_choice_option(*command, "--format", options->format, formats,
                    "perfetto (protobuf, the default) or json (Chrome trace events; the default "
                    "for an -o file ending in .json)");
  add_number_option(*command, "--from", trace.from,
                    "Only samples running at or after this cycle of the time axis");
  add_number_option(*command, "--to", trace.to,
                    "Only samples starting before this cycle of the time axis");
  // Kept as text such as "0-63,100"; this file does not parse the list.
  command->add_option("--tiles", options->tiles,
                      "Only these physical tiles: numbers and ranges, e.g. 0-63,100");
  // Any value of the field's type passes here; whether the profile has that epoch is left to
  // run_trace.
  add_number_option(*command, "--epoch", trace.epoch,
                    "Only steps and barriers of this epoch, which the profile must have");
  add_shared_clock_flag(*command, trace.shared_clock);
  add_file_writer_options(*command, options->quiet, options->threads, "file");
  command->callback([options, &action] { action = [options] { return run_trace(*options); }; });
}

// Adds how runs are compared: --by, --threshold and --base-calibration, the
// same for diff and report --vs. Returns the options added.
std::vector<CLI::Option*> add_comparison_options(CLI::App& command, ComparisonOptions& options) {
  // Returns the three options so that report can make each one need --vs; diff ignores the result.
  return {
      add_choice_option(
          command, "--by", options.grouping,
          std::map<std::string, DiffGrouping>{{"operation-kernel", DiffGrouping::OperationKernel},
                                              {"kernel", DiffGrouping::Kernel},
                                              {"kind", DiffGrouping::Kind},
                                              {"phase", DiffGrouping::Phase}},
          "Group samples by operation-kernel (default), kernel, kind or phase"),
      add_number_option(command, "--threshold", options.threshold_percent,
                        "Percent the median must move by, beyond, for a significant change",
                        {0, 1000}),
      command
          .add_option("--base-calibration", options.base_calibration,
                      "The calibration database of the base build (calibrate -o FILE.json): a "
                      "new median inside the band of the geometry it was measured in is never "
                      "significant")
          ->check(CLI::ExistingFile),
  };
}

// One profile gives the report page. Adding --vs turns "files" into the base runs and gives the
// before/after page.
void add_report_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<ReportCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "report",
      "Write a self-contained HTML report: the profile in a paragraph, the check's findings, "
      "the waits, critical path and what-if answers, a zoomable tile x time overview, kernel, "
      "barrier and phase charts, and sortable tables; a kernel or barrier opens to its detail. "
      "With --vs, a before/after page of the runs instead: what got faster or slower, with "
      "significance and intervals, the barriers and tiles that changed, and the two critical "
      "paths side by side.");
  command
      ->add_option("files", options->files,
                   "Profile file; or the base runs when --vs follows (several, as diff takes them)")
      ->required()
      ->check(profile_path());
  // Kept as a pointer so that the comparison options can be tied to it below.
  CLI::Option* versus =
      command
          ->add_option("--vs", options->versus,
                       "The new runs: write the before/after page of the files before against "
                       "these, compared as diff compares them")
          ->check(profile_path());
  // They say how runs are compared: a page of one profile compares none.
  for (CLI::Option* option : add_comparison_options(*command, options->comparison)) {
    // With needs(), giving --by, --threshold or --base-calibration without --vs fails in parse
    // with a usage error.
    option->needs(versus);
  }
  command->add_option("-o,--output", options->output, "HTML file to write (not the input)")
      ->required()
      ->check(output_path(false));
  add_shared_clock_flag(*command, options->report.shared_clock);
  add_file_writer_options(*command, options->quiet, options->threads, "report");
  command->callback([options, &action] { action = [options] { return run_report(*options); }; });
}

// The comparison options stand alone here, because "BASE NEW" as two positionals is already a
// comparison without --vs.
void add_diff_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<DiffCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "diff",
      "Compare runs: per kernel (or kind, or phase) the change of the per-invocation durations, "
      "significant only when a Mann-Whitney U test says so and the median moved beyond the "
      "threshold; per barrier and per tile the change of time; the whole run's span, summed "
      "arrival spreads and exchange share. Rows come largest impact on the span first. Exit status "
      "3 with "
      "--fail-on-regression when a significant slowdown exceeds it.");
  command->add_option("files", options->files, "BASE NEW, or the base runs when --vs follows")
      ->required()
      ->check(profile_path());
  // "--vs" is in kInputOptions, so a new run named as the -o file is refused too.
  command->add_option("--vs", options->versus, "The new runs (the files before are the base runs)")
      ->check(profile_path());
  add_comparison_options(*command, options->comparison);
  // 0 to 100000 percent. The field's type decides whether a value is set, and run_diff decides
  // what follows from it.
  add_number_option(*command, "--fail-on-regression", options->fail_on_regression_percent,
                    "Exit with status 3 when a significant slowdown's median rose by more than "
                    "this percent",
                    {0, 100000});
  add_number_option(*command, "--limit", options->limit,
                    fmt::format("Show at most this many groups, barriers and tiles, the largest "
                                "impact first (default: {} in a table, all in JSON and CSV)",
                                kTableRows));
  add_shared_clock_flag(*command, options->shared_clock);
  add_common_options(*command, options->common, {"groups", "barriers", "tiles", "run"});
  command->callback([options, &action] { action = [options] { return run_diff(*options); }; });
}

// The file, a clock flag and the common options; exit status 1 on errors is decided by run_check,
// not here.
void add_check_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* command = app.add_subcommand(
      "check",
      "Check a profile's health: list what the analyses would read wrongly or leave out, each "
      "finding with its code, severity, count, first places and an explanation (docs/check.md). "
      "Exit status 1 when there are errors.");
  command->add_option("file", options->file, "Profile file")->required()->check(profile_path());
  // Its own flag rather than add_shared_clock_flag, because its help explains the effect on the
  // findings.
  command->add_flag("--shared-clock", options->shared_clock,
                    "The tiles share one clock: the analyses will not crop the initial entry span, "
                    "so the crop raises no finding");
  add_common_options(*command, options->common, {"findings"});
  command->callback([options, &action] { action = [options] { return run_check(*options); }; });
}

// Printed when no subcommand is given. It is written by hand, so it must be kept in step with the
// add_*_command calls in run_command_line.
constexpr const char* kCommandList =
    "query, exchanges, phases, waits, critical-path, what-if, calibrate, generate, convert, "
    "info, trace, report, diff, check or help";

// Returns kSuccess when standard output took everything CLI11 printed to it
// (help and version), else says why and returns kUsageError.
int checked_standard_output(int status) {
  // Help and version are written through std::cout, which may share the C stdout buffer, so both
  // are flushed before testing for a failed write.
  std::cout.flush();
  // Any one of three signs counts as failure: fflush failing, the stdio error flag, or the C++
  // stream's failed state. errno describes the last failed call.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
    complain("standard output: cannot write: " + std::generic_category().message(errno));
    // A help or version that did not reach its destination ends with the usage status rather than
    // success.
    return kUsageError;
  }
  return status;
}

// Adds "help [COMMAND]", which prints the help of COMMAND, or of the program.
void add_help_command(CLI::App& app, Action& action) {
  // Held in a shared_ptr because the option binds to it by reference and both closures below use
  // it after this function returns.
  auto name = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("help", "Print the help of a subcommand");
  std::vector<std::string> names;
  // An empty filter lists every subcommand added so far. help itself was added just above, so
  // "help help" is accepted; a subcommand added after this call would be missing from the list.
  for (const CLI::App* sub : app.get_subcommands({})) {
    names.push_back(sub->get_name());
  }
  command->add_option("command", *name, "The subcommand")->check(CLI::IsMember(names));
  // Captures app by reference: the app lives in run_command_line's frame, which outlasts the call
  // of action.
  command->callback([&app, &action, name] {
    action = [&app, name] {
      // The formatter, not App::help, which would describe the selected
      // subcommand (help itself) instead of the program.
      const CLI::App* target = name->empty() ? &app : app.get_subcommand(*name);
      // A named subcommand is printed with the program name before it. For "help query" the usage
      // line reads "zerin-profile query"; plain "help" uses the program's name alone.
      const std::string prefix = name->empty() ? "" : app.get_name();
      // Help goes through OutputFile rather than std::cout, so a failed write is caught by commit
      // below.
      zerin_io::OutputFile out(STDOUT_FILENO, "standard output");
      out.stream() << target->get_formatter()->make_help(
          target, prefix.empty() ? target->get_name() : prefix + " " + target->get_name(),
          CLI::AppFormatMode::Normal);
      const auto written = out.commit();
      // A write that did not complete is reported and ends with the usage status.
      if (!written) {
        complain(written.error().message);
        return kUsageError;
      }
      return kSuccess;
    };
  });
}

}  // namespace

// The order of steps matters. The context is stored first, then the app is built and parsed, which
// runs the chosen subcommand's callbacks. Only then is the presence of a subcommand checked, then
// the output-over-input refusal, and last the deferred action.
int run_command_line(int argc, char** argv, const CommandContext& context) {
  // Stored before parse, because each subcommand's parse-complete callback copies its distribution
  // into the thread settings.
  command_context() = context;
  CLI::App app{"Analyse profiles of programs run on a many-tile accelerator.", "zerin-profile"};
  // --version prints this line and ends parsing with CLI::Success, which the first catch below
  // handles.
  app.set_version_flag("--version", "zerin-profile " + tool_version());
  // At most one here; none is reported below with the list of subcommands, so
  // that an unknown word is named as such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  // A subcommand does not pass options it does not know back to the program level, so an option
  // given after the subcommand's name must be one of its own.
  app.fallthrough(false);
  app.footer(std::string(kGlossary) +
             " Exit status: 0 success, 1 analysis error (check: the profile has errors), 2 bad "
             "usage or a file that cannot be read or written, 3 diff --fail-on-regression: a "
             "significant slowdown beyond the limit.");

  // Empty until the selected subcommand's callback fills it; every add_*_command binds to this one
  // object.
  Action action;
  add_query_command(app, action);
  add_exchanges_command(app, action);
  add_phases_command(app, action);
  add_calibrate_command(app, action);
  add_generate_command(app, action);
  add_convert_command(app, action);
  add_info_command(app, action);
  add_waits_command(app, action);
  add_critical_path_command(app, action);
  add_what_if_command(app, action);
  add_trace_command(app, action);
  add_report_command(app, action);
  add_diff_command(app, action);
  add_check_command(app, action);
  add_help_command(app, action);

  try {
    // Selected subcommand callbacks run inside parse, so after a successful return `action` is set
    // if a subcommand was named.
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    // app.exit prints the help or version and returns its status, which is then checked against a
    // failed write to standard output.
    return checked_standard_output(app.exit(success));  // --help or --version
  } catch (const CLI::ParseError& error) {
    // app.exit prints the parse error; its returned code is not used, and the program ends with
    // kUsageError instead.
    app.exit(error);
    return kUsageError;
  }
  // Without a subcommand no callback ran, so `action` is empty.
  if (!action) {
    complain(std::string("a subcommand is required: ") + kCommandList +
             "\nRun with --help for more information.");
    return kUsageError;
  }
  // Before anything is read or written: an output over an input would lose it.
  if (const auto refused = output_over_input(*app.get_subcommands().front())) {
    complain(*refused);
    return kUsageError;
  }
  try {
    // The subcommand's status, such as 3 from diff --fail-on-regression, is returned as is.
    return action();
  } catch (const zerin_profile::TileSourceFailure& error) {
    // A damaged block of a streamed file: the file cannot be read, as when
    // a whole load meets it.
    complain(error.what());
    // A damaged block found mid-stream ends with the same usage status as a file that fails to
    // load.
    return kUsageError;
  } catch (const std::exception& error) {
    // Out of memory and the like: report instead of aborting without a word.
    complain(error.what());
    // Any other exception is reported with its message and counted as an analysis error rather
    // than ending the program without output.
    return kAnalysisError;
  }
}

}  // namespace zerin_commands

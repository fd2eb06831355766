// What the subcommands share: the common options, profile loading, the time
// axis facts, the JSON envelope and writing a document out.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "cli/progress.h"
#include "cli/terminal.h"
#include "io/profile_file.h"
#include "profile/check.h"

#ifndef ZERIN_VERSION
#error "ZERIN_VERSION must be the project's version, defined by the build"
#endif

namespace zerin_cli {
namespace {

// The limits of every load, as --max-input-size and --max-zstd-window-log set
// them.
zerin_io::LoadLimits& load_limits() {
  static zerin_io::LoadLimits limits;
  return limits;
}

// Returns the bytes a size names: digits, then optionally a binary unit (K, M,
// G or T, also written KiB, MiB, GiB or TiB); nothing for anything else,
// signs and sizes beyond 64 bits included.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  // Finds where the leading digits end. With no digits at all (empty text, or a sign such as "-5")
  // `end` equals the start and the text is refused; from_chars also refuses digits too many for 64
  // bits. For "500M" the digits end at 3 and `number` is 500.
  const std::size_t digits = text.find_first_not_of("0123456789");
  std::uint64_t number = 0;
  const char* end = text.data() + (digits == std::string_view::npos ? text.size() : digits);
  if (end == text.data() || std::from_chars(text.data(), end, number).ec != std::errc()) {
    return std::nullopt;
  }
  // The unit names are case-sensitive: "16g" or "16 G" finds no entry and is refused. The empty
  // name lets a bare number mean bytes.
  const std::map<std::string_view, unsigned> shifts{{"", 0},     {"K", 10},   {"M", 20},
                                                    {"G", 30},   {"T", 40},   {"KiB", 10},
                                                    {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  // The rest of the text after the digits must be exactly one unit name; anything trailing, such
  // as "5MB", fails the lookup.
  const auto shift = shifts.find(text.substr(static_cast<std::size_t>(end - text.data())));
  // Refuses any number whose shift would lose high bits. For "500M" the shift is 20, 500 is far
  // below max >> 20, and the result is 500 << 20 = 524288000 bytes.
  if (shift == shifts.end() ||
      number > (std::numeric_limits<std::uint64_t>::max() >> shift->second)) {
    return std::nullopt;
  }
  return number << shift->second;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Returns the section --section names, or the first.
const Section& selected_section(const CommonOptions& options, const Document& document) {
  // An empty --section matches no named section, so CSV then takes the first. The document must
  // have at least one section for front() to have one to return.
  for (const Section& section : document.sections) {
    if (section.name == options.section) {
      return section;
    }
  }
  return document.sections.front();
}

void write_json(std::ostream& out, const Document& document) {
  // update() puts each result key into the envelope object, replacing any envelope key of the same
  // name.
  Json json = envelope(document.input);
  json.update(document.results());  // appended in their order
  // File names need not be UTF-8; a byte that is not becomes U+FFFD rather
  // than failing the whole output.
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

// Prints the input lines, then the lead, then each section after a blank line. With --section set,
// every other section is skipped. An unselected section whose table has no rows prints only its
// `empty` text, or nothing if that is empty. A selected section prints its table even with no
// rows.
void write_tables(std::ostream& out, const CommonOptions& options, const Document& document) {
  for (const std::string& line : input_lines(document.input)) {
    out << terminal_text(line) << '\n';
  }
  for (const std::string& line : document.lead) {
    out << terminal_text(line) << '\n';
  }
  for (const Section& section : document.sections) {
    // This is only true when --section names this section; an empty --section never makes a
    // section selected.
    const bool selected = section.name == options.section;
    if (!options.section.empty() && !selected) {
      continue;
    }
    const Table table = section.table(Format::Table);
    if (table.rows.empty() && !selected) {
      if (!section.empty.empty()) {
        out << '\n' << terminal_text(section.empty) << '\n';
      }
      continue;
    }
    out << '\n';
    if (!section.title.empty()) {
      out << terminal_text(section.title) << '\n';
    }
    print_table(out, table);
  }
}

}  // namespace

// The macro is checked at the top of the file, so a build without it fails there rather than here.
std::string tool_version() { return ZERIN_VERSION; }

void complain(const std::string& text) { std::cerr << "zerin-profile: " << text << '\n'; }

bool show_progress(const CommonOptions& options) { return !options.quiet && stderr_is_terminal(); }

void add_common_options(CLI::App& command, CommonOptions& options,
                        const std::vector<std::string>& sections) {
  // The values are optional because the option stores into `options.format`, which is absent until
  // --format is given. `options.csv` must be set before this call, since it decides whether "csv"
  // is a choice at all.
  std::map<std::string, std::optional<Format>> formats{{"table", Format::Table},
                                                       {"json", Format::Json}};
  if (options.csv) {
    formats.emplace("csv", Format::Csv);
  }
  add_choice_option(command, "--format", options.format, formats,
                    options.csv ? "Output format: table, json or csv (default: from the -o file's "
                                  "extension .json or .csv, else table)"
                                : "Output format: table or json (default: json for an -o file "
                                  "ending in .json, else table)");
  // Joins the names with ", " for the help text: {"a", "b"} gives "a, b".
  std::string section_names;
  for (const std::string& name : sections) {
    section_names += (section_names.empty() ? "" : ", ") + name;
  }
  command
      .add_option("--section", options.section,
                  "Only this section (" + section_names +
                      "); CSV shows one section, the first unless this names another")
      ->check(CLI::IsMember(sections));
  command.add_option("-o,--output", options.output,
                     "Write the output to this file, replaced only once it is complete, instead "
                     "of standard output");
  command.add_flag("-q,--quiet", options.quiet,
                   "No progress and no notes on standard error; errors only");
  add_number_option(command, "--threads", options.threads.count,
                    "Threads for the analyses (default 0: one per core); the results are the same "
                    "with any number");
  add_input_options(command);
  command.footer(std::string(kGlossary));
}

void add_input_options(CLI::App& command) {
  // The check below runs before this function, so parse_size has already succeeded when the
  // function dereferences it. The new limit is stored in the process-wide limits that every later
  // load uses.
  command
      .add_option_function<std::string>(
          "--max-input-size",
          [](const std::string& text) { load_limits().max_input_size = *parse_size(text); },
          "Refuse a profile whose JSON text, after decompression, is larger than this: bytes, or "
          "with K, M, G or T (default 16G)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](const std::string& text) {
            // An empty string tells CLI11 the value passed. The rejected text is passed through
            // terminal_text before it is echoed in the message.
            return parse_size(text) ? std::string()
                                    : "expected a size in bytes, or with K, M, G or T (such as "
                                      "500M or 32G), found \"" +
                                          terminal_text(text) + "\"";
          },
          ""));
  // The number option's range keeps N between the io library's minimum and maximum window logs.
  add_number_option(command, "--max-zstd-window-log", load_limits().max_zstd_window_log,
                    "Accept zstd frames whose window, which the decoder holds in memory, is up to "
                    "2^N bytes",
                    {zerin_io::kMinZstdWindowLog, zerin_io::kMaxZstdWindowLog});
}

CLI::Validator profile_path() {
  // "-" bypasses the existence check because it names standard input. CLI::ExistingFile returns an
  // empty string for an existing non-directory path, and otherwise a message.
  return {[](std::string& path) { return path == "-" ? std::string() : CLI::ExistingFile(path); },
          ""};
}

// An explicit --format always wins. A ".json" output file gives JSON even for subcommands without
// CSV. A ".csv" file gives CSV only when the subcommand offers it, so "out.csv" with `csv` false
// writes a table. No -o at all gives a table.
Format output_format(const CommonOptions& options) {
  if (options.format) {
    return *options.format;
  }
  if (ends_with(options.output, ".json")) {
    return Format::Json;
  }
  if (options.csv && ends_with(options.output, ".csv")) {
    return Format::Csv;
  }
  return Format::Table;
}

std::unique_ptr<zerin_io::OutputFile> open_output(const CommonOptions& options) {
  // Any open error is reported here, before loading or analysis, so a bad -o path fails fast.
  auto out = options.output.empty()
                 ? std::make_unique<zerin_io::OutputFile>(STDOUT_FILENO, "standard output")
                 : std::make_unique<zerin_io::OutputFile>(options.output);
  if (const auto failure = out->error()) {
    complain(failure->message);
    return nullptr;
  }
  return out;
}

int emit(const CommonOptions& options, zerin_io::OutputFile& out, const Document& document) {
  // In CSV only one section's table is written, and the input facts and lead are left out.
  std::ostream& stream = out.stream();
  switch (output_format(options)) {
    case Format::Json:
      write_json(stream, document);
      break;
    case Format::Csv:
      print_csv(stream, selected_section(options, document).table(Format::Csv));
      break;
    case Format::Table:
      write_tables(stream, options, document);
      break;
  }
  // commit() is where the complete output is put in place. A write that fails here still ends with
  // kUsageError, even though the analysis itself succeeded.
  const auto written = out.commit();
  if (!written) {
    complain(written.error().message);
    return kUsageError;
  }
  // The note, or "wrote <path>" when the document has none, goes to standard error only for an -o
  // file. Output on standard output stays uninterrupted.
  if (!options.output.empty() && !options.quiet) {
    std::cerr << (document.note.empty() ? "wrote " + options.output : document.note) << '\n';
  }
  return kSuccess;
}

std::optional<zerin_profile::CompactProfile> load_or_complain(const std::string& path, bool quiet) {
  auto profile = load_unchecked_or_complain(path, quiet);
  // Under --quiet the health check is not run at all. For 1 error and 2 warnings the line reads
  // "p: 1 error and 2 warnings in this profile; run zerin-profile check p".
  if (profile && !quiet) {
    // One line, only for what misleads an analysis; `check` says the rest.
    const zerin_profile::FindingTally found =
        zerin_profile::tally(zerin_profile::check_profile(*profile, false));
    if (found.errors + found.warnings != 0) {
      const auto counted = [](std::size_t count, const char* what) {
        return fmt::format("{} {}{}", count, what, count == 1 ? "" : "s");
      };
      const std::string errors = found.errors != 0 ? counted(found.errors, "error") : "";
      const std::string warnings = found.warnings != 0 ? counted(found.warnings, "warning") : "";
      complain(fmt::format("{}: {}{}{} in this profile; run zerin-profile check {}", path, errors,
                           errors.empty() || warnings.empty() ? "" : " and ", warnings, path));
    }
  }
  return profile;
}

std::optional<zerin_profile::CompactProfile> load_unchecked_or_complain(const std::string& path,
                                                                        bool quiet) {
  // Progress is shown only when not quiet and standard error is a terminal. It is cleared whether
  // or not the load succeeds, before any message is printed.
  Progress progress(!quiet && stderr_is_terminal());
  // This label is repeated with each progress update as the bytes are read.
  const std::string label = "loading " + (path == "-" ? std::string("standard input") : path);
  // The limits passed here are whatever --max-input-size and --max-zstd-window-log set. With
  // neither option given, they are the LoadLimits defaults.
  auto loaded = zerin_io::load_profile(
      path, [&](std::uint64_t done, std::uint64_t total) { progress.fraction(label, done, total); },
      load_limits());
  progress.clear();
  if (!loaded) {
    complain(loaded.error().message);
    return std::nullopt;
  }
  // Moves the profile out of the result rather than copying it.
  return std::move(loaded).value();
}

AxisFacts axis_facts(const zerin_profile::CompactProfile& profile, bool shared_clock) {
  AxisFacts facts;
  facts.shared_clock = shared_clock;
  facts.axis = zerin_profile::time_axis(profile, shared_clock);
  // The crop effect is measured against the axis just chosen, so both describe the same
  // shared-clock or cropped choice.
  facts.effect = zerin_profile::crop_effect(profile, facts.axis);
  return facts;
}

Json envelope(const InputFacts& input) {
  // The axis, origin, crop and sample counts are written only when the input has axis facts.
  // Otherwise "input" holds just the file list.
  Json in = Json::object();
  in["files"] = input.files;
  if (input.axis) {
    const AxisFacts& facts = *input.axis;
    in["axis"] = facts.shared_clock ? "shared_clock" : "cropped";
    in["origin"] = facts.axis.origin;
    in["crop_cycles"] = facts.axis.crop;
    in["dropped_samples"] = facts.effect.dropped_samples;
    in["cut_samples"] = facts.effect.cut_samples;
  }
  Json json = Json::object();
  json["schema_version"] = kSchemaVersion;
  json["tool"] = Json{{"name", "zerin-profile"}, {"version", tool_version()}};
  json["input"] = std::move(in);
  return json;
}

// These lines are the table counterpart of the JSON "input" object. A cropped axis with 1 dropped
// and 4 cut samples gives "... crop N cycles (1 sample dropped, 4 cut)". Only "dropped" is
// pluralised.
std::vector<std::string> input_lines(const InputFacts& input) {
  std::string files;
  for (const std::string& file : input.files) {
    files += (files.empty() ? "" : ", ") + file;
  }
  std::vector<std::string> lines{"input: " + files};
  if (input.axis) {
    const AxisFacts& facts = *input.axis;
    const auto plural = [](std::size_t count) { return count == 1 ? "" : "s"; };
    if (facts.shared_clock) {
      lines.push_back(fmt::format("time axis: shared clock, from counter cycle {}; no crop",
                                  facts.axis.origin));
    } else {
      lines.push_back(fmt::format(
          "time axis: cropped, from counter cycle {}; crop {} cycles ({} sample{} dropped, {} cut)",
          facts.axis.origin, cycles_text(facts.axis.crop), facts.effect.dropped_samples,
          plural(facts.effect.dropped_samples), facts.effect.cut_samples));
    }
  }
  return lines;
}

}  // namespace zerin_cli

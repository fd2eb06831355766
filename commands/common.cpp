// What the subcommands share: the output format, profile loading and writing
// a document out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/progress.h"
#include "commands/terminal.h"
#include "core/distribution.h"
#include "io/calibration_file.h"
#include "io/profile_file.h"
#include "io/zpc_reader.h"
#include "profile/check.h"

namespace zerin_commands {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Returns the section --section names, or the first.
const Section& selected_section(const CommonOptions& options, const Document& document) {
  for (const Section& section : document.sections) {
    if (section.name == options.section) {
      return section;
    }
  }
  return document.sections.front();
}

void write_json(std::ostream& out, const Document& document) {
  Json json = zerin_report::envelope(document.input);
  json.update(document.results());  // appended in their order
  // File names need not be UTF-8; a byte that is not becomes U+FFFD rather
  // than failing the whole output.
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

void write_tables(std::ostream& out, const CommonOptions& options, const Document& document) {
  for (const std::string& line : input_lines(document.input)) {
    out << terminal_text(line) << '\n';
  }
  for (const std::string& line : document.lead) {
    out << terminal_text(line) << '\n';
  }
  for (const Section& section : document.sections) {
    const bool selected = section.name == options.section;
    if (!options.section.empty() && !selected) {
      continue;
    }
    const Table table = section.table(Format::Table);
    if (table.rows.empty() && section.left_out == 0 && !selected) {
      if (!section.empty.empty()) {
        out << '\n' << terminal_text(section.empty) << '\n';
      }
      continue;
    }
    out << '\n';
    if (!section.title.empty()) {
      out << terminal_text(section.title) << '\n';
    }
    if (table.rows.empty() && section.left_out != 0) {
      out << cycles_text(section.left_out) << " left out by --limit\n";
      continue;
    }
    print_table(out, table);
    if (section.left_out != 0) {
      out << "... " << cycles_text(section.left_out) << " more, left out by --limit\n";
    }
  }
}

// A file by identity: the same device and inode are the same file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Returns the identity of the file `path` names ("-": the standard stream
// `dash`, input or output), following symbolic links; absent when there is
// none, or when it is a character device, which writing does not replace.
std::optional<FileIdentity> identity(const std::string& path, int dash) {
  struct stat info {};
  const int status = path == "-" ? ::fstat(dash, &info) : ::stat(path.c_str(), &info);
  if (status != 0 || S_ISCHR(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

std::optional<std::string> output_replaces_input(const std::string& output,
                                                 const std::vector<InputFile>& inputs) {
  const std::optional<FileIdentity> written = identity(output, STDOUT_FILENO);
  if (!written) {
    return std::nullopt;
  }
  for (const InputFile& input : inputs) {
    if (identity(input.path, STDIN_FILENO) == written) {
      const std::string input_text =
          input.path == "-" ? std::string("standard input")
                            : "the input " + (input.option.empty() ? "" : input.option + " ") +
                                  terminal_text(input.path);
      return fmt::format(
          "--output {} is the same file as {}, which the output would replace: write to "
          "another file",
          terminal_text(output), input_text);
    }
  }
  return std::nullopt;
}

void complain(const std::string& text) { std::cerr << "zerin-profile: " << text << '\n'; }

bool show_progress(const CommonOptions& options) { return !options.quiet && stderr_is_terminal(); }

CommandContext& command_context() {
  static CommandContext context;
  return context;
}

zerin_io::LoadLimits& load_limits() {
  static zerin_io::LoadLimits limits;
  return limits;
}

std::string shown_of(std::size_t shown, std::size_t left_out, std::string_view noun) {
  return left_out == 0
             ? fmt::format("{} {}", cycles_text(shown), noun)
             : fmt::format("{} of {} {}", cycles_text(shown), cycles_text(shown + left_out), noun);
}

std::optional<std::size_t> row_limit(const CommonOptions& options,
                                     std::optional<std::size_t> limit) {
  if (limit) {
    return limit;
  }
  return output_format(options) == Format::Table ? std::optional<std::size_t>(kTableRows)
                                                 : std::nullopt;
}

Format output_format(const CommonOptions& options) {
  if (options.format) {
    return *options.format;
  }
  if (ends_with(options.output, ".json")) {
    return Format::Json;
  }
  if (ends_with(options.output, ".csv")) {
    return Format::Csv;
  }
  return Format::Table;
}

std::unique_ptr<zerin_io::OutputFile> open_output(const CommonOptions& options) {
  auto out = !command_context().writes_output ? std::make_unique<zerin_io::OutputFile>("/dev/null")
             : options.output.empty()
                 ? std::make_unique<zerin_io::OutputFile>(STDOUT_FILENO, "standard output")
                 : std::make_unique<zerin_io::OutputFile>(options.output);
  if (const auto failure = out->error()) {
    complain(failure->message);
    return nullptr;
  }
  return out;
}

int emit(const CommonOptions& options, zerin_io::OutputFile& out, const Document& document) {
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
  const auto written = out.commit();
  if (!written) {
    complain(written.error().message);
    return kUsageError;
  }
  if (!options.output.empty() && !options.quiet) {
    std::cerr << (document.note.empty() ? "wrote " + options.output : document.note) << '\n';
  }
  return kSuccess;
}

std::optional<std::string> health_note(const std::string& path,
                                       const zerin_profile::CompactProfile& profile) {
  // One line, only for what misleads an analysis; `check` says the rest.
  const zerin_profile::FindingTally found =
      zerin_profile::tally(zerin_profile::check_profile(profile, false));
  if (found.errors + found.warnings == 0) {
    return std::nullopt;
  }
  const auto counted = [](std::size_t count, const char* what) {
    return fmt::format("{} {}{}", count, what, count == 1 ? "" : "s");
  };
  const std::string errors = found.errors != 0 ? counted(found.errors, "error") : "";
  const std::string warnings = found.warnings != 0 ? counted(found.warnings, "warning") : "";
  return fmt::format("{}: {}{}{} in this profile; run zerin-profile check {}", path, errors,
                     errors.empty() || warnings.empty() ? "" : " and ", warnings, path);
}

std::optional<zerin_profile::DiffOptions> diff_options_or_complain(
    const ComparisonOptions& options) {
  zerin_profile::DiffOptions diff;
  diff.threshold = static_cast<double>(options.threshold_percent) / 100.0;
  if (!options.base_calibration.empty()) {
    auto database = zerin_io::read_calibration_file(options.base_calibration);
    if (!database) {
      complain(database.error().message);
      return std::nullopt;
    }
    diff.base_calibration = std::move(database).value();
  }
  return diff;
}

std::optional<zerin_profile::CompactProfile> load_or_complain(const std::string& path, bool quiet) {
  auto profile = load_unchecked_or_complain(path, quiet);
  if (profile && !quiet) {
    if (const auto note = health_note(path, *profile)) {
      complain(*note);
    }
  }
  return profile;
}

namespace {

// Returns the profile `loaded`, or nothing after saying why it is not, as
// every rank does when one cannot load its part (the lowest such rank's
// message). Counts the samples loaded, for the ranks' figures.
std::optional<zerin_profile::CompactProfile> agreed_or_complain(
    zerin_io::Result<zerin_profile::CompactProfile> loaded) {
  if (zerin_profile::ChunkDistribution* ranks = command_context().distribution) {
    try {
      ranks->agree(loaded ? std::nullopt : std::optional<std::string>(loaded.error().message));
    } catch (const zerin_profile::DistributedFailure& failure) {
      complain(failure.what());
      return std::nullopt;
    }
  }
  if (!loaded) {
    complain(loaded.error().message);
    return std::nullopt;
  }
  if (std::uint64_t* counted = command_context().samples_loaded) {
    for (const zerin_profile::TileColumns& tile : loaded.value().tiles()) {
      *counted += tile.size();
    }
  }
  return std::move(loaded).value();
}

}  // namespace

std::optional<zerin_profile::CompactProfile> load_unchecked_or_complain(const std::string& path,
                                                                        bool quiet) {
  Progress progress(!quiet && stderr_is_terminal());
  const std::string label = "loading " + (path == "-" ? std::string("standard input") : path);
  auto loaded = zerin_io::load_profile(
      path, [&](std::uint64_t done, std::uint64_t total) { progress.fraction(label, done, total); },
      load_limits());
  progress.clear();
  return agreed_or_complain(std::move(loaded));
}

std::optional<OutputAndProfile> output_and_profile(const CommonOptions& options,
                                                   const std::string& path, Health health) {
  auto out = open_output(options);
  if (!out) {
    return std::nullopt;
  }
  auto profile = health == Health::Noted ? load_or_complain(path, options.quiet)
                                         : load_unchecked_or_complain(path, options.quiet);
  if (!profile) {
    return std::nullopt;
  }
  return OutputAndProfile{std::move(out), std::move(*profile)};
}

namespace {

// Returns whether every rank holds true.
bool all_ranks(zerin_profile::ChunkDistribution& ranks, bool mine) {
  const std::vector<std::string> sent = ranks.all_gather(mine ? "1" : "0");
  return std::all_of(sent.begin(), sent.end(),
                     [](const std::string& bytes) { return bytes == "1"; });
}

// Returns the tiles of the file that `reader` reads to read in part (a flag
// per tile, in the index's order): those whose physical number `tiles` holds
// (every tile when it is empty) and, over several ranks, of the chunks this
// rank owns (the chunks and owners of the whole profile, from the index's
// sample counts).
std::vector<std::uint8_t> wanted_tiles(const zerin_io::ZpcIndex& index,
                                       const zerin_profile::ChunkDistribution* ranks,
                                       const std::set<std::uint32_t>& tiles) {
  std::vector<std::uint8_t> wanted(index.tiles.size(), 1);
  if (ranks != nullptr) {
    zerin_profile::CompactProfileBuilder outline;
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      outline.add_left_out_tile(index.tiles[t].physical_tile,
                                static_cast<std::size_t>(index.tiles[t].sample_count),
                                zerin_io::first_start(index, t));
    }
    const zerin_profile::CompactProfile whole = std::move(outline).build().value();
    const std::vector<zerin_profile::TileChunk> chunks = zerin_profile::tile_chunks(whole);
    const std::vector<std::size_t> owners =
        zerin_profile::chunk_owners(whole, chunks, ranks->ranks());
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (owners[c] != ranks->rank()) {
        std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(chunks[c].first_tile),
                  wanted.begin() + static_cast<std::ptrdiff_t>(chunks[c].last_tile), 0);
      }
    }
  }
  if (!tiles.empty()) {
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      if (!tiles.contains(index.tiles[t].physical_tile)) {
        wanted[t] = 0;
      }
    }
  }
  return wanted;
}

// Returns a reader of `path` with the axis figures of its summary, when it
// is a .zpc file whose summary gives them; else nothing (the whole load then
// says what is wrong with the file, if anything).
std::optional<std::pair<zerin_io::ZpcReader, zerin_io::ZpcAxisFigures>> summarized(
    const std::string& path, bool shared_clock) {
  std::error_code error;
  if (path == "-" || !std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  auto opened = zerin_io::ZpcReader::open(path, load_limits());
  if (!opened) {
    return std::nullopt;
  }
  auto figures = zerin_io::summary_figures(opened.value().index(), shared_clock);
  if (!figures) {
    return std::nullopt;
  }
  return std::make_pair(std::move(opened).value(), *figures);
}

}  // namespace

std::optional<ProfileOnAxis> load_share_or_complain(const std::string& path, bool quiet,
                                                    bool shared_clock,
                                                    const std::set<std::uint32_t>& tiles) {
  zerin_profile::ChunkDistribution* ranks = command_context().distribution;
  const bool spread = ranks != nullptr && ranks->ranks() > 1;
  // The health line needs every sample; without it, one process streams a
  // compressed file (each chunk decoded as it is scanned, so memory holds a
  // chunk per thread, not the profile), and otherwise loads a part when
  // ranks share the profile (each rank its own chunks' tiles) or tiles are
  // selected. A raw file is mapped in place, which copies nothing. Ranks do
  // not stream yet: a damaged block met by one reaches the others as an
  // analysis failure, with another exit status than a load's.
  if (quiet) {
    auto file = summarized(path, shared_clock);
    const bool streams =
        !spread && file.has_value() && file->first.index().encoding != zerin_io::ZpcEncoding::Raw;
    const bool in_part = file.has_value() && (streams || spread || !tiles.empty());
    try {
      // Every rank takes the same way: when one cannot read its part alone
      // (the file's faults are then told as one process tells them), all
      // load the whole profile.
      if (spread ? all_ranks(*ranks, in_part) : in_part) {
        const zerin_io::ZpcAxisFigures figures = file->second;
        auto loaded = streams ? std::move(file->first).stream()
                              : std::move(file->first)
                                    .load_tiles(wanted_tiles(file->first.index(),
                                                             spread ? ranks : nullptr, tiles),
                                                load_limits().threads);
        file.reset();
        auto profile = agreed_or_complain(std::move(loaded));
        if (!profile) {
          return std::nullopt;
        }
        return ProfileOnAxis{std::move(*profile),
                             AxisFacts{shared_clock, figures.axis, figures.effect},
                             figures.span_cycles};
      }
    } catch (const zerin_profile::DistributedFailure& failure) {
      complain(failure.what());
      return std::nullopt;
    }
  }
  auto profile = load_or_complain(path, quiet);
  if (!profile) {
    return std::nullopt;
  }
  AxisFacts axis = axis_facts(*profile, shared_clock);
  return ProfileOnAxis{std::move(*profile), axis, std::nullopt};
}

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

std::vector<std::string> last_tile_note(std::size_t marked, std::size_t all) {
  if (marked == 0) {
    return {};
  }
  return {fmt::format("{} of {} barriers are marked in \"last by arrival\": the tile whose sample "
                      "started last had arrived earlier, through a marked synchronization step "
                      "before its exchange step, or samples of the barrier were dropped (of zero "
                      "length on the axis).",
                      marked, all),
          "A tile arrives when its first kept sample of a barrier starts; waits, critical-path, "
          "what-if, diff, the report and the trace name the last tile by arrival."};
}

}  // namespace zerin_commands

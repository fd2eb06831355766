// What the subcommands share: the output format, profile loading and writing
// a document out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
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

std::optional<zerin_profile::CompactProfile> load_unchecked_or_complain(const std::string& path,
                                                                        bool quiet) {
  Progress progress(!quiet && stderr_is_terminal());
  const std::string label = "loading " + (path == "-" ? std::string("standard input") : path);
  auto loaded = zerin_io::load_profile(
      path, [&](std::uint64_t done, std::uint64_t total) { progress.fraction(label, done, total); },
      load_limits());
  progress.clear();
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
    *counted += loaded.value().sample_count();
  }
  return std::move(loaded).value();
}

namespace {

// Returns whether every rank holds true.
bool all_ranks(zerin_profile::ChunkDistribution& ranks, bool mine) {
  const std::vector<std::string> sent = ranks.all_gather(mine ? "1" : "0");
  return std::all_of(sent.begin(), sent.end(),
                     [](const std::string& bytes) { return bytes == "1"; });
}

// Returns this rank's share of the .zpc file read by `reader`: the tiles of
// the chunks it owns (the chunks and owners of the whole profile, from the
// index's sample counts), the others left out.
zerin_io::Result<zerin_profile::CompactProfile> load_share(
    const zerin_io::ZpcReader& reader, const zerin_profile::ChunkDistribution& ranks) {
  const zerin_io::ZpcIndex& index = reader.index();
  zerin_profile::CompactProfileBuilder outline;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    outline.add_left_out_tile(index.tiles[t].physical_tile,
                              static_cast<std::size_t>(index.tiles[t].sample_count),
                              zerin_io::first_start(index, t));
  }
  const zerin_profile::CompactProfile whole = std::move(outline).build().value();
  const std::vector<zerin_profile::TileChunk> chunks = zerin_profile::tile_chunks(whole);
  const std::vector<std::size_t> owners = zerin_profile::chunk_owners(whole, chunks, ranks.ranks());
  std::vector<std::uint8_t> wanted(index.tiles.size(), 0);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (owners[c] == ranks.rank()) {
      std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(chunks[c].first_tile),
                wanted.begin() + static_cast<std::ptrdiff_t>(chunks[c].last_tile), 1);
    }
  }
  return reader.load_tiles(wanted, load_limits().threads);
}

}  // namespace

std::optional<ProfileOnAxis> load_share_or_complain(const std::string& path, bool quiet,
                                                    bool shared_clock) {
  zerin_profile::ChunkDistribution* ranks = command_context().distribution;
  if (ranks != nullptr && ranks->ranks() > 1 && quiet) {
    std::optional<zerin_io::ZpcReader> reader;
    std::optional<zerin_io::ZpcAxisFigures> figures;
    std::error_code error;
    if (path != "-" && std::filesystem::is_regular_file(path, error)) {
      auto opened = zerin_io::ZpcReader::open(path, load_limits());
      if (opened) {
        figures = zerin_io::summary_figures(opened.value().index(), shared_clock);
        reader.emplace(std::move(opened).value());
      }
    }
    try {
      // Every rank takes the same way: when one cannot read its share alone
      // (the file's faults are then told as one process tells them), all
      // load the whole profile.
      if (all_ranks(*ranks, figures.has_value())) {
        auto loaded = load_share(*reader, *ranks);
        reader.reset();
        ranks->agree(loaded ? std::nullopt : std::optional<std::string>(loaded.error().message));
        if (std::uint64_t* counted = command_context().samples_loaded) {
          for (const zerin_profile::TileColumns& tile : loaded.value().tiles()) {
            *counted += tile.size();
          }
        }
        return ProfileOnAxis{std::move(loaded).value(),
                             AxisFacts{shared_clock, figures->axis, figures->effect}};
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
  return ProfileOnAxis{std::move(*profile), axis};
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

// convert: a profile from one file format to the other (JSON, plain or
// zstd, and the columnar .zpc, raw or zstd), and the writing of a profile
// file that generate shares.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "commands/progress.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "io/zpc_convert.h"
#include "io/zpc_writer.h"

namespace zerin_commands {
namespace {

// An explicit format in output.format always wins; otherwise only a path ending in ".zpc" gives
// Zpc, and anything else gives JsonText, including "-" for standard output and a name like
// "p.json.zst". A JSON file is compressed with --zstd instead.
ProfileFormat chosen_format(const std::string& path, const ProfileOutput& output) {
  if (output.format) {
    return *output.format;
  }
  return std::string_view(path).ends_with(".zpc") ? ProfileFormat::Zpc : ProfileFormat::JsonText;
}

// An explicit encoding wins; otherwise --zstd picks Zstd, else Raw, so "out.zpc --zstd" with no
// --encoding writes a zstd .zpc.
zerin_io::ZpcEncoding chosen_encoding(const ProfileOutput& output) {
  return output.encoding.value_or(output.zstd ? zerin_io::ZpcEncoding::Zstd
                                              : zerin_io::ZpcEncoding::Raw);
}

}  // namespace

// Returns the first conflict found among the output options, or nullopt when they fit together.
// For example, "p.json --encoding zstd" fails the first check, while "p.zpc --encoding zstd
// --zstd" passes both, since the two agree.
std::optional<std::string> profile_output_problem(const std::string& path,
                                                  const ProfileOutput& output) {
  if (chosen_format(path, output) == ProfileFormat::JsonText && output.encoding) {
    return "--encoding applies to .zpc files; a JSON file is compressed with --zstd";
  }
  // Only an explicit raw clashes with --zstd; with no --encoding, --zstd just selects Zstd in
  // chosen_encoding.
  if (output.encoding == zerin_io::ZpcEncoding::Raw && output.zstd) {
    return "--encoding raw and --zstd disagree";
  }
  return std::nullopt;
}

// Encodes into out's stream with the writer for the chosen format, then lets commit_profile_file
// commit or report. Returns the committed byte count, or nullopt once the reason has been printed.
std::optional<std::uint64_t> write_profile_file(zerin_io::OutputFile& out, const std::string& path,
                                                const zerin_profile::CompactProfile& profile,
                                                const ProfileOutput& output) {
  return commit_profile_file(
      out, path,
      chosen_format(path, output) == ProfileFormat::Zpc
          ? zerin_io::write_zpc(out.stream(), profile, chosen_encoding(output))
          : zerin_io::write_profile(
                out.stream(), profile,
                output.zstd ? zerin_io::Compression::Zstd : zerin_io::Compression::None));
}

// True only when both the format resolves to Zpc and the encoding resolves to Zstd, by the same
// rules the writer uses.
bool writes_zstd_zpc(const std::string& path, const ProfileOutput& output) {
  return chosen_format(path, output) == ProfileFormat::Zpc &&
         chosen_encoding(output) == zerin_io::ZpcEncoding::Zstd;
}

// Commits out only after a successful encode, so a failed encode never reaches commit. Returns
// commit's count, which callers print as the bytes written.
std::optional<std::uint64_t> commit_profile_file(
    zerin_io::OutputFile& out, const std::string& path,
    const zerin_profile::Result<std::uint64_t>& encoded) {
  if (!encoded) {
    // A failed write is named by its system error; anything else by the encoder.
    const auto failure = out.error();
    complain(failure ? failure->message : path + ": " + encoded.error().message);
    return std::nullopt;
  }
  // A commit can fail on its own even after the encode succeeded, so its result is checked
  // separately.
  const auto written = out.commit();
  if (!written) {
    complain(written.error().message);
    return std::nullopt;
  }
  return written.value();
}

namespace {

// To a .zpc file, a JSON profile goes tile by tile (io/zpc_convert.h).
int convert_streamed(const ConvertOptions& options, zerin_io::OutputFile& out,
                     const std::string& name) {
  // Progress is shown only when not quiet and standard error is a terminal, so redirected output
  // gets no progress lines.
  Progress progress(!options.quiet && stderr_is_terminal());
  const std::string label =
      "converting " + (options.input == "-" ? std::string("standard input") : options.input);
  // convert_to_zpc reads options.input itself instead of taking a loaded profile. Its callback
  // turns done/total into a fraction under label, and load_limits carries the thread count that
  // run_convert set.
  const auto converted = zerin_io::convert_to_zpc(
      options.input, out.stream(), name, chosen_encoding(options.written),
      [&](std::uint64_t done, std::uint64_t total) { progress.fraction(label, done, total); },
      load_limits());
  // Cleared before any complaint or summary, so those lines are not mixed with the progress
  // display.
  progress.clear();
  if (!converted) {
    // A failed write is named by its system error; anything else as it comes.
    const auto failure = out.error();
    complain(failure ? failure->message : converted.error().message);
    return kUsageError;
  }
  const auto written = out.commit();
  if (!written) {
    complain(written.error().message);
    return kUsageError;
  }
  // The summary goes to standard error, so standard output, which may be the profile itself,
  // carries only the profile.
  if (!options.quiet) {
    std::cerr << "wrote " << converted.value().tiles << " tiles, " << converted.value().samples
              << " samples (" << written.value() << " bytes) to " << name << '\n';
  }
  return kSuccess;
}

}  // namespace

int run_convert(const ConvertOptions& options) {
  // Conflicting options are rejected before any output is opened.
  if (const auto problem = profile_output_problem(options.output, options.written)) {
    complain(*problem);
    return kUsageError;
  }
  // Opened first, so that an output that cannot be written fails before the
  // load.
  const std::string name = options.output == "-" ? "standard output" : options.output;
  // "-" writes to the standard output descriptor under the name "standard output", which every
  // later message uses; any other value is opened as a path.
  const std::unique_ptr<zerin_io::OutputFile> out =
      options.output == "-" ? std::make_unique<zerin_io::OutputFile>(STDOUT_FILENO, name)
                            : std::make_unique<zerin_io::OutputFile>(options.output);
  if (const auto failure = out->error()) {
    complain(failure->message);
    return kUsageError;
  }
  // Set before the branch because both the streamed conversion and the full load read
  // load_limits().
  load_limits().threads = options.threads;
  // A .zpc target converts while reading, without a loaded profile; only JSON output loads the
  // whole profile first.
  if (chosen_format(options.output, options.written) == ProfileFormat::Zpc) {
    return convert_streamed(options, *out, name);
  }
  const auto profile = load_unchecked_or_complain(options.input, options.quiet);
  if (!profile) {
    return kUsageError;
  }
  const auto written = write_profile_file(*out, name, *profile, options.written);
  if (!written) {
    return kUsageError;
  }
  if (!options.quiet) {
    std::cerr << "wrote " << profile->tiles().size() << " tiles, " << profile->sample_count()
              << " samples (" << *written << " bytes) to " << name << '\n';
  }
  return kSuccess;
}

}  // namespace zerin_commands

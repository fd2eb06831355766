// generate: write a deterministic synthetic profile, for examples, tests and
// benchmarks.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/numbers.h"
#include "commands/terminal.h"
#include "io/output_file.h"
#include "io/zpc_writer.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_commands {
namespace {

using zerin_synthetic::Scale;
using zerin_synthetic::SyntheticOptions;

// Factors are read in millionths, from 0.01 to 100.
constexpr std::uint32_t kFactorDecimals = 6;

// A NAME=F option split at its last '=', its factor read; or why not.
struct Scaling {
  std::string name;
  Scale scale;
};

zerin_profile::Result<Scaling> parse_scaling(std::string_view option, const std::string& text,
                                             std::string_view form) {
  const std::size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0) {
    return zerin_profile::Error{
        fmt::format("{}: expected {}=F, found \"{}\"", option, form, terminal_text(text))};
  }
  const auto factor =
      parse_decimal(text.substr(equals + 1),
                    {zerin_profile::Fraction{1, zerin_synthetic::kScaleRange},
                     zerin_profile::Fraction{zerin_synthetic::kScaleRange, 1}, kFactorDecimals});
  if (!factor) {
    return zerin_profile::Error{
        fmt::format("{} {}: {}", option, terminal_text(text), factor.error().message)};
  }
  return Scaling{text.substr(0, equals), {factor.value().numerator, factor.value().denominator}};
}

// Returns the generator's options with the scales the options ask for, or
// says why they are wrong.
std::optional<SyntheticOptions> synthetic_options(const GenerateOptions& options) {
  SyntheticOptions synthetic = options.synthetic;
  // Each change is checked alone, so that a refusal names its option; then
  // all of them, for a kernel or tile named twice.
  const auto misfit = [&options](const zerin_synthetic::KernelScale* kernel,
                                 const zerin_synthetic::TileScale* tile) {
    SyntheticOptions one = options.synthetic;
    one.kernel_scales.clear();
    one.tile_scales.clear();
    if (kernel != nullptr) {
      one.kernel_scales.push_back(*kernel);
    }
    if (tile != nullptr) {
      one.tile_scales.push_back(*tile);
    }
    return zerin_synthetic::check_scales(one);
  };
  for (const std::string& text : options.kernel_scales) {
    const auto parsed = parse_scaling("--scale-kernel", text, "NAME");
    if (!parsed) {
      complain(parsed.error().message);
      return std::nullopt;
    }
    synthetic.kernel_scales.push_back({parsed.value().name, parsed.value().scale});
    if (const auto refused = misfit(&synthetic.kernel_scales.back(), nullptr)) {
      complain(fmt::format("--scale-kernel {}: {}", terminal_text(text), refused->message));
      return std::nullopt;
    }
  }
  for (const std::string& text : options.tile_scales) {
    const auto parsed = parse_scaling("--scale-tile", text, "T");
    const auto tile = parsed ? parse_whole_number(parsed.value().name, {0, 4294967295U})
                             : zerin_profile::Result<std::uint64_t>(parsed.error());
    if (!parsed || !tile) {
      complain(parsed ? fmt::format("--scale-tile {}: the tile: {}", terminal_text(text),
                                    tile.error().message)
                      : parsed.error().message);
      return std::nullopt;
    }
    synthetic.tile_scales.push_back(
        {static_cast<std::uint32_t>(tile.value()), parsed.value().scale});
    if (const auto refused = misfit(nullptr, &synthetic.tile_scales.back())) {
      complain(fmt::format("--scale-tile {}: {}", terminal_text(text), refused->message));
      return std::nullopt;
    }
  }
  if (const auto refused = zerin_synthetic::check_scales(synthetic)) {
    complain("generate: " + refused->message);
    return std::nullopt;
  }
  return synthetic;
}

// Writes the profile to a zstd .zpc file as the run makes it, the tiles'
// blocks side by side, so that memory does not grow with the samples a tile.
zerin_profile::Result<std::uint64_t> write_streamed_zpc(std::ostream& out,
                                                        const SyntheticOptions& synthetic) {
  std::vector<std::uint32_t> physical(synthetic.tiles);
  std::iota(physical.begin(), physical.end(), std::uint32_t{0});
  zerin_io::ZpcWriter writer(out, synthetic.clock_hz,
                             zerin_io::ZpcInterleaving{std::move(physical), std::nullopt});
  std::vector<zerin_profile::ProfileStep> steps = zerin_synthetic::generate_streamed(
      synthetic,
      [&writer](std::size_t tile, zerin_profile::StepId step, std::uint32_t start,
                std::uint32_t end) {
        writer.append_to(tile, std::span(&step, 1), std::span(&start, 1), std::span(&end, 1));
      },
      // A write that failed (a full disk, say) ends the run; finish() reports it.
      [&writer] { return writer.error().has_value(); });
  return writer.finish(std::move(steps));
}

}  // namespace

int run_generate(const GenerateOptions& options) {
  if (const auto problem = profile_output_problem(options.output, options.written)) {
    complain(*problem);
    return kUsageError;
  }
  const std::optional<SyntheticOptions> synthetic = synthetic_options(options);
  if (!synthetic) {
    return kUsageError;
  }
  // Through OutputFile, a failed write leaves an existing file whole, and a
  // device given as the output is written, never replaced or removed.
  zerin_io::OutputFile out(options.output);
  if (const auto failure = out.error()) {
    complain(failure->message);
    return kUsageError;
  }
  // A zstd .zpc file is written as the run makes it; anything else from the
  // whole profile (a raw .zpc tile by tile, never held as text).
  const auto written =
      writes_zstd_zpc(options.output, options.written)
          ? commit_profile_file(out, options.output, write_streamed_zpc(out.stream(), *synthetic))
          : write_profile_file(out, options.output, zerin_synthetic::generate(*synthetic),
                               options.written);
  if (!written) {
    return kUsageError;
  }
  if (!options.quiet) {
    std::cerr << "wrote " << options.synthetic.tiles << " tiles x "
              << options.synthetic.samples_per_tile << " samples (" << *written << " bytes) to "
              << options.output << '\n';
  }
  return kSuccess;
}

}  // namespace zerin_commands

// generate: write a deterministic synthetic profile, for examples, tests and
// benchmarks.
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_cli {
namespace {

struct GenerateOptions {
  zerin_synthetic::SyntheticOptions synthetic;
  std::string output;
  bool zstd = false;
  bool quiet = false;
};

int run_generate(const GenerateOptions& options) {
  // Through OutputFile, a failed write leaves an existing file whole, and a
  // device given as the output is written, never replaced or removed.
  zerin_io::OutputFile out(options.output);
  if (const auto failure = out.error()) {
    complain(failure->message);
    return kUsageError;
  }
  const auto profile = zerin_synthetic::generate(options.synthetic);
  const auto encoded = zerin_io::write_profile(
      out.stream(), profile,
      options.zstd ? zerin_io::Compression::Zstd : zerin_io::Compression::None);
  if (!encoded) {
    // A failed write is named by its system error; anything else by the encoder.
    const auto failure = out.error();
    complain(failure ? failure->message : options.output + ": " + encoded.error().message);
    return kUsageError;
  }
  const auto written = out.commit();
  if (!written) {
    complain(written.error().message);
    return kUsageError;
  }
  if (!options.quiet) {
    std::cerr << "wrote " << options.synthetic.tiles << " tiles x "
              << options.synthetic.samples_per_tile << " samples (" << written.value()
              << " bytes) to " << options.output << '\n';
  }
  return kSuccess;
}

}  // namespace

void add_generate_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<GenerateOptions>();
  zerin_synthetic::SyntheticOptions& synthetic = options->synthetic;
  CLI::App* command = app.add_subcommand(
      "generate",
      "Write a deterministic synthetic profile: wrapping counters, skewed barrier arrivals, "
      "synchronization barriers, exchange activities, repeat boundaries and useful-work "
      "metadata.");
  command->add_option("-o,--output", options->output, "Profile file to write")->required();
  add_number_option(*command, "--tiles", synthetic.tiles, "Number of tiles",
                    NumberRange{1, std::uint64_t{1} << 20U});
  add_number_option(*command, "--samples", synthetic.samples_per_tile, "Samples per tile",
                    NumberRange{1, std::uint64_t{1} << 24U});
  add_number_option(*command, "--kernels", synthetic.kernels, "Number of distinct kernels",
                    NumberRange{1, std::uint64_t{1} << 16U});
  add_number_option(*command, "--seed", synthetic.seed, "Seed of the generator");
  add_number_option(*command, "--clock-hz", synthetic.clock_hz, "Tile clock frequency in Hz",
                    NumberRange{1});
  command->add_flag("--zstd", options->zstd, "Compress the file with zstd");
  command->add_flag("-q,--quiet", options->quiet, "No note on standard error; errors only");
  command->callback([options, &action] { action = [options] { return run_generate(*options); }; });
}

}  // namespace zerin_cli

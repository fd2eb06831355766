// generate: write a deterministic synthetic profile, for examples, tests and
// benchmarks.
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "io/profile_file.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_cli {
namespace {

struct GenerateOptions {
  zerin_synthetic::SyntheticOptions synthetic;
  std::string output;
  bool zstd = false;
};

int run_generate(const GenerateOptions& options) {
  const auto profile = zerin_synthetic::generate_profile(options.synthetic);
  const auto written = zerin_io::save_profile(
      options.output, profile,
      options.zstd ? zerin_io::Compression::Zstd : zerin_io::Compression::None);
  if (!written) {
    std::cerr << "zerin-profile generate: " << written.error().message << '\n';
    return kUsageError;
  }
  std::cerr << "wrote " << options.synthetic.tiles << " tiles x "
            << options.synthetic.samples_per_tile << " samples (" << written.value()
            << " bytes) to " << options.output << '\n';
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
  command->add_option("--tiles", synthetic.tiles, "Number of tiles")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 20));
  command->add_option("--samples", synthetic.samples_per_tile, "Samples per tile")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 24));
  command->add_option("--kernels", synthetic.kernels, "Number of distinct kernels")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 16));
  command->add_option("--seed", synthetic.seed, "Seed of the generator")->capture_default_str();
  command->add_option("--clock-hz", synthetic.clock_hz, "Tile clock frequency")
      ->capture_default_str();
  command->add_flag("--zstd", options->zstd, "Compress the file with zstd");
  command->callback([options, &action] { action = [options] { return run_generate(*options); }; });
}

}  // namespace zerin_cli

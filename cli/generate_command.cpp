// generate: write a deterministic synthetic profile, for examples, tests and
// benchmarks.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_cli {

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

}  // namespace zerin_cli

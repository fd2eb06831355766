// generate: write a deterministic synthetic profile, for examples, tests and
// benchmarks.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "io/output_file.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_cli {

int run_generate(const GenerateOptions& options) {
  if (const auto problem = profile_output_problem(options.output, options.written)) {
    complain(*problem);
    return kUsageError;
  }
  // Through OutputFile, a failed write leaves an existing file whole, and a
  // device given as the output is written, never replaced or removed.
  zerin_io::OutputFile out(options.output);
  if (const auto failure = out.error()) {
    complain(failure->message);
    return kUsageError;
  }
  // A .zpc file is written tile by tile from the generated profile, never
  // held as text.
  const auto profile = zerin_synthetic::generate(options.synthetic);
  const auto written = write_profile_file(out, options.output, profile, options.written);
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

}  // namespace zerin_cli

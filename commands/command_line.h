// The command line of zerin-profile.
#pragma once

#include <cstdint>

namespace zerin_profile {
class ChunkDistribution;
}

namespace zerin_commands {

// Where the command line runs: alone (the defaults), or as one rank of
// several that all run the same command line (zerin-profile-mpi).
struct CommandContext {
  // The ranks the analyses are spread over; none: this process alone.
  zerin_profile::ChunkDistribution* distribution = nullptr;
  // Whether this process writes the output (standard output or -o); the
  // others write theirs to /dev/null.
  bool writes_output = true;
  // Where the samples this process loaded are counted, when given: for
  // measuring what a rank reads.
  std::uint64_t* samples_loaded = nullptr;
};

// Parses the arguments, runs the subcommand they select and returns the
// program's exit status. Usage errors, --help and --version are handled here.
int run_command_line(int argc, char** argv, const CommandContext& context = {});

}  // namespace zerin_commands

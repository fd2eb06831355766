// The command line of zerin-profile.
#pragma once

namespace zerin_cli {

// Parses the arguments, runs the subcommand they select and returns the
// program's exit status. Usage errors, --help and --version are handled here.
int run_command_line(int argc, char** argv);

}  // namespace zerin_cli

// zerin-profile: load profile files and run the analyses on them.
#include "cli/command_line.h"

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  return zerin_cli::run_command_line(argc, argv);
}

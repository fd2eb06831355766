// zerin-profile: load profile files and run the analyses on them.
#include "commands/command_line.h"

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  return zerin_commands::run_command_line(argc, argv);
}

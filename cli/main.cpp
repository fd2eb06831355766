// zerin-profile: load profile files and run the analyses on them.
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"

#ifndef ZERIN_VERSION
#define ZERIN_VERSION "unknown"
#endif

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  CLI::App app{"Analyse profiles of programs run on a many-tile accelerator.", "zerin-profile"};
  app.set_version_flag("--version", std::string("zerin-profile ") + ZERIN_VERSION);
  // At most one here; none is reported below with the list of subcommands, so
  // that an unknown word is named as such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  zerin_cli::Action action;
  zerin_cli::add_query_command(app, action);
  zerin_cli::add_exchanges_command(app, action);
  zerin_cli::add_phases_command(app, action);
  zerin_cli::add_calibrate_command(app, action);
  zerin_cli::add_generate_command(app, action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    return app.exit(success);  // --help or --version
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return zerin_cli::kUsageError;
  }
  if (!action) {
    std::cerr << "zerin-profile: a subcommand is required: query, exchanges, phases, calibrate "
                 "or generate\nRun with --help for more information.\n";
    return zerin_cli::kUsageError;
  }
  try {
    return action();
  } catch (const std::exception& error) {
    // Out of memory and the like: report instead of aborting without a word.
    std::cerr << "zerin-profile: " << error.what() << '\n';
    return zerin_cli::kAnalysisError;
  }
}

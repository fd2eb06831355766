// zerin-profile: load profile files and run the analyses on them.
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"

#ifndef ZERIN_VERSION
#define ZERIN_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  CLI::App app{"Analyse profiles of programs run on a many-tile accelerator.", "zerin-profile"};
  app.set_version_flag("--version", std::string("zerin-profile ") + ZERIN_VERSION);
  app.require_subcommand(1);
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
  return action ? action() : zerin_cli::kUsageError;
}

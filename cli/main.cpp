// zerin-profile: load profile files and run the analyses on them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "io/output_file.h"

namespace {

constexpr const char* kCommandList =
    "query, exchanges, phases, waits, critical-path, what-if, calibrate, generate, info, "
    "trace, report, diff, check or help";

// Returns kSuccess when standard output took everything CLI11 printed to it
// (help and version), else says why and returns kUsageError.
int checked_standard_output(int status) {
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) {
    zerin_cli::complain("standard output: cannot write: " + std::generic_category().message(errno));
    return zerin_cli::kUsageError;
  }
  return status;
}

// Adds "help [COMMAND]", which prints the help of COMMAND, or of the program.
void add_help_command(CLI::App& app, zerin_cli::Action& action) {
  auto name = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("help", "Print the help of a subcommand");
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) {
    names.push_back(sub->get_name());
  }
  command->add_option("command", *name, "The subcommand")->check(CLI::IsMember(names));
  command->callback([&app, &action, name] {
    action = [&app, name] {
      // The formatter, not App::help, which would describe the selected
      // subcommand (help itself) instead of the program.
      const CLI::App* target = name->empty() ? &app : app.get_subcommand(*name);
      const std::string prefix = name->empty() ? "" : app.get_name();
      zerin_io::OutputFile out(STDOUT_FILENO, "standard output");
      out.stream() << target->get_formatter()->make_help(
          target, prefix.empty() ? target->get_name() : prefix + " " + target->get_name(),
          CLI::AppFormatMode::Normal);
      const auto written = out.commit();
      if (!written) {
        zerin_cli::complain(written.error().message);
        return zerin_cli::kUsageError;
      }
      return zerin_cli::kSuccess;
    };
  });
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  CLI::App app{"Analyse profiles of programs run on a many-tile accelerator.", "zerin-profile"};
  app.set_version_flag("--version", "zerin-profile " + zerin_cli::tool_version());
  // At most one here; none is reported below with the list of subcommands, so
  // that an unknown word is named as such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  app.fallthrough(false);
  app.footer(std::string(zerin_cli::kGlossary) +
             " Exit status: 0 success, 1 analysis error (check: the profile has errors), 2 bad "
             "usage or a file that cannot be read or written, 3 diff --fail-on-regression: a "
             "significant slowdown beyond the limit.");

  zerin_cli::Action action;
  zerin_cli::add_query_command(app, action);
  zerin_cli::add_exchanges_command(app, action);
  zerin_cli::add_phases_command(app, action);
  zerin_cli::add_calibrate_command(app, action);
  zerin_cli::add_generate_command(app, action);
  zerin_cli::add_info_command(app, action);
  zerin_cli::add_waits_command(app, action);
  zerin_cli::add_critical_path_command(app, action);
  zerin_cli::add_what_if_command(app, action);
  zerin_cli::add_trace_command(app, action);
  zerin_cli::add_report_command(app, action);
  zerin_cli::add_diff_command(app, action);
  zerin_cli::add_check_command(app, action);
  add_help_command(app, action);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& success) {
    return checked_standard_output(app.exit(success));  // --help or --version
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return zerin_cli::kUsageError;
  }
  if (!action) {
    zerin_cli::complain(std::string("a subcommand is required: ") + kCommandList +
                        "\nRun with --help for more information.");
    return zerin_cli::kUsageError;
  }
  try {
    return action();
  } catch (const std::exception& error) {
    // Out of memory and the like: report instead of aborting without a word.
    zerin_cli::complain(error.what());
    return zerin_cli::kAnalysisError;
  }
}

// The subcommands of zerin-profile. Each adds itself to the application with
// its options; when the command line selects it, it leaves the work to run in
// `action`, which returns the exit status.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/output.h"
#include "package/profile.h"

namespace zerin_cli {

// Exit statuses of the program.
inline constexpr int kSuccess = 0;
inline constexpr int kAnalysisError = 1;
inline constexpr int kUsageError = 2;  // bad usage or unreadable input

using Action = std::function<int()>;

void add_query_command(CLI::App& app, Action& action);
void add_exchanges_command(CLI::App& app, Action& action);
void add_phases_command(CLI::App& app, Action& action);
void add_calibrate_command(CLI::App& app, Action& action);
void add_generate_command(CLI::App& app, Action& action);

// Adds an option that takes one of the names of `choices` and stores the
// value of that name in `target`; other names fail with the list of choices.
template <typename Target, typename Value>
CLI::Option* add_choice_option(CLI::App& command, const std::string& name, Target& target,
                               const std::map<std::string, Value>& choices,
                               const std::string& description) {
  std::vector<std::string> names;
  names.reserve(choices.size());
  for (const auto& choice : choices) {
    names.push_back(choice.first);
  }
  // The membership check runs before the function, so the lookup finds it.
  return command
      .add_option_function<std::string>(
          name, [&target, choices](const std::string& text) { target = choices.at(text); },
          description)
      ->check(CLI::IsMember(names));
}

// Adds the --format option (table, json or csv; table by default).
void add_format_option(CLI::App& command, Format& format);

// Returns the profile in `path`, or prints why it cannot be read to standard
// error and returns nothing. Shows loading progress on a terminal.
std::optional<zerin_package::profile::ProfileReport> load_or_complain(const std::string& path);

}  // namespace zerin_cli

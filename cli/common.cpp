// What the subcommands share: the output format option and profile loading.
#include <iostream>
#include <map>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "io/profile_file.h"

namespace zerin_cli {

void add_format_option(CLI::App& command, Format& format) {
  const std::map<std::string, Format> formats{
      {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};
  add_choice_option(command, "--format", format, formats,
                    "Output format: table (default), json or csv");
}

std::optional<zerin_package::profile::ProfileReport> load_or_complain(const std::string& path) {
  Progress progress(stderr_is_terminal());
  auto loaded = zerin_io::load_profile(path, [&](std::uint64_t done, std::uint64_t total) {
    progress.fraction("loading " + path, done, total);
  });
  progress.clear();
  if (!loaded) {
    std::cerr << "zerin-profile: " << loaded.error().message << '\n';
    return std::nullopt;
  }
  return std::move(loaded).value();
}

}  // namespace zerin_cli

// Loads a profile file and prints its heaviest kernel: the smallest use of the
// installed libraries.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "io/profile_file.h"
#include "profile/query.h"

// The function-try-block turns any exception from loading or querying into a message and a failing
// exit status.
int main(int argc, char** argv) try {
  if (argc != 2) {
    std::cerr << "usage: consumer PROFILE\n";
    return EXIT_FAILURE;
  }
  // The error is printed and the program stops before value() is read, since value() throws on an
  // error.
  const auto profile = zerin_io::load_profile(argv[1]);
  if (!profile) {
    std::cerr << profile.error().message << '\n';
    return EXIT_FAILURE;
  }
  // Default query options are used; a profile whose report has no groups prints only its sample
  // count.
  const zerin_profile::QueryReport report = zerin_profile::query(profile.value(), {});
  std::cout << report.sample_count << " samples";
  if (!report.groups.empty()) {
    std::cout << "; heaviest kernel " << report.groups.front().name << ", "
              << report.groups.front().phase_cycles << " phase cycles";
  }
  std::cout << '\n';
  return EXIT_SUCCESS;
} catch (const std::exception& error) {
  std::cerr << "consumer: " << error.what() << '\n';
  return EXIT_FAILURE;
}

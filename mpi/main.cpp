// zerin-profile-mpi: the analyses of zerin-profile on the ranks of an MPI job.
//
//   mpirun -np N zerin-profile-mpi SUBCOMMAND [OPTIONS] FILE...
//
// Every rank runs the same command line, so every rank makes the same
// exchanges in the same order. Only rank 0 writes: the output (standard output
// or -o) and the messages. The other ranks' standard output goes nowhere and
// their messages are kept, so that a rank that stops on its own can tell rank
// 0 why.
#include <mpi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/command_line.h"
#include "mpi/mpi_distribution.h"

namespace {

// The subcommands whose results zerin-profile-mpi gives; the others write
// files or pages of one process.
constexpr std::array<std::string_view, 9> kSubcommands{"query", "exchanges",     "phases",
                                                       "waits", "critical-path", "what-if",
                                                       "check", "calibrate",     "diff"};

bool runs(std::string_view word) {
  if (word.starts_with("-") || word == "help") {
    return true;  // --help, --version, help: the command line answers them
  }
  return std::ranges::any_of(kSubcommands, [word](std::string_view name) { return word == name; });
}

// Returns the last line of what was written to `messages`.
std::string last_line(const std::string& messages) {
  std::string text = messages;
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  const std::size_t start = text.rfind('\n');
  text = start == std::string::npos ? text : text.substr(start + 1);
  constexpr std::string_view kPrefix = "zerin-profile: ";
  return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
}

int run(int argc, char** argv, zerin_mpi::MpiDistribution& distribution) {
  if (argc > 1 && !runs(argv[1])) {
    std::string names;
    for (const std::string_view name : kSubcommands) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    if (distribution.rank() == 0) {
      std::cerr << "zerin-profile-mpi: " << argv[1]
                << " does not run on MPI ranks; zerin-profile-mpi runs " << names
                << " (the others: zerin-profile)\n";
    }
    return 2;
  }
  std::ostringstream kept;
  // std::cerr outlives `kept`: it gets its own buffer back on the way out.
  struct Restore {
    std::streambuf* buffer;
    ~Restore() { std::cerr.rdbuf(buffer); }
  } restore{std::cerr.rdbuf()};
  if (distribution.rank() != 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
      return 2;
    }
    std::cerr.rdbuf(kept.rdbuf());
  }
  zerin_commands::CommandContext context;
  context.distribution = &distribution;
  context.writes_output = distribution.rank() == 0;
  std::uint64_t samples_loaded = 0;
  context.samples_loaded = &samples_loaded;
  int status = zerin_commands::run_command_line(argc, argv, context);
  // The last exchange: a rank that stopped on its own, without the others
  // knowing, says so now; one whose partner ranks wait in another exchange
  // stops them there (every exchange begins alike).
  if (!distribution.failed()) {
    try {
      distribution.agree(status == 0 ? std::nullopt
                                     : std::optional<std::string>(distribution.rank() == 0
                                                                      ? "rank 0 stopped"
                                                                      : last_line(kept.str())));
    } catch (const zerin_profile::DistributedFailure& failure) {
      if (status == 0) {
        if (distribution.rank() == 0) {
          std::cerr << "zerin-profile: " << failure.what() << '\n';
        }
        status = 1;
      }
    }
  }
  if (std::getenv("ZERIN_MPI_BYTES") != nullptr) {
    // For measuring what the ranks send; standard error itself, not the kept messages.
    std::fprintf(stderr, "rank %zu sent %llu bytes, loaded %llu samples\n", distribution.rank(),
                 static_cast<unsigned long long>(distribution.bytes_sent()),
                 static_cast<unsigned long long>(samples_loaded));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  MPI_Init(&argc, &argv);
  int status = 1;
  {
    zerin_mpi::MpiDistribution distribution(MPI_COMM_WORLD);
    try {
      status = run(argc, argv, distribution);
    } catch (const std::exception& error) {
      // A failure outside the exchanges: the others may wait in one forever.
      std::cerr << "zerin-profile-mpi: " << error.what() << '\n';
      MPI_Abort(MPI_COMM_WORLD, 1);
    }
  }
  MPI_Finalize();
  return status;
}

#include "mpi/mpi_distribution.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zerin_mpi {
namespace {

// The most bytes one rank adds to one MPI_Allgatherv: the counts and the
// displacements of a piece are ints, so ranks x piece stays under INT_MAX.
std::uint64_t piece_bytes(std::size_t ranks) {
  return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(INT_MAX) / ranks) - 1);
}

void check(int status, const char* what) {
  if (status != MPI_SUCCESS) {
    throw std::runtime_error(std::string("MPI: ") + what + " failed");
  }
}

// Waits for the request to complete. A rank that comes early to an exchange
// waits here for the others to finish their share; MPI's own wait would spin
// on its core all that time, taking it from a rank still working when ranks
// share cores. So it checks at growing intervals, up to a few milliseconds,
// which is nothing beside the work being waited for.
void wait_quietly(MPI_Request& request) {
  constexpr std::chrono::microseconds kLongestPause{4000};
  std::chrono::microseconds pause{20};
  for (;;) {
    int done = 0;
    check(MPI_Test(&request, &done, MPI_STATUS_IGNORE), "MPI_Test");
    if (done != 0) {
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, kLongestPause);
  }
}

}  // namespace

MpiDistribution::MpiDistribution(MPI_Comm communicator) : communicator_(communicator) {
  int rank = 0;
  int ranks = 1;
  check(MPI_Comm_rank(communicator_, &rank), "MPI_Comm_rank");
  check(MPI_Comm_size(communicator_, &ranks), "MPI_Comm_size");
  rank_ = static_cast<std::size_t>(rank);
  ranks_ = static_cast<std::size_t>(ranks);
}

MpiDistribution::Received MpiDistribution::exchange_bytes(bool failed, std::string_view bytes) {
  // The header: failed, then the byte count.
  const std::uint64_t mine[2] = {failed ? 1U : 0U, bytes.size()};
  std::vector<std::uint64_t> headers(2 * ranks_);
  MPI_Request request = MPI_REQUEST_NULL;
  check(MPI_Iallgather(mine, 2, MPI_UINT64_T, headers.data(), 2, MPI_UINT64_T, communicator_,
                       &request),
        "MPI_Iallgather");
  wait_quietly(request);
  Received received;
  received.bytes.resize(ranks_);
  received.failed.resize(ranks_);
  std::vector<std::uint64_t> sizes(ranks_);
  std::uint64_t longest = 0;
  std::uint64_t all = 0;
  for (std::size_t r = 0; r < ranks_; ++r) {
    received.failed[r] = headers[2 * r] != 0;
    sizes[r] = headers[(2 * r) + 1];
    received.bytes[r].reserve(sizes[r]);
    longest = std::max(longest, sizes[r]);
    all += sizes[r];
  }
  // Every rank makes the same number of rounds: enough for the longest. The
  // pieces land in a buffer left unfilled (the bytes can be hundreds of
  // megabytes), then are appended to each rank's bytes.
  const std::uint64_t piece = piece_bytes(ranks_);
  std::vector<int> counts(ranks_);
  std::vector<int> displacements(ranks_);
  const auto gathered =
      std::make_unique_for_overwrite<char[]>(std::min(all, piece * ranks_));  // NOLINT
  for (std::uint64_t done = 0; done < longest; done += piece) {
    int total = 0;
    for (std::size_t r = 0; r < ranks_; ++r) {
      counts[r] = static_cast<int>(sizes[r] > done ? std::min(piece, sizes[r] - done) : 0);
      displacements[r] = total;
      total += counts[r];
    }
    const std::uint64_t own = bytes.size() > done ? std::min(piece, bytes.size() - done) : 0;
    check(MPI_Allgatherv(own != 0 ? bytes.data() + done : bytes.data(), static_cast<int>(own),
                         MPI_CHAR, gathered.get(), counts.data(), displacements.data(), MPI_CHAR,
                         communicator_),
          "MPI_Allgatherv");
    for (std::size_t r = 0; r < ranks_; ++r) {
      received.bytes[r].append(gathered.get() + displacements[r],
                               static_cast<std::size_t>(counts[r]));
    }
  }
  return received;
}

}  // namespace zerin_mpi

#include "mpi/mpi_distribution.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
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
  check(MPI_Allgather(mine, 2, MPI_UINT64_T, headers.data(), 2, MPI_UINT64_T, communicator_),
        "MPI_Allgather");
  Received received;
  received.bytes.resize(ranks_);
  received.failed.resize(ranks_);
  std::uint64_t longest = 0;
  for (std::size_t r = 0; r < ranks_; ++r) {
    received.failed[r] = headers[2 * r] != 0;
    received.bytes[r].resize(headers[(2 * r) + 1]);
    longest = std::max(longest, headers[(2 * r) + 1]);
  }
  // Every rank makes the same number of rounds: enough for the longest.
  const std::uint64_t piece = piece_bytes(ranks_);
  std::vector<int> counts(ranks_);
  std::vector<int> displacements(ranks_);
  std::vector<char> gathered;
  for (std::uint64_t done = 0; done < longest; done += piece) {
    int total = 0;
    for (std::size_t r = 0; r < ranks_; ++r) {
      const std::uint64_t size = received.bytes[r].size();
      counts[r] = static_cast<int>(size > done ? std::min(piece, size - done) : 0);
      displacements[r] = total;
      total += counts[r];
    }
    gathered.resize(static_cast<std::size_t>(total));
    const std::uint64_t own = bytes.size() > done ? std::min(piece, bytes.size() - done) : 0;
    check(MPI_Allgatherv(own != 0 ? bytes.data() + done : bytes.data(), static_cast<int>(own),
                         MPI_CHAR, gathered.data(), counts.data(), displacements.data(), MPI_CHAR,
                         communicator_),
          "MPI_Allgatherv");
    for (std::size_t r = 0; r < ranks_; ++r) {
      std::copy_n(gathered.data() + displacements[r], counts[r], received.bytes[r].data() + done);
    }
  }
  return received;
}

}  // namespace zerin_mpi

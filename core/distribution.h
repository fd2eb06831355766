// The analyses spread over several processes (ranks) that all run the same
// analysis on the same profile, each scanning its own share of the chunks.
//
// The library knows nothing of how ranks talk: a front end implements
// ChunkDistribution (over MPI, say) and hands it to the analyses in Threads.
// Every exchange is collective: every rank makes the same exchanges in the
// same order. An exchange carries either a rank's bytes or its failure, so a
// failure on one rank is known to all before any of them waits for data, and
// every rank then throws the same message: the lowest failing rank's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel.h"

namespace zerin_profile {

// A failure of one rank, known to every rank.
class DistributedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChunkDistribution {
 public:
  ChunkDistribution() = default;
  ChunkDistribution(const ChunkDistribution&) = delete;
  ChunkDistribution& operator=(const ChunkDistribution&) = delete;
  ChunkDistribution(ChunkDistribution&&) = delete;
  ChunkDistribution& operator=(ChunkDistribution&&) = delete;
  virtual ~ChunkDistribution() = default;

  // This rank, from 0, and the number of ranks.
  virtual std::size_t rank() const = 0;
  virtual std::size_t ranks() const = 0;

  // The bytes each rank sent, in rank order; or throws DistributedFailure
  // with the lowest failing rank's message when any rank sent a failure.
  std::vector<std::string> all_gather(std::string_view bytes) { return exchange(false, bytes); }

  // Tells every rank that this one failed, and throws as all_gather does.
  [[noreturn]] void fail(std::string_view message);

  // Tells every rank whether this one failed (a message) or not (none), and
  // throws as all_gather does when any did.
  void agree(const std::optional<std::string>& failure);

  // After a DistributedFailure every rank has given up, so no further
  // exchange is made (a later one would wait for ranks that have left).
  bool failed() const { return failed_; }

  // The bytes this rank has sent so far, for the figures of the docs.
  std::uint64_t bytes_sent() const { return bytes_sent_; }

 protected:
  // One collective exchange: every rank gives `failed` and its bytes (or its
  // message when failed); returns every rank's, in rank order, with whether
  // each failed.
  struct Received {
    std::vector<std::string> bytes;
    std::vector<bool> failed;
  };
  virtual Received exchange_bytes(bool failed, std::string_view bytes) = 0;

 private:
  std::vector<std::string> exchange(bool failed, std::string_view bytes);

  bool failed_ = false;
  std::uint64_t bytes_sent_ = 0;
};

// Returns every rank's bytes, as all_gather does, of what make() returns on
// each rank. An exception from make() (out of memory, say) stops every rank
// with its message, instead of leaving the others waiting in the exchange.
template <typename Make>
std::vector<std::string> all_gather_made(ChunkDistribution& ranks, Make&& make) {
  std::string bytes;
  try {
    bytes = make();
  } catch (const DistributedFailure&) {
    throw;
  } catch (const std::exception& error) {
    ranks.fail(error.what());
  }
  return ranks.all_gather(bytes);
}

// Returns the rank that scans each chunk: contiguous runs of chunks, balanced
// by their samples, the same on every rank. Chunk c goes to the rank whose
// share of the samples holds the middle of the chunk; without samples, the
// chunks are shared out by count.
std::vector<std::size_t> chunk_owners(const CompactProfile& profile,
                                      std::span<const TileChunk> chunks, std::size_t ranks);

// Returns the rank that handles item i of `count` (a file of a list, say):
// i * ranks / count, contiguous runs of nearly equal length.
std::size_t item_owner(std::size_t item, std::size_t count, std::size_t ranks);

}  // namespace zerin_profile

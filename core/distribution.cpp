/*
 * Coordinates ranks that share a profile's chunks: each exchange carries a failure flag, so one
 * rank's failure stops all, and chunks go to ranks by where their samples fall.
 */
#include "core/distribution.h"

#include <algorithm>

namespace zerin_profile {

std::vector<std::string> ChunkDistribution::exchange(bool failed, std::string_view bytes) {
  // After a failure has been seen, every later exchange throws at once without exchanging.
  if (failed_) {
    throw DistributedFailure("an exchange after another rank failed");
  }
  bytes_sent_ += bytes.size();
  Received received = exchange_bytes(failed, bytes);
  for (std::size_t r = 0; r < received.failed.size(); ++r) {
    // The first rank flagged as failed supplies the message; failed_ makes later exchanges refuse.
    if (received.failed[r]) {
      failed_ = true;
      throw DistributedFailure(received.bytes[r]);
    }
  }
  return std::move(received.bytes);
}

void ChunkDistribution::fail(std::string_view message) {
  exchange(true, message);
  // Unreachable: this rank's own failure makes the exchange throw.
  throw DistributedFailure(std::string(message));
}

void ChunkDistribution::agree(const std::optional<std::string>& failure) {
  if (failure) {
    fail(*failure);
  }
  // With no local failure, an empty exchange still throws if another rank flags one.
  exchange(false, {});
}

std::vector<std::size_t> chunk_owners(const CompactProfile& profile,
                                      std::span<const TileChunk> chunks, std::size_t ranks) {
  std::vector<std::size_t> owners(chunks.size(), 0);
  if (ranks <= 1 || chunks.empty()) {
    return owners;
  }
  std::vector<std::uint64_t> samples(chunks.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
      // tile_extent also counts left-out tiles, so a partial profile gives the same counts as a
      // whole one.
      samples[c] += profile.tile_extent(t).sample_count;
    }
    total += samples[c];
  }
  // The middle of a chunk, doubled to stay whole: 2 * before + samples, of
  // 2 * total. A profile past 2^63 / ranks samples would overflow; none is
  // that large.
  std::uint64_t before = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (total == 0) {
      owners[c] = item_owner(c, chunks.size(), ranks);
      continue;
    }
    const std::uint64_t middle = 2 * before + samples[c];
    // Example: with chunks of 30 and 10 samples and 2 ranks, the middles 30 and 70 of 80 give
    // ranks 0 and 1. A trailing empty chunk's middle is 80, which the clamp keeps at rank 1.
    owners[c] =
        static_cast<std::size_t>(std::min<std::uint64_t>(middle * ranks / (2 * total), ranks - 1));
    before += samples[c];
  }
  return owners;
}

std::size_t item_owner(std::size_t item, std::size_t count, std::size_t ranks) {
  if (count == 0) {
    return 0;
  }
  // Example: 4 items over 3 ranks go to ranks 0, 0, 1 and 2.
  return static_cast<std::size_t>(static_cast<std::uint64_t>(item) * ranks / count);
}

}  // namespace zerin_profile

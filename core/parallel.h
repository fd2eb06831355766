// Deterministic parallel loops over the tiles of a compact profile.
//
// The analyses split a profile into chunks of whole tiles, work on the chunks
// in parallel, and combine the chunks' partial results in chunk order. The
// chunks depend only on the profile, never on the number of threads, and a
// chunk's tiles are visited in profile order, so a result, floating-point sums
// included, is the same bit for bit with one thread or many.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/compact_profile.h"

namespace zerin_profile {

class ChunkDistribution;

// How many threads an analysis may use, and the ranks it is spread over.
struct Threads {
  std::size_t count = 0;  // 0: one per core the process may run on
  // Absent: one process scans every chunk. Given (distribution.h): this rank
  // scans its share of the chunks of the analyses that can send their partial
  // results to the other ranks, and the others every chunk.
  ChunkDistribution* distribution = nullptr;

  bool operator==(const Threads&) const = default;
};

// Returns the number of threads `threads` stands for: count, or the number of
// cores the process may run on when count is 0.
std::size_t thread_count(Threads threads);

// Consecutive tiles [first_tile, last_tile) of a profile.
struct TileChunk {
  std::size_t first_tile = 0;
  std::size_t last_tile = 0;

  bool operator==(const TileChunk&) const = default;
};

// At most about this many samples make a chunk; a tile is never split.
inline constexpr std::size_t kChunkSamples = std::size_t{1} << 16U;

// Profiles with tiles to spare are cut into at least this many chunks, so that
// small profiles take the same combining paths as large ones.
inline constexpr std::size_t kFewestChunks = 8;

// Returns the profile's tiles cut into chunks of about
// min(kChunkSamples, samples / kFewestChunks) samples, in profile order; every
// tile lies in exactly one chunk. No tiles give no chunks.
std::vector<TileChunk> tile_chunks(const CompactProfile& profile);

// Calls body(i) once for every i in [0, count) on up to thread_count(threads)
// threads, never more than there are cores, and returns when all calls are
// done; the first exception thrown by a call is rethrown here.
void parallel_for(Threads threads, std::size_t count, const std::function<void(std::size_t)>& body);

}  // namespace zerin_profile

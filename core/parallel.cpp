/*
 * Resolves a thread request to a count and cuts a profile's tiles into chunks by sample count
 * alone. It also runs indexed loops on a TBB arena that is capped at the core count, or inline on
 * the calling thread when one thread suffices.
 */
#include "core/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>

namespace zerin_profile {

std::size_t thread_count(Threads threads) {
  if (threads.count != 0) {
    return threads.count;
  }
  return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

std::vector<TileChunk> tile_chunks(const CompactProfile& profile) {
  std::vector<TileChunk> chunks;
  // A partial profile's chunks are those of the whole profile.
  const auto tiles = profile.tiles();
  // Target samples per chunk: ceil(samples / kFewestChunks), kept in [1, kChunkSamples]. 100
  // samples give 13, while a million give 65536.
  const std::size_t target = std::clamp<std::size_t>(
      (profile.sample_count() + kFewestChunks - 1) / kFewestChunks, 1, kChunkSamples);
  std::size_t first = 0;
  std::size_t samples = 0;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    samples += profile.tile_extent(t).sample_count;
    // A chunk closes at the first tile that brings it to the target, so a large tile can push it
    // past the target; any leftover tiles form a last, smaller chunk.
    if (samples >= target) {
      chunks.push_back({first, t + 1});
      first = t + 1;
      samples = 0;
    }
  }
  if (first < tiles.size()) {
    chunks.push_back({first, tiles.size()});
  }
  return chunks;
}

void parallel_for(Threads threads, std::size_t count,
                  const std::function<void(std::size_t)>& body) {
  // More threads than cores would only wait for each other (and make the
  // scheduler complain on standard error).
  const std::size_t wanted = std::min({thread_count(threads), count, thread_count(Threads{})});
  // With one thread wanted, or with count 0 or 1, the body runs in index order on the calling
  // thread and no arena is made.
  if (wanted <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
    }
    return;
  }
  constexpr auto kMostThreads = static_cast<std::size_t>(std::numeric_limits<int>::max());
  tbb::task_arena arena(static_cast<int>(std::min(wanted, kMostThreads)));
  arena.execute([&] {
    // Grain size 1 lets TBB split the range down to single indices.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          body(i);
                        }
                      });
  });
}

}  // namespace zerin_profile

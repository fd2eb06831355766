/*
 * Builds, per kernel name asked, a histogram of its sample durations and its per-tile sample
 * counts and work cycles. Steps are first mapped to the first position their kernel is asked at;
 * then two parallel passes over tile chunks share one walk, the first gathering each chunk's
 * shortest and longest duration and per-tile totals, the second counting bins once the width is
 * fixed from the combined range. Chunk results are combined in chunk order, and a name asked twice
 * copies its first answer.
 */
#include "profile/kernel_spread.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "profile/detail/query_rules.h"
#include "profile/query.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

// Per chunk of tiles: per kernel asked, the shortest and longest duration,
// then the bins; per tile entry, its samples of each kernel.
struct ChunkSpread {
  // Starts at the largest value so the first sample sets it, and stays there for a kernel with no
  // samples in the chunk.
  std::vector<std::uint64_t> shortest;
  std::vector<std::uint64_t> longest;
  // Only tiles with at least one sample of the kernel are pushed.
  std::vector<std::vector<KernelTile>> tiles;  // by kernel, in profile order
  std::vector<std::vector<std::uint64_t>> bins;
};

}  // namespace

std::vector<KernelSpread> kernel_spreads(const CompactProfile& profile, bool shared_clock,
                                         std::span<const std::string> kernels, std::size_t bins,
                                         Threads threads) {
  // At least one bin, so the width division below never divides by zero.
  bins = std::max<std::size_t>(bins, 1);
  std::vector<KernelSpread> answer(kernels.size());
  std::map<std::string, std::vector<std::size_t>> asked;  // a name may be asked twice
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    answer[k].kernel = kernels[k];
    asked[kernels[k]].push_back(k);
  }
  // The kernel of each step: the first place it is asked at, if any.
  Query query;
  query.kind = StepKind::Compute;
  query.group_by = GroupBy::Kernel;
  std::vector<std::optional<std::size_t>> kernel_of(profile.steps().size());
  for (std::size_t id = 0; id < kernel_of.size(); ++id) {
    const ProfileStep& step = profile.steps()[id];
    if (!detail::matches_step(query, step)) {
      continue;
    }
    // Only the first index a name was asked at is recorded; later ones are filled from it at the
    // end.
    const auto found = asked.find(detail::group_key(query, 0, step).name);
    if (found != asked.end()) {
      kernel_of[id] = found->second.front();
    }
  }
  const TimeAxis axis = time_axis(profile, shared_clock);
  const std::span<const TileColumns> tiles = profile.tiles();
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  const std::size_t count = kernels.size();
  std::vector<ChunkSpread> spreads(chunks.size());

  // Each chunk visits its samples of the kernels asked, tile by tile:
  // fn(kernel, duration), then done(tile) after each tile.
  const auto walk = [&](std::size_t c, const auto& fn, const auto& done) {
    for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
      const TileColumns& tile = tiles[t];
      for (std::size_t s = 0; s < tile.size(); ++s) {
        const std::optional<std::size_t> kernel = kernel_of[tile.steps[s]];
        if (!kernel) {
          continue;
        }
        const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
        // Samples of no length after placing are skipped, so every counted duration is at least 1.
        if (placed.end > placed.start) {
          fn(*kernel, placed.end - placed.start);
        }
      }
      done(t);
    }
  };
  parallel_for(threads, chunks.size(), [&](std::size_t c) {
    ChunkSpread& spread = spreads[c];
    spread.shortest.assign(count, std::numeric_limits<std::uint64_t>::max());
    spread.longest.assign(count, 0);
    spread.tiles.resize(count);
    // `own` gathers one tile's totals; done flushes the nonzero ones with the tile's physical_tile
    // and resets them.
    std::vector<KernelTile> own(count);  // the current tile's
    walk(
        c,
        [&](std::size_t k, std::uint64_t duration) {
          spread.shortest[k] = std::min(spread.shortest[k], duration);
          spread.longest[k] = std::max(spread.longest[k], duration);
          ++own[k].samples;
          own[k].work_cycles += duration;
        },
        [&](std::size_t t) {
          for (std::size_t k = 0; k < count; ++k) {
            if (own[k].samples > 0) {
              own[k].physical_tile = tiles[t].physical_tile;
              spread.tiles[k].push_back(own[k]);
              own[k] = {};
            }
          }
        });
  });
  std::vector<std::uint64_t> shortest(count, std::numeric_limits<std::uint64_t>::max());
  std::vector<std::uint64_t> width(count, 1);
  std::vector<std::size_t> bin_count(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t longest = 0;
    for (const ChunkSpread& spread : spreads) {
      shortest[k] = std::min(shortest[k], spread.shortest[k]);
      longest = std::max(longest, spread.longest[k]);
    }
    // Counted durations are at least 1, so a longest of 0 means no samples: the kernel keeps width
    // 1 and no bins.
    if (longest == 0) {
      continue;  // no samples
    }
    // The +1 makes the range inclusive. Example: shortest 10, longest 19, 8 bins: range 10, width
    // ceil(10/8) = 2, bin_count ceil(10/2) = 5, fewer bins than asked.
    const std::uint64_t range = longest - shortest[k] + 1;
    width[k] = (range + bins - 1) / bins;
    bin_count[k] = static_cast<std::size_t>((range + width[k] - 1) / width[k]);
  }
  parallel_for(threads, chunks.size(), [&](std::size_t c) {
    ChunkSpread& spread = spreads[c];
    spread.bins.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      spread.bins[k].assign(bin_count[k], 0);
    }
    walk(
        c,
        [&](std::size_t k, std::uint64_t duration) {
          // The index is at most (longest - shortest) / width, which the rounding above keeps
          // below bin_count.
          ++spread.bins[k][(duration - shortest[k]) / width[k]];
        },
        [](std::size_t /*tile*/) {});
  });
  for (std::size_t k = 0; k < count; ++k) {
    KernelSpread& kernel = answer[k];
    const std::size_t first = asked.at(kernels[k]).front();
    if (first != k) {
      kernel = answer[first];  // asked before: the same spread
      continue;
    }
    for (std::size_t b = 0; b < bin_count[k]; ++b) {
      const std::uint64_t low = shortest[k] + b * width[k];
      DurationBin& bin = kernel.durations.emplace_back(DurationBin{low, low + width[k], 0});
      for (const ChunkSpread& spread : spreads) {
        bin.samples += spread.bins[k][b];
      }
      kernel.samples += bin.samples;
    }
    for (const ChunkSpread& spread : spreads) {
      // Chunks cover tiles in order, so the tiles are appended in profile order.
      kernel.tiles.insert(kernel.tiles.end(), spread.tiles[k].begin(), spread.tiles[k].end());
    }
  }
  return answer;
}

}  // namespace zerin_profile

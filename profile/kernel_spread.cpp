#include "profile/kernel_spread.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "core/chunk_loop.h"
#include "profile/detail/query_rules.h"
#include "profile/query.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

// Per chunk of tiles: per kernel asked, the shortest and longest duration
// and its tiles' samples; merged in chunk order, so the tiles stay in profile
// order.
struct Reach {
  std::vector<std::uint64_t> shortest;
  std::vector<std::uint64_t> longest;
  std::vector<std::vector<KernelTile>> tiles;  // by kernel, in profile order
};

}  // namespace

std::vector<KernelSpread> kernel_spreads(const CompactProfile& profile, bool shared_clock,
                                         std::span<const std::string> kernels, std::size_t bins,
                                         Threads threads) {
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
    const auto found = asked.find(detail::group_key(query, 0, step).name);
    if (found != asked.end()) {
      kernel_of[id] = found->second.front();
    }
  }
  const TimeAxis axis = time_axis(profile, shared_clock);
  const std::size_t count = kernels.size();

  // Each chunk visits its samples of the kernels asked, tile by tile:
  // fn(kernel, duration), then done(tile) after each tile.
  const auto walk = [&](const Chunk& chunk, const auto& fn, const auto& done) {
    for (const TileColumns& tile : chunk.tiles) {
      for (std::size_t s = 0; s < tile.size(); ++s) {
        const std::optional<std::size_t> kernel = kernel_of[tile.steps[s]];
        if (!kernel) {
          continue;
        }
        const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
        if (placed.end > placed.start) {
          fn(*kernel, placed.end - placed.start);
        }
      }
      done(tile);
    }
  };
  Reach reach{std::vector<std::uint64_t>(count, std::numeric_limits<std::uint64_t>::max()),
              std::vector<std::uint64_t>(count, 0), std::vector<std::vector<KernelTile>>(count)};
  run_chunks(
      profile, threads,
      [&](const Chunk& chunk) {
        Reach part{std::vector<std::uint64_t>(count, std::numeric_limits<std::uint64_t>::max()),
                   std::vector<std::uint64_t>(count, 0),
                   std::vector<std::vector<KernelTile>>(count)};
        std::vector<KernelTile> own(count);  // the current tile's
        walk(
            chunk,
            [&](std::size_t k, std::uint64_t duration) {
              part.shortest[k] = std::min(part.shortest[k], duration);
              part.longest[k] = std::max(part.longest[k], duration);
              ++own[k].samples;
              own[k].work_cycles += duration;
            },
            [&](const TileColumns& tile) {
              for (std::size_t k = 0; k < count; ++k) {
                if (own[k].samples > 0) {
                  own[k].physical_tile = tile.physical_tile;
                  part.tiles[k].push_back(own[k]);
                  own[k] = {};
                }
              }
            });
        return part;
      },
      [&reach, count](Reach&& part) {
        for (std::size_t k = 0; k < count; ++k) {
          reach.shortest[k] = std::min(reach.shortest[k], part.shortest[k]);
          reach.longest[k] = std::max(reach.longest[k], part.longest[k]);
          reach.tiles[k].insert(reach.tiles[k].end(), part.tiles[k].begin(), part.tiles[k].end());
        }
      });
  const std::vector<std::uint64_t>& shortest = reach.shortest;
  std::vector<std::uint64_t> width(count, 1);
  std::vector<std::size_t> bin_count(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t longest = reach.longest[k];
    if (longest == 0) {
      continue;  // no samples
    }
    const std::uint64_t range = longest - shortest[k] + 1;
    width[k] = (range + bins - 1) / bins;
    bin_count[k] = static_cast<std::size_t>((range + width[k] - 1) / width[k]);
  }
  // The bins are integer counts: summed per worker, then over the workers.
  using Bins = std::vector<std::vector<std::uint64_t>>;
  const auto no_bins = [&bin_count, count] {
    Bins empty(count);
    for (std::size_t k = 0; k < count; ++k) {
      empty[k].assign(bin_count[k], 0);
    }
    return empty;
  };
  Bins binned = no_bins();
  for_each_chunk(
      profile, threads, no_bins,
      [&](const Chunk& chunk, Bins& counted) {
        walk(
            chunk,
            [&](std::size_t k, std::uint64_t duration) {
              ++counted[k][(duration - shortest[k]) / width[k]];
            },
            [](const TileColumns& /*tile*/) {});
      },
      [&binned, count](const Bins& counted) {
        for (std::size_t k = 0; k < count; ++k) {
          for (std::size_t b = 0; b < counted[k].size(); ++b) {
            binned[k][b] += counted[k][b];
          }
        }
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
      bin.samples = binned[k][b];
      kernel.samples += bin.samples;
    }
    kernel.tiles = std::move(reach.tiles[k]);
  }
  return answer;
}

}  // namespace zerin_profile

// The chunk loop spread over ranks, each rank a thread of this test with an
// exchange through shared memory, against the loop in one process.
#include "core/distribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "core/in_process_ranks.h"

namespace zerin_profile {
namespace {

// Builds one default step, then one tile per entry of `sizes`, all of whose samples are step 0
// with the two other columns zero. Physical numbers count up from 0, so `see` reveals which tiles
// each chunk covered.
CompactProfile profile_of(const std::vector<std::size_t>& sizes) {
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  std::uint32_t physical = 0;
  for (const std::size_t size : sizes) {
    const std::vector<std::uint32_t> zeros(size);
    builder.add_tile({physical++, std::vector<StepId>(size), zeros, zeros});
  }
  return std::move(builder).build().value();
}

using testing_ranks::on_ranks;
using testing_ranks::SharedExchange;

// A partial with a codec: what the scan saw, and on which rank.
struct Seen {
  std::uint64_t index = 0;
  std::uint64_t samples = 0;
  std::vector<std::uint32_t> physical;
  // Comparing every field lets `EXPECT_EQ` match whole vectors of partials from the ranks against
  // the run in one process.
  bool operator==(const Seen&) const = default;
};

// `decode_partial` must read the fields back in this same order and with the same types, or the
// ranks would merge misread partials.
void encode_partial(ArchiveWriter& writer, const Seen& seen) {
  writer.integer(seen.index);
  writer.integer(seen.samples);
  writer.integers(std::span<const std::uint32_t>(seen.physical));
}

// The unused tag argument picks this overload by the partial's type, since there is no `Seen` to
// pass before decoding.
Seen decode_partial(ArchiveReader& reader, std::type_identity<Seen> /*type*/) {
  Seen seen;
  seen.index = reader.integer<std::uint64_t>();
  seen.samples = reader.integer<std::uint64_t>();
  seen.physical = reader.integers<std::uint32_t>();
  return seen;
}

// The scan itself records the chunk's index, its sample count and the physical number of each of
// its tiles, in order.
Seen see(const Chunk& chunk) {
  Seen seen{chunk.index, chunk.sample_count(), {}};
  for (const TileColumns& tile : chunk.tiles) {
    seen.physical.push_back(tile.physical_tile);
  }
  return seen;
}

// The same without a codec.
struct Plain {
  std::size_t index = 0;
};

// Only `Seen` has encode and decode functions, so only it passes the concept. The last distributed
// test relies on `Plain` not passing.
static_assert(PartialCodec<Seen>);
static_assert(!PartialCodec<Plain>);

// Each rank's merged list must equal the run in one process, element for element and in the same
// order. The per-rank scan counts, summed, must equal the number of chunks, so no chunk is skipped
// or scanned twice.
TEST(DistributedChunkLoop, EveryRankMergesWhatOneProcessMerges) {
  const std::vector<std::vector<std::size_t>> profiles{
      {3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2},  // more chunks than ranks
      {2, 7},                                   // fewer tiles than ranks
      {1, 100000, 2},                           // one tile holds nearly every sample
      {},                                       // no tiles
      {0, 0, 0}};                               // tiles without samples
  for (const auto& sizes : profiles) {
    const CompactProfile profile = profile_of(sizes);
    std::vector<Seen> alone;
    run_chunks(profile, Threads{1}, see, [&](Seen&& seen) { alone.push_back(seen); });
    for (const std::size_t ranks : {1U, 2U, 3U, 5U}) {
      // These are atomic because the two threads of one rank increment the same counter.
      std::vector<std::atomic<std::size_t>> scanned(ranks);
      const auto [answers, thrown] = on_ranks(ranks, [&](ChunkDistribution& distribution) {
        std::vector<Seen> merged;
        run_chunks(
            profile, Threads{2, &distribution},
            [&](const Chunk& chunk) {
              ++scanned[distribution.rank()];
              return see(chunk);
            },
            [&](Seen&& seen) { merged.push_back(seen); });
        return merged;
      });
      for (std::size_t r = 0; r < ranks; ++r) {
        // An empty text means no `DistributedFailure` reached `on_ranks`, which catches only that
        // type.
        EXPECT_EQ(thrown[r], "") << sizes.size() << " tiles, rank " << r << " of " << ranks;
        EXPECT_EQ(answers[r], alone) << sizes.size() << " tiles, rank " << r << " of " << ranks;
      }
      std::size_t scans = 0;
      for (const auto& count : scanned) {
        scans += count;
      }
      EXPECT_EQ(scans, alone.size()) << "each chunk is scanned by one rank";
    }
  }
}

TEST(DistributedChunkLoop, AFailureOnOneRankIsEveryRanksFailure) {
  const CompactProfile profile = profile_of({3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2});
  // This is the index of the final chunk. It lies in the highest rank's contiguous run, while
  // chunk 0 lies in rank 0's.
  const std::size_t last = tile_chunks(profile).size() - 1;
  // The last chunk belongs to the last rank; a lower rank's message wins.
  const auto [answers, thrown] = on_ranks(3, [&](ChunkDistribution& distribution) {
    run_chunks(
        profile, Threads{1, &distribution},
        [&](const Chunk& chunk) {
          if (chunk.index == 0 || chunk.index == last) {
            throw std::runtime_error("cannot read chunk " + std::to_string(chunk.index));
          }
          return see(chunk);
        },
        [](Seen&&) {});
    // A value is returned because `on_ranks` keeps one answer per rank in a vector, which cannot
    // hold `void`.
    return 0;
  });
  for (std::size_t r = 0; r < 3; ++r) {
    // Even rank 1, which failed on no chunk, throws rank 0's message, the lowest failing rank's.
    EXPECT_EQ(thrown[r], "cannot read chunk 0") << "rank " << r;
  }
}

TEST(DistributedChunkLoop, AgreeStopsEveryRankAfterAnyFailsAndNoneExchangesAgain) {
  const auto [answers, thrown] = on_ranks(3, [](ChunkDistribution& distribution) {
    const bool opened = distribution.rank() != 1;
    // Only rank 1 reports a failure, yet all three ranks must throw its message.
    distribution.agree(opened ? std::nullopt
                              : std::optional<std::string>("rank 1: cannot open the file"));
    return 1;
  });
  EXPECT_THAT(thrown, testing::Each(std::string("rank 1: cannot open the file")));
  // No body reaches `return 1`, so each answer stays at the value-initialized 0.
  EXPECT_THAT(answers, testing::Each(0));

  // This is a single rank used directly on the test thread. After `fail`, a later `all_gather`
  // throws again rather than exchanging.
  SharedExchange shared(1);
  SharedExchange::Rank alone(shared, 0);
  EXPECT_THROW(alone.fail("broken"), DistributedFailure);
  EXPECT_TRUE(alone.failed());
  EXPECT_THROW(alone.all_gather("more"), DistributedFailure);
}

// A partial without a codec cannot be exchanged, so each rank scans and merges every chunk itself
// and sends nothing.
TEST(DistributedChunkLoop, APartialWithoutCodecIsScannedEverywhere) {
  const CompactProfile profile = profile_of({3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2});
  const std::size_t chunks = tile_chunks(profile).size();
  const auto [answers, thrown] = on_ranks(2, [&](ChunkDistribution& distribution) {
    std::size_t merged = 0;
    run_chunks(
        profile, Threads{1, &distribution}, [](const Chunk& chunk) { return Plain{chunk.index}; },
        [&](Plain&& plain) { merged += plain.index == merged ? 1 : 0; });
    EXPECT_EQ(distribution.bytes_sent(), 0U);
    return merged;
  });
  EXPECT_THAT(answers, testing::Each(chunks));
}

// The profile of `sizes` with the samples of the tiles `keep` does not mark
// left out, each start of a tile's first sample its index.
CompactProfile part_of(const std::vector<std::size_t>& sizes, const std::vector<bool>& keep) {
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  // Tile `t`'s starts are all `t`, so its first start is `t`, or none when it is empty. A left-out
  // tile keeps only its sample count and first start.
  for (std::uint32_t t = 0; t < sizes.size(); ++t) {
    const std::vector<std::uint32_t> starts(sizes[t], t);
    const std::optional<std::uint32_t> first =
        sizes[t] == 0 ? std::nullopt : std::optional<std::uint32_t>(t);
    if (keep[t]) {
      builder.add_tile({t, std::vector<StepId>(sizes[t]), starts, starts});
    } else {
      builder.add_left_out_tile(t, sizes[t], first);
    }
  }
  return std::move(builder).build().value();
}

// Each rank loads only the tiles of the chunks `chunk_owners` gives it. The part must still report
// the whole profile's sample count, chunks and extents, and must merge what one process merges.
TEST(PartialProfile, EachRankWithItsOwnTilesMergesWhatOneProcessMerges) {
  const std::vector<std::vector<std::size_t>> profiles{
      {3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2}, {2, 7}, {1, 100000, 2}, {0, 0, 0}};
  for (const auto& sizes : profiles) {
    const CompactProfile whole = part_of(sizes, std::vector<bool>(sizes.size(), true));
    const std::vector<TileChunk> chunks = tile_chunks(whole);
    std::vector<Seen> alone;
    run_chunks(whole, Threads{1}, see, [&](Seen&& seen) { alone.push_back(seen); });
    for (const std::size_t ranks : {2U, 3U}) {
      const std::vector<std::size_t> owners = chunk_owners(whole, chunks, ranks);
      const auto [answers, thrown] = on_ranks(ranks, [&](ChunkDistribution& distribution) {
        std::vector<bool> keep(sizes.size(), false);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
            keep[t] = owners[c] == distribution.rank();
          }
        }
        const CompactProfile part = part_of(sizes, keep);
        // What the whole profile has, whatever was loaded.
        EXPECT_EQ(part.sample_count(), whole.sample_count());
        EXPECT_EQ(tile_chunks(part), chunks);
        for (std::size_t t = 0; t < sizes.size(); ++t) {
          EXPECT_EQ(part.tile_extent(t).sample_count, sizes[t]);
          EXPECT_EQ(part.tile_extent(t).first_start, whole.tile_extent(t).first_start);
          // A left-out tile without samples still counts as loaded, since there is nothing of it
          // to miss.
          EXPECT_EQ(part.tile_extent(t).loaded, keep[t] || sizes[t] == 0);
        }
        std::vector<Seen> merged;
        run_chunks(part, Threads{2, &distribution}, see,
                   [&](Seen&& seen) { merged.push_back(seen); });
        return merged;
      });
      for (std::size_t r = 0; r < ranks; ++r) {
        EXPECT_EQ(thrown[r], "") << sizes.size() << " tiles, rank " << r << " of " << ranks;
        EXPECT_EQ(answers[r], alone) << sizes.size() << " tiles, rank " << r << " of " << ranks;
      }
    }
  }
}

TEST(PartialProfile, AChunkWhoseSamplesWereLeftOutIsNeverScanned) {
  // Tiles 2 and 3 left out: a loop that would scan them fails instead of
  // reading empty tiles.
  const CompactProfile part = part_of({4, 4, 4, 4}, {true, true, false, false});
  ASSERT_TRUE(part.partial());
  // Tiles 2 and 3 are left out, so one process meets a chunk with unloaded samples and throws.
  EXPECT_THROW(run_chunks(part, Threads{1}, see, [](Seen&&) {}), std::logic_error);
  // A loop with a drain scans every chunk, even on ranks.
  const auto [answers, thrown] = on_ranks(2, [&](ChunkDistribution& distribution) {
    try {
      // With a drain, every rank walks every chunk, so each rank meets the left-out tiles itself
      // and throws `std::logic_error` rather than `DistributedFailure`.
      for_each_chunk(
          part, Threads{1, &distribution}, [] { return 0; }, [](const Chunk&, int&) {},
          [](int&) {});
    } catch (const std::logic_error& error) {
      return std::string(error.what());
    }
    return std::string();
  });
  EXPECT_THAT(answers, testing::Each(testing::HasSubstr("was not loaded")));
  // Spread over 2 ranks, rank 1 holds the chunks of tiles 2 and 3.
  const auto [more, failures] = on_ranks(2, [&](ChunkDistribution& distribution) {
    run_chunks(part, Threads{1, &distribution}, see, [](Seen&&) {});
    return 0;
  });
  // These failures arrive through `on_ranks`, so they are `DistributedFailure`s carrying the
  // owning rank's message.
  EXPECT_THAT(failures, testing::Each(testing::HasSubstr("tile 2 of it was not loaded")));
  // Every tile loaded, or left out without samples: a whole profile.
  EXPECT_FALSE(part_of({4, 0}, {true, false}).partial());
}

// Owners must be in range and never decrease from one chunk to the next, so each rank holds one
// contiguous run. No rank may hold more than total ÷ ranks plus the largest chunk's samples; for
// {1, 100000, 2} over 3 ranks, that is 33334 plus the largest chunk.
TEST(ChunkOwners, ContiguousBalancedRunsOfChunks) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t ranks;
  };
  const std::vector<Case> cases{{{3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2}, 2},
                                {{3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2}, 4},
                                {std::vector<std::size_t>(1000, 100), 7},  // every chunk alike
                                {{1, 100000, 2}, 3},   // one chunk holds nearly every sample
                                {{5}, 4},              // fewer chunks than ranks
                                {{0, 0, 0, 0, 0}, 2},  // no samples: by count
                                {{}, 3}};
  for (const Case& c : cases) {
    const CompactProfile profile = profile_of(c.sizes);
    const std::vector<TileChunk> chunks = tile_chunks(profile);
    const std::vector<std::size_t> owners = chunk_owners(profile, chunks, c.ranks);
    ASSERT_EQ(owners.size(), chunks.size());
    std::vector<std::uint64_t> load(c.ranks, 0);
    std::uint64_t largest = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      ASSERT_LT(owners[k], c.ranks);
      if (k > 0) {
        EXPECT_LE(owners[k - 1], owners[k]) << "chunk " << k;
      }
      std::uint64_t samples = 0;
      for (std::size_t t = chunks[k].first_tile; t < chunks[k].last_tile; ++t) {
        // A chunk's samples are the samples of each of its tiles, from `first_tile` up to but not
        // including `last_tile`.
        samples += profile.tiles()[t].size();
      }
      load[owners[k]] += samples;
      largest = std::max(largest, samples);
    }
    // No rank holds more than its share and one chunk.
    for (std::size_t r = 0; r < c.ranks; ++r) {
      EXPECT_LE(load[r], profile.sample_count() / c.ranks + largest)
          << c.sizes.size() << " tiles over " << c.ranks << " ranks, rank " << r;
    }
  }
  // Files over ranks: i * ranks / count.
  EXPECT_EQ(item_owner(0, 5, 2), 0U);
  // Item 2 of 5 gives 2 × 2 / 5 = 0, and item 3 gives 6 / 5 = 1. Item 1 of 2 over 4 ranks gives 4
  // / 2 = 2, so with fewer items than ranks, some ranks get none.
  EXPECT_EQ(item_owner(2, 5, 2), 0U);
  EXPECT_EQ(item_owner(3, 5, 2), 1U);
  EXPECT_EQ(item_owner(4, 5, 2), 1U);
  EXPECT_EQ(item_owner(1, 2, 4), 2U);
}

}  // namespace
}  // namespace zerin_profile

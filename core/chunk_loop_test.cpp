/*
 * Tests the chunk loop over compact profiles: run_chunks, collect_chunks, for_each_chunk and
 * run_own_chunks split a profile into the chunks tile_chunks gives, scan each chunk, possibly on
 * several workers, and pass results to a merge or per-worker scratch to a drain. Most tests repeat
 * over kThreadCounts, so the one-worker and many-worker paths must agree on chunk order, once-only
 * merging, failure rethrow, ownership by rank and the tiles read. CountingSource and streamed
 * build profiles whose tiles are all left out and read back chunk by chunk, counting how many
 * reads are alive at once.
 */
#include "core/chunk_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <array>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/in_process_ranks.h"

namespace zerin_profile {
namespace {

using testing::ElementsAre;

// A profile of tiles with the given sample counts, every sample of step 0.
CompactProfile profile_of(const std::vector<std::size_t>& sizes) {
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  std::uint32_t physical = 0;
  for (const std::size_t size : sizes) {
    const std::vector<std::uint32_t> zeros(size);
    // Physical ids count up from 0, so in a merged list, profile order is ascending order. All
    // step ids are 0, which names the one step added above, so build's range check passes.
    builder.add_tile({physical++, std::vector<StepId>(size), zeros, zeros});
  }
  return std::move(builder).build().value();
}

// What a scan saw of its chunk.
struct Seen {
  std::size_t index = 0;
  std::size_t first_tile = 0;
  std::vector<std::uint32_t> physical;
  std::size_t samples = 0;
};

// Records the chunk's index, first tile, the physical ids of its tiles and its sample count, so a
// test can compare what a scan saw with tile_chunks.
Seen see(const Chunk& chunk) {
  Seen seen{chunk.index, chunk.first_tile, {}, chunk.sample_count()};
  for (const TileColumns& tile : chunk.tiles) {
    seen.physical.push_back(tile.physical_tile);
  }
  return seen;
}

// Covers a request of zero threads, a single worker and several workers.
constexpr std::array<std::size_t, 4> kThreadCounts{0, 1, 2, 7};

TEST(ChunkLoop, MergesEveryChunkOnceInChunkOrderWithAnyThreads) {
  // Zero-sample tiles are mixed in, so chunks holding empty tiles are exercised too.
  const CompactProfile profile = profile_of({3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2});
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  // More than four chunks, so several workers all have work.
  ASSERT_GT(chunks.size(), 4U);
  for (const std::size_t threads : kThreadCounts) {
    std::vector<Seen> merged;
    run_chunks(profile, Threads{threads}, see, [&](Seen&& seen) { merged.push_back(seen); });
    ASSERT_EQ(merged.size(), chunks.size()) << threads << " threads";
    std::vector<std::uint32_t> physical;
    for (std::size_t c = 0; c < merged.size(); ++c) {
      EXPECT_EQ(merged[c].index, c) << threads << " threads";
      EXPECT_EQ(merged[c].first_tile, chunks[c].first_tile) << threads << " threads";
      // Each chunk's scan saw exactly the tiles from first_tile up to, not including, last_tile.
      EXPECT_EQ(merged[c].physical.size(), chunks[c].last_tile - chunks[c].first_tile);
      physical.insert(physical.end(), merged[c].physical.begin(), merged[c].physical.end());
    }
    // Every tile once, in profile order.
    EXPECT_EQ(physical.size(), profile.tiles().size()) << threads << " threads";
    // With the count equal to the profile's tiles and ids ascending, the concatenation follows
    // profile order across chunks.
    EXPECT_TRUE(std::is_sorted(physical.begin(), physical.end())) << threads << " threads";

    const std::vector<Seen> collected = collect_chunks(profile, Threads{threads}, see);
    ASSERT_EQ(collected.size(), chunks.size());
    for (std::size_t c = 0; c < collected.size(); ++c) {
      EXPECT_EQ(collected[c].index, c) << threads << " threads";
    }
  }
}

TEST(ChunkLoop, EachWorkerKeepsOneScratchAndTheDrainSeesThemAll) {
  const CompactProfile profile = profile_of({3, 2, 5, 1, 1, 8, 6, 2, 4, 4, 1, 9, 2});
  for (const std::size_t threads : kThreadCounts) {
    struct Scratch {
      std::size_t samples = 0;
      std::size_t chunks = 0;
    };
    // Atomic because the scratch factory may be called from worker threads.
    std::atomic<std::size_t> made = 0;
    std::size_t drained = 0;
    std::size_t samples = 0;
    std::size_t chunks = 0;
    for_each_chunk(
        profile, Threads{threads},
        [&] {
          ++made;
          return Scratch{};
        },
        [](const Chunk& chunk, Scratch& scratch) {
          scratch.samples += chunk.sample_count();
          ++scratch.chunks;
        },
        [&](Scratch& scratch) {
          ++drained;
          samples += scratch.samples;
          chunks += scratch.chunks;
        });
    EXPECT_EQ(samples, profile.sample_count()) << threads << " threads";
    EXPECT_EQ(chunks, tile_chunks(profile).size()) << threads << " threads";
    // Every scratch that was made is drained, and at most one is made per worker: never more than
    // max(1, thread_count).
    EXPECT_EQ(drained, made.load()) << threads << " threads";
    EXPECT_GE(made.load(), 1U);
    EXPECT_LE(made.load(), std::max<std::size_t>(1, thread_count(Threads{threads})));
  }
}

TEST(ChunkLoop, ARanksOwnChunksDrainIntoItsOwnSumsOnly) {
  // Spread over ranks, each rank's drained sums hold its own chunks, like its
  // merged partials: an analysis adds them to what it sends the others.
  const CompactProfile profile = profile_of({3, 2, 5, 1, 1, 8, 6, 2, 4, 4, 1, 9, 2});
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  for (const std::size_t ranks : {1U, 3U}) {
    // chunk_owners names a rank for each chunk; the expected sums add the samples of each rank's
    // chunks.
    const std::vector<std::size_t> owners = chunk_owners(profile, chunks, ranks);
    std::vector<std::size_t> expected(ranks, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      for (std::size_t t = chunks[c].first_tile; t < chunks[c].last_tile; ++t) {
        expected[owners[c]] += profile.tile(t).size();
      }
    }
    // Runs the lambda once per rank and returns each rank's answer and the message it threw.
    const auto [answers, thrown] = testing_ranks::on_ranks(ranks, [&](ChunkDistribution& rank) {
      std::size_t merged = 0;
      std::size_t drained = 0;
      // Threads{2, &rank} ties the loop to this rank, so only its own chunks run; an empty flag
      // list reads every tile. The scan both adds to the scratch and returns the count, so the
      // merged and drained sums must each equal the rank's expected sum.
      run_own_chunks(
          profile, Threads{2, &rank}, {}, [] { return std::size_t{0}; },
          [](const Chunk& chunk, std::size_t& samples) {
            samples += chunk.sample_count();
            return chunk.sample_count();
          },
          [&merged](std::size_t samples) { merged += samples; },
          [&drained](std::size_t& samples) { drained += samples; });
      return std::make_pair(merged, drained);
    });
    // An empty message means that rank threw nothing.
    EXPECT_THAT(thrown, testing::Each(std::string())) << ranks << " ranks";
    for (std::size_t r = 0; r < ranks; ++r) {
      EXPECT_EQ(answers[r], std::make_pair(expected[r], expected[r])) << "rank " << r;
    }
  }
}

TEST(ChunkLoop, AProfileWithoutTilesScansNothing) {
  std::size_t calls = 0;
  // The drain is counted too, so with no tiles not even an empty scratch reaches it.
  run_chunks(
      CompactProfile{}, Threads{2}, [&] { return 0; }, [&](const Chunk&, int&) { return ++calls; },
      [&](std::size_t) { ++calls; }, [&](int&) { ++calls; });
  EXPECT_EQ(calls, 0U);
}

TEST(ChunkLoop, AFailingScanOrMergeStopsTheLoopAndIsRethrown) {
  // Sixty-four one-sample tiles, enough for more than four chunks.
  const CompactProfile profile = profile_of(std::vector<std::size_t>(64, 1));
  ASSERT_GT(tile_chunks(profile).size(), 4U);
  for (const std::size_t threads : kThreadCounts) {
    std::atomic<std::size_t> scanned = 0;
    EXPECT_THROW(for_each_chunk(profile, Threads{threads},
                                [&](const Chunk& chunk) {
                                  ++scanned;
                                  if (chunk.index == 2) {
                                    throw std::runtime_error("scan");
                                  }
                                }),
                 std::runtime_error)
        << threads << " threads";
    // Other workers may have started later chunks before the failure is seen;
    // one worker stops at once.
    if (threads == 1) {
      // One worker scans chunks 0, 1 and 2 in order and stops at the throw, so exactly three scans
      // ran.
      EXPECT_EQ(scanned.load(), 3U);
    }
    // Here the scan succeeds and the merge throws at chunk 1; the throw must still leave the loop.
    EXPECT_THROW(run_chunks(
                     profile, Threads{threads}, [](const Chunk& chunk) { return chunk.index; },
                     [](std::size_t index) {
                       if (index == 1) {
                         throw std::runtime_error("merge");
                       }
                     }),
                 std::runtime_error)
        << threads << " threads";
  }
}

// A loop told which tiles its scan reads starts only the chunks holding one,
// says which they are, and asks only those of a partial profile to be
// loaded: flagging a tile left out of the load is refused before its scan.
TEST(ChunkLoop, ALoopReadingSomeTilesStartsOnlyTheirChunks) {
  const std::vector<std::size_t> sizes{3, 0, 5, 1, 1, 8, 0, 2, 4, 4, 1, 9, 2};
  const CompactProfile whole = profile_of(sizes);
  const std::vector<TileChunk> chunks = tile_chunks(whole);
  ASSERT_GT(chunks.size(), 4U);
  // Tiles 2 and 3 (one chunk or two) and the last tile; every other tile is
  // left out of the load.
  std::vector<std::uint8_t> reads(sizes.size(), 0);
  // Flags tiles 2, 3 and 12.
  reads[2] = reads[3] = reads.back() = 1;
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    if (reads[t] != 0) {
      builder.add_tile(owned_copy(whole.tile(t)));
    } else {
      // A left-out tile keeps its sample count, and its first start is 0 like the zeros of
      // profile_of, or none when it has no samples.
      builder.add_left_out_tile(whole.tile(t).physical_tile, sizes[t],
                                sizes[t] == 0 ? std::nullopt : std::optional<std::uint32_t>(0));
    }
  }
  const CompactProfile partial = std::move(builder).build().value();
  ASSERT_TRUE(partial.partial());
  // Chunking depends only on extents, so the partial profile splits exactly as the whole.
  ASSERT_EQ(tile_chunks(partial), chunks);

  std::vector<std::size_t> expected;  // the chunks holding a tile read
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    // A chunk is expected if any tile in its range is flagged.
    if (std::any_of(reads.begin() + static_cast<std::ptrdiff_t>(chunks[c].first_tile),
                    reads.begin() + static_cast<std::ptrdiff_t>(chunks[c].last_tile),
                    [](std::uint8_t read) { return read != 0; })) {
      expected.push_back(c);
    }
  }
  for (const std::size_t threads : kThreadCounts) {
    std::vector<std::size_t> merged;
    std::vector<std::uint32_t> read_tiles;
    std::size_t samples = 0;
    run_own_chunks(
        partial, Threads{threads}, reads, [] { return 0; },
        [](const Chunk& chunk, int&) {
          std::vector<std::uint32_t> read;
          for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
            // reads(i) tells whether the chunk's i-th tile was flagged, and so is loaded.
            if (chunk.reads(i)) {
              read.push_back(chunk.tiles[i].physical_tile);
            }
          }
          return std::make_tuple(chunk.index, read, chunk.sample_count());
        },
        [&](std::tuple<std::size_t, std::vector<std::uint32_t>, std::size_t>&& seen) {
          merged.push_back(std::get<0>(seen));
          read_tiles.insert(read_tiles.end(), std::get<1>(seen).begin(), std::get<1>(seen).end());
          samples += std::get<2>(seen);
        });
    EXPECT_EQ(merged, expected) << threads << " threads";
    // Physical ids equal tile indices here, so the flagged tiles 2, 3 and 12 come back in order.
    EXPECT_THAT(read_tiles, ElementsAre(2U, 3U, 12U)) << threads << " threads";
    EXPECT_EQ(samples, sizes[2] + sizes[3] + sizes.back()) << threads << " threads";
  }
  // Tile 4 was built as left out, so flagging it must raise logic_error rather than scan empty
  // columns.
  reads[4] = 1;  // left out
  EXPECT_THROW(run_own_chunks(
                   partial, Threads{2}, reads, [] { return 0; },
                   [](const Chunk& chunk, int&) { return chunk.index; }, [](std::size_t) {}),
               std::logic_error);
}

// A slow first chunk holds up the merge: the other workers may run ahead of
// it by the window, no further, so few partials are ever held.
TEST(ChunkLoop, WorkersStayWithinAWindowOfTheMergedChunks) {
  // Chunks of kChunkSamples, one tile each.
  const CompactProfile profile = profile_of(std::vector<std::size_t>(24, kChunkSamples));
  // Each tile holds kChunkSamples samples, giving one tile per chunk.
  const std::size_t chunks = tile_chunks(profile).size();
  ASSERT_GT(chunks, 4 * detail::kChunksAheadPerWorker);
  // The loop asks for two threads; the number actually used is taken to be capped by the default
  // thread count.
  const std::size_t workers = std::min<std::size_t>(2, thread_count(Threads{}));
  std::atomic<std::size_t> merged = 0;
  std::atomic<std::size_t> farthest = 0;  // the largest lead of a started chunk over the merged
  run_chunks(
      profile, Threads{2},
      [&](const Chunk& chunk) {
        // How far this chunk's index is ahead of the number merged so far, clamped at zero.
        const std::size_t lead = chunk.index - std::min(chunk.index, merged.load());
        std::size_t seen = farthest.load();
        // Raises farthest to lead when larger; a failed exchange reloads seen and retries, so
        // concurrent raises are not lost.
        while (lead > seen && !farthest.compare_exchange_weak(seen, lead)) {
        }
        if (chunk.index == 0) {
          // Chunk 0 sleeps, so nothing can merge for 50 ms; workers free to run ahead would start
          // chunks far beyond it.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return chunk.index;
      },
      [&](std::size_t) { ++merged; });
  EXPECT_EQ(merged.load(), chunks);
  // The lead stays under the window per worker times the workers.
  EXPECT_LT(farthest.load(), detail::kChunksAheadPerWorker * workers);
}

// A source that copies the tiles of a profile held in memory, counting the
// reads whose tiles are still alive, and failing at the tiles in `damaged`.
class CountingSource : public TileSource {
 public:
  CountingSource(CompactProfile whole, std::vector<std::size_t> damaged)
      : whole_(std::move(whole)), damaged_(std::move(damaged)) {}

  Result<SourcedTiles> read(std::size_t first, std::size_t last,
                            std::span<const std::uint8_t> reads) const override {
    // Each read owns a Held, and its destructor decrements live_, so live_ counts reads whose
    // tiles are still held through sourced.owner.
    auto held = std::make_shared<Held>(*this);
    SourcedTiles sourced;
    // Reserving up front keeps push_back from moving the elements that earlier views point into.
    held->tiles.reserve(last - first);
    for (std::size_t t = first; t < last; ++t) {
      // An empty flag span means every tile is read; otherwise flags are indexed from first.
      const bool read = reads.empty() || reads[t - first] != 0;
      if (read && std::find(damaged_.begin(), damaged_.end(), t) != damaged_.end()) {
        return Error{"tile " + std::to_string(t) + " is damaged"};
      }
      // An unread tile keeps only its physical id, with empty columns.
      held->tiles.push_back(read ? owned_copy(whole_.tile(t))
                                 : OwnedTileColumns{whole_.tile(t).physical_tile, {}, {}, {}});
      sourced.tiles.push_back(view_of(held->tiles.back()));
      read_tiles_ += read ? 1 : 0;
    }
    // Records the largest number of reads alive at once, using the same exchange loop as the
    // window test.
    const std::size_t now = ++live_;
    std::size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // The tiles live as long as the consumer keeps the owner.
    sourced.owner = std::move(held);
    return sourced;
  }

  std::size_t live() const { return live_.load(); }
  std::size_t peak() const { return peak_.load(); }
  std::size_t read_tiles() const { return read_tiles_.load(); }

 private:
  struct Held {
    explicit Held(const CountingSource& owner) : source(owner) {}
    // Held is neither copied nor moved, since each instance decrements live_ once when destroyed.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() { --source.live_; }
    const CountingSource& source;
    std::vector<OwnedTileColumns> tiles;
  };

  CompactProfile whole_;
  std::vector<std::size_t> damaged_;
  // Mutable because read is const.
  mutable std::atomic<std::size_t> live_ = 0;
  mutable std::atomic<std::size_t> peak_ = 0;
  mutable std::atomic<std::size_t> read_tiles_ = 0;
};

// The profile with every tile left out, read back from `source`.
CompactProfile streamed(const CompactProfile& whole, std::shared_ptr<const TileSource> source) {
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  for (std::size_t t = 0; t < whole.tiles().size(); ++t) {
    const TileExtent extent = whole.tile_extent(t);
    // Keeping each tile's sample count and first start lets the streamed profile chunk exactly as
    // the whole does.
    builder.add_left_out_tile(whole.tile(t).physical_tile, extent.sample_count, extent.first_start);
  }
  builder.set_tile_source(std::move(source));
  return std::move(builder).build().value();
}

// A streamed profile's chunks are read by the worker that scans them and
// freed before the next: the scans see what they see in memory, while no
// more chunks are alive than workers, and none after the loop. A loop that
// reads some tiles has only those read.
TEST(ChunkLoop, AStreamedProfileHoldsOneChunkPerWorker) {
  std::vector<std::size_t> sizes(40);
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    // Sizes spread over 0 to 22, zero included.
    sizes[t] = (t * 7919) % 23;
  }
  const CompactProfile whole = profile_of(sizes);
  ASSERT_GE(tile_chunks(whole).size(), 8U);
  std::vector<std::uint8_t> reads(sizes.size(), 0);
  // Flags tiles 3, 17 and 18.
  reads[3] = reads[17] = reads[18] = 1;
  const auto seen_of = [](const CompactProfile& profile, Threads threads,
                          std::span<const std::uint8_t> flags) {
    std::vector<std::vector<std::uint32_t>> seen;
    run_own_chunks(
        profile, threads, flags, [] { return 0; },
        [](const Chunk& chunk, int&) {
          // Slow enough that workers overlap.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::vector<std::uint32_t> sizes_read;
          sizes_read.reserve(chunk.tiles.size());
          for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
            sizes_read.push_back(chunk.reads(i) ? static_cast<std::uint32_t>(chunk.tiles[i].size())
                                                : 999U);
          }
          return sizes_read;
        },
        [&](std::vector<std::uint32_t>&& chunk) { seen.push_back(std::move(chunk)); });
    return seen;
  };
  for (const bool some : {false, true}) {
    const std::span<const std::uint8_t> flags = some ? std::span(reads) : std::span<std::uint8_t>();
    // The expected result comes from the in-memory profile on one worker.
    const auto expected = seen_of(whole, Threads{1}, flags);
    for (const std::size_t threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads" << (some ? ", some tiles" : ""));
      const auto source = std::make_shared<const CountingSource>(whole, std::vector<std::size_t>{});
      const CompactProfile profile = streamed(whole, source);
      EXPECT_EQ(seen_of(profile, Threads{threads}, flags), expected);
      // No more reads are alive at once than workers.
      EXPECT_LE(source->peak(), std::min(thread_count(Threads{threads}), thread_count(Threads{})));
      // Every chunk's tiles are freed by the time the loop returns.
      EXPECT_EQ(source->live(), 0U);
      // With flags, only the three flagged tiles are read from the source; without them, every
      // tile is.
      EXPECT_EQ(source->read_tiles(), some ? 3U : sizes.size());
    }
  }
}

// A chunk its source cannot read stops the loop with the source's message:
// that of the earliest such chunk, whatever the threads did.
TEST(ChunkLoop, AStreamedChunkThatCannotBeReadStopsTheLoop) {
  const CompactProfile whole = profile_of(std::vector<std::size_t>(64, 3));
  ASSERT_GE(tile_chunks(whole).size(), 8U);
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const CompactProfile profile = streamed(
        whole, std::make_shared<const CountingSource>(whole, std::vector<std::size_t>{50, 20}));
    try {
      for_each_chunk(profile, Threads{threads}, [](const Chunk&) {});
      ADD_FAILURE() << "no failure";
    } catch (const TileSourceFailure& failure) {
      EXPECT_STREQ(failure.what(), "tile 20 is damaged");
    }
  }
}

}  // namespace
}  // namespace zerin_profile

// The .zpc file: round trips, the writer's faults, the reader's index and
// blocks, and loading through the profile loader (by magic, from pipes,
// within limits, with any number of threads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/compact_profile.h"
#include "io/profile_file.h"
#include "io/zpc_reader.h"
#include "io/zpc_writer.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_io {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using zerin_package::profile::StepKind;
using zerin_profile::compact_profile;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::OwnedTileColumns;

// Every round-trip and reader test loops over both encodings, so each check holds for raw and for
// zstd bytes alike.
constexpr std::array kEncodings{ZpcEncoding::Raw, ZpcEncoding::Zstd};

// Gives the label for SCOPED_TRACE. Any value other than Raw prints as "zstd", which covers both
// members of kEncodings.
const char* encoding_name(ZpcEncoding encoding) {
  return encoding == ZpcEncoding::Raw ? "raw" : "zstd";
}

// Returns the .zpc bytes of a profile.
std::string zpc_bytes(const CompactProfile& profile, ZpcEncoding encoding) {
  // The count that write_zpc returns must equal the bytes that reached the stream. A failed write
  // is reported here, and the caller's comparison then fails too.
  std::ostringstream out;
  const Result<std::uint64_t> written = write_zpc(out, profile, encoding);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written.value(), out.str().size());
  return out.str();
}

// JSON text of a profile, compared as a string to show that two profiles write the same fields.
std::string json_text(const CompactProfile& profile) {
  std::ostringstream out;
  const Result<std::uint64_t> written = write_profile(out, profile);
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return out.str();
}

// Returns the profile in `bytes`, through the loader every front end uses.
CompactProfile loaded(const std::string& bytes, const LoadLimits& limits = {}) {
  // No progress callback; the name "test.zpc" appears only in error messages. On failure it
  // returns an empty profile, so the caller's equality check fails as well as this EXPECT.
  Result<CompactProfile> result = parse_profile(bytes, "test.zpc", {}, limits);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result ? std::move(result).value() : CompactProfile{};
}

// A compute step with fixed metadata. Two steps built with the same kernel are still separate
// table entries, which block_edges relies on.
ProfileStep named_step(std::string kernel) {
  ProfileStep step;
  step.kind = StepKind::Compute;
  step.kernel = std::move(kernel);
  step.metadata = {{"rows", "4"}};
  return step;
}

// A tile of `count` samples whose counter wraps halfway, with steps 0 to 2.
OwnedTileColumns counted_tile(std::uint32_t physical, std::size_t count) {
  // A tile is built as {physical, steps, start cycles, end cycles}, the field order used by every
  // aggregate in this file.
  OwnedTileColumns tile{physical, {}, {}, {}};
  // Starts count*5 cycles below the top of the 32-bit range. Each sample then advances 3 to 9
  // cycles plus a 0 or 1 gap, about 6.5 on average, so long tiles pass the top and wrap to small
  // values. For count 1 the start is 4294967290 and the end 4294967293, with no wrap. Unsigned
  // overflow is defined, so the wrap is exact.
  std::uint32_t cycle = 0xFFFFFFFFU - static_cast<std::uint32_t>(count * 5);
  for (std::size_t i = 0; i < count; ++i) {
    // Step ids cycle through 0, 1 and 2 only, so block_edges' fourth step ("unused") is never
    // named by a sample.
    tile.steps.push_back(static_cast<StepId>(i % 3));
    tile.start_cycles.push_back(cycle);
    cycle += 3 + static_cast<std::uint32_t>(i % 7);
    tile.end_cycles.push_back(cycle);
    cycle += static_cast<std::uint32_t>(i % 2);
  }
  return tile;
}

// Tiles on either side of the block size (65,536 samples), an empty one and
// a repeated physical number; a step table with a repeated and an unused
// entry, kept as it is.
CompactProfile block_edges() {
  // The clock rate only has to be carried through unchanged.
  CompactProfileBuilder builder(1'330'000'000);
  builder.add_step(named_step("a"));
  builder.add_step(named_step("a"));
  builder.add_step(named_step("b"));
  builder.add_step(named_step("unused"));
  // Tiles keep this order, so tile t is: 0 (physical 3, empty), 1 (physical 3, one sample), 2
  // (physical 0, 65535), 3 (physical 1, 65536), 4 (physical 2, 65537), 5 (physical 4, 131077).
  // That is 327686 samples in all. Later error messages name tiles and physical numbers by this
  // order.
  for (const auto& [physical, count] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {3, 0}, {3, 1}, {0, 65535}, {1, 65536}, {2, 65537}, {4, (2 * 65536) + 5}}) {
    builder.add_tile(counted_tile(physical, count));
  }
  // build() is assumed to succeed; value() on a failed build would not give a profile.
  return std::move(builder).build().value();
}

TEST(ZpcRoundTrip, RandomProfilesComeBackEqualAndAsJson) {
  const struct {
    const char* why = nullptr;
    zerin_reference::RandomProfileOptions options;
  } variants[] = {
      {"the differential tests' profiles: wraps, crops, empty and repeated tiles, no tiles", {}},
      {"one step run by every sample",
       {.most_tiles = 6, .most_samples_per_tile = 80, .distinct_steps = 1}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.why);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(seed);
      const CompactProfile profile =
          compact_profile(zerin_reference::random_profile(seed, variant.options));
      const std::string json = json_text(profile);
      const CompactProfile from_json = loaded(json);
      for (const ZpcEncoding encoding : kEncodings) {
        SCOPED_TRACE(encoding_name(encoding));
        // Comparing the loaded profile against the original covers every column as well as the
        // step table.
        EXPECT_TRUE(loaded(zpc_bytes(profile, encoding)) == profile);
        EXPECT_EQ(json_text(loaded(zpc_bytes(from_json, encoding))), json);
      }
    }
  }
}

TEST(ZpcRoundTrip, TilesAcrossBlockEdgesComeBackEqual) {
  const CompactProfile profile = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    const std::string bytes = zpc_bytes(profile, encoding);
    EXPECT_TRUE(loaded(bytes) == profile);

    // Opening from memory reads the index, which lists each tile's blocks by position in one flat
    // blocks array.
    const Result<ZpcReader> reader = ZpcReader::open_memory(bytes, "edges.zpc");
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    const ZpcIndex& index = reader.value().index();
    std::vector<std::uint32_t> block_counts;
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      const ZpcTile& tile = index.tiles[t];
      block_counts.push_back(tile.block_count);
      EXPECT_EQ(tile.physical_tile, profile.tiles()[t].physical_tile);
      EXPECT_EQ(tile.sample_count, profile.tiles()[t].size());
      // Blocks are cut every 65536 samples, so block k begins at sample 65536*k. Its first_start
      // must be that sample's start cycle, including in the tiles whose counter wraps.
      for (std::size_t k = 0; k < tile.block_count; ++k) {
        const ZpcBlock& block = index.blocks[tile.first_block + k];
        EXPECT_EQ(block.first_sample, 65536 * k);
        EXPECT_EQ(block.first_start, profile.tiles()[t].start_cycles[block.first_sample]);
      }
    }
    // Ceiling of samples/65536 per tile: 0→0, 1→1, 65535→1, 65536→1, 65537→2, 131077→3.
    EXPECT_THAT(block_counts, ElementsAre(0, 1, 1, 1, 2, 3));
    EXPECT_EQ(index.sample_count, profile.sample_count());
    // Tile 0 has no samples, so it has no first start. Tile 2 is the first tile with samples.
    EXPECT_EQ(first_start(index, 0), std::nullopt);
    EXPECT_EQ(first_start(index, 2), profile.tiles()[2].start_cycles[0]);
  }
}

// A tile given in pieces of any size is stored as the same bytes as the whole
// tile: blocks are cut at 65,536 samples either way.
TEST(ZpcWriter, TilesInPiecesAreWrittenAsWholeTiles) {
  const CompactProfile profile = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    // 1000 puts many pieces in a block, 65536 matches a block exactly, and 70001 crosses block
    // edges in the middle of a piece.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{70001}}) {
      SCOPED_TRACE(piece);
      std::ostringstream out;
      ZpcWriter writer(out, profile.clock_hz(), encoding);
      for (const TileColumns& tile : profile.tiles()) {
        writer.begin_tile(tile.physical_tile);
        // For an empty tile this loop never runs, but begin_tile/end_tile still record it. The
        // last piece is cut to what remains, e.g. 131077 samples in pieces of 70001 gives 70001
        // then 61076.
        for (std::size_t first = 0; first < tile.size(); first += piece) {
          const std::size_t count = std::min(piece, tile.size() - first);
          writer.append(std::span(tile.steps).subspan(first, count),
                        std::span(tile.start_cycles).subspan(first, count),
                        std::span(tile.end_cycles).subspan(first, count));
        }
        writer.end_tile();
      }
      // The step table is given only at finish, after every sample. The bytes must then be
      // identical to those of write_zpc on the whole profile.
      ASSERT_TRUE(writer.finish(profile.steps()).has_value());
      EXPECT_TRUE(out.str() == zpc_bytes(profile, encoding));
    }
  }
}

// Returns the .zpc bytes of a profile written by an interleaved writer with
// blocks of `block` samples, its tiles side by side: in turn, the next
// `piece` samples of every tile that has any left.
std::string interleaved_bytes(const CompactProfile& profile, std::optional<std::uint32_t> block,
                              std::size_t piece) {
  // The position of each physical number is the tile index that append_to takes. Its length fixes
  // how many tiles the writer has.
  std::vector<std::uint32_t> physical;
  for (const TileColumns& tile : profile.tiles()) {
    physical.push_back(tile.physical_tile);
  }
  std::ostringstream out;
  // A nullopt block size leaves the writer's own size; the test below reads that as
  // zpc::kMaxBlockSamples.
  ZpcWriter writer(out, profile.clock_hz(), ZpcInterleaving{physical, block});
  // Each round gives every tile that still has samples its next piece, in tile order. With tiles
  // of 5 and 2 samples and pieces of 2: round 1 gives 2 and 2, round 2 gives 2 to the first tile
  // only, and round 3 gives it its last 1.
  for (std::size_t first = 0;
       std::any_of(profile.tiles().begin(), profile.tiles().end(),
                   [&](const TileColumns& tile) { return tile.size() > first; });
       first += piece) {
    for (std::size_t t = 0; t < profile.tiles().size(); ++t) {
      const TileColumns& tile = profile.tiles()[t];
      if (first < tile.size()) {
        const std::size_t count = std::min(piece, tile.size() - first);
        writer.append_to(t, std::span(tile.steps).subspan(first, count),
                         std::span(tile.start_cycles).subspan(first, count),
                         std::span(tile.end_cycles).subspan(first, count));
      }
    }
  }
  const Result<std::uint64_t> written = writer.finish(profile.steps());
  EXPECT_TRUE(written.has_value()) << written.error().message;
  // Checking has_value first keeps value() from being read on a failed finish.
  EXPECT_TRUE(written && written.value() == out.str().size());
  return out.str();
}

// Returns an empty index after a failed open, so the caller's comparisons fail rather than the
// test stopping.
ZpcIndex index_of(const std::string& bytes) {
  Result<ZpcReader> reader = ZpcReader::open_memory(bytes, "test.zpc");
  EXPECT_TRUE(reader.has_value()) << reader.error().message;
  return reader ? reader.value().index() : ZpcIndex{};
}

// Tiles written side by side load as they were, cut into blocks of the
// writer's size, with the summary of the same tiles written one after
// another; each block lies where it was when it filled (the last, partial
// ones at the end, in the order of tiles), so the writer held no more.
TEST(ZpcInterleaved, TilesWrittenSideBySideLoadEqual) {
  const struct {
    const char* why = nullptr;
    std::uint64_t seeds = 0;  // random profiles 1 to seeds; 0: block_edges()
    std::optional<std::uint32_t> block;
    std::size_t piece = 0;
  } cases[] = {
      {"random profiles, a sample at a time in blocks of 3", 12, 3, 1},
      {"random profiles, in pieces of 2 in blocks of 1", 12, 1, 2},
      {"random profiles, in pieces of 5 in blocks of 3", 12, 3, 5},
      {"tiles across the largest block, pieces longer than a block", 0, std::nullopt, 70001},
      {"tiles across the largest block, in small blocks", 0, 4096, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // With seeds 0 the loop still runs once, for block_edges().
    for (std::uint64_t seed = 1; seed <= std::max<std::uint64_t>(c.seeds, 1); ++seed) {
      SCOPED_TRACE(seed);
      const CompactProfile profile =
          c.seeds == 0 ? block_edges() : compact_profile(zerin_reference::random_profile(seed));
      const std::string bytes = interleaved_bytes(profile, c.block, c.piece);
      EXPECT_TRUE(loaded(bytes) == profile);

      const ZpcIndex index = index_of(bytes);
      // The flags must be exactly the interleaved bit, with nothing else set.
      EXPECT_EQ(index.flags, zpc::kFlagInterleaved);
      // The summaries must match those of the same tiles written one after another. So the layout
      // of blocks does not change what the summary records.
      EXPECT_EQ(index.summaries, index_of(zpc_bytes(profile, ZpcEncoding::Zstd)).summaries);
      const std::uint64_t block = c.block.value_or(zpc::kMaxBlockSamples);
      constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
      // (when the block filled: the round of pieces, or last; its tile), by
      // where it lies.
      std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::size_t>>> filled;
      for (std::size_t t = 0; t < index.tiles.size(); ++t) {
        const ZpcTile& tile = index.tiles[t];
        // Ceiling division: 65537 samples in blocks of 4096 give 17 blocks, the last holding 65537
        // - 16*4096 = 1 sample.
        EXPECT_EQ(tile.block_count, (tile.sample_count + block - 1) / block);
        for (std::size_t k = 0; k < tile.block_count; ++k) {
          const ZpcBlock& stored = index.blocks[tile.first_block + k];
          EXPECT_EQ(stored.sample_count, std::min(block, tile.sample_count - (k * block)));
          const std::uint64_t end = stored.first_sample + stored.sample_count;
          // A full block fills when its last sample arrives, in round ceil(end/piece), counted
          // from 1. With piece 5 and block 3, the block of samples 3 to 5 ends at 6 and fills in
          // round 2. Partial blocks only fill at finish, so they rank after every round.
          const std::uint64_t round =
              stored.sample_count == block ? ((end + c.piece - 1) / c.piece) : kLast;
          // The key is the block's byte offset. Sorting by it puts the (round, tile) pairs in file
          // order.
          filled.push_back({stored.offset, {round, t}});
        }
      }
      std::sort(filled.begin(), filled.end());
      // In file order, (round, tile) must never go down. So a block is written in the round it
      // fills, tiles in order within a round, and partial blocks last in tile order.
      EXPECT_TRUE(std::is_sorted(filled.begin(), filled.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
}

TEST(ZpcWriter, RefusesCallsOutOfOrderAndBadColumns) {
  const std::vector<ProfileStep> steps{named_step("a"), named_step("b")};
  const std::vector<StepId> two_ids{0, 1};
  const std::vector<std::uint32_t> two{1, 2};
  const std::vector<std::uint32_t> one{1};
  // Every fault below surfaces from finish(): the faulty calls themselves return nothing that is
  // checked.
  const struct {
    const char* why;
    std::function<void(ZpcWriter&)> calls;
    std::string message;
  } cases[] = {
      {"columns of different lengths",
       [&](ZpcWriter& w) {
         // Two step ids and two end cycles, but one start cycle.
         w.add_tile({0, two_ids, one, two});
       },
       "tile 0: its columns differ in length (2 step ids, 1 start cycles, 2 end cycles)"},
      {"a piece with columns of different lengths",
       [&](ZpcWriter& w) {
         w.begin_tile(0);
         w.append(two_ids, two, one);
       },
       "tile 0: its columns differ in length (2 step ids, 2 start cycles, 1 end cycles)"},
      {"samples outside a tile", [&](ZpcWriter& w) { w.append(two_ids, two, two); },
       "samples were appended outside a tile"},
      {"a tile begun inside another",
       [&](ZpcWriter& w) {
         w.begin_tile(0);
         w.begin_tile(1);
       },
       "a tile was begun before the one before it was ended"},
      {"a whole tile inside another",
       [&](ZpcWriter& w) {
         w.begin_tile(0);
         w.add_tile({1, two_ids, two, two});
       },
       "a tile was added before the one before it was ended"},
      {"a tile ended that was not begun", [&](ZpcWriter& w) { w.end_tile(); },
       "a tile was ended that was not begun"},
      {"a tile left open", [&](ZpcWriter& w) { w.begin_tile(0); },
       "the last tile was begun but not ended"},
      {"the first fault is kept",
       [&](ZpcWriter& w) {
         // Two faults in a row; only the first one's message is reported.
         w.end_tile();
         w.append(two_ids, two, one);
       },
       "a tile was ended that was not begun"},
      {"a step id outside the table, named by a sample that has it",
       [&](ZpcWriter& w) {
         // The first tile is valid. In the second, sample 2 has step 5 and sample 3 has step 2,
         // both beyond a two-step table. The message names sample 2, the first in order.
         w.add_tile({4, two_ids, two, two});
         const OwnedTileColumns tile{9, {1, 0, 5, 2}, {1, 2, 3, 4}, {1, 2, 3, 4}};
         w.add_tile(view_of(tile));
       },
       "tile 1 (physical 9), sample 2 refers to step 5, but the step table has 2 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each fault is checked for both encodings, since the same rules apply to each.
    for (const ZpcEncoding encoding : kEncodings) {
      std::ostringstream out;
      ZpcWriter writer(out, 1000, encoding);
      c.calls(writer);
      const Result<std::uint64_t> finished = writer.finish(steps);
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(finished.error().message, c.message);
    }
  }

  std::vector<ProfileStep> bad_text = steps;
  // A kernel name that is not valid UTF-8 fails finish() even though every sample is valid.
  bad_text[1].kernel = "\xff";
  std::ostringstream out;
  ZpcWriter writer(out, 1000, ZpcEncoding::Zstd);
  EXPECT_EQ(writer.finish(bad_text).error().message,
            "steps[1].kernel: the text is not valid UTF-8");
  // A second finish() is refused, even after a first one that failed and with a valid step table.
  EXPECT_EQ(writer.finish(steps).error().message, "finish() was called twice");
}

// A synthetic profile written as the run makes it, its samples never held,
// loads as generate() makes it.
TEST(ZpcInterleaved, AStreamedSyntheticProfileIsTheGeneratedOne) {
  using zerin_synthetic::SyntheticOptions;
  const struct {
    const char* why = nullptr;
    SyntheticOptions options;
    std::optional<std::uint32_t> block;
  } cases[] = {
      {"no tiles", {.tiles = 0}, std::nullopt},
      {"one tile in one block", {.tiles = 1, .samples_per_tile = 700}, std::nullopt},
      {"samples not a multiple of the block", {.tiles = 5, .samples_per_tile = 1001}, 64},
      {"scaled kernels and tiles",
       {.tiles = 4,
        .samples_per_tile = 300,
        .kernels = 3,
        .seed = 8,
        .kernel_scales = {{"matmul_0", {2, 1}}},
        .tile_scales = {{3, {1, 4}}}},
       32},
      {"many tiles", {.tiles = 400, .samples_per_tile = 30, .seed = 6}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Physical numbers 0 to tiles-1, so the generator's tile index is also the writer's tile
    // index.
    std::vector<std::uint32_t> physical(c.options.tiles);
    std::iota(physical.begin(), physical.end(), std::uint32_t{0});
    std::ostringstream out;
    ZpcWriter writer(out, c.options.clock_hz, ZpcInterleaving{physical, c.block});
    // The generator calls back once per sample with its tile index, and each sample goes to the
    // writer as one-element spans. The step table comes back only after the last sample, which is
    // why finish() follows.
    const std::vector<ProfileStep> steps = zerin_synthetic::generate_streamed(
        c.options, [&](std::size_t tile, StepId step, std::uint32_t start, std::uint32_t end) {
          writer.append_to(tile, std::span(&step, 1), std::span(&start, 1), std::span(&end, 1));
        });
    const Result<std::uint64_t> written = writer.finish(steps);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    // generate() builds the same options in memory. Equality shows the streamed file loses and
    // reorders nothing.
    EXPECT_TRUE(loaded(out.str()) == zerin_synthetic::generate(c.options));
  }
}

TEST(ZpcInterleaved, RefusesCallsOfTheOtherWriterAndBadTiles) {
  const std::vector<ProfileStep> steps{named_step("a"), named_step("b")};
  const std::vector<StepId> two_ids{0, 1};
  const std::vector<std::uint32_t> two{1, 2};
  const std::vector<std::uint32_t> one{1};
  // Two tiles, physical 4 and 9, in blocks of 2 samples.
  const ZpcInterleaving two_tiles{{4, 9}, 2};
  const struct {
    const char* why;
    ZpcInterleaving tiles;  // no tiles: a writer of tiles one after another
    std::function<void(ZpcWriter&)> calls;
    std::string message;
  } cases[] = {
      {"samples for a tile of a writer of whole tiles",
       {},
       [&](ZpcWriter& w) { w.append_to(0, two_ids, two, two); },
       "append_to() is for an interleaved writer; this one takes tiles one after another"},
      {"a tile begun", two_tiles, [&](ZpcWriter& w) { w.begin_tile(0); },
       "begin_tile() is for a writer of tiles one after another; an interleaved writer takes "
       "samples by append_to()"},
      {"a whole tile", two_tiles,
       [&](ZpcWriter& w) {
         w.add_tile({0, two_ids, two, two});
       },
       "add_tile() is for a writer of tiles one after another; an interleaved writer takes "
       "samples by append_to()"},
      {"a tile it does not have", two_tiles,
       [&](ZpcWriter& w) { w.append_to(2, two_ids, two, two); },
       "samples were appended to tile 2, but the writer has 2 tiles"},
      {"columns of different lengths", two_tiles,
       [&](ZpcWriter& w) { w.append_to(1, two_ids, two, one); },
       "tile 1: its columns differ in length (2 step ids, 2 start cycles, 1 end cycles)"},
      {"blocks of no samples",
       {{0}, 0},
       [](ZpcWriter& /*w*/) {},
       "blocks of 0 samples; a block holds 1 to 65536"},
      {"blocks beyond the largest",
       {{0}, 65537},
       [](ZpcWriter& /*w*/) {},
       "blocks of 65537 samples; a block holds 1 to 65536"},
      {"a step id outside the table, named by its tile and sample", two_tiles,
       [&](ZpcWriter& w) {
         // Tile 1 gets samples 0 and 1 before tile 0 gets any. Tile 1 then gets 1, 5, 2 as samples
         // 2 to 4. The message names sample 3, counted across every append to that tile.
         w.append_to(1, two_ids, two, two);
         w.append_to(0, two_ids, two, two);
         const std::vector<std::uint32_t> cycles{3, 4, 5};
         w.append_to(1, std::vector<StepId>{1, 5, 2}, cycles, cycles);
       },
       "tile 1 (physical 9), sample 3 refers to step 5, but the step table has 2 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ostringstream out;
    // An empty physical list picks the constructor for tiles one after another, so one case table
    // covers both kinds of writer.
    ZpcWriter writer = c.tiles.physical_tiles.empty() ? ZpcWriter(out, 1000, ZpcEncoding::Zstd)
                                                      : ZpcWriter(out, 1000, c.tiles);
    c.calls(writer);
    const Result<std::uint64_t> finished = writer.finish(steps);
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, c.message);
  }
}

class ZpcFiles : public testing::Test {
 protected:
  // The directory name holds the process id and the test name, so parallel test processes and
  // separate tests never share files.
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("zerin-zpc-test-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  // Removes the directory and everything the test left in it.
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path path(const std::string& name) const { return directory_ / name; }

  static void put(const std::filesystem::path& file, const std::string& bytes) {
    // A temporary ofstream writes the bytes and closes the file at the end of the statement,
    // before anything reads it.
    std::ofstream(file, std::ios::binary) << bytes;
  }

  static std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file as bytes, with no newline translation.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Lists the file names in the directory; any file other than the expected ones would show up
  // here.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

 private:
  std::filesystem::path directory_;
};

TEST_F(ZpcFiles, FailedSaveLeavesTheOldFileWholeAndNoTemporary) {
  const auto file = path("profile.zpc");
  put(file, "the previous profile");
  // A writer given a path writes to a file; the failing finish() below must leave the old contents
  // alone.
  ZpcWriter writer(file, 1000, ZpcEncoding::Zstd);
  const OwnedTileColumns tile{0, {0, 1}, {1, 2}, {2, 3}};
  writer.add_tile(view_of(tile));
  // An empty step table makes the tile's step ids out of range. The file writer prefixes its
  // messages with the path.
  const Result<std::uint64_t> finished = writer.finish(std::vector<ProfileStep>());
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message,
            file.string() +
                ": tile 0 (physical 0), sample 1 refers to step 1, but the step table has 0 steps");
  EXPECT_EQ(contents(file), "the previous profile");
  // Only the original file remains, so no temporary output is left behind after the failure.
  EXPECT_THAT(names(), ElementsAre("profile.zpc"));

  const auto nowhere = path("no-such-directory") / "out.zpc";
  // A missing directory fails at open, with the system's error text after the path.
  EXPECT_EQ(save_zpc(nowhere, block_edges(), ZpcEncoding::Raw).error().message,
            nowhere.string() + ": cannot open for writing: No such file or directory");
}

TEST_F(ZpcFiles, LoadedByMagicWhateverTheName) {
  const CompactProfile profile = zerin_synthetic::generate({.tiles = 5, .samples_per_tile = 700});
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    // The same .zpc bytes under JSON-looking names still load as .zpc, because the loader goes by
    // the bytes and not the name.
    for (const char* name : {"profile.zpc", "profile.json", "profile.json.zst"}) {
      const auto file = path(name);
      const Result<std::uint64_t> saved = save_zpc(file, profile, encoding);
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      // The returned count equals the bytes on disk.
      EXPECT_EQ(saved.value(), std::filesystem::file_size(file));
      const Result<CompactProfile> read = load_profile(file);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_TRUE(read.value() == profile);
    }
  }
  // Tiles of many blocks, read from a file.
  const CompactProfile edges = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    const auto file = path("edges.zpc");
    ASSERT_TRUE(save_zpc(file, edges, encoding).has_value());
    // Two threads decode block_edges' many blocks from a file.
    const Result<CompactProfile> read = load_profile(file, {}, {.threads = {2}});
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read.value() == edges);
  }
  // And JSON named .zpc is JSON.
  const auto json = path("json.zpc");
  ASSERT_TRUE(save_profile(json, profile).has_value());
  // Conversely, JSON text under a .zpc name still loads as JSON.
  EXPECT_TRUE(load_profile(json).value() == profile);
}

// A raw file is used where it lies, mapped, and a zstd file decoded into one
// buffer: either gives what its bytes give read into memory, on the
// differential tests' random profiles (wraps, empty and repeated physical
// tiles) and on tiles across block edges, whole and in part, with 1 and 2
// threads. A copy of the profile holds what its columns lie in, so it reads
// them after the original is gone and the file with it.
TEST_F(ZpcFiles, ReadInPlaceEqualsReadIntoMemory) {
  std::vector<CompactProfile> profiles{block_edges()};
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    profiles.push_back(compact_profile(zerin_reference::random_profile(seed)));
  }
  for (std::size_t p = 0; p < profiles.size(); ++p) {
    SCOPED_TRACE(p);
    const CompactProfile& profile = profiles[p];
    // Marks tiles 0, 2, 4 and so on, so a partial load keeps half the tiles, including empty ones.
    std::vector<std::uint8_t> every_other(profile.tiles().size());
    for (std::size_t t = 0; t < every_other.size(); t += 2) {
      every_other[t] = 1;
    }
    for (const ZpcEncoding encoding : kEncodings) {
      SCOPED_TRACE(encoding_name(encoding));
      const auto file = path("profile.zpc");
      const std::string bytes = zpc_bytes(profile, encoding);
      put(file, bytes);
      // Both readers see the same bytes, one from memory and one from the file on disk, so any
      // difference comes from how the file is read.
      const Result<ZpcReader> from_memory = ZpcReader::open_memory(bytes, file.string());
      const Result<ZpcReader> from_file = ZpcReader::open(file);
      ASSERT_TRUE(from_memory.has_value() && from_file.has_value());
      for (const std::size_t threads : {1U, 2U}) {
        const Result<CompactProfile> whole = from_file.value().load({threads});
        ASSERT_TRUE(whole.has_value()) << whole.error().message;
        EXPECT_TRUE(whole.value() == profile);
        const Result<CompactProfile> part = from_file.value().load_tiles(every_other, {threads});
        ASSERT_TRUE(part.has_value()) << part.error().message;
        // The partial load from the file is compared with the one from memory, since a partial
        // profile is not equal to the whole one.
        EXPECT_TRUE(part.value() == from_memory.value().load_tiles(every_other, {threads}).value());
      }
      // The original lives only inside the inner scope. It is gone before the file is removed, so
      // the copy has to hold what it reads from.
      std::optional<CompactProfile> copy;
      {
        const Result<CompactProfile> original = load_profile(file);
        ASSERT_TRUE(original.has_value()) << original.error().message;
        copy = original.value();
      }
      std::filesystem::remove(file);
      EXPECT_TRUE(*copy == profile);
    }
  }
}

// Writes `bytes` to a descriptor from a thread of its own, then closes it.
class Feeder {
 public:
  // The thread blocks SIGPIPE for itself only. A write after the reader has gone then fails with
  // EPIPE and ends the loop, instead of ending the whole test process.
  Feeder(std::string bytes, std::function<int()> open_writer)
      : thread_([bytes = std::move(bytes), open_writer = std::move(open_writer)] {
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // EPIPE instead
          // The descriptor is opened inside the thread, because opening a FIFO for writing has to
          // wait until the loader opens it for reading. A negative descriptor means the open
          // failed, and nothing is written.
          const int descriptor = open_writer();
          if (descriptor < 0) {
            return;
          }
          std::size_t done = 0;
          // write may take fewer bytes than asked, so the loop resumes at `done`. EINTR is
          // retried; any other failure or zero-length write stops.
          while (done < bytes.size()) {
            const ::ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) {
              continue;
            }
            if (count <= 0) {
              break;
            }
            done += static_cast<std::size_t>(count);
          }
          ::close(descriptor);
        }) {}
  // Neither copied nor moved: the thread's work is tied to this object, and the destructor joins
  // it. Destruction waits for the bytes to be written or refused.
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  Feeder(Feeder&&) = delete;
  Feeder& operator=(Feeder&&) = delete;
  ~Feeder() { thread_.join(); }

 private:
  std::thread thread_;
};

// Puts a descriptor in the place of standard input while it lives.
class StandardInputFrom {
 public:
  // stdin is saved by dup before being replaced. After dup2 the passed descriptor is closed, so
  // standard input holds the only copy of that end.
  explicit StandardInputFrom(int descriptor) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(descriptor, STDIN_FILENO);
    ::close(descriptor);
  }
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;
  StandardInputFrom(StandardInputFrom&&) = delete;
  StandardInputFrom& operator=(StandardInputFrom&&) = delete;
  // Restores the saved standard input and closes the copy. The end that was put in place is closed
  // by dup2, which lets a blocked writer see EPIPE.
  ~StandardInputFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open. It is retried
// every 10 ms, up to 1000 times (about 10 s), until the loader opens it.
int open_fifo_writer(const std::filesystem::path& fifo) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
      ::fcntl(descriptor, F_SETFL, 0);
      return descriptor;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The reader is opened while the file is whole, then the file is shrunk to 100 bytes. The load
// must return an error naming the block and both sizes, not read past the end.
TEST_F(ZpcFiles, AFileCutShortAfterOpeningIsAFaultNotACrash) {
  for (const ZpcEncoding encoding : kEncodings) {
    const auto file = path("cut.zpc");
    ASSERT_TRUE(save_zpc(file, block_edges(), encoding).has_value());
    // The size when opened is recorded here, because the error message must state it.
    const std::uint64_t file_size = std::filesystem::file_size(file);
    const Result<ZpcReader> reader = ZpcReader::open(file);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    std::filesystem::resize_file(file, 100);
    const Result<CompactProfile> read = reader.value().load();
    ASSERT_FALSE(read.has_value());
    // The first tile with samples past byte 100 is named.
    EXPECT_THAT(read.error().message,
                StartsWith(file.string() + ": tile 2 (physical 0), block 0 (samples 0 to 65534, "
                                           "byte offset "));
    EXPECT_THAT(
        read.error().message,
        HasSubstr("): the file ends at byte offset 100 although it was " +
                  std::to_string(file_size) + " bytes when opened; it changed while being read"));
  }
}

TEST_F(ZpcFiles, ReadFromPipesAndFifosWithinTheLimit) {
  const CompactProfile profile = zerin_synthetic::generate({.tiles = 4, .samples_per_tile = 900});
  const std::string bytes = zpc_bytes(profile, ZpcEncoding::Zstd);
  {
    const auto fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The feeder's thread opens the writing end while load_profile opens the FIFO for reading on
    // this thread.
    const Feeder feeder(bytes, [&] { return open_fifo_writer(fifo); });
    const Result<CompactProfile> read = load_profile(fifo);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read.value() == profile);
  }
  // The first limit exceeds the bytes and loads. The second is below them and must be refused with
  // the message that names the limit.
  for (const std::uint64_t limit : {std::uint64_t{1} << 30U, std::uint64_t{1000}}) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    // The feeder is declared first, so it is destroyed last. Its thread is joined only after
    // standard input is restored and the read end closed, which ends a write left waiting in the
    // refused case.
    const Feeder feeder(bytes, [&] { return ends[1]; });
    const StandardInputFrom input(ends[0]);
    // "-" names standard input; the message calls it "standard input".
    const Result<CompactProfile> read = load_profile("-", {}, {.max_input_size = limit});
    if (limit > bytes.size()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_TRUE(read.value() == profile);
    } else {
      EXPECT_EQ(read.error().message,
                "standard input: the .zpc file is larger than the limit of 1000 bytes on the "
                "size of a profile; --max-input-size raises it");
    }
  }
}

TEST(ZpcLoad, RefusesColumnsBeyondTheLimitBeforeReadingThem) {
  const CompactProfile profile = block_edges();
  // At 12 bytes a sample, block_edges' 327686 samples come to 3932232 bytes, the figure in the
  // message below.
  const std::uint64_t columns = 12 * profile.sample_count();
  for (const ZpcEncoding encoding : kEncodings) {
    const std::string bytes = zpc_bytes(profile, encoding);
    // A limit exactly equal to the column bytes is accepted; one byte less is refused.
    EXPECT_TRUE(loaded(bytes, {.max_input_size = columns}) == profile);
    EXPECT_EQ(parse_profile(bytes, "big.zpc", {}, {.max_input_size = columns - 1}).error().message,
              "big.zpc: the profile's 327686 samples take 3932232 bytes (3.7 MiB) (12 bytes a "
              "sample), more than the limit of 3932231 bytes (3.7 MiB) on the size of a "
              "profile; --max-input-size raises it");
  }
}

TEST(ZpcLoad, ProgressCountsColumnBytesUpToTheirTotal) {
  const CompactProfile profile = block_edges();
  const std::uint64_t total = 12 * profile.sample_count();
  for (const std::size_t threads : {1U, 2U}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const Result<CompactProfile> read =
        parse_profile(zpc_bytes(profile, ZpcEncoding::Zstd), "p.zpc",
                      [&](std::uint64_t done, std::uint64_t all) { calls.emplace_back(done, all); },
                      {.threads = {threads}});
    ASSERT_TRUE(read.has_value());
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, total));
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_LE(calls[i - 1].first, calls[i].first);
      EXPECT_EQ(calls[i].second, total);
    }
  }
}

// One rank's share: only the wanted tiles' blocks are read; the others keep
// what the index says of them.
TEST(ZpcLoad, AShareOfTheTilesReadsTheirBlocksAlone) {
  const CompactProfile profile = block_edges();
  // Only tiles 2 and 4 (physical 0 and 2) are wanted.
  const std::vector<std::uint8_t> wanted{0, 0, 1, 0, 1, 0};
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    std::string bytes = zpc_bytes(profile, encoding);
    const ZpcIndex index = index_of(bytes);
    // A byte flipped at the start of block `block` of tile `tile` (a raw
    // block's columns lie apart: only its first step id is surely its own).
    const auto damage = [&index](std::string& file, std::size_t tile, std::size_t block) {
      // Flipping bits in a block's first byte damages it. The blocks are found through the index
      // taken before the damage.
      file[index.blocks[index.tiles[tile].first_block + block].offset] ^= '\x5A';
    };
    // Tile 5 is not in the share. A partial load must still succeed, which shows its blocks are
    // never read.
    damage(bytes, 5, 1);  // in a tile the share leaves out
    const Result<ZpcReader> reader = ZpcReader::open_memory(bytes, "share.zpc");
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    // With 2 threads, a reader going away gives its step table to the profile.
    for (const std::size_t threads : {1U, 2U}) {
      // With 2 threads the reader is a temporary that ends when the statement does, so the
      // returned profile must not depend on it.
      const Result<CompactProfile> part =
          threads == 1
              ? reader.value().load_tiles(wanted, {threads})
              : ZpcReader::open_memory(bytes, "share.zpc").value().load_tiles(wanted, {threads});
      ASSERT_TRUE(part.has_value()) << part.error().message;
      EXPECT_TRUE(part.value().partial());
      // The sample count is the whole profile's, from the index, even though most tiles are not
      // loaded.
      EXPECT_EQ(part.value().sample_count(), profile.sample_count());
      EXPECT_TRUE(std::equal(part.value().steps().begin(), part.value().steps().end(),
                             profile.steps().begin(), profile.steps().end()));
      for (std::size_t t = 0; t < wanted.size(); ++t) {
        const TileColumns& tile = part.value().tile(t);
        EXPECT_EQ(tile.physical_tile, profile.tile(t).physical_tile);
        const zerin_profile::TileExtent whole = profile.tile_extent(t);
        // Every tile keeps its count and first start from the index. The third field is true only
        // for wanted tiles and for empty ones, which have nothing to read.
        EXPECT_EQ(part.value().tile_extent(t),
                  (zerin_profile::TileExtent{whole.sample_count, whole.first_start,
                                             wanted[t] != 0 || whole.sample_count == 0}));
        EXPECT_TRUE(wanted[t] != 0 ? tile == profile.tile(t) : tile.size() == 0) << "tile " << t;
      }
    }
    // A whole load does read tile 5 and reports the damaged block.
    EXPECT_THAT(reader.value().load().error().message, HasSubstr("tile 5 (physical 4), block 1"));

    // The first faulty block of the share in the index's order, whatever the threads.
    damage(bytes, 4, 1);
    damage(bytes, 2, 0);
    const Result<ZpcReader> damaged = ZpcReader::open_memory(bytes, "share.zpc");
    ASSERT_TRUE(damaged.has_value());
    // Tiles 3, 4 and 5: tile 4 block 1 comes before tile 5 block 1 in the index, so it is the one
    // named.
    const std::vector<std::uint8_t> later{0, 0, 0, 1, 1, 1};
    for (const std::size_t threads : {1U, 2U}) {
      EXPECT_THAT(damaged.value().load_tiles(wanted, {threads}).error().message,
                  StartsWith("share.zpc: tile 2 (physical 0), block 0 "));
      EXPECT_THAT(damaged.value().load_tiles(later, {threads}).error().message,
                  StartsWith("share.zpc: tile 4 (physical 2), block 1 "));
    }
    // A mask must have one entry per tile; two entries for six tiles is refused.
    EXPECT_EQ(damaged.value().load_tiles(std::vector<std::uint8_t>{1, 1}).error().message,
              "share.zpc: 2 tiles asked for, but the file has 6");
  }
  // The limit is on the whole profile, as a whole load's.
  const std::string bytes = zpc_bytes(profile, ZpcEncoding::Raw);
  // 12*65535 bytes would hold tile 2's columns alone. The share is still refused with the whole
  // load's message, because the limit is checked on the whole profile.
  const Result<ZpcReader> limited =
      ZpcReader::open_memory(bytes, "big.zpc", {.max_input_size = std::uint64_t{12} * 65535});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited.value().load_tiles(std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}).error().message,
            limited.value().load().error().message);
}

// The reader's own view: opening reads the index, never a sample, and a block
// can be read on its own.
TEST(ZpcReaderIndex, OpeningReadsNoSampleAndBlocksReadAlone) {
  const CompactProfile profile = block_edges();
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding_name(encoding));
    std::string bytes = zpc_bytes(profile, encoding);
    const Result<ZpcReader> opened = ZpcReader::open_memory(bytes, "edges.zpc");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const ZpcReader& reader = opened.value();
    EXPECT_EQ(reader.index().clock_hz, profile.clock_hz());
    EXPECT_EQ(reader.index().encoding, encoding);
    // The index records the size of the bytes it was opened on.
    EXPECT_EQ(reader.index().file_size, bytes.size());
    EXPECT_TRUE(std::equal(reader.steps().begin(), reader.steps().end(), profile.steps().begin(),
                           profile.steps().end()));

    // Block 1 of tile 5: samples 65536 to 131071.
    const TileColumns& tile = profile.tiles()[5];
    // Buffers sized for one full block.
    std::vector<StepId> steps(65536);
    std::vector<std::uint32_t> starts(65536);
    std::vector<std::uint32_t> ends(65536);
    ZpcScratch scratch;
    // read_block returns nothing on success and an error otherwise. Tile 5's block 1 must equal
    // samples 65536 to 131071 of the original.
    ASSERT_EQ(reader.read_block(5, 1, {steps, starts, ends}, scratch), std::nullopt);
    EXPECT_TRUE(std::equal(steps.begin(), steps.end(), tile.steps.begin() + 65536));
    EXPECT_TRUE(std::equal(starts.begin(), starts.end(), tile.start_cycles.begin() + 65536));
    EXPECT_TRUE(std::equal(ends.begin(), ends.end(), tile.end_cycles.begin() + 65536));
    // An end column of 3 cannot hold the block's 65536 samples. This is refused with the block's
    // samples and byte offset, not written past.
    EXPECT_EQ(
        reader.read_block(5, 1, {steps, starts, std::span(ends).first(3)}, scratch)->message,
        "edges.zpc: tile 5 (physical 4), block 1 (samples 65536 to 131071, byte offset " +
            std::to_string(reader.index().blocks[reader.index().tiles[5].first_block + 1].offset) +
            "): the columns to read it into do not hold its 65536 samples");

    // Every sample's bytes wiped: the index still opens alike.
    const ZpcTile& first = reader.index().tiles.front();
    // Sample bytes run from the first tile's offset to the end of the last tile. Zeroing that
    // range leaves the index and step table intact.
    const std::uint64_t data_end =
        reader.index().tiles.back().offset + reader.index().tiles.back().size;
    std::string wiped = bytes;
    std::fill(wiped.begin() + static_cast<std::ptrdiff_t>(first.offset),
              wiped.begin() + static_cast<std::ptrdiff_t>(data_end), '\0');
    const Result<ZpcReader> reopened = ZpcReader::open_memory(wiped, "edges.zpc");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    // The index read from the wiped bytes is identical, so opening never read a sample. Loading
    // then fails at tile 1 block 0, the first block there is.
    EXPECT_EQ(reopened.value().index(), reader.index());
    EXPECT_THAT(reopened.value().load().error().message, HasSubstr("tile 1 (physical 3), block 0"));
  }
}

// What info shows of a profile's axis, computed over every sample.
ZpcAxisFigures full_pass(const CompactProfile& profile, bool shared_clock) {
  // The reference: builds the axis and crop effect from the profile itself, then takes the largest
  // placed end over every sample, plus the initial entry span from the axis origin.
  ZpcAxisFigures figures;
  figures.axis = zerin_profile::time_axis(profile, shared_clock);
  figures.effect = zerin_profile::crop_effect(profile, figures.axis);
  for (const TileColumns& tile : profile.tiles()) {
    for (std::size_t s = 0; s < tile.size(); ++s) {
      figures.span_cycles = std::max(
          figures.span_cycles,
          zerin_profile::place(figures.axis, tile.start_cycles[s], tile.end_cycles[s]).end);
    }
  }
  figures.entry_span_cycles =
      zerin_profile::initial_sample_entry_span(profile, figures.axis.origin);
  return figures;
}

// The same from the index and summary of the profile's .zpc file, or nothing.
std::optional<ZpcAxisFigures> from_summary(const CompactProfile& profile, bool shared_clock,
                                           ZpcEncoding encoding = ZpcEncoding::Raw) {
  const std::string bytes = zpc_bytes(profile, encoding);
  // IndexOnly opens just the index and summary. summary_figures returns nothing when the summary
  // cannot give the exact figures.
  const Result<ZpcReader> reader =
      ZpcReader::open_memory(bytes, "summary.zpc", {}, ZpcOpen::IndexOnly);
  EXPECT_TRUE(reader.has_value()) << reader.error().message;
  return reader ? summary_figures(reader.value().index(), shared_clock) : std::nullopt;
}

// The summary gives info's figures exactly, or nothing: never an estimate.
// The random profiles wrap, crop, overlap and run backwards; with tiles of a
// few hundred samples, most of them reach past the summary's edges.
TEST(ZpcSummary, GivesTheFiguresOfEverySampleOrNothing) {
  std::size_t answered = 0;
  std::size_t asked = 0;
  // Tiles of at most 40 and of at most 400 samples, over 60 seeds and both clock choices: 240
  // questions.
  for (const std::size_t most : {std::size_t{40}, std::size_t{400}}) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
      SCOPED_TRACE(seed);
      const CompactProfile profile = compact_profile(zerin_reference::random_profile(
          seed, {.most_tiles = 8, .most_samples_per_tile = most, .distinct_steps = 6}));
      for (const bool shared_clock : {false, true}) {
        ++asked;
        const std::optional<ZpcAxisFigures> figures = from_summary(profile, shared_clock);
        if (figures) {
          ++answered;
          // Any answer must match the full pass exactly; a missing answer is allowed.
          EXPECT_EQ(*figures, full_pass(profile, shared_clock)) << shared_clock;
        }
      }
    }
  }
  // Enough answers that the comparison means something.
  EXPECT_GT(answered, asked / 3) << answered << " of " << asked;
}

// A tile of samples 1,000 cycles long, back to back from `first`, after
// samples that start `before` cycles before it, one each (out of order).
OwnedTileColumns run_of(std::uint32_t physical, std::uint32_t first, std::size_t count,
                        const std::vector<std::uint32_t>& before = {}, std::uint32_t step = 1000) {
  // For example run_of(2, 50, 3) gives starts 50, 1050 and 2050 and ends 60, 2047 and 3047. The
  // 'before' samples come right after the first one and start `back` cycles earlier, with length
  // back/2.
  OwnedTileColumns tile{physical, {}, {}, {}};
  const auto add = [&](std::uint32_t start, std::uint32_t length) {
    tile.steps.push_back(0);
    tile.start_cycles.push_back(start);
    tile.end_cycles.push_back(start + length);
  };
  add(first, 10);
  for (const std::uint32_t back : before) {
    // When back exceeds first, the start wraps below zero to the top of the 32-bit range: 1000 -
    // 5000 gives 4294963296.
    add(first - back, back / 2);
  }
  for (std::size_t i = 1; i < count; ++i) {
    // i*step is cut to 32 bits. With step 500000, past about i=8590 the starts wrap round the
    // counter again.
    add(first + static_cast<std::uint32_t>(i * step), step - 3);
  }
  return tile;
}

CompactProfile of_tiles(std::vector<OwnedTileColumns> tiles) {
  // Every sample in these tiles names step 0, the single step "a".
  CompactProfileBuilder builder(1000);
  builder.add_step(named_step("a"));
  for (OwnedTileColumns& tile : tiles) {
    builder.add_tile(std::move(tile));
  }
  return std::move(builder).build().value();
}

// The shapes of real runs, where the summary must answer, and those beyond
// it, where it must not guess.
TEST(ZpcSummary, AnswersForRunsLikeRealOnes) {
  const struct {
    const char* why = nullptr;
    CompactProfile profile;
    // Whether the summary answers when the time axis is cropped.
    bool cropped_answered = false;  // the summary tells on the cropped axis
    bool shared_answered = false;   // and on a shared clock
  } cases[] = {
      {"a generated profile", zerin_synthetic::generate({.tiles = 24, .samples_per_tile = 3000}),
       true, true},
      {"no tiles, and tiles without samples",
       of_tiles({{1, {}, {}, {}}, run_of(2, 50, 3), {3, {}, {}, {}}}), true, true},
      {"runs past half the counter's circle, and ones that wrap it",
       of_tiles({run_of(0, 4000000000U, 3000000, {}, 1000), run_of(1, 3999990000U, 2100)}), true,
       true},
      {"samples that start before their tile's first, some wrapping past the origin",
       of_tiles({run_of(0, 1000, 500, {30, 700, 5000}), run_of(1, 900, 500, {1, 2, 3})}), true,
       true},
      {"more samples inside the crop than the summary lists",
       of_tiles({run_of(0, 0, 500, {}, 10), run_of(1, 400, 500, {}, 10)}), false, true},
      {"a run longer than the counter's circle, from the origin",
       of_tiles({run_of(0, 100, 10000, {}, 500000), run_of(1, 300, 10)}), true, true},
      // Every eighth sample lands 8 cycles before the one eight before it:
      // many wrap past the origin, more than the summary lists.
      {"a run many times round the circle, after the origin",
       of_tiles({run_of(0, 1000, 2000, {}, (1U << 29U) - 1), run_of(1, 0, 10)}), false, false},
  };
  // Each shape is asked under both clock choices and both encodings. Whether it answers must match
  // the case, and an answer must equal the full pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool shared_clock : {false, true}) {
      SCOPED_TRACE(shared_clock);
      for (const ZpcEncoding encoding : kEncodings) {
        const std::optional<ZpcAxisFigures> figures =
            from_summary(c.profile, shared_clock, encoding);
        EXPECT_EQ(figures.has_value(), shared_clock ? c.shared_answered : c.cropped_answered);
        if (figures) {
          EXPECT_EQ(*figures, full_pass(c.profile, shared_clock));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zerin_io

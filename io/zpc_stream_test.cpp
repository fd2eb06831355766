// Analyses over a streamed .zpc profile (its chunks read from the file as
// they are scanned) give what they give over the profile in memory: the
// query, phases and exchanges, with 1 and 2 threads and spread over ranks;
// and a damaged block met on the way is refused as a whole load refuses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/in_process_ranks.h"
#include "core/parallel.h"
#include "io/zpc_reader.h"
#include "io/zpc_writer.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"

namespace zerin_io {
namespace {

using zerin_profile::ChunkDistribution;
using zerin_profile::compact_profile;
using zerin_profile::GroupBy;
using zerin_profile::Query;
using zerin_profile::QueryReport;
using zerin_profile::TileSourceFailure;
namespace phases = zerin_profile::phases;
namespace testing_ranks = zerin_profile::testing_ranks;

constexpr std::array kEncodings{ZpcEncoding::Raw, ZpcEncoding::Zstd};

// Samples in a zstd block: few, so that tiles span several blocks.
constexpr std::uint32_t kSmallBlock = 7;

// Returns the profile as a .zpc file: raw (blocks of up to 65,536 samples)
// or zstd in blocks of kSmallBlock samples.
std::string zpc_of(const CompactProfile& profile, ZpcEncoding encoding) {
  std::ostringstream out;
  if (encoding == ZpcEncoding::Raw) {
    EXPECT_TRUE(write_zpc(out, profile, encoding).has_value());
    return out.str();
  }
  ZpcInterleaving tiles{{}, kSmallBlock};
  for (const TileColumns& tile : profile.tiles()) {
    tiles.physical_tiles.push_back(tile.physical_tile);
  }
  ZpcWriter writer(out, profile.clock_hz(), tiles);
  for (std::size_t t = 0; t < profile.tiles().size(); ++t) {
    const TileColumns& tile = profile.tile(t);
    writer.append_to(t, tile.steps, tile.start_cycles, tile.end_cycles);
  }
  const Result<std::uint64_t> written = writer.finish(profile.steps());
  EXPECT_TRUE(written.has_value()) << written.error().message;
  return out.str();
}

// Returns the file's profile streamed, and the span its summary gives.
std::pair<CompactProfile, std::uint64_t> streamed(const std::string& bytes) {
  Result<ZpcReader> reader = ZpcReader::open_memory(bytes, "stream.zpc");
  EXPECT_TRUE(reader.has_value()) << reader.error().message;
  const std::optional<ZpcAxisFigures> figures = summary_figures(reader.value().index(), false);
  EXPECT_TRUE(figures.has_value());
  Result<CompactProfile> profile = std::move(reader).value().stream();
  EXPECT_TRUE(profile.has_value()) << profile.error().message;
  return {std::move(profile).value(), figures ? figures->span_cycles : 0};
}

// The queries: the groupings, the percentiles every group has, and a choice
// of tiles (physical 1 and 3, which the random profiles mostly hold).
std::vector<Query> queries() {
  std::vector<Query> made;
  for (const GroupBy group_by :
       {GroupBy::Kernel, GroupBy::Tile, GroupBy::Phase, GroupBy::Metadata}) {
    Query query;
    query.group_by = group_by;
    query.metadata_key = "dtype";
    query.sample_limit = 5;
    made.push_back(query);
  }
  Query some_tiles;
  some_tiles.tiles = {1, 3};
  some_tiles.sample_limit = 3;
  made.push_back(some_tiles);
  Query shared = some_tiles;
  shared.shared_clock = true;
  shared.group_by = GroupBy::Phase;
  made.push_back(shared);
  return made;
}

// What the query, phases and exchanges report, or the failure that stopped them.
struct Answers {
  std::vector<QueryReport> queries;
  std::vector<phases::PhaseWork> phases;
  std::vector<phases::BarrierArrival> arrivals;
  std::vector<zerin_profile::ExchangeBoundary> barriers;
  zerin_profile::ExchangeActivitySummary summary;
  std::string failure;

  bool operator==(const Answers&) const = default;
};

// gtest finds a printer by this name.
void PrintTo(const Answers& answers, std::ostream* out) {  // NOLINT(readability-identifier-naming)
  *out << answers.queries.size() << " queries, " << answers.phases.size() << " phases, "
       << answers.barriers.size() << " barriers, failure: \"" << answers.failure << '"';
}

// `span`: the profile's span, for a query over a profile held in part.
Answers analyse(const CompactProfile& profile, bool shared_clock, Threads threads,
                std::optional<std::uint64_t> span) {
  Answers answers;
  try {
    for (Query query : queries()) {
      query.shared_clock = query.shared_clock || shared_clock;
      // The span of the summary is that of the cropped axis.
      answers.queries.push_back(
          zerin_profile::query(profile, query, threads, query.shared_clock ? std::nullopt : span));
    }
    answers.phases = phases::phase_work(profile, shared_clock, threads);
    answers.arrivals = phases::barrier_arrivals(profile, shared_clock, threads);
    answers.barriers = zerin_profile::exchange_boundaries(
        profile, zerin_profile::time_axis(profile, shared_clock), threads);
    answers.summary = zerin_profile::exchange_activity_summary(profile, threads);
  } catch (const std::exception& failure) {
    answers = Answers{};
    answers.failure = failure.what();
  }
  return answers;
}

TEST(ZpcStream, AnalysesOfAStreamedFileEqualThoseInMemory) {
  struct Shape {
    const char* why;
    zerin_reference::RandomProfileOptions options;
    std::uint64_t seeds;
  };
  const std::vector<Shape> shapes = {
      {"default", {}, 6},
      {"several tiles a chunk",
       {.most_tiles = 40, .most_samples_per_tile = 150, .distinct_steps = 40},
       2},
      // Raw blocks hold 65,536 samples: a tile longer than that spans two.
      {"a tile over a raw block", {.most_tiles = 2, .most_samples_per_tile = 140'000}, 1},
  };
  for (const Shape& shape : shapes) {
    for (std::uint64_t seed = 0; seed < shape.seeds; ++seed) {
      const CompactProfile profile =
          compact_profile(zerin_reference::random_profile(seed, shape.options));
      const bool shared_clock = seed % 2 == 1;
      const Answers expected = analyse(profile, shared_clock, Threads{1}, std::nullopt);
      ASSERT_EQ(expected.failure, "");
      for (const ZpcEncoding encoding : kEncodings) {
        const std::string bytes = zpc_of(profile, encoding);
        for (const std::size_t threads : {1U, 2U}) {
          SCOPED_TRACE(testing::Message() << shape.why << ", seed " << seed << ", "
                                          << (encoding == ZpcEncoding::Raw ? "raw" : "zstd") << ", "
                                          << threads << " threads");
          const auto [stream, span] = streamed(bytes);
          EXPECT_TRUE(stream.partial() || profile.sample_count() == 0);
          EXPECT_EQ(analyse(stream, shared_clock, Threads{threads}, span), expected);
          // Without the span, the query reads every tile for it.
          EXPECT_EQ(analyse(stream, shared_clock, Threads{threads}, std::nullopt), expected);
          // Spread over ranks, each streaming the file on its own.
          const auto [answers, thrown] =
              testing_ranks::on_ranks(3, [&](ChunkDistribution& distribution) {
                const auto [own, own_span] = streamed(bytes);
                return analyse(own, shared_clock, Threads{threads, &distribution}, own_span);
              });
          EXPECT_THAT(thrown, testing::Each(std::string()));
          EXPECT_THAT(answers, testing::Each(expected));
        }
      }
    }
  }
}

// A damaged block met while streaming stops the analysis with the message a
// whole load gives for it; spread over ranks, every rank stops.
TEST(ZpcStream, ADamagedBlockIsRefusedAsAWholeLoadRefusesIt) {
  const CompactProfile profile = compact_profile(zerin_reference::random_profile(
      3, {.most_tiles = 40, .most_samples_per_tile = 150, .distinct_steps = 40}));
  for (const ZpcEncoding encoding : kEncodings) {
    SCOPED_TRACE(encoding == ZpcEncoding::Raw ? "raw" : "zstd");
    std::string bytes = zpc_of(profile, encoding);
    const Result<ZpcReader> reader = ZpcReader::open_memory(bytes, "stream.zpc");
    ASSERT_TRUE(reader.has_value());
    const ZpcIndex& index = reader.value().index();
    // The first step id of the middle tile's last block.
    const std::size_t tile = index.tiles.size() / 2;
    ASSERT_GT(index.tiles[tile].block_count, 0U);
    const ZpcBlock& block =
        index.blocks[index.tiles[tile].first_block + index.tiles[tile].block_count - 1];
    bytes[block.offset] ^= '\x5A';
    const Result<CompactProfile> whole = ZpcReader::open_memory(bytes, "stream.zpc").value().load();
    ASSERT_FALSE(whole.has_value());
    const std::string message = whole.error().message;
    for (const std::size_t threads : {1U, 2U}) {
      const CompactProfile stream = streamed(bytes).first;
      try {
        static_cast<void>(zerin_profile::query(stream, Query{}, Threads{threads}));
        ADD_FAILURE() << "the damage went unseen";
      } catch (const TileSourceFailure& failure) {
        EXPECT_EQ(failure.what(), message);
      }
      EXPECT_EQ(analyse(stream, false, Threads{threads}, std::nullopt).failure, message);
      const auto [answers,
                  thrown] = testing_ranks::on_ranks(3, [&](ChunkDistribution& distribution) {
        return analyse(streamed(bytes).first, false, Threads{threads, &distribution}, std::nullopt);
      });
      EXPECT_THAT(thrown, testing::Each(std::string()));
      for (const Answers& answer : answers) {
        EXPECT_THAT(answer.failure, testing::HasSubstr(message));
      }
    }
  }
}

}  // namespace
}  // namespace zerin_io

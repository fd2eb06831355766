#include "core/compact_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "selfcheck/fixture.h"

namespace zerin_profile {
namespace {

using testing::ElementsAre;
using zerin_package::profile::StepKind;
using zerin_selfcheck::sample;

ProfileReport two_tiles() {
  const CycleSample add = sample(0, StepKind::Compute, "add", 10, 20);
  const CycleSample copy = sample(1, StepKind::Compute, "copy", 20, 4);  // wraps
  return ProfileReport{1000, {{7, {add, copy, add}}, {3, {}}, {7, {copy}}}};
}

TEST(CompactProfile, InternsEqualStepsInOrderOfFirstUse) {
  const CompactProfile profile = compact_profile(two_tiles());
  EXPECT_EQ(profile.clock_hz(), 1000);
  ASSERT_EQ(profile.steps().size(), 2);
  EXPECT_EQ(profile.steps()[0].kernel, "add");
  EXPECT_EQ(profile.steps()[1].kernel, "copy");
  EXPECT_EQ(profile.sample_count(), 4);
  ASSERT_EQ(profile.tiles().size(), 3);
  const TileColumns& first = profile.tiles()[0];
  EXPECT_EQ(first.physical_tile, 7);
  EXPECT_THAT(first.steps, ElementsAre(0, 1, 0));
  EXPECT_THAT(first.start_cycles, ElementsAre(10, 20, 10));
  EXPECT_THAT(first.end_cycles, ElementsAre(20, 4, 20));
  EXPECT_EQ(profile.tiles()[1].size(), 0);
  EXPECT_THAT(profile.tiles()[2].steps, ElementsAre(1));
}

TEST(CompactProfile, RecordsRoundTripUnchanged) {
  for (const ProfileReport& report : {ProfileReport{}, ProfileReport{5, {{1, {}}}}, two_tiles()}) {
    EXPECT_EQ(profile_report(compact_profile(report)), report);
  }
}

TEST(CompactProfile, StepsThatDifferInAnyFieldStayApart) {
  CycleSample base = sample(0, StepKind::Exchange, "x", 0, 1);
  std::vector<CycleSample> variants(7, base);
  variants[1].step.local_index = 9;
  variants[2].step.metadata.push_back({"block", "0"});  // a repeated entry counts
  variants[3].step.exchange_activities.push_back({});
  variants[4].step.exchange_event_cycles = 3;
  variants[5].step.kind = static_cast<StepKind>(77);
  variants[6].step.exchange_activities.push_back({.fanout = 2});
  const CompactProfile profile = compact_profile(ProfileReport{1, {{0, variants}}});
  EXPECT_EQ(profile.steps().size(), variants.size());
}

TEST(CompactProfileBuilder, AddedStepsKeepTheirOwnIdsAndStepsMayFollowTiles) {
  CompactProfileBuilder builder(10);
  builder.add_tile({4, {1, 0}, {0, 5}, {5, 9}});
  const ProfileStep step = sample(0, StepKind::Compute, "k", 0, 0).step;
  EXPECT_EQ(builder.add_step(step), 0);
  EXPECT_EQ(builder.add_step(step), 1);
  const ProfileStep other = sample(0, StepKind::Compute, "m", 0, 0).step;
  builder.add_steps({other, step});  // after the others, each its own
  const Result<CompactProfile> built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built.value().steps().size(), 4);
  EXPECT_EQ(built.value().step(2), other);
  EXPECT_EQ(built.value().sample_count(), 2);
}

TEST(CompactProfileBuilder, RejectsWhatCannotBeAProfile) {
  // How the faulty tile reaches the builder: each producer but the one that
  // checked the step ids itself has them checked by build().
  enum class Added { ByValue, Viewed, ViewedWithIdsChecked };
  struct Case {
    const char* why;
    Added added;
    OwnedTileColumns tile;
    const char* message;
  };
  const char* const past_the_table =
      "tiles[1] (physical tile 2).samples[1]: step id 1 is out of range: the profile has 1 step";
  const char* const uneven =
      "tiles[1] (physical tile 2): columns of different lengths (2 step ids, 2 starts, 1 ends)";
  const std::vector<Case> cases{
      {"a step id past the table", Added::ByValue, {2, {0, 1}, {0, 0}, {0, 0}}, past_the_table},
      {"a step id past the table, in columns viewed where they lie",
       Added::Viewed,
       {2, {0, 1}, {0, 0}, {0, 0}},
       past_the_table},
      {"fewer ends than steps", Added::ByValue, {2, {0, 0}, {0, 0}, {0}}, uneven},
      {"fewer ends than steps, step ids checked by the producer",
       Added::ViewedWithIdsChecked,
       {2, {0, 0}, {0, 0}, {0}},
       uneven},
  };
  for (const Case& c : cases) {
    CompactProfileBuilder builder;
    builder.add_step(ProfileStep{});
    builder.add_tile({1, {0}, {0}, {0}});
    switch (c.added) {
      case Added::ByValue:
        builder.add_tile(c.tile);
        break;
      case Added::Viewed:
        builder.add_tile(view_of(c.tile), nullptr);
        break;
      case Added::ViewedWithIdsChecked:
        builder.add_tile(view_of(c.tile), nullptr, StepIdCheck::ByProducer);
        break;
    }
    const Result<CompactProfile> built = std::move(builder).build();
    ASSERT_FALSE(built.has_value()) << c.why;
    EXPECT_EQ(built.error().message, c.message) << c.why;
  }
}

// A profile's columns lie in memory that its copies share: a copy still reads
// them once the original, its builder and the caller's own hold on that
// memory are gone (an address sanitizer build sees any read of freed memory),
// whether the tile was handed over as vectors or as views with an owner. A
// profile equals another of the same contents wherever each one's lie.
TEST(CompactProfile, ACopyKeepsItsColumnsAliveWhenTheOriginalGoes) {
  const auto build = [](const std::shared_ptr<const std::vector<std::uint32_t>>& viewed) {
    CompactProfileBuilder builder(1000);
    builder.add_step(ProfileStep{});
    builder.add_step(ProfileStep{});
    builder.add_tile({7, {1, 0}, {5, 9}, {9, 12}});
    if (viewed) {
      const std::span<const std::uint32_t> all(*viewed);
      builder.add_tile(TileColumns{3, all.first(3), all.subspan(3, 3), all.last(3)}, viewed);
      builder.add_tile(TileColumns{4, {}, {}, {}}, viewed);
    } else {
      builder.add_tile({3, {0, 1, 1}, {20, 30, 40}, {25, 35, 45}});
      builder.add_tile({4, {}, {}, {}});
    }
    return std::move(builder).build().value();
  };
  const CompactProfile expected = build(nullptr);
  std::optional<CompactProfile> copy;
  {
    auto viewed = std::make_shared<const std::vector<std::uint32_t>>(
        std::vector<std::uint32_t>{0, 1, 1, 20, 30, 40, 25, 35, 45});
    const CompactProfile original = build(viewed);
    viewed.reset();
    copy = original;
    EXPECT_TRUE(original == expected);
  }
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(*copy == expected);
  EXPECT_THAT(copy->tile(1).end_cycles, ElementsAre(25, 35, 45));
  const std::vector<std::uint32_t> other_end{25, 35, 46};
  CompactProfileBuilder differing(1000);
  differing.add_steps(std::vector<ProfileStep>(2));
  differing.add_tile({7, {1, 0}, {5, 9}, {9, 12}});
  differing.add_tile({3, {0, 1, 1}, {20, 30, 40}, other_end});
  differing.add_tile({4, {}, {}, {}});
  EXPECT_FALSE(std::move(differing).build().value() == expected);
}

// ids_below reads four ids a comparison and the rest one by one: every length
// up to two blocks and a tail, with the one id at or past the table's size in
// every place, agrees with a plain loop; so do the table sizes at the edges.
TEST(IdsBelow, AgreesWithAPlainLoopAtEveryPlaceAndEdge) {
  constexpr StepId kTop = std::numeric_limits<StepId>::max();
  const auto plain = [](const std::vector<StepId>& ids, std::size_t count) {
    return std::all_of(ids.begin(), ids.end(), [&](StepId id) { return id < count; });
  };
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{0x80000000U}, std::size_t{kTop},
        std::size_t{kTop} + 1}) {
    for (std::size_t length = 0; length <= 11; ++length) {
      // Ids just below the size (or 0), then one at the size, and the largest.
      std::vector<StepId> ids(length, count == 0 ? 0 : static_cast<StepId>(count - 1));
      EXPECT_EQ(ids_below(ids, count), plain(ids, count)) << count << " " << length;
      for (std::size_t at = 0; at < length; ++at) {
        for (const StepId outside :
             {static_cast<StepId>(std::min<std::size_t>(count, kTop)), kTop}) {
          std::vector<StepId> one_out = ids;
          one_out[at] = outside;
          EXPECT_EQ(ids_below(one_out, count), plain(one_out, count))
              << count << " " << length << " " << at << " " << outside;
        }
      }
    }
  }
}

TEST(TileChunks, CoverEveryTileOnceAndNeverSplitOne) {
  CompactProfileBuilder builder;
  builder.add_step(ProfileStep{});
  // 9 chunks' worth of samples, so the large-profile size applies.
  const std::vector<std::size_t> sizes{0, kChunkSamples - 1, 1, 8 * kChunkSamples, 0, 2};
  for (const std::size_t size : sizes) {
    const std::vector<std::uint32_t> zeros(size);
    builder.add_tile({0, std::vector<StepId>(size), zeros, zeros});
  }
  const CompactProfile profile = std::move(builder).build().value();
  EXPECT_THAT(tile_chunks(profile), ElementsAre(TileChunk{0, 3}, TileChunk{3, 4}, TileChunk{4, 6}));
  EXPECT_TRUE(tile_chunks(CompactProfile{}).empty());
  // A small profile still gets several chunks: 4 samples in 8 chunks are 1 each.
  const CompactProfile small = compact_profile(ProfileReport{
      1,
      {{0, {CycleSample{}, CycleSample{}}}, {1, {}}, {2, {CycleSample{}}}, {3, {CycleSample{}}}}});
  EXPECT_THAT(tile_chunks(small), ElementsAre(TileChunk{0, 1}, TileChunk{1, 3}, TileChunk{3, 4}));
}

TEST(ParallelFor, CallsEveryIndexOnceWithAnyThreadCount) {
  for (const std::size_t threads : {0U, 1U, 2U, 7U}) {
    std::vector<int> calls(100);
    parallel_for(Threads{threads}, calls.size(), [&](std::size_t i) { ++calls[i]; });
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 100) << threads << " threads";
  }
  EXPECT_THROW(parallel_for(Threads{2}, 4,
                            [](std::size_t i) {
                              if (i == 3) {
                                throw std::runtime_error("stop");
                              }
                            }),
               std::runtime_error);
}

}  // namespace
}  // namespace zerin_profile

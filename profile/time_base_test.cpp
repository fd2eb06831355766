/*
 * Tests the time_base.h functions on small reports built by tiles_starting_at and at, with counter
 * values on both sides of the 32-bit wrap. The tests cover the choice of origin and entry span,
 * the crop of the axis, the placement of samples, the counting of dropped and cut samples and the
 * conversion to milliseconds. Two further tests check metadata lookup and that copying a
 * CycleSample from the fixture does not share its metadata.
 */
#include "profile/time_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "selfcheck/fixture.h"

namespace zerin_profile {
namespace {

using testing::ElementsAre;
using zerin_selfcheck::sample;

// kBeforeWrap + 20 is 2^32, so a start of 5 lies 25 cycles after it.
constexpr std::uint32_t kBeforeWrap = 4294967276U;  // 20 cycles before the counter wraps

CycleSample at(std::uint32_t start, std::uint32_t end) {
  return sample(0, StepKind::Compute, "k", start, end);
}

// A profile whose tiles hold samples with the given first-sample starts; an
// empty list of starts makes a tile without samples.
ProfileReport tiles_starting_at(const std::vector<std::vector<std::uint32_t>>& starts) {
  ProfileReport report;
  std::uint32_t physical = 0;
  for (const auto& tile_starts : starts) {
    TileProfile tile{physical++, {}};
    for (std::uint32_t start : tile_starts) {
      // Every sample lasts one cycle; only the first start of each tile can set the origin.
      tile.samples.push_back(at(start, start + 1));
    }
    report.tiles.push_back(tile);
  }
  return report;
}

// Lookup is case-sensitive, and metadata_value stops at the first matching key, while has_metadata
// finds any matching pair.
TEST(Metadata, FirstEntryGivesTheValueAndEveryEntryCountsForAPair) {
  CycleSample s = at(0, 1);
  s.step.metadata = {{"block", "0"}, {"x", "a"}, {"block", "1"}};
  EXPECT_EQ(metadata_value(s.step, "block"), "0");
  EXPECT_EQ(metadata_value(s.step, "Block"), std::nullopt);
  EXPECT_TRUE(has_metadata(s.step, "block", "1"));
  EXPECT_FALSE(has_metadata(s.step, "x", "A"));
}

// The copy is edited in its start, an existing metadata value and a new entry; the original must
// keep all three unchanged.
TEST(CycleSample, CopyIsDeep) {
  const CycleSample original = at(10, 20);
  CycleSample copy = original;
  copy.start_cycle = 99;
  copy.step.metadata.front().value = "changed";
  copy.step.metadata.push_back({"extra", "1"});
  EXPECT_EQ(original.start_cycle, 10U);
  EXPECT_THAT(original.step.metadata, ElementsAre(ProfileMetadata{"block", "0"}));
}

TEST(Duration, WrapsModulo32Bits) {
  // 50 - kBeforeWrap modulo 2^32 is 70, and 0 - 1 wraps to the largest 32-bit value.
  EXPECT_EQ(duration(at(kBeforeWrap, 50)), 70U);
  EXPECT_EQ(duration(at(50, 50)), 0U);
  EXPECT_EQ(duration(at(1, 0)), std::numeric_limits<std::uint32_t>::max());
}

// The entry span is measured from the origin each case finds. A start 2^31 + 1 after the reference
// reads as 2^31 - 1 before it, so it becomes the origin and the reference lies 2^31 - 1 after it.
TEST(CycleOrigin, FindsTheEarliestFirstSampleStart) {
  struct Case {
    const char* why;
    std::vector<std::vector<std::uint32_t>> starts;
    std::uint32_t origin;
    std::uint64_t entry_span;
  };
  const std::vector<Case> cases = {
      {"no tiles", {}, 0, 0},
      {"only empty tiles", {{}, {}}, 0, 0},
      {"wrap, early tile first", {{kBeforeWrap}, {5}}, kBeforeWrap, 25},
      {"wrap, late tile first", {{5}, {kBeforeWrap}}, kBeforeWrap, 25},
      {"leading empty tile gives no reference", {{}, {300}, {200}}, 200, 100},
      {"only first samples count", {{100, 10}, {150}}, 100, 50},
      {"2^31 + 1 after the reference lies before it",
       {{0}, {2147483649U}},
       2147483649U,
       2147483647U},
      {"2^31 - 1 after the reference lies after it", {{0}, {2147483647U}}, 0, 2147483647U},
  };
  for (const Case& c : cases) {
    const ProfileReport report = tiles_starting_at(c.starts);
    const std::uint32_t origin = cycle_origin(report);
    EXPECT_EQ(origin, c.origin) << c.why;
    EXPECT_EQ(initial_sample_entry_span(report, origin), c.entry_span) << c.why;
  }
}

TEST(TimeAxis, CropsTheEntrySpanUnlessTheClockIsShared) {
  const ProfileReport report = tiles_starting_at({{kBeforeWrap}, {5}});
  // The crop of 25 is the entry span from kBeforeWrap to 5.
  EXPECT_EQ(time_axis(report, false), (TimeAxis{kBeforeWrap, 25}));
  EXPECT_EQ(time_axis(report, true), (TimeAxis{kBeforeWrap, 0}));
}

// A start of 2^32 - 1 with duration 2^32 - 1 reaches 2^33 - 2 without wrapping. With origin 100
// and crop 10, raw [0, 20) becomes [0, 10).
TEST(Placement, OffsetsGrowPastTheWrapAndCropFloorsAtZero) {
  struct Case {
    const char* why;
    CycleSample sample;
    TimeAxis axis;
    Interval placed;
  };
  const std::vector<Case> cases = {
      {"across the wrap", at(kBeforeWrap, 50), {kBeforeWrap, 0}, {0, 70}},
      {"after the wrap", at(5, 55), {kBeforeWrap, 0}, {25, 75}},
      {"end offset is never wrapped back",
       at(4294967295U, 4294967294U),
       {0, 0},
       {4294967295U, 8589934590U}},
      {"wholly inside the crop", at(100, 110), {100, 10}, {0, 0}},
      {"straddles the crop edge", at(100, 120), {100, 10}, {0, 10}},
      {"after the crop", at(130, 140), {100, 10}, {20, 30}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place(c.axis, c.sample), c.placed) << c.why;
  }
}

// Across the wrap with crop 30, the sample ending at 5 has raw [0, 25) and is dropped, while the
// one ending at 50 has raw [0, 70) and is cut.
TEST(CropEffect, CountsSamplesDroppedAndCutByTheCrop) {
  struct Case {
    const char* why;
    std::vector<CycleSample> samples;
    TimeAxis axis;
    CropEffect effect;
  };
  const std::vector<Case> cases = {
      {"no crop leaves every sample whole", {at(100, 105), at(100, 120)}, {100, 0}, {0, 0}},
      {"ending at the crop's edge is dropped", {at(100, 110)}, {100, 10}, {1, 0}},
      {"straddling the edge is cut", {at(105, 111)}, {100, 10}, {0, 1}},
      {"starting at the edge is untouched", {at(110, 120)}, {100, 10}, {0, 0}},
      {"zero length inside the crop is neither", {at(105, 105), at(100, 100)}, {100, 10}, {0, 0}},
      {"across the counter wrap",
       {at(kBeforeWrap, 5), at(kBeforeWrap, 50)},
       {kBeforeWrap, 30},
       {1, 1}},
  };
  for (const Case& c : cases) {
    ProfileReport report;
    report.tiles.push_back(TileProfile{0, c.samples});
    EXPECT_EQ(crop_effect(report, c.axis), c.effect) << c.why;
  }
}

TEST(CyclesToMs, ConvertsAndGivesZeroAtZeroHertz) {
  // 1e6 cycles at 1 GHz is 1e9 / 1e9, exactly 1.0 in doubles.
  EXPECT_EQ(cycles_to_ms(1000000, 1000000000), 1.0);
  EXPECT_EQ(cycles_to_ms(123456789, 0), 0.0);
  EXPECT_EQ(cycles_to_ms(0, 1000), 0.0);
}

}  // namespace
}  // namespace zerin_profile

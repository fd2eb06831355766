// Kernel spread: on a small profile worked out by hand, and against a plain
// reading of the definition on random ones.
#include "profile/kernel_spread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "profile/query.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"
#include "selfcheck/fixture.h"

namespace zerin_profile {
namespace {

using zerin_selfcheck::sample;

// Shorthand for a compute sample of the named kernel from start to end. An empty name is the case
// that kernel_spreads reports as "(no kernel)".
CycleSample compute(const char* kernel, std::uint32_t start, std::uint32_t end) {
  return sample(0, StepKind::Compute, kernel, start, end);
}

TEST(KernelSpread, BinsTheDurationsAndListsTheTiles) {
  // Kernel a: durations 10, 12, 19 and 30 on tiles 4 and 2; an exchange step
  // named a and a sample of zero length take no part.
  const ProfileReport report{1000,
                             {{4, {compute("a", 0, 10), compute("a", 10, 22), compute("", 22, 25)}},
                              {2,
                               {compute("a", 0, 19), compute("a", 19, 49), compute("a", 49, 49),
                                sample(1, StepKind::Exchange, "a", 49, 60)}}}};
  // Asking for "a" twice checks that a repeated name gets a full answer in each asked position.
  // "missing" checks that an unknown name yields an empty spread in place rather than being
  // dropped.
  const std::vector<std::string> asked = {"a", "(no kernel)", "missing", "a"};
  const std::vector<KernelSpread> spreads =
      kernel_spreads(compact_profile(report), true, asked, 3, Threads{2});
  ASSERT_EQ(spreads.size(), 4U);
  // 21 cycles from 10 to 30 in bins of 7.
  const KernelSpread a{"a", 4, {{10, 17, 2}, {17, 24, 1}, {24, 31, 1}}, {{4, 2, 22}, {2, 2, 49}}};
  EXPECT_EQ(spreads[0], a);
  EXPECT_EQ(spreads[3], a);
  // One duration of 3 gives n = 1, so the width is ceil(1 / 3) = 1 and there is a single bin [3,
  // 4).
  EXPECT_EQ(spreads[1], (KernelSpread{"(no kernel)", 1, {{3, 4, 1}}, {{4, 1, 3}}}));
  EXPECT_EQ(spreads[2], (KernelSpread{"missing", 0, {}, {}}));
}

TEST(KernelSpread, AgreesWithAPlainReadingOnRandomProfiles) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    const ProfileReport report = zerin_reference::random_profile(seed);
    const CompactProfile profile = compact_profile(report);
    // Alternating the flag runs both time axes over the seeds.
    const bool shared_clock = seed % 2 == 0;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const TimeAxis axis = time_axis(report, shared_clock);
    // Durations and tiles of each kernel, read from the records.
    std::map<std::string, std::vector<std::uint64_t>> durations;
    std::map<std::string, std::vector<KernelTile>> tiles;
    for (const TileProfile& tile : report.tiles) {
      // Counting per tile first gives each tile at most one entry per kernel, pushed in report
      // order.
      std::map<std::string, KernelTile> own;
      for (const CycleSample& s : tile.samples) {
        const Interval placed = place(axis, s);
        if (s.step.kind != StepKind::Compute || placed.end <= placed.start) {
          continue;
        }
        const std::string name = s.step.kernel.empty() ? "(no kernel)" : s.step.kernel;
        durations[name].push_back(placed.end - placed.start);
        KernelTile& counted = own[name];
        counted.physical_tile = tile.physical_tile;
        ++counted.samples;
        counted.work_cycles += placed.end - placed.start;
      }
      for (const auto& [name, counted] : own) {
        tiles[name].push_back(counted);
      }
    }
    // Only kernels that have samples are asked, so minmax_element below never sees an empty list.
    std::vector<std::string> asked;
    for (const auto& [name, values] : durations) {
      asked.push_back(name);
    }
    // 1 bin covers everything. 1000 bins usually exceeds the span, which gives bins one cycle
    // wide.
    for (const std::size_t bins : {1U, 4U, 1000U}) {
      const std::vector<KernelSpread> spreads =
          kernel_spreads(profile, shared_clock, asked, bins, Threads{3});
      ASSERT_EQ(spreads.size(), asked.size());
      for (std::size_t k = 0; k < asked.size(); ++k) {
        const std::vector<std::uint64_t>& values = durations[asked[k]];
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        // This is ceil(n / bins) with n = high - low + 1. For example, low 10, high 30 and 4 bins
        // give (20 + 4) / 4 = 6 = ceil(21 / 4).
        const std::uint64_t width = (*high - *low + bins) / bins;
        std::vector<DurationBin> expected;
        // Bins step from the shortest duration until one covers the longest, which gives at most
        // `bins` of them.
        for (std::uint64_t from = *low; from <= *high; from += width) {
          const auto in = std::count_if(values.begin(), values.end(), [&](std::uint64_t v) {
            return v >= from && v < from + width;
          });
          expected.push_back({from, from + width, static_cast<std::uint64_t>(in)});
        }
        EXPECT_EQ(spreads[k].kernel, asked[k]);
        EXPECT_EQ(spreads[k].samples, values.size());
        EXPECT_EQ(spreads[k].durations, expected) << asked[k] << ", " << bins << " bins";
        EXPECT_EQ(spreads[k].tiles, tiles[asked[k]]) << asked[k];
      }
    }
  }
}

}  // namespace
}  // namespace zerin_profile

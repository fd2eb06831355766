#include "synthetic/synthetic_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "profile/model.h"
#include "profile/time_base.h"

namespace zerin_synthetic {
namespace {

using zerin_profile::CycleSample;
using zerin_profile::ExchangeActivityKind;
using zerin_profile::has_metadata;
using zerin_profile::Interval;
using zerin_profile::metadata_value;
using zerin_profile::ProfileReport;
using zerin_profile::ProfileStep;
using zerin_profile::StepKind;

constexpr SyntheticOptions kOptions{.tiles = 8, .samples_per_tile = 600, .kernels = 6, .seed = 3};

TEST(GenerateProfile, SameOptionsGiveTheSameProfile) {
  EXPECT_TRUE(generate_profile(kOptions) == generate_profile(kOptions));
  SyntheticOptions other = kOptions;
  other.seed = 4;
  EXPECT_FALSE(generate_profile(kOptions) == generate_profile(other));
}

TEST(GenerateProfile, GivesExactlyTheAskedSizes) {
  const SyntheticOptions cases[] = {
      {.tiles = 0, .samples_per_tile = 10},
      {.tiles = 3, .samples_per_tile = 0},
      {.tiles = 1, .samples_per_tile = 1, .kernels = 0},
      {.tiles = 5, .samples_per_tile = 7, .kernels = 1, .seed = 9, .clock_hz = 5},
  };
  for (const SyntheticOptions& options : cases) {
    const ProfileReport report = generate_profile(options);
    EXPECT_EQ(report.clock_hz, options.clock_hz);
    ASSERT_EQ(report.tiles.size(), options.tiles);
    for (std::size_t t = 0; t < report.tiles.size(); ++t) {
      EXPECT_EQ(report.tiles[t].physical_tile, t);
      EXPECT_EQ(report.tiles[t].samples.size(), options.samples_per_tile);
    }
  }
}

bool wraps(const ProfileReport& report) {
  for (const auto& tile : report.tiles) {
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      if (sample.end_cycle < sample.start_cycle ||
          (s > 0 && sample.start_cycle < tile.samples[s - 1].start_cycle)) {
        return true;
      }
    }
  }
  return false;
}

TEST(GenerateProfile, TheCounterWrapsWithinEveryRun) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    EXPECT_TRUE(wraps(generate_profile({.tiles = 2, .samples_per_tile = 40, .seed = seed})))
        << "seed " << seed;
  }
}

TEST(GenerateProfile, TilesStartApartAndKeepTheirSamplesInOrder) {
  const ProfileReport report = generate_profile(kOptions);
  const std::uint32_t origin = zerin_profile::cycle_origin(report);
  std::set<std::uint32_t> first_starts;
  for (const auto& tile : report.tiles) {
    first_starts.insert(tile.samples.front().start_cycle);
    EXPECT_LE(zerin_profile::raw_interval(tile.samples.front(), origin).start, 2500U);
    std::uint64_t previous_end = 0;
    for (const CycleSample& sample : tile.samples) {
      const Interval interval = zerin_profile::raw_interval(sample, origin);
      EXPECT_LE(previous_end, interval.start) << "tile " << tile.physical_tile;
      previous_end = interval.end;
    }
  }
  EXPECT_GT(first_starts.size(), 1U);
}

// Per barrier (epoch, phase): the raw intervals of its samples on all tiles.
std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> barriers(
    const ProfileReport& report, StepKind kind) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> result;
  const std::uint32_t origin = zerin_profile::cycle_origin(report);
  for (const auto& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      if (sample.step.kind == kind) {
        result[{sample.step.epoch, sample.step.phase}].push_back(
            zerin_profile::raw_interval(sample, origin));
      }
    }
  }
  return result;
}

TEST(GenerateProfile, TilesArriveApartAtBarriersAndLeaveTogether) {
  const ProfileReport report = generate_profile(kOptions);
  const auto exchanges = barriers(report, StepKind::Exchange);
  ASSERT_GT(exchanges.size(), 10U);
  std::set<std::uint32_t> epochs_of_phase_1;
  bool skew = false;
  for (const auto& [key, intervals] : exchanges) {
    if (key.second == 1) {
      epochs_of_phase_1.insert(key.first);
    }
    const auto [first, last] =
        std::minmax_element(intervals.begin(), intervals.end(),
                            [](const Interval& a, const Interval& b) { return a.start < b.start; });
    skew = skew || last->start > first->start;
    const auto [early, late] =
        std::minmax_element(intervals.begin(), intervals.end(),
                            [](const Interval& a, const Interval& b) { return a.end < b.end; });
    EXPECT_LE(late->end - early->end, 3U);
  }
  EXPECT_TRUE(skew);
  EXPECT_GT(epochs_of_phase_1.size(), 1U) << "the loop body repeats over epochs";

  // Some barriers are entered through a synchronization step first.
  const auto synchronizations = barriers(report, StepKind::Synchronization);
  ASSERT_FALSE(synchronizations.empty());
  for (const auto& [key, intervals] : synchronizations) {
    EXPECT_EQ(intervals.size(), report.tiles.size());
    EXPECT_TRUE(exchanges.contains(key) || key == synchronizations.rbegin()->first);
  }
}

TEST(GenerateProfile, StepsCarryTheMetadataAndActivitiesOfRealRuns) {
  const ProfileReport report = generate_profile(kOptions);
  std::vector<ProfileStep> distinct;
  std::set<ExchangeActivityKind> activity_kinds;
  bool barrier_reason = false;
  bool remainder = false;
  bool inactive = false;
  bool idle = false;
  bool merged_uniform = false;
  bool geometry = false;
  bool no_timeline = false;
  std::size_t samples = 0;
  for (const auto& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      ++samples;
      const ProfileStep& step = sample.step;
      if (std::find(distinct.begin(), distinct.end(), step) == distinct.end()) {
        distinct.push_back(step);
      }
      barrier_reason = barrier_reason || (step.kind == StepKind::Synchronization &&
                                          has_metadata(step, "reason", "ExchangeBarrier"));
      remainder =
          remainder || (step.kind == StepKind::Compute && step.kernel == "repeat-remainder");
      inactive =
          inactive || (step.kind == StepKind::Compute && has_metadata(step, "active", "false"));
      idle = idle || step.kind == StepKind::Idle;
      merged_uniform = merged_uniform || (metadata_value(step, "invocations").has_value() &&
                                          has_metadata(step, "uniformInvocations", "true"));
      geometry = geometry || (metadata_value(step, "rows").has_value() &&
                              metadata_value(step, "columns").has_value());
      no_timeline =
          no_timeline || (step.kind == StepKind::Exchange && step.exchange_event_cycles == 0);

      const auto useful = metadata_value(step, "usefulCycles");
      const auto physical = metadata_value(step, "physicalWorkCycles");
      ASSERT_EQ(useful.has_value(), physical.has_value());
      if (useful) {
        EXPECT_LE(std::stoull(std::string(*useful)), std::stoull(std::string(*physical)));
      }
      for (const auto& activity : step.exchange_activities) {
        activity_kinds.insert(activity.kind);
        EXPECT_LT(activity.start_cycle, activity.end_cycle);
        EXPECT_LE(activity.end_cycle, step.exchange_event_cycles);
      }
    }
  }
  EXPECT_TRUE(barrier_reason);
  EXPECT_TRUE(remainder);
  EXPECT_TRUE(inactive);
  EXPECT_TRUE(idle);
  EXPECT_TRUE(merged_uniform);
  EXPECT_TRUE(geometry);
  EXPECT_TRUE(no_timeline);
  EXPECT_THAT(activity_kinds,
              testing::ElementsAre(ExchangeActivityKind::Send, ExchangeActivityKind::Receive,
                                   ExchangeActivityKind::PartnerBusy));
  EXPECT_LT(distinct.size() * 4, samples) << "samples share their steps";
}

}  // namespace
}  // namespace zerin_synthetic

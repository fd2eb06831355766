// Wait states, critical path and what-if on generated and random profiles:
// agreement with the barrier and phase analyses where the definitions meet,
// the identities that hold on any profile, and the same results with any
// number of threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/phases/barrier_chains.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "profile/reference/random_profile.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_profile::phases {
namespace {

using Key = std::tuple<std::uint32_t, std::uint32_t>;

const CompactProfile& generated() {
  static const CompactProfile profile =
      zerin_synthetic::generate({.tiles = 24, .samples_per_tile = 400, .kernels = 6, .seed = 5});
  return profile;
}

// Returns the number of barrier samples of each (epoch, phase).
std::map<Key, std::size_t> barrier_samples(const CompactProfile& profile) {
  std::map<Key, std::size_t> counts;
  for (const TileColumns& tile : profile.tiles()) {
    for (const StepId id : tile.steps) {
      const ProfileStep& step = profile.step(id);
      if (is_exchange_boundary(step)) {
        ++counts[{step.epoch, step.phase}];
      }
    }
  }
  return counts;
}

TEST(WaitsOnAGeneratedProfile, AgreeWithTheBarrierAnalysis) {
  const CompactProfile& profile = generated();
  const WaitReport report = waits(profile, false);
  const std::uint64_t crop = time_axis(profile, false).crop;
  std::map<Key, ExchangeBoundary> boundaries;
  for (const ExchangeBoundary& boundary : exchange_boundaries(profile)) {
    boundaries[{boundary.epoch, boundary.phase}] = crop_boundary(boundary, crop);
  }
  const std::map<Key, std::size_t> samples = barrier_samples(profile);
  ASSERT_EQ(report.barriers.size(), boundaries.size());

  std::size_t single = 0;
  std::size_t synchronized = 0;
  std::uint64_t total_wait = 0;
  for (const BarrierWait& barrier : report.barriers) {
    SCOPED_TRACE(testing::Message() << "barrier " << barrier.epoch << "/" << barrier.phase);
    const Key key{barrier.epoch, barrier.phase};
    const ExchangeBoundary& boundary = boundaries.at(key);
    // The earliest start and the latest end are the same samples' either way.
    EXPECT_EQ(barrier.first_arrival, boundary.first_entry);
    EXPECT_EQ(barrier.last_exit, boundary.last_exit);
    EXPECT_EQ(barrier.participants, profile.tiles().size());
    if (samples.at(key) == barrier.participants) {
      // One sample per tile: arrivals are the samples' starts, so the last
      // arrival, its tile and the spread are the barrier analysis's.
      ++single;
      EXPECT_EQ(barrier.last_entry, boundary.last_entry);
      EXPECT_EQ(barrier.last_arriving_tile, boundary.last_arriving_tile);
      EXPECT_EQ(barrier.spread_cycles, boundary.arrival_spread_cycles);
    } else {
      // A synchronization step first: the tile arrived when it started.
      ++synchronized;
      EXPECT_LE(barrier.last_entry, boundary.last_entry);
    }
    // The first tile waits the whole spread, nobody waits longer.
    EXPECT_GE(barrier.total_wait_cycles, barrier.spread_cycles);
    EXPECT_LE(barrier.total_wait_cycles, (barrier.participants - 1) * barrier.spread_cycles);
    EXPECT_LE(barrier.slack_cycles, barrier.lateness_cycles);
    EXPECT_LE(barrier.lateness_cycles, barrier.spread_cycles);
    double blamed = 0.0;
    for (const WaitBlame& share : barrier.blame) {
      blamed += share.blamed_wait_cycles;
    }
    EXPECT_NEAR(blamed, static_cast<double>(barrier.total_wait_cycles), 1e-6);
    total_wait += barrier.total_wait_cycles;
  }
  EXPECT_GT(single, 0U);
  EXPECT_GT(synchronized, 0U) << "the generator makes synchronized barriers";

  // Every wait is endured by one tile, imposed by one, blamed once.
  EXPECT_EQ(report.total_wait_cycles, total_wait);
  std::uint64_t endured = 0;
  std::uint64_t imposed = 0;
  for (const TileWait& tile : report.tiles) {
    endured += tile.wait_endured_cycles;
    imposed += tile.wait_imposed_cycles;
  }
  EXPECT_EQ(endured, total_wait);
  EXPECT_EQ(imposed, total_wait);
  double blamed = 0.0;
  for (const KernelWait& kernel : report.kernels) {
    blamed += kernel.blamed_wait_cycles;
  }
  EXPECT_NEAR(blamed, static_cast<double>(total_wait), 1e-6 * static_cast<double>(total_wait));
}

TEST(WaitsOnAGeneratedProfile, CriticalPathCoversTheRunAndWhatIfGivesItBack) {
  const CompactProfile& profile = generated();
  const CriticalPath path = critical_path(profile, false);
  ASSERT_FALSE(path.segments.empty());
  std::uint64_t at = path.start;
  for (const PathSegment& segment : path.segments) {
    EXPECT_EQ(segment.start, at);
    EXPECT_EQ(segment.length_cycles, segment.end - segment.start);
    at = segment.end;
  }
  EXPECT_EQ(at, path.end);
  EXPECT_EQ(path.start, 0U) << "on the cropped axis every tile starts at 0";
  std::uint64_t kinds = 0;
  for (const PathKind& kind : path.kinds) {
    kinds += kind.on_path_cycles;
  }
  EXPECT_GE(kinds, path.span_cycles);  // samples of a tile may overlap, never leave gaps uncounted

  // The path ends at the last barrier; the run ends with the tiles' tails.
  const Result<WhatIf> identity = what_if(profile, false, {});
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(identity.value().model_violations, 0U);
  EXPECT_EQ(identity.value().measured_span_cycles, query(profile, {}).profile_span_cycles);
  EXPECT_EQ(identity.value().predicted_span_cycles, identity.value().measured_span_cycles);
  for (const BarrierGain& barrier : identity.value().barriers) {
    EXPECT_EQ(barrier.moved_cycles, 0);
  }
  EXPECT_LE(path.end, identity.value().measured_span_cycles);

  // Balancing cannot make a barrier-synchronous run whose tiles leave
  // together slower by more than rounding.
  const Result<WhatIf> balanced = what_if(profile, false, {{}, {}, true});
  ASSERT_TRUE(balanced.has_value());
  EXPECT_GT(balanced.value().gain_cycles, 0);
}

TEST(WaitsOnAGeneratedProfile, ChainsGiveComputeToBarriersAsPhaseWorkDoes) {
  for (const bool shared_clock : {false, true}) {
    const CompactProfile& profile = generated();
    detail::Chains chains = detail::measure_chains(profile, shared_clock, Threads{2});
    detail::add_phase_compute(profile, chains, Threads{2});
    for (const PhaseWork& phase : phase_work(profile, shared_clock)) {
      if (!phase.next_exchange_phase) {
        continue;
      }
      const auto& keys = chains.tables.barriers.keys;
      const auto id = static_cast<std::size_t>(
          std::lower_bound(keys.begin(), keys.end(),
                           BarrierKey{phase.epoch, *phase.next_exchange_phase}) -
          keys.begin());
      std::map<std::pair<std::string, std::string>, std::uint64_t> sums;
      for (const std::size_t index : chains.participants(id)) {
        for (const detail::KernelCycles& work : chains.work_of(index)) {
          const auto& [operation, kernel] = chains.tables.kernel_rows[work.kernel_row];
          sums[{std::string(operation), std::string(kernel)}] += work.cycles;
        }
      }
      std::map<std::pair<std::string, std::string>, std::uint64_t> expected;
      for (const KernelWork& kernel : phase.kernels) {
        expected[{kernel.operation, kernel.kernel}] = kernel.work_cycles;
      }
      EXPECT_EQ(sums, expected) << phase.epoch << "/" << *phase.next_exchange_phase;
    }
  }
}

TEST(WaitsOnRandomProfiles, SameWithAnyThreadsAndTheIdentityHolds) {
  std::size_t identities = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const ProfileReport report = zerin_reference::random_profile(seed);
    const CompactProfile profile = compact_profile(report);
    for (const bool shared_clock : {false, true}) {
      const WaitReport one = waits(profile, shared_clock, Threads{1});
      EXPECT_EQ(waits(profile, shared_clock, Threads{3}), one);
      EXPECT_EQ(waits(report, shared_clock), one);
      const CriticalPath path = critical_path(profile, shared_clock, Threads{1});
      EXPECT_EQ(critical_path(profile, shared_clock, Threads{3}), path);
      std::uint64_t at = path.start;
      for (const PathSegment& segment : path.segments) {
        EXPECT_EQ(segment.start, at);
        at = segment.end;
      }
      EXPECT_EQ(at, path.end);

      const WhatIfChanges changes{{}, {}, seed % 2 == 0};
      const Result<WhatIf> answer = what_if(profile, shared_clock, changes, Threads{1});
      EXPECT_EQ(what_if(profile, shared_clock, changes, Threads{3}), answer);
      if (answer && !changes.balance && answer.value().model_violations == 0) {
        ++identities;
        EXPECT_EQ(answer.value().predicted_span_cycles, answer.value().measured_span_cycles);
      }
    }
  }
  EXPECT_GT(identities, 50U);
}

}  // namespace
}  // namespace zerin_profile::phases

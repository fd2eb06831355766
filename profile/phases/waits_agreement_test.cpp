// Wait states, critical path and what-if on generated and random profiles:
// agreement with the barrier and phase analyses where the definitions meet,
// the identities that hold on any profile, and the same results with any
// number of threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/check.h"
#include "profile/detail/barrier_chains.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/measured_barriers.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"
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
      EXPECT_EQ(barrier.last_arrival, boundary.last_entry);
      EXPECT_EQ(barrier.last_arriving_tile, boundary.last_arriving_tile);
      EXPECT_EQ(barrier.spread_cycles, boundary.arrival_spread_cycles);
    } else {
      // A synchronization step first: the tile arrived when it started.
      ++synchronized;
      EXPECT_LE(barrier.last_arrival, boundary.last_entry);
    }
    // The first tile waits the whole spread, nobody waits longer.
    EXPECT_GE(barrier.wait_tile_cycles, barrier.spread_cycles);
    EXPECT_LE(barrier.wait_tile_cycles, (barrier.participants - 1) * barrier.spread_cycles);
    EXPECT_LE(barrier.slack_cycles, barrier.lateness_cycles);
    EXPECT_LE(barrier.lateness_cycles, barrier.spread_cycles);
    double blamed = 0.0;
    for (const WaitBlame& share : barrier.blame) {
      blamed += share.blamed_wait_tile_cycles;
    }
    EXPECT_NEAR(blamed, static_cast<double>(barrier.wait_tile_cycles), 1e-6);
    total_wait += barrier.wait_tile_cycles;
  }
  EXPECT_GT(single, 0U);
  EXPECT_GT(synchronized, 0U) << "the generator makes synchronized barriers";

  // Every wait is endured by one tile, imposed by one, blamed once.
  EXPECT_EQ(report.wait_tile_cycles, total_wait);
  std::uint64_t endured = 0;
  std::uint64_t imposed = 0;
  for (const TileWait& tile : report.tiles) {
    endured += tile.wait_endured_cycles;
    imposed += tile.wait_imposed_tile_cycles;
  }
  EXPECT_EQ(endured, total_wait);
  EXPECT_EQ(imposed, total_wait);
  double blamed = 0.0;
  for (const KernelWait& kernel : report.kernels) {
    blamed += kernel.blamed_wait_tile_cycles;
  }
  EXPECT_NEAR(blamed, static_cast<double>(total_wait), 1e-6 * static_cast<double>(total_wait));
}

TEST(WaitsOnAGeneratedProfile, CriticalPathCoversTheRunAndWhatIfGivesItBack) {
  const CompactProfile& profile = generated();
  const CriticalPath path = critical_path(profile, false).value();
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
  EXPECT_GE(kinds,
            path.path_span_cycles);  // samples of a tile may overlap, never leave gaps uncounted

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
      const Result<CriticalPath> path = critical_path(profile, shared_clock, Threads{1});
      EXPECT_EQ(critical_path(profile, shared_clock, Threads{3}), path);
      if (path) {
        std::uint64_t at = path.value().start;
        for (const PathSegment& segment : path.value().segments) {
          EXPECT_EQ(segment.start, at);
          at = segment.end;
        }
        EXPECT_EQ(at, path.value().end);
      }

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

// One measurement shared by the analyses gives what each gives measuring on
// its own, refusals and conflicting orders included, whatever the threads of
// either.
TEST(WaitsOnRandomProfiles, OneMeasurementAnswersAsTheSeparateAnalyses) {
  std::size_t conflicts = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    std::string kernel = "no such kernel";
    for (const ProfileStep& step : profile.steps()) {
      if (step.kind == StepKind::Compute && !step.kernel.empty()) {
        kernel = step.operation + ":" + step.kernel;
      }
    }
    const std::uint32_t tile = profile.tiles().empty() ? 0 : profile.tiles().back().physical_tile;
    const std::vector<WhatIfChanges> changes{
        {},
        {{}, {}, true},
        {{{kernel, {3, 2}}}, {{tile, {1, 2}}}, seed % 2 == 0},
        {{{"no such kernel", {2, 1}}}, {}, false},
        {{}, {{tile, {0, 1}}}, false},
    };
    for (const bool shared_clock : {false, true}) {
      const MeasuredBarriers measured =
          measure_barriers(profile, shared_clock, Threads{seed % 3 + 1});
      const std::vector<BarrierArrival> arrivals =
          barrier_arrivals(profile, shared_clock, Threads{1});
      EXPECT_EQ(barrier_arrivals(profile, measured), arrivals);
      std::vector<BarrierName> names{{7777, 7777}};
      for (const BarrierArrival& arrival : arrivals) {
        names.push_back({arrival.epoch, arrival.phase});
      }
      EXPECT_EQ(barrier_tiles(profile, measured, names),
                barrier_tiles(profile, shared_clock, names, Threads{1}));
      EXPECT_EQ(waits(profile, measured), waits(profile, shared_clock, Threads{1}));
      const Result<CriticalPath> path = critical_path(profile, shared_clock, Threads{1});
      EXPECT_EQ(critical_path(profile, measured), path);
      conflicts += path ? 0U : 1U;
      const std::vector<Result<WhatIf>> answers = what_ifs(profile, measured, changes);
      EXPECT_EQ(answers, what_ifs(profile, shared_clock, changes, Threads{1}));
      // Each answer alone, as the first of its walk.
      for (std::size_t c = 0; c < changes.size(); ++c) {
        EXPECT_EQ(answers[c], what_if(profile, shared_clock, changes[c], Threads{2})) << c;
      }
    }
  }
  EXPECT_GT(conflicts, 50U) << "the random profiles must meet barriers in contradicting orders";
}

// The barriers of a random profile worked out plainly: a tile takes part in
// a barrier when it has a barrier sample of it with a length on the axis;
// the barrier's first arrival and last exit are those samples' earliest start
// and latest end. The health check counts as missing from a barrier each
// tile with such samples in its epoch that does not take part.
TEST(WaitsOnRandomProfiles, BarriersAreMadeOfTheSamplesWithALength) {
  struct Plain {
    std::set<std::size_t> tiles;
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last_exit = 0;
  };
  std::size_t missing = 0;
  std::size_t dropped = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    for (const bool shared_clock : {false, true}) {
      const TimeAxis axis = time_axis(profile, shared_clock);
      std::map<Key, Plain> plain;
      std::map<std::uint32_t, std::set<std::size_t>> epochs;  // the tiles with kept samples in each
      for (std::size_t t = 0; t < profile.tiles().size(); ++t) {
        const TileColumns& tile = profile.tiles()[t];
        for (std::size_t s = 0; s < tile.size(); ++s) {
          const ProfileStep& step = profile.step(tile.steps[s]);
          const Interval placed = place(axis, tile.start_cycles[s], tile.end_cycles[s]);
          if (placed.start != placed.end) {
            epochs[step.epoch].insert(t);
          }
          if (!is_exchange_boundary(step)) {
            continue;
          }
          if (placed.start == placed.end) {
            ++dropped;
            continue;
          }
          Plain& barrier = plain[{step.epoch, step.phase}];
          barrier.tiles.insert(t);
          barrier.first = std::min(barrier.first, placed.start);
          barrier.last_exit = std::max(barrier.last_exit, placed.end);
        }
      }
      const WaitReport report = waits(profile, shared_clock);
      ASSERT_EQ(report.barriers.size(), plain.size());
      std::size_t participations = 0;
      for (const BarrierWait& barrier : report.barriers) {
        const Plain& expected = plain.at({barrier.epoch, barrier.phase});
        EXPECT_EQ(barrier.participants, expected.tiles.size());
        EXPECT_EQ(barrier.first_arrival, expected.first);
        EXPECT_EQ(barrier.last_exit, expected.last_exit);
        participations += barrier.participants;
      }
      EXPECT_EQ(report.participations, participations);

      std::uint64_t absences = 0;
      for (const auto& [key, barrier] : plain) {
        absences += epochs.at(std::get<0>(key)).size() - barrier.tiles.size();
      }
      std::optional<Finding> found;
      for (const Finding& finding : check_profile(profile, shared_clock)) {
        if (finding.code == finding::kBarrierMissingTiles) {
          found = finding;
        }
      }
      ASSERT_EQ(found.has_value(), absences != 0);
      if (!found) {
        continue;
      }
      ++missing;
      EXPECT_EQ(found->count, absences);
      for (const FindingPlace& place : found->places) {
        // Some tile entry of that number has samples in the epoch, and none of the barrier.
        const Plain& barrier = plain.at({*place.epoch, *place.phase});
        bool absent = false;
        for (const std::size_t t : epochs.at(*place.epoch)) {
          absent = absent ||
                   (profile.tiles()[t].physical_tile == *place.tile && !barrier.tiles.contains(t));
        }
        EXPECT_TRUE(absent) << "tile " << *place.tile << " at " << *place.epoch << "/"
                            << *place.phase;
      }
    }
  }
  EXPECT_GT(dropped, 100U) << "the random profiles must drop barrier samples";
  EXPECT_GT(missing, 50U);
}

// Where the tiles meet barriers in contradicting orders, the critical path
// and what-if refuse alike, naming the same barriers, and the health check
// finds it; elsewhere all three have an answer.
TEST(WaitsOnRandomProfiles, ContradictingOrdersAreRefusedAndFoundAlike) {
  std::size_t refused = 0;
  std::size_t answered = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    for (const bool shared_clock : {false, true}) {
      const Result<CriticalPath> path = critical_path(profile, shared_clock);
      const Result<WhatIf> answer = what_if(profile, shared_clock, {});
      std::optional<Finding> found;
      for (const Finding& finding : check_profile(profile, shared_clock)) {
        if (finding.code == finding::kContradictingBarrierOrder) {
          found = finding;
        }
      }
      ASSERT_EQ(path.has_value(), !found);
      ASSERT_EQ(answer.has_value(), !found);
      if (!found) {
        ++answered;
        continue;
      }
      ++refused;
      // "... no single order: CONFLICT; the critical path needs one order"
      const std::string& message = path.error().message;
      const std::size_t from = message.find(": ") + 2;
      const std::string conflict = message.substr(from, message.find("; ") - from);
      EXPECT_THAT(answer.error().message, testing::HasSubstr(": " + conflict + "; "));
      EXPECT_THAT(found->explanation, testing::HasSubstr("(" + conflict + ")"));
      EXPECT_EQ(found->severity, Severity::Error);
    }
  }
  EXPECT_GT(refused, 50U);
  EXPECT_GT(answered, 50U);
}

}  // namespace
}  // namespace zerin_profile::phases

/*
 * Unit tests of the exchange analysis over profile records: which steps join a barrier, how a
 * barrier's entries, exits, last arrival and schedule are derived and ordered, offsets across a
 * counter wrap and without crop, crop_boundary, the role split of a scheduled window with its edge
 * cases, and the profile summary. Each barrier test builds a small ProfileReport whose offsets can
 * be traced by hand from the sample starts and ends.
 */
#include "profile/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "selfcheck/fixture.h"

namespace zerin_profile {
namespace {

using testing::ElementsAre;
using testing::Field;
using zerin_selfcheck::activity;
using zerin_selfcheck::barrier_sync;
using zerin_selfcheck::sample;
using zerin_selfcheck::with_epoch;

constexpr std::uint32_t kBeforeWrap = 4294967276U;  // 20 cycles before the counter wraps

// Builds an Exchange sample on the tile's 32-bit counter; event_cycles 0 leaves the step without a
// schedule, so its barrier gets no scheduled_event_cycles unless another sample supplies one.
CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end,
                     std::uint32_t event_cycles = 0) {
  CycleSample s = sample(phase, StepKind::Exchange, "exchange", start, end);
  s.step.exchange_event_cycles = event_cycles;
  return s;
}

// An activity kind outside Send, Receive and PartnerBusy: the split gives it no role and the
// summary counts it as no interval.
ExchangeActivityKind unknown_kind() { return static_cast<ExchangeActivityKind>(7); }

TEST(IsExchangeBoundary, ExchangeStepsAndMarkedSynchronizationOnly) {
  struct Case {
    const char* why;
    // Raw StepKind value, cast below, so values outside the known kinds can be tried.
    std::uint16_t kind;
    std::vector<ProfileMetadata> extra;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"an exchange step always", 0, {}, true},
      {"a marked synchronization step", 2, {{"reason", "ExchangeBarrier"}}, true},
      {"the pair may follow another reason entry",
       2,
       {{"reason", "Other"}, {"reason", "ExchangeBarrier"}},
       true},
      {"the value compares with case", 2, {{"reason", "exchangebarrier"}}, false},
      {"the name compares with case", 2, {{"Reason", "ExchangeBarrier"}}, false},
      {"an unmarked synchronization step", 2, {}, false},
      {"a compute step carrying the reason", 1, {{"reason", "ExchangeBarrier"}}, false},
      {"an idle step carrying the reason", 3, {{"reason", "ExchangeBarrier"}}, false},
      {"an unknown kind carrying the reason", 9, {{"reason", "ExchangeBarrier"}}, false},
  };
  // The extra entries are appended after the sample's own metadata, so a marker behind another
  // "reason" entry must still be found.
  for (const Case& c : cases) {
    CycleSample s = sample(1, static_cast<StepKind>(c.kind), "k", 0, 10);
    s.step.metadata.insert(s.step.metadata.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(is_exchange_boundary(s), c.expected) << c.why;
  }
}

// Neither an empty report, an empty tile, a compute step nor a synchronization step without the
// marker yields a barrier.
TEST(ExchangeBoundaries, EmptyWithoutBarrierSamples) {
  EXPECT_THAT(exchange_boundaries(ProfileReport{}), testing::IsEmpty());
  ProfileReport report;
  report.tiles = {TileProfile{0, {}},
                  TileProfile{1,
                              {sample(1, StepKind::Compute, "k", 0, 10),
                               sample(2, StepKind::Synchronization, "s", 10, 20)}}};
  EXPECT_THAT(exchange_boundaries(report), testing::IsEmpty());
}

TEST(ExchangeBoundaries, MarkedSynchronizationJoinsTheExchangeOfOtherTiles) {
  // The value differs only in case, so this step stays out; if it counted, its start 40 and end 45
  // would become the last entry and last exit.
  CycleSample unmarked = sample(5, StepKind::Synchronization, "sync", 40, 45);
  unmarked.step.metadata.push_back({"reason", "exchangeBarrier"});
  ProfileReport report;
  report.tiles = {TileProfile{0, {exchange(5, 0, 30)}},
                  TileProfile{1, {barrier_sync(5, 10, 20), unmarked}}};
  // Tile 0's exchange enters at 0 and leaves at 30; tile 1's marked sync enters at 10, making tile
  // 1 the last arrival with a spread of 10 and 20 cycles after it.
  const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
  ASSERT_EQ(barriers.size(), 1U);
  const ExchangeBoundary& b = barriers[0];
  EXPECT_EQ(b.first_entry, 0U);
  EXPECT_EQ(b.last_entry, 10U);
  EXPECT_EQ(b.last_exit, 30U);
  EXPECT_EQ(b.last_arriving_tile, 1U);
  EXPECT_EQ(b.arrival_spread_cycles, 10U);
  EXPECT_EQ(b.after_last_arrival_cycles, 20U);
}

TEST(ExchangeBoundaries, EqualArrivalsKeepTheFirstTileInProfileOrder) {
  // Tiles 8 and 4 both enter at 10; tile 8 comes first in the report, so it wins although 4 is
  // lower, while the last exit of 30 comes from tile 4.
  ProfileReport report;
  report.tiles = {TileProfile{0, {exchange(1, 0, 5)}}, TileProfile{8, {exchange(1, 10, 20)}},
                  TileProfile{4, {exchange(1, 10, 30)}}};
  const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
  ASSERT_EQ(barriers.size(), 1U);
  EXPECT_EQ(barriers[0].last_arriving_tile, 8U);
  EXPECT_EQ(barriers[0].last_exit, 30U);
}

TEST(ExchangeBoundaries, EverySampleOfOneTileCounts) {
  // Tile 1's later sample gives the last entry 6 and the exit 9, beating tile 0's exit 5, so every
  // sample of a tile is looked at, not only its first.
  ProfileReport report;
  report.tiles = {TileProfile{0, {exchange(1, 0, 5)}},
                  TileProfile{1, {exchange(1, 2, 4), exchange(1, 6, 9)}}};
  const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
  ASSERT_EQ(barriers.size(), 1U);
  EXPECT_EQ(barriers[0].last_entry, 6U);
  EXPECT_EQ(barriers[0].last_arriving_tile, 1U);
  EXPECT_EQ(barriers[0].last_exit, 9U);
}

TEST(ExchangeBoundaries, OrderedByCompletionThenEpochThenPhase) {
  // The last exits are 100, 90, 100 and 100; the 90 barrier leads, then the three at 100 go by
  // epoch before phase, so epoch 0 phase 4 precedes epoch 1 phase 2.
  ProfileReport report;
  report.tiles = {TileProfile{0,
                              {exchange(3, 0, 100), with_epoch(exchange(9, 10, 90), 1),
                               with_epoch(exchange(2, 20, 100), 1), exchange(4, 30, 100)}}};
  EXPECT_THAT(
      exchange_boundaries(report),
      ElementsAre(AllOf(Field(&ExchangeBoundary::epoch, 1U), Field(&ExchangeBoundary::phase, 9U)),
                  AllOf(Field(&ExchangeBoundary::epoch, 0U), Field(&ExchangeBoundary::phase, 3U)),
                  AllOf(Field(&ExchangeBoundary::epoch, 0U), Field(&ExchangeBoundary::phase, 4U)),
                  AllOf(Field(&ExchangeBoundary::epoch, 1U), Field(&ExchangeBoundary::phase, 2U))));
}

TEST(ExchangeBoundaries, ScheduledCyclesAreTheLargestNonZero) {
  struct Case {
    const char* why;
    std::vector<std::uint32_t> event_cycles;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"all zero means no schedule", {0, 0}, std::nullopt},
      {"the larger of two", {30, 40}, 40},
      {"a zero does not hide a schedule", {0, 30}, 30},
  };
  for (const Case& c : cases) {
    ProfileReport report;
    std::uint32_t physical = 0;
    // One tile per value; every sample runs 0 to 10, so only the event cycles differ between the
    // barrier's samples.
    for (std::uint32_t events : c.event_cycles) {
      report.tiles.push_back(TileProfile{physical++, {exchange(1, 0, 10, events)}});
    }
    const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
    ASSERT_EQ(barriers.size(), 1U) << c.why;
    EXPECT_EQ(barriers[0].scheduled_event_cycles, c.expected) << c.why;
  }
}

TEST(ExchangeBoundaries, SampleAcrossTheWrapKeepsAContiguousSpan) {
  // Both samples start before the wrap and end after it: taking tile 0's start as offset 0, its
  // end 30 lies at 50 and tile 1 runs from 10 to 25, so the barrier spans 0 to 50 instead of
  // wrapping to a small value.
  ProfileReport report;
  report.tiles = {TileProfile{0, {exchange(1, kBeforeWrap, 30)}},
                  TileProfile{1, {exchange(1, kBeforeWrap + 10, 5)}}};
  const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
  ASSERT_EQ(barriers.size(), 1U);
  EXPECT_EQ(barriers[0].first_entry, 0U);
  EXPECT_EQ(barriers[0].last_entry, 10U);
  EXPECT_EQ(barriers[0].last_exit, 50U);
  EXPECT_EQ(barriers[0].after_last_arrival_cycles, 40U);
}

TEST(ExchangeBoundaries, OffsetsAreNotCropped) {
  // The second tile starts recording late; its barrier entry keeps that skew.
  ProfileReport report;
  report.tiles = {
      TileProfile{0, {sample(1, StepKind::Compute, "k", 100, 150), exchange(2, 150, 170)}},
      TileProfile{1, {exchange(2, 160, 170)}}};
  // Offsets count from tile 0's first start at 100, so the exchange entries at 150 and 160 become
  // 50 and 60.
  const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
  ASSERT_EQ(barriers.size(), 1U);
  EXPECT_EQ(barriers[0].first_entry, 50U);
  EXPECT_EQ(barriers[0].last_entry, 60U);
}

TEST(CropBoundary, MovesTheBarrierOntoTheCroppedAxis) {
  struct Case {
    const char* why;
    std::uint64_t crop;
    ExchangeBoundary cropped;
  };
  // Entries at 100 and 150, exit at 170, from the last arrival on tile 3.
  const ExchangeBoundary barrier{2, 5, 100, 150, 170, 3, 50, 20, 40};
  // Crop 120: the first entry 100 floors at 0, the last entry becomes 30 and the exit 50, so the
  // spread drops to 30 while 20 after the last arrival remains; epoch, phase, tile and the
  // schedule of 40 never change.
  const std::vector<Case> cases = {
      {"no crop", 0, barrier},
      {"every offset loses the crop", 60, {2, 5, 40, 90, 110, 3, 50, 20, 40}},
      {"a first entry inside the crop shortens the spread", 120, {2, 5, 0, 30, 50, 3, 30, 20, 40}},
      {"a crop past the exit floors everything at 0", 500, {2, 5, 0, 0, 0, 3, 0, 0, 40}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crop_boundary(barrier, c.crop), c.cropped) << c.why;
  }
}

TEST(ExchangeRoleCycles, PrintsEveryFieldByName) {
  EXPECT_EQ(
      testing::PrintToString(ExchangeRoleCycles{1, 2, 3, 4, 5}),
      "ExchangeRoleCycles { send: 1, receive: 2, simultaneous: 3, partner_busy: 4, idle: 5 }");
}

TEST(ExchangeRoleCycles, SplitsTheWindowByRole) {
  using Kind = ExchangeActivityKind;
  struct Case {
    const char* why;
    std::vector<ProfileExchangeActivity> activities;
    std::uint64_t event_cycles;
    ExchangeRoleCycles expected;
  };
  // Worked case: send 2..6 and receive 4..8 in a window of 10 give 4 cycles each, 2 in both
  // (4..6), and idle 0..2 plus 8..10, which is 4.
  const std::vector<Case> cases = {
      {"no activities leave the window idle", {}, 10, {0, 0, 0, 0, 10}},
      {"overlapping send and receive are simultaneous",
       {activity(Kind::Send, 2, 6), activity(Kind::Receive, 4, 8)},
       10,
       {4, 4, 2, 0, 4}},
      {"overlaps of one role count once",
       {activity(Kind::Send, 0, 5), activity(Kind::Send, 3, 8)},
       10,
       {8, 0, 0, 0, 2}},
      {"an interval is clipped to the window",
       {activity(Kind::Receive, 5, 50)},
       20,
       {0, 15, 0, 0, 5}},
      {"an interval after the window is left out",
       {activity(Kind::Send, 25, 30)},
       20,
       {0, 0, 0, 0, 20}},
      {"an interval starting at the window end is left out",
       {activity(Kind::Send, 20, 30)},
       20,
       {0, 0, 0, 0, 20}},
      {"an inverted interval is left out", {activity(Kind::Send, 7, 3)}, 10, {0, 0, 0, 0, 10}},
      {"an empty interval is left out", {activity(Kind::Receive, 4, 4)}, 10, {0, 0, 0, 0, 10}},
      {"partner busy counts beside a send",
       {activity(Kind::PartnerBusy, 0, 10), activity(Kind::Send, 0, 10)},
       10,
       {10, 0, 0, 10, 0}},
      {"touching intervals do not overlap",
       {activity(Kind::Send, 0, 5), activity(Kind::Receive, 5, 10)},
       10,
       {5, 5, 0, 0, 0}},
      {"a window of 0 counts nothing",
       {activity(Kind::Send, 0, 5), activity(Kind::Receive, 2, 9)},
       0,
       {0, 0, 0, 0, 0}},
      {"an unknown kind takes no role", {activity(unknown_kind(), 2, 6)}, 10, {0, 0, 0, 0, 10}},
      {"an unknown kind leaves other roles alone",
       {activity(unknown_kind(), 0, 10), activity(Kind::Receive, 3, 5)},
       10,
       {0, 2, 0, 0, 8}},
      {"idle gaps before, between and after intervals",
       {activity(Kind::PartnerBusy, 7, 9), activity(Kind::Send, 2, 4)},
       12,
       {2, 0, 0, 2, 8}},
  };
  // The last case lists its activities out of start order, so the split must not rely on input
  // order; partner busy beside a send counts in both, as partner_busy is kept apart from the send
  // and receive split.
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_role_cycles(c.activities, c.event_cycles), c.expected) << c.why;
  }
}

// The send ends at the largest 32-bit value while the window is 2^40, so the idle tail must be
// computed in 64 bits.
TEST(ExchangeRoleCycles, WindowBeyond32BitsCountsItsIdleTail) {
  const std::uint64_t window = 1ULL << 40U;
  const std::vector<ProfileExchangeActivity> activities = {
      activity(ExchangeActivityKind::Send, 0, 4294967295U)};
  EXPECT_EQ(exchange_role_cycles(activities, window),
            (ExchangeRoleCycles{4294967295U, 0, 0, 0, window - 4294967295U}));
}

TEST(ExchangeActivitySummary, EmptyProfileGivesTheDefault) {
  EXPECT_EQ(exchange_activity_summary(ProfileReport{}), ExchangeActivitySummary{});
}

TEST(ExchangeActivitySummary, CountsDescribedExchangeSamplesOnly) {
  using Kind = ExchangeActivityKind;
  // Activities but no timeline: counted as an exchange sample only.
  CycleSample no_timeline = exchange(1, 0, 10);
  no_timeline.step.exchange_activities = {activity(Kind::Send, 0, 5)};
  // A timeline but no activities: not described either.
  CycleSample no_activities = exchange(2, 10, 20, 10);
  // Every activity counts as an interval, even one the split leaves out; an
  // unknown kind counts as none.
  CycleSample described = exchange(3, 20, 40, 20);
  // Window 20: the send starts at 30 and is clipped away, receive covers 0..4 and partner busy
  // 2..6, so roles fill 0..6 and idle is 20 - 6 = 14; the unknown kind spanning the window neither
  // takes a role nor cuts idle.
  described.step.exchange_activities = {activity(Kind::Send, 30, 50), activity(Kind::Receive, 0, 4),
                                        activity(Kind::PartnerBusy, 2, 6),
                                        activity(unknown_kind(), 0, 20)};
  // A marked synchronization step is never an exchange sample, even with a
  // description of its own.
  CycleSample sync = barrier_sync(3, 20, 40);
  sync.step.exchange_event_cycles = 20;
  sync.step.exchange_activities = {activity(Kind::Send, 0, 20)};

  ProfileReport report;
  report.tiles = {TileProfile{0, {no_timeline, no_activities, described}}, TileProfile{1, {sync}}};
  const ExchangeActivitySummary summary = exchange_activity_summary(report);
  // Three: the synchronization sample is left out though it joins barrier 3 and carries a
  // description.
  EXPECT_EQ(summary.exchange_samples, 3U);
  EXPECT_EQ(summary.described_samples, 1U);
  EXPECT_EQ(summary.send_intervals, 1U);
  EXPECT_EQ(summary.receive_intervals, 1U);
  EXPECT_EQ(summary.partner_busy_intervals, 1U);
  EXPECT_EQ(summary.estimated_send_work_cycles, 0U);
  EXPECT_EQ(summary.estimated_receive_work_cycles, 4U);
  EXPECT_EQ(summary.estimated_simultaneous_work_cycles, 0U);
  EXPECT_EQ(summary.estimated_partner_busy_work_cycles, 4U);
  EXPECT_EQ(summary.estimated_idle_work_cycles, 14U);
}

TEST(ExchangeActivitySummary, SumsBarriersWithAScheduleOnly) {
  // Barrier 1: spread 10, 30 after the last arrival, scheduled 40 (ran short).
  // Barrier 2: reached by a marked synchronization step, spread 5, 50 after
  // the last arrival, scheduled 20 (overran by 30), no activities anywhere.
  // Barrier 3: no schedule, adds nothing.
  CycleSample sync = barrier_sync(2, 105, 155);
  sync.step.exchange_event_cycles = 20;
  ProfileReport report;
  report.tiles = {
      TileProfile{0, {exchange(1, 0, 20, 40), exchange(2, 100, 120), exchange(3, 200, 900)}},
      TileProfile{1, {exchange(1, 10, 40), sync, exchange(3, 300, 310)}}};
  const ExchangeActivitySummary summary = exchange_activity_summary(report);
  // Six samples less the marked synchronization one.
  EXPECT_EQ(summary.exchange_samples, 5U);
  EXPECT_EQ(summary.described_samples, 0U);
  EXPECT_EQ(summary.scheduled_barriers, 2U);
  // Measured 30 + 50 and scheduled 40 + 20; the boundary total is 0 from barrier 1, floored, plus
  // 30 from barrier 2.
  EXPECT_EQ(summary.measured_phase_cycles, 80U);
  EXPECT_EQ(summary.scheduled_event_cycles, 60U);
  EXPECT_EQ(summary.arrival_wait_cycles, 15U);
  EXPECT_EQ(summary.phase_boundary_cycles, 30U);
}

}  // namespace
}  // namespace zerin_profile

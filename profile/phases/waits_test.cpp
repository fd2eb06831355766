// Wait states, critical path and what-if on small profiles whose answers are
// worked out by hand in the comments. Every profile here has one clock
// (shared_clock), so offsets are the counter values themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "profile/exchange.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "selfcheck/fixture.h"

namespace zerin_profile::phases {
namespace {

using testing::AllOf;
using testing::DoubleEq;
using testing::DoubleNear;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Optional;
using zerin_selfcheck::barrier_sync;
using zerin_selfcheck::sample;

CycleSample compute(std::uint32_t start, std::uint32_t end, std::string_view kernel = "k") {
  return sample(1, StepKind::Compute, kernel, start, end);
}

CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end) {
  return sample(phase, StepKind::Exchange, "exchange", start, end);
}

CycleSample idle(std::uint32_t start, std::uint32_t end) {
  return sample(9, StepKind::Idle, "", start, end);
}

// A report of tiles numbered 0, 1, ... in the given order.
ProfileReport tiles(std::vector<std::vector<CycleSample>> samples) {
  ProfileReport report;
  report.clock_hz = 1000;
  std::uint32_t physical = 0;
  for (auto& tile : samples) {
    report.tiles.push_back(TileProfile{physical++, std::move(tile)});
  }
  return report;
}

// Three tiles over barriers 0/1, 0/2 and 0/3; tile 2 arrives last at each.
//
//   0/1  arrivals 10, 12, 20: slack 20 - 12 = 8, lower median 12, lateness 8,
//        total wait 10 + 8 = 18. Kernel a: 10, 12, 20, typical 12, excess 8
//        = lateness, so a takes all 18.
//   0/2  arrivals 40, 41, 50: slack 9, lateness 9, total wait 19. Tile 2 ran
//        a for 10 (typical 10: no excess) and b for 10 (typical 0: excess 10
//        >= lateness), so b takes all 19.
//   0/3  arrivals 70, 69, 75: slack 5, median 70, lateness 5, total wait
//        5 + 6 = 11. b: 10, 9, 12, typical 10, excess 2 < lateness 5: b takes
//        11 * 2 / 5, "(other)" (tile 2's idle time) 11 * 3 / 5.
ProfileReport straggler() {
  return tiles({
      {compute(0, 10, "a"), exchange(1, 10, 30), compute(30, 40, "a"), exchange(2, 40, 60),
       compute(60, 70, "b"), exchange(3, 70, 80)},
      {compute(0, 12, "a"), exchange(1, 12, 30), compute(30, 41, "a"), exchange(2, 41, 60),
       compute(60, 69, "b"), exchange(3, 69, 80)},
      {compute(0, 20, "a"), exchange(1, 20, 30), compute(30, 40, "a"), compute(40, 50, "b"),
       exchange(2, 50, 60), compute(60, 72, "b"), idle(72, 75), exchange(3, 75, 80)},
  });
}

WaitBlame blame(std::optional<std::string> kernel, double cycles) {
  if (!kernel) {
    return {std::nullopt, std::nullopt, cycles};
  }
  return {"operation 1", std::move(kernel), cycles};
}

TEST(Waits, OneStragglerOverThreeBarriers) {
  // The second argument of waits is the shared_clock flag from the header comment. With true,
  // arrival times are the raw counter values, so the worked numbers in straggler() apply without
  // any shift.
  const WaitReport report = waits(straggler(), true);
  // 9 participations are 3 tiles times 3 barriers, since every tile of straggler() takes part in
  // 0/1, 0/2 and 0/3.
  EXPECT_EQ(report.participations, 9U);
  // The 48 total is the sum of the three barriers' waits worked out above: 18 + 19 + 11.
  EXPECT_EQ(report.total_wait_cycles, 48U);
  // By total wait: 0/2, 0/1, 0/3.
  EXPECT_THAT(report.barriers,
              ElementsAre(BarrierWait{0, 2, 3, 40, 50, 60, 2, 10, 9, 9, 19, {blame("b", 19.0)}},
                          BarrierWait{0, 1, 3, 10, 20, 30, 2, 10, 8, 8, 18, {blame("a", 18.0)}},
                          BarrierWait{0,
                                      3,
                                      3,
                                      69,
                                      75,
                                      80,
                                      2,
                                      6,
                                      5,
                                      5,
                                      11,
                                      {blame(std::nullopt, 11.0 * 3.0 / 5.0),
                                       blame("b", 11.0 * 2.0 / 5.0)}}));
  // Tile 2 imposed every wait; tiles 0 and 1 endured 10 + 10 + 5 and 8 + 9 + 6.
  EXPECT_THAT(report.tiles,
              ElementsAre(TileWait{2, 3, 3, 1.0, 0, 48}, TileWait{0, 3, 0, 0.0, 25, 0},
                          TileWait{1, 3, 0, 0.0, 23, 0}));
  // There are three kernel entries: b, a and the unnamed "(other)" share that comes from tile 2's
  // idle time at 0/3.
  ASSERT_EQ(report.kernels.size(), 3U);
  // share_of_wait is checked against each kernel's blamed cycles divided by the report's total
  // wait of 48. barriers_blamed counts the barriers where the kernel got a share.
  const auto kernel = [](const std::optional<std::string>& name, double cycles,
                         std::size_t barriers) {
    return AllOf(Field(&KernelWait::kernel, name),
                 Field(&KernelWait::blamed_wait_cycles, DoubleEq(cycles)),
                 Field(&KernelWait::share_of_wait, Optional(DoubleEq(cycles / 48.0))),
                 Field(&KernelWait::barriers_blamed, barriers));
  };
  // b gets 19 at 0/2 plus 11 * 2 / 5 = 4.4 at 0/3, over two barriers. "(other)" gets 11 * 3 / 5 =
  // 6.6. The expected order runs 23.4, 18, 6.6.
  EXPECT_THAT(report.kernels, ElementsAre(kernel("b", 19.0 + 4.4, 2), kernel("a", 18.0, 1),
                                          kernel(std::nullopt, 6.6, 1)));
}

TEST(Waits, BarrierFiguresInTheCasesThatDecideThem) {
  // One table row: a reason printed on failure, a profile, and the BarrierWait list waits must
  // return for it.
  struct Case {
    const char* why;
    ProfileReport report;
    std::vector<BarrierWait> barriers;
  };
  // The rows follow the straggler test's layout, matched by its worked numbers: barrier 0/n,
  // participants, first arrival, last arrival, exit, last tile, last minus first arrival, slack,
  // lateness, total wait, then blames. In the tie row, the waits 10 + 0 + 0 + 8 give 18.
  const std::vector<Case> cases = {
      {"a tie for last: the first tile in profile order is last, no slack; arrivals 10, 12, 20, "
       "20 have lower median 12, so lateness 8, all k's excess 20 - 12",
       tiles({{compute(0, 10), exchange(1, 10, 30)},
              {compute(0, 20), exchange(1, 20, 30)},
              {compute(0, 20), exchange(1, 20, 30)},
              {compute(0, 12), exchange(1, 12, 30)}}),
       {{0, 1, 4, 10, 20, 30, 1, 10, 0, 8, 18, {blame("k", 18.0)}}}},
      {"lateness 0 (most tiles tie for last) leaves all the wait to (other)",
       tiles({{compute(0, 10), exchange(1, 10, 30)},
              {compute(0, 20), exchange(1, 20, 30)},
              {compute(0, 20), exchange(1, 20, 30)}}),
       {{0, 1, 3, 10, 20, 30, 1, 10, 0, 0, 10, {blame(std::nullopt, 10.0)}}}},
      {"a barrier of some tiles only: two participants, the lower median is the first arrival",
       tiles({{exchange(1, 0, 10), compute(10, 20), exchange(2, 20, 40)},
              {exchange(1, 0, 10), compute(10, 15)},
              {exchange(1, 0, 10), compute(10, 30), exchange(2, 30, 40)}}),
       {{0, 2, 2, 20, 30, 40, 2, 10, 10, 10, 10, {blame("k", 10.0)}},
        {0, 1, 3, 0, 0, 10, 0, 0, 0, 0, 0, {}}}},
      {"one participant: no slack, no wait",
       tiles({{compute(0, 5), exchange(1, 5, 9)}, {compute(0, 50)}}),
       {{0, 1, 1, 5, 5, 9, 0, 0, 0, 0, 0, {}}}},
      {"a marked synchronization step, then the exchange step: tile 0 arrived at 10, tile 1 at 20 "
       "is last (the barrier analysis's latest start, 30, is tile 0's exchange step)",
       tiles({{compute(0, 10), barrier_sync(1, 10, 30), exchange(1, 30, 40)},
              {compute(0, 20), exchange(1, 20, 40)}}),
       {{0, 1, 2, 10, 20, 40, 1, 10, 10, 10, 10, {blame("k", 10.0)}}}},
      {"the same barrier twice, apart: one participation from the first start to the last end; "
       "the compute before either visit is its work",
       tiles({{compute(0, 4), exchange(1, 4, 6), exchange(2, 6, 9), compute(9, 11),
               exchange(1, 11, 15)},
              {compute(0, 2), exchange(1, 2, 12), exchange(2, 12, 14)}}),
       {{0, 2, 2, 6, 12, 14, 1, 6, 6, 6, 6, {blame(std::nullopt, 6.0)}},
        {0, 1, 2, 2, 4, 15, 0, 2, 2, 2, 2, {blame("k", 2.0)}}}},
      {"a repeat remainder cuts tile 1's compute off: no kernel explains its lateness",
       tiles({{compute(0, 10), exchange(1, 10, 30)},
              {compute(0, 20), sample(3, StepKind::Compute, "repeat-remainder", 20, 22),
               exchange(1, 22, 30)}}),
       {{0, 1, 2, 10, 22, 30, 1, 12, 12, 12, 12, {blame(std::nullopt, 12.0)}}}},
      {"a repeat remainder of no length cuts as well, as in the phase analysis",
       tiles({{compute(0, 10), exchange(1, 10, 30)},
              {compute(0, 20), sample(3, StepKind::Compute, "repeat-remainder", 20, 20),
               exchange(1, 20, 30)}}),
       {{0, 1, 2, 10, 20, 30, 1, 10, 10, 10, 10, {blame(std::nullopt, 10.0)}}}},
  };
  // waits runs on a shared clock here, so the sample times in each row are the arrivals.
  for (const Case& c : cases) {
    EXPECT_EQ(waits(c.report, true).barriers, c.barriers) << c.why;
  }
}

TEST(Waits, ArrivalsAreOnTheCroppedAxis) {
  // Tile 1 starts recording 20 cycles after tile 0, so 20 cycles are cropped:
  // tile 0 arrives at 110 - 100 - 20 = 0 (floored), tile 1 at 140 - 120 = 20.
  const ProfileReport report = tiles(
      {{compute(100, 110), exchange(1, 110, 150)}, {compute(120, 140), exchange(1, 140, 150)}});
  // Without a shared clock, tile 1's 20-cycle later start is cropped. The exit 150 - 120 = 30 and
  // the arrivals 0 and 20 give a wait of 20, all on k.
  EXPECT_THAT(waits(report, false).barriers,
              ElementsAre(BarrierWait{0, 1, 2, 0, 20, 30, 1, 20, 20, 20, 20, {blame("k", 20.0)}}));
  // On one clock, tile 0 arrives at 10 and ran k for 10 (tile 1: 20), the
  // typical 10: k's excess 10 explains a third of the lateness 30.
  EXPECT_THAT(waits(report, true).barriers,
              ElementsAre(BarrierWait{
                  0,
                  1,
                  2,
                  10,
                  40,
                  50,
                  1,
                  30,
                  30,
                  30,
                  30,
                  {blame(std::nullopt, 30.0 * 20.0 / 30.0), blame("k", 30.0 * 10.0 / 30.0)}}));
}

// A barrier sample of zero length on the axis (the crop dropped it, or it
// has no length) makes no participation: the tile does not take part, and a
// barrier with only such samples does not exist. The counted compute before
// it is what the phase analysis gives it, so on a tile that takes no part in
// that barrier it belongs to nothing.
TEST(Waits, DroppedBarrierSamplesTakePartInNothing) {
  // Each row also carries the critical path start, the number of path barriers and the predicted
  // span with k twice as fast. This lets one profile be checked by waits, critical_path and
  // what_if together.
  struct Case {
    const char* why;
    ProfileReport report;
    bool shared_clock;
    std::vector<BarrierWait> barriers;
    std::uint64_t path_start;
    std::size_t path_barriers;
    std::uint64_t predicted_span;  // k twice as fast
  };
  const std::vector<Case> cases = {
      {"tile 1 starts 100 cycles later: the crop drops tile 0's sample of 0/5. Tile 0 then "
       "computes 50-130 and arrives at 0/2 at 130, tile 1 at 120, after 0-120: nothing explains "
       "tile 0's lateness but its late start, where the path starts. k twice as fast: tile 0 "
       "arrives at 90, tile 1 at 60, and both leave 20 cycles later",
       tiles({{exchange(5, 0, 10), compute(150, 230), exchange(2, 230, 250)},
              {compute(100, 220), exchange(2, 220, 250)}}),
       false,
       {{0, 2, 2, 120, 130, 150, 0, 10, 10, 10, 10, {blame(std::nullopt, 10.0)}}},
       50,
       1,
       110},
      {"tile 0's sample of 0/1 has no length: 0/1 is tile 1's alone. Tile 0's compute before it "
       "belongs to no barrier; its 20 cycles after it, to 0/2, where tile 1 (10) is last. k twice "
       "as fast: tile 0 arrives at 20, tile 1 leaves 0/1 at 15 and arrives at 20 as well",
       tiles({{compute(0, 10), barrier_sync(1, 10, 10), compute(10, 30), exchange(2, 30, 40)},
              {compute(0, 20), exchange(1, 20, 25), compute(25, 35), exchange(2, 35, 40)}}),
       true,
       {{0, 2, 2, 30, 35, 40, 1, 5, 5, 5, 5, {blame(std::nullopt, 5.0)}},
        {0, 1, 1, 20, 20, 25, 1, 0, 0, 0, 0, {}}},
       0,
       2,
       25},
      {"every sample of 0/3 has no length: there is no barrier 0/3, and it cuts the compute "
       "before it off from 0/2. Tile 0 is last at 0/2 with 10 of k against tile 1's 3. k twice as "
       "fast: arrivals 15 and 17 (1.5 rounds up)",
       tiles({{compute(0, 10), exchange(3, 10, 10), compute(10, 20), exchange(2, 20, 30)},
              {compute(0, 15), exchange(3, 15, 15), compute(15, 18), exchange(2, 18, 30)}}),
       true,
       {{0, 2, 2, 18, 20, 30, 0, 2, 2, 2, 2, {blame("k", 2.0)}}},
       0,
       1,
       27},
  };
  // For every row, waits and critical_path must agree on which barriers exist. what_if with no
  // changes must reproduce the measured span without model violations.
  for (const Case& c : cases) {
    EXPECT_EQ(waits(c.report, c.shared_clock).barriers, c.barriers) << c.why;
    const Result<CriticalPath> path = critical_path(c.report, c.shared_clock);
    ASSERT_TRUE(path.has_value()) << c.why << ": " << path.error().message;
    EXPECT_EQ(path.value().start, c.path_start) << c.why;
    EXPECT_EQ(path.value().barriers, c.path_barriers) << c.why;
    // An empty WhatIfChanges changes no factor, so predicted and measured spans must be equal,
    // with one BarrierGain per barrier that waits found.
    const Result<WhatIf> same = what_if(c.report, c.shared_clock, {});
    ASSERT_TRUE(same.has_value()) << c.why << ": " << same.error().message;
    EXPECT_EQ(same.value().model_violations, 0U) << c.why;
    EXPECT_EQ(same.value().predicted_span_cycles, same.value().measured_span_cycles) << c.why;
    EXPECT_EQ(same.value().barriers.size(), c.barriers.size()) << c.why;
    // The three parts are kernel factors, tile factors and the balance flag. The fraction {2, 1}
    // makes k twice as fast, which the rows' texts trace.
    const Result<WhatIf> faster = what_if(c.report, c.shared_clock, {{{"k", {2, 1}}}, {}, false});
    ASSERT_TRUE(faster.has_value()) << c.why << ": " << faster.error().message;
    EXPECT_EQ(faster.value().predicted_span_cycles, c.predicted_span) << c.why;
  }
}

TEST(Waits, NoBarriersGiveAnEmptyReport) {
  // Both an empty profile and one whose only samples are a compute on tile 0, with tile 1 having
  // none, contain no barrier.
  for (const ProfileReport& report : {ProfileReport{}, tiles({{compute(0, 10)}, {}})}) {
    EXPECT_EQ(waits(report, true), WaitReport{});
    // No path: the whole run is after it.
    const std::uint64_t end = report.tiles.empty() ? 0 : 10;
    // Apart from the span and the after-path time, a path without barriers keeps every default
    // field.
    CriticalPath none;
    none.profile_span_cycles = end;
    none.after_path_cycles = end;
    EXPECT_EQ(critical_path(report, true).value(), none);
  }
}

TEST(CriticalPath, FollowsTheStragglerBackToTheStart) {
  // Tile 2 arrives last at every barrier, so the path stays on tile 2 from cycle 0 to the exit of
  // 0/3 at 80.
  const CriticalPath path = critical_path(straggler(), true).value();
  EXPECT_EQ(path.start, 0U);
  EXPECT_EQ(path.end, 80U);
  EXPECT_EQ(path.span_cycles, 80U);
  EXPECT_EQ(path.barriers, 3U);
  using Kind = PathSegmentKind;
  // Tile segments run from the previous exit, or 0, to tile 2's arrival. Barrier segments run from
  // that arrival to the exit. The lengths 20 + 10 + 20 + 10 + 15 + 5 add up to the span of 80.
  EXPECT_THAT(path.segments,
              ElementsAre(PathSegment{Kind::Tile, 0, 1, 2, 0, 20, 20},
                          PathSegment{Kind::Barrier, 0, 1, std::nullopt, 20, 30, 10},
                          PathSegment{Kind::Tile, 0, 2, 2, 30, 50, 20},
                          PathSegment{Kind::Barrier, 0, 2, std::nullopt, 50, 60, 10},
                          PathSegment{Kind::Tile, 0, 3, 2, 60, 75, 15},
                          PathSegment{Kind::Barrier, 0, 3, std::nullopt, 75, 80, 5}));
  // a: 20 + 10 on the path, against means (10 + 12 + 20) / 3 and (10 + 11 + 10) / 3;
  // b: 10 + 12, against 10 / 3 and (10 + 9 + 12) / 3.
  const auto kernel = [](const char* name, std::uint64_t cycles, double imbalance) {
    // The operation is "operation 1" because compute() puts every kernel in it. Imbalance is
    // compared with a tolerance since the means are thirds.
    return AllOf(Field(&PathKernel::operation, "operation 1"), Field(&PathKernel::kernel, name),
                 Field(&PathKernel::on_path_cycles, cycles),
                 Field(&PathKernel::imbalance_cycles, DoubleNear(imbalance, 1e-9)));
  };
  // a's imbalance is 30 on the path minus a's per-tile means of 14 and 31/3 at 0/1 and 0/2. b's is
  // 22 minus 10/3 and 31/3.
  EXPECT_THAT(path.kernels, ElementsAre(kernel("a", 30, 30.0 - 14.0 - 31.0 / 3.0),
                                        kernel("b", 22, 22.0 - 10.0 / 3.0 - 31.0 / 3.0)));
  // Compute 20 + 20 + 12 against means 42/3 + 41/3 + 31/3 = 38; idle 3
  // against 3/3; the barriers 10 + 10 + 5, which every tile also spent.
  const auto kind = [](const char* name, std::uint64_t cycles, double imbalance) {
    return AllOf(Field(&PathKind::kind, name), Field(&PathKind::on_path_cycles, cycles),
                 Field(&PathKind::imbalance_cycles, DoubleNear(imbalance, 1e-9)));
  };
  // compute 52 - 38 = 14; barrier 25 - 25 = 0; idle 3 - 1 = 2, since only tile 2 idled, so the
  // mean is 3/3.
  EXPECT_THAT(path.kinds, ElementsAre(kind("compute", 52, 14.0), kind("barrier", 25, 0.0),
                                      kind("idle", 3, 2.0)));
}

TEST(CriticalPath, GapsOnTheLateTileAreUnaccounted) {
  // Tile 1 is late at 0/2 after a gap from 15 to 25 in which it ran
  // nothing; the path starts at the first barrier's late tile (tile 0).
  const CriticalPath path =
      critical_path(
          tiles({{compute(0, 10), exchange(1, 10, 12), compute(12, 20), exchange(2, 20, 30)},
                 {compute(0, 8), exchange(1, 8, 12), compute(12, 15), exchange(2, 25, 30)}}),
          true)
          .value();
  // Tile 0 arrives last at 0/1 (10 against 8), so the path starts there. At 0/2 tile 1 is last,
  // and its segment runs from 0/1's exit at 12 to its arrival at 25.
  EXPECT_THAT(path.segments,
              ElementsAre(Field(&PathSegment::tile, 0U),
                          Field(&PathSegment::kind, PathSegmentKind::Barrier),
                          AllOf(Field(&PathSegment::tile, 1U), Field(&PathSegment::start, 12U),
                                Field(&PathSegment::end, 25U)),
                          Field(&PathSegment::kind, PathSegmentKind::Barrier)));
  EXPECT_THAT(path.kinds,
              ElementsAre(Field(&PathKind::kind, "compute"), Field(&PathKind::kind, "unaccounted"),
                          Field(&PathKind::kind, "barrier")));
  // Compute on the path is tile 0's 0-10 plus tile 1's 12-15.
  EXPECT_EQ(path.kinds[0].on_path_cycles, 10U + 3U);
  // The unaccounted 10 is tile 1's 15-25 gap with no sample.
  EXPECT_EQ(path.kinds[1].on_path_cycles, 10U);
  // Tile 0 had no gap before 0/2: the mean is 5.
  EXPECT_DOUBLE_EQ(path.kinds[1].imbalance_cycles, 5.0);
}

// One barrier, then a tail of kernel k on every tile. Tile 2 is late (30)
// because of kernel "slow"; tile 1 arrives 6 cycles before it (slack 6).
//
//   tile 0  k 0-10,    exchange 10-40, k 40-50
//   tile 1  k 0-24,    exchange 24-40, k 40-50
//   tile 2  slow 0-30, exchange 30-40, k 40-50
ProfileReport one_late_kernel() {
  return tiles({
      {compute(0, 10), exchange(1, 10, 40), compute(40, 50)},
      {compute(0, 24), exchange(1, 24, 40), compute(40, 50)},
      {compute(0, 30, "slow"), exchange(1, 30, 40), compute(40, 50)},
  });
}

TEST(CriticalPath, SaysWhatRunsAfterTheFinalBarrier) {
  // The tails (k 40-50 on every tile) are off the path, which ends at the
  // barrier's last exit; the run ends at the last sample's end.
  const CriticalPath tails = critical_path(one_late_kernel(), true).value();
  // The path ends at 0/1's exit, 40. The tails running to 50 count as after-path time: 50 - 40 =
  // 10.
  EXPECT_EQ(tails.end, 40U);
  EXPECT_EQ(tails.profile_span_cycles, 50U);
  EXPECT_EQ(tails.after_path_cycles, 10U);
  // Every straggler tile ends with 0/3's exchange at 80, so nothing runs after the path.
  const CriticalPath none = critical_path(straggler(), true).value();
  EXPECT_EQ(none.profile_span_cycles, 80U);
  EXPECT_EQ(none.after_path_cycles, 0U);
}

TEST(WhatIf, AnswersWorkedOutOnPaper) {
  struct Case {
    const char* why;
    WhatIfChanges changes;
    std::uint64_t predicted_span;
    // predicted_last_entry is the last arrival at 0/1 under the changes. The measured last arrival
    // is tile 2's 30.
    std::int64_t predicted_last_entry;
  };
  const std::vector<Case> cases = {
      {"no change gives the measured times back", {}, 50, 30},
      {"slow twice as fast arrives at 15, but the barrier only moves by its slack, 6",
       {{{"slow", {2, 1}}}, {}, false},
       44,
       24},
      {"the pair operation:kernel names the kernel too",
       {{{"operation 1:slow", {2, 1}}}, {}, false},
       44,
       24},
      {"tile 2 three times as fast: the same, its arrival (10) is not the last any more",
       {{}, {{2, {3, 1}}}, false},
       44,
       24},
      {"balanced: each tile computes (10 + 24 + 30) / 3 = 21.3, rounded to 21; tails stay 10",
       {{}, {}, true},
       41,
       21},
      {"k twice as slow: tile 1 arrives at 48 and every tail takes 20",
       {{{"k", {1, 2}}}, {}, false},
       78,
       48},
      {"two factors on one kernel multiply: slow 2 x 5 = 10 times as fast is still held by the "
       "slack",
       {{{"slow", {2, 1}}, {"operation 1:slow", {5, 1}}}, {}, false},
       44,
       24},
      {"balance after a speedup spreads the faster compute: (10 + 24 + 15) / 3 = 16.3 -> 16",
       {{{"slow", {2, 1}}}, {}, true},
       36,
       16},
  };
  // All rows use one_late_kernel() on a shared clock. Only the changes and the expected answers
  // differ.
  for (const Case& c : cases) {
    const Result<WhatIf> answer = what_if(one_late_kernel(), true, c.changes);
    ASSERT_TRUE(answer.has_value()) << c.why << ": " << answer.error().message;
    const WhatIf& value = answer.value();
    // The measured span is the profile's own: the tails end at 50 whatever the changes.
    EXPECT_EQ(value.measured_span_cycles, 50U) << c.why;
    EXPECT_EQ(value.predicted_span_cycles, c.predicted_span) << c.why;
    // The gain is signed: with k twice as slow it is 50 - 78 = -28.
    EXPECT_EQ(value.gain_cycles, 50 - static_cast<std::int64_t>(c.predicted_span)) << c.why;
    // gain_share divides the gain by the measured span of 50; for the slack-held rows that is 6 /
    // 50.
    EXPECT_THAT(value.gain_share, Optional(DoubleEq(static_cast<double>(value.gain_cycles) / 50.0)))
        << c.why;
    EXPECT_EQ(value.model_violations, 0U) << c.why;
    // With one barrier, its total move and its own move are both 30 minus the predicted last
    // entry. At 44 that is 30 - 24 = 6.
    EXPECT_THAT(value.barriers,
                ElementsAre(BarrierGain{0, 1, 30, c.predicted_last_entry,
                                        30 - c.predicted_last_entry, 30 - c.predicted_last_entry}))
        << c.why;
  }
}

TEST(WhatIf, GainsAddUpAlongTheChain) {
  // In the straggler profile, b twice as fast on every tile. 0/1 has no b
  // and does not move. Tile 2 reaches 0/2 at 30 + 10 + 5 = 45 (tile 1: 41),
  // so all leave at 45 + 10 = 55. At 0/3 tile 2 arrives at 55 + 6 of b + 3
  // idle = 64 (tiles 0 and 1 at 55 + 5, 9 / 2 = 4.5 rounding to 5), and all
  // leave at 64 + 5 = 69: 0/3 moves 11, 6 of them its own.
  const Result<WhatIf> answer = what_if(straggler(), true, {{{"b", {2, 1}}}, {}, false});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer.value().predicted_span_cycles, 69U);
  // Each BarrierGain gives the barrier, its measured and predicted last entry, its total move and
  // the part it adds itself. At 0/3 it moves 11, of which 5 is carried from 0/2 and 6 is its own.
  EXPECT_THAT(answer.value().barriers,
              ElementsAre(BarrierGain{0, 3, 75, 64, 11, 6}, BarrierGain{0, 2, 50, 45, 5, 5},
                          BarrierGain{0, 1, 20, 20, 0, 0}));
}

TEST(WhatIf, ATileLeavingBeforeTheLastArrivalIsAViolation) {
  // Tile 0 leaves 0/1 at 5, before tile 1 arrives at 10: the model lets it
  // leave at 10 + 0, so its tail ends at 10 + 20 = 30 instead of 25.
  const ProfileReport report = tiles({{exchange(1, 0, 5), compute(5, 25)},
                                      {compute(0, 10), exchange(1, 10, 20), compute(20, 22)}});
  const Result<WhatIf> answer = what_if(report, true, {});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The one violation is tile 0's early exit. The model still predicts 30 rather than 25 even with
  // no changes.
  EXPECT_EQ(answer.value().model_violations, 1U);
  EXPECT_EQ(answer.value().measured_span_cycles, 25U);
  EXPECT_EQ(answer.value().predicted_span_cycles, 30U);
}

TEST(WhatIf, RefusesChangesThatDoNotApply) {
  struct Case {
    const char* why;
    WhatIfChanges changes;
    std::string message;
  };
  // 999999999989 shares no factor with 10^6, so its square over 10^12 stays
  // as it is, with a numerator of 80 bits.
  const Fraction unreducible{999'999'999'989, 1'000'000};
  // Factors must be positive with a nonzero denominator and lie within 0.000001 to 1000000. Each
  // must name a kernel run by a counted compute step, or an existing tile. Combined factors must
  // fit 64-bit terms.
  const std::vector<Case> cases = {
      {"factor 0", {{{"slow", {0, 1}}}, {}, false}, "speed factor 0 of kernel \"slow\""},
      {"just below a millionth",
       {{}, {{1, {999'999, 1'000'000'000'000}}}, false},
       "speed factor 0.000000999999 of tile 1 is outside 0.000001 to 1000000"},
      {"just above a million",
       {{{"k", {1'000'000'000'001, 1'000'000}}}, {}, false},
       "speed factor 1000000.000001 of kernel \"k\" is outside 0.000001 to 1000000"},
      {"no denominator", {{{"k", {1, 0}}}, {}, false}, "speed factor 1/0 of kernel \"k\""},
      {"unknown kernel",
       {{{"fast", {2, 1}}}, {}, false},
       "no counted compute step runs kernel \"fast\""},
      {"exchange is no counted compute",
       {{{"exchange", {2, 1}}}, {}, false},
       "kernel \"exchange\""},
      {"a wrong operation", {{{"operation 2:slow", {2, 1}}}, {}, false}, "\"operation 2:slow\""},
      {"unknown tile", {{}, {{7, {2, 1}}}, false}, "no tile has physical number 7"},
      {"two factors of one kernel whose product needs more than 64 bits",
       {{{"slow", unreducible}, {"operation 1:slow", unreducible}}, {}, false},
       "the speed factors of kernel \"operation 1:slow\" multiply to a fraction whose terms do "
       "not fit in 64 bits"},
      {"a tile's and a kernel's factor that meet on its compute",
       {{{"slow", unreducible}}, {{2, unreducible}}, false},
       "the speed factors of kernel \"operation 1:slow\" and of tile 2 multiply"},
      {"two factors of one tile",
       {{}, {{1, unreducible}, {1, unreducible}}, false},
       "the speed factors of tile 1 multiply"},
  };
  // Each refusal must come with the same error that check_changes gives on the compacted profile.
  // what_if's refusals are exactly check_changes's.
  for (const Case& c : cases) {
    const Result<WhatIf> answer = what_if(one_late_kernel(), true, c.changes);
    ASSERT_FALSE(answer.has_value()) << c.why;
    EXPECT_THAT(answer.error().message, HasSubstr(c.message)) << c.why;
    EXPECT_EQ(check_changes(compact_profile(one_late_kernel()), c.changes), answer.error())
        << c.why;
  }
  // Tile 1 runs no "slow": its factor never meets slow's, so they may be
  // beyond 64 bits together.
  EXPECT_TRUE(what_if(one_late_kernel(), true, {{{"slow", unreducible}}, {{1, unreducible}}, false})
                  .has_value());
}

TEST(WhatIf, ABatchAnswersEachSetAsAlone) {
  // A refused set keeps its own error; the others are answered as one at a
  // time; contradicting orders leave every applicable set without an answer.
  const std::vector<WhatIfChanges> sets = {
      {{{"slow", {2, 1}}}, {}, false},
      {{{"fast", {2, 1}}}, {}, false},
      {{}, {}, true},
      {},
  };
  // The same sets run against one_late_kernel() and against a profile whose tiles meet 0/1 and 0/2
  // in opposite orders.
  const CompactProfile late = compact_profile(one_late_kernel());
  const ProfileReport contradicting =
      tiles({{exchange(1, 0, 5), exchange(2, 5, 10)}, {exchange(2, 0, 5), exchange(1, 5, 10)}});
  for (const CompactProfile& profile : {late, compact_profile(contradicting)}) {
    // With two threads, each answer, value or error, must equal the single what_if for the same
    // set. "fast" stays refused on both profiles while the others depend on the profile.
    const std::vector<Result<WhatIf>> answers = what_ifs(profile, true, sets, Threads{2});
    ASSERT_EQ(answers.size(), sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s) {
      EXPECT_EQ(answers[s], what_if(profile, true, sets[s])) << "set " << s;
    }
  }
  // An empty batch returns no answers, here with the Threads argument left out.
  EXPECT_TRUE(what_ifs(late, true, {}).empty());
}

TEST(WhatIf, FactorsAreExactFractions) {
  // Tile 0 runs kernels a and b, 3 cycles each, before barrier 0/1, tile 1
  // waits for it; then both run 5 cycles of a.
  const ProfileReport report =
      tiles({{compute(0, 3, "a"), compute(3, 6, "b"), exchange(1, 6, 10), compute(10, 15, "a")},
             {exchange(1, 0, 10), compute(10, 15, "a")}});
  struct Case {
    const char* why;
    WhatIfChanges changes;
    std::uint64_t predicted_span;
  };
  // The expected spans show rounding to the nearest cycle with halves up: 1.5 gives 2, 2.5 gives
  // 3, and 5 / 1.2, about 4.17, gives 4.
  const std::vector<Case> cases = {
      {"each kernel's 3 cycles twice as fast are 1.5 each, rounded up to 2 apiece: tile 0 "
       "arrives at 4, the tail of 5 takes 2.5, rounded up to 3",
       {{{"a", {2, 1}}, {"b", {2, 1}}}, {}, false},
       4 + 4 + 3},
      {"the same for the whole tile", {{}, {{0, {2, 1}}}, false}, 4 + 4 + 5},
      {"1.5 and 0.8 make 1.2 exactly: a's 3 cycles take 2.5, rounded up to 3, so tile 0 "
       "arrives at 6 as before, and the tails' 5 / 1.2 round to 4 (in doubles, 1.5 x 0.8 is just "
       "above 1.2: 2.5 would round down)",
       {{{"a", {3, 2}}, {"a", {4, 5}}}, {}, false},
       6 + 4 + 4},
      {"the same as 1.2 written once", {{{"a", {6, 5}}}, {}, false}, 6 + 4 + 4},
  };
  for (const Case& c : cases) {
    const Result<WhatIf> answer = what_if(report, true, c.changes);
    ASSERT_TRUE(answer.has_value()) << c.why << ": " << answer.error().message;
    EXPECT_EQ(answer.value().predicted_span_cycles, c.predicted_span) << c.why;
  }
}

TEST(WhatIf, PredictionsBeyondSixtyThreeBitsAreRefused) {
  // A million times slower twice over (kernel and tile) turns n cycles into
  // n * 10^12: 10^6 cycles make 10^18, which fits; 10^7 make 10^19, which
  // does not.
  const Fraction slowest = kMinimumFactor;
  for (const std::uint32_t length : {1'000'000U, 10'000'000U}) {
    // One compute of length cycles, then a one-cycle exchange, on a single tile.
    const ProfileReport report = tiles({{compute(0, length), exchange(1, length, length + 1)}});
    const Result<WhatIf> answer = what_if(report, true, {{{"k", slowest}}, {{0, slowest}}, false});
    if (length == 1'000'000U) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      // 10^6 cycles times 10^12 make 10^18, plus the exchange's one unchanged cycle.
      EXPECT_EQ(answer.value().predicted_span_cycles, 1'000'000'000'000'000'001U);
    } else {
      ASSERT_FALSE(answer.has_value());
      // The limit in the message is the largest signed 64-bit value, 2^63 - 1.
      EXPECT_THAT(answer.error().message,
                  HasSubstr("the changes predict a time beyond 9223372036854775807 cycles"));
    }
  }
}

TEST(WhatIf, BarriersMetInContradictingOrdersHaveNoAnswer) {
  // Tile 0 meets 0/1, then 0/2; tile 1 the other way round.
  const ProfileReport report = tiles({{exchange(1, 0, 5), exchange(2, 5, 10)},
                                      {exchange(2, 0, 5), exchange(1, 5, 10)},
                                      {exchange(1, 0, 5), exchange(3, 5, 10)}});
  // The conflict text is shared; what_if and critical_path each append which analysis needs one
  // order.
  const std::string conflict =
      "the tiles meet the barriers in no single order: tile 1 meets 0/1 after 0/2, and other "
      "tiles lead from 0/1 back to 0/2; ";
  const Result<WhatIf> answer = what_if(report, true, {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, conflict + "the what-if model needs one order");
  // The critical path needs the same single barrier order as the what-if model and refuses in the
  // same case.
  const Result<CriticalPath> path = critical_path(report, true);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, conflict + "the critical path needs one order");
}

TEST(WhatIf, ComputeCutOffFromWhatFollowsKeepsItsLength) {
  // A zero-length repeat remainder with phase 3; at() copies it and sets its start and end so one
  // template serves both rows.
  const CycleSample remainder = sample(3, StepKind::Compute, "repeat-remainder", 0, 0);
  const auto at = [](CycleSample made, std::uint32_t start, std::uint32_t end) {
    made.start_cycle = start;
    made.end_cycle = end;
    return made;
  };
  struct Case {
    const char* why;
    ProfileReport report;
    std::uint64_t predicted_span;  // k twice as fast
  };
  // A remainder cuts the compute before it off from what follows. That part keeps its measured
  // length while only compute after the remainder is sped up.
  const std::vector<Case> cases = {
      {"before a barrier: tile 0's 10 cycles before the remainder stay, its 8 after it take 4, so "
       "it arrives at 16 and leaves 10 cycles later",
       tiles({{compute(0, 10), at(remainder, 10, 12), compute(12, 20), exchange(1, 20, 30)},
              {exchange(1, 0, 30)}}),
       26},
      {"in a tail: tile 0 arrives at 5 and leaves at 15; of its tail of 22 cycles, the 10 before "
       "the remainder stay and the 10 after it take 5",
       tiles({{compute(0, 10), exchange(1, 10, 20), compute(20, 30), at(remainder, 30, 32),
               compute(32, 42)},
              {exchange(1, 0, 20)}}),
       15 + 22 - 5},
  };
  // Each row makes k twice as fast on a shared clock.
  for (const Case& c : cases) {
    const Result<WhatIf> answer = what_if(c.report, true, {{{"k", {2, 1}}}, {}, false});
    ASSERT_TRUE(answer.has_value()) << c.why << ": " << answer.error().message;
    EXPECT_EQ(answer.value().predicted_span_cycles, c.predicted_span) << c.why;
  }
}

TEST(WhatIf, TilesWithoutBarriersEndAfterTheirOwnCompute) {
  struct Case {
    const char* why;
    ProfileReport report;
    WhatIfChanges changes;
    std::uint64_t predicted_span;
  };
  // Tile 0 reaches barrier 0/1; tile 1 runs 0-60 and reaches none.
  const auto with = [](std::vector<std::vector<CycleSample>> more) {
    std::vector<std::vector<CycleSample>> all{
        {compute(0, 10), exchange(1, 10, 20), compute(20, 30)}, {compute(0, 60)}};
    all.insert(all.end(), more.begin(), more.end());
    return tiles(std::move(all));
  };
  const std::vector<Case> cases = {
      {"k twice as fast: tile 1 ends at 30, tile 0 at 5 + 10 + 5 = 20",
       with({}),
       {{{"k", {2, 1}}}, {}, false},
       30},
      {"balanced: tile 1's run is a tail after no barrier, the only one, so it stays",
       with({}),
       {{}, {}, true},
       60},
      {"balanced with a second tile without barriers: their tails meet at (60 + 20) / 2",
       with({{compute(0, 20)}}),
       {{}, {}, true},
       40},
      {"an empty tile has no tail to balance", with({{}}), {{}, {}, true}, 60},
  };
  // Tile 1's 0-60 compute makes the measured span 60 in every row.
  for (const Case& c : cases) {
    const Result<WhatIf> answer = what_if(c.report, true, c.changes);
    ASSERT_TRUE(answer.has_value()) << c.why << ": " << answer.error().message;
    EXPECT_EQ(answer.value().measured_span_cycles, 60U) << c.why;
    EXPECT_EQ(answer.value().predicted_span_cycles, c.predicted_span) << c.why;
  }
}

}  // namespace
}  // namespace zerin_profile::phases

#include "profile/phases/phase_work.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "selfcheck/fixture.h"

namespace zerin_profile::phases {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing::Optional;
using zerin_selfcheck::activity;
using zerin_selfcheck::barrier_sync;
using zerin_selfcheck::sample;

CycleSample compute(std::uint32_t start, std::uint32_t end, std::string_view kernel = "k",
                    std::uint32_t epoch = 0) {
  CycleSample s = sample(1, StepKind::Compute, kernel, start, end);
  s.step.epoch = epoch;
  return s;
}

CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end) {
  return sample(phase, StepKind::Exchange, "exchange", start, end);
}

CycleSample described(CycleSample s, std::uint32_t event_cycles,
                      std::vector<ProfileExchangeActivity> activities) {
  s.step.exchange_event_cycles = event_cycles;
  s.step.exchange_activities = std::move(activities);
  return s;
}

// A report of tiles numbered 0, 1, ... in the given order.
ProfileReport tiles(std::vector<std::vector<CycleSample>> samples) {
  ProfileReport report;
  report.clock_hz = 1;
  std::uint32_t physical = 0;
  for (auto& tile : samples) {
    report.tiles.push_back(TileProfile{physical++, std::move(tile)});
  }
  return report;
}

testing::Matcher<const PhaseWork&> keyed(std::uint32_t epoch, std::optional<std::uint32_t> phase) {
  return AllOf(Field("epoch", &PhaseWork::epoch, epoch),
               Field("next_exchange_phase", &PhaseWork::next_exchange_phase, phase));
}

testing::Matcher<const KernelWork&> row(std::string_view operation, std::string_view kernel,
                                        std::uint64_t work_cycles) {
  return AllOf(Field("operation", &KernelWork::operation, operation),
               Field("kernel", &KernelWork::kernel, kernel),
               Field("work_cycles", &KernelWork::work_cycles, work_cycles));
}

TEST(Kernels, EmptyInputGivesNoRows) { EXPECT_THAT(kernels({}), IsEmpty()); }

TEST(Kernels, OneRowPerOperationAndKernelPair) {
  const CycleSample first = sample(3, StepKind::Compute, "gemm", 0, 10);
  const CycleSample other_operation = sample(4, StepKind::Compute, "gemm", 0, 10);
  const std::vector<PhaseSample> samples = {
      {0, 0, 4, first}, {0, 6, 9, first}, {1, 2, 8, first}, {0, 1, 2, other_operation}};
  const std::vector<KernelWork> rows = kernels(samples);
  // Three samples on two tiles overlap in time: work exceeds end - start.
  EXPECT_THAT(rows, ElementsAre(KernelWork{"operation 3", "gemm", 3, 2, 13, 6, 0, 9},
                                KernelWork{"operation 4", "gemm", 1, 1, 1, 1, 1, 2}));
}

TEST(Kernels, HeaviestFirstThenEarliestThenByText) {
  const CycleSample copy = sample(9, StepKind::Compute, "copy", 0, 10);
  const CycleSample fill = sample(44, StepKind::Compute, "fill", 2, 6);
  // "operation 44" sorts before "operation 9" by text; the work order wins.
  EXPECT_THAT(kernels(std::vector<PhaseSample>{{0, 0, 10, copy}, {1, 2, 6, fill}}),
              ElementsAre(KernelWork{"operation 9", "copy", 1, 1, 10, 10, 0, 10},
                          KernelWork{"operation 44", "fill", 1, 1, 4, 4, 2, 6}));

  const CycleSample a = sample(1, StepKind::Compute, "b", 0, 0);
  const CycleSample b = sample(1, StepKind::Compute, "a", 0, 0);
  const CycleSample c = sample(2, StepKind::Compute, "a", 0, 0);
  const CycleSample d = sample(0, StepKind::Compute, "z", 0, 0);
  // Equal work: start 1 before start 3; equal work and start: by operation,
  // then kernel.
  EXPECT_THAT(
      kernels(std::vector<PhaseSample>{{0, 3, 8, d}, {0, 1, 6, c}, {0, 1, 6, a}, {0, 1, 6, b}}),
      ElementsAre(row("operation 1", "a", 5), row("operation 1", "b", 5),
                  row("operation 2", "a", 5), row("operation 0", "z", 5)));
}

TEST(PhaseWork, NoBarrierAndNoCountedComputeGiveNoRecords) {
  CycleSample inactive = compute(0, 10);
  inactive.step.metadata.push_back({"active", "false"});
  const std::vector<ProfileReport> reports = {
      ProfileReport{},
      tiles({{}, {}}),
      tiles(
          {{sample(1, StepKind::Idle, "", 0, 5), sample(2, StepKind::Synchronization, "s", 5, 9),
            inactive, compute(10, 10), sample(3, StepKind::Compute, "repeat-remainder", 10, 20)}}),
  };
  for (const ProfileReport& report : reports) {
    EXPECT_THAT(phase_work(report, true), IsEmpty());
    EXPECT_THAT(phase_work(report, false), IsEmpty());
  }
}

TEST(PhaseWork, ComputeAfterTheLastBarrierFormsAnOpenPhaseOfItsOwnEpoch) {
  // The third tile has no samples but still counts in the occupancy.
  const ProfileReport report =
      tiles({{exchange(80, 0, 10), compute(10, 20, "tail", 2)}, {compute(10, 15, "tail", 2)}, {}});
  const std::vector<PhaseWork> records = phase_work(report, true);
  ASSERT_THAT(records, ElementsAre(keyed(0, 80), keyed(2, std::nullopt)));
  const PhaseWork& open = records[1];
  EXPECT_EQ(open.start, 10U);
  EXPECT_EQ(open.end, 20U);
  EXPECT_EQ(open.work_cycles, 15U);
  EXPECT_EQ(open.active_tiles, 2U);
  EXPECT_EQ(open.occupancy, 15.0 / (10.0 * 3.0));
  EXPECT_EQ(open.exchange, std::nullopt);
  EXPECT_EQ(open.exposed_preparation_cycles, std::nullopt);
  EXPECT_EQ(open.exchange_occupancy, std::nullopt);
  EXPECT_THAT(open.kernels, ElementsAre(row("operation 1", "tail", 15)));
  EXPECT_THAT(open.late_tile_kernels, IsEmpty());
  EXPECT_EQ(open.unattributed_before_barrier_cycles, 0U);
}

TEST(PhaseWork, RepeatRemainderCutsComputeOffFromTheNextBarrier) {
  const ProfileReport report =
      tiles({{compute(0, 10, "cut", 4), sample(3, StepKind::Compute, "repeat-remainder", 10, 12),
              exchange(80, 12, 20)}});
  const std::vector<PhaseWork> records = phase_work(report, true);
  ASSERT_THAT(records, ElementsAre(keyed(4, std::nullopt), keyed(0, 80)));
  EXPECT_EQ(records[0].work_cycles, 10U);
  EXPECT_THAT(records[0].kernels, ElementsAre(row("operation 1", "cut", 10)));
  // The barrier closes an empty round: it falls back to its last entry and has
  // nothing on the late tile to measure from.
  const PhaseWork& round = records[1];
  EXPECT_EQ(round.start, 12U);
  EXPECT_EQ(round.end, 12U);
  EXPECT_EQ(round.work_cycles, 0U);
  EXPECT_EQ(round.occupancy, 0.0);
  EXPECT_THAT(round.kernels, IsEmpty());
  EXPECT_EQ(round.unattributed_before_barrier_cycles, 0U);
}

TEST(PhaseWork, SkippedSamplesLeaveComputeWithTheBarrierAfterThem) {
  const auto with_metadata = [](CycleSample s, const char* name, const char* value) {
    s.step.metadata.push_back({name, value});
    return s;
  };
  CycleSample unknown_kind = compute(10, 15);
  unknown_kind.step.kind = static_cast<StepKind>(9);
  struct Case {
    const char* why;
    CycleSample between;
    std::uint64_t work;
  };
  const std::vector<Case> cases = {
      {"inactive compute", with_metadata(compute(10, 15), "active", "false"), 10},
      {"zero-length compute", compute(10, 10), 10},
      {"an idle step", sample(2, StepKind::Idle, "", 10, 15), 10},
      {"an unmarked synchronization step", sample(2, StepKind::Synchronization, "s", 10, 15), 10},
      {"a step of unknown kind", unknown_kind, 10},
      {"active = False is not false and counts", with_metadata(compute(10, 15), "active", "False"),
       15},
  };
  for (const Case& c : cases) {
    const ProfileReport report = tiles({{compute(0, 10), c.between, exchange(80, 15, 20)}});
    const std::vector<PhaseWork> records = phase_work(report, true);
    ASSERT_THAT(records, ElementsAre(keyed(0, 80))) << c.why;
    EXPECT_EQ(records[0].work_cycles, c.work) << c.why;
    EXPECT_EQ(records[0].start, 0U) << c.why;
  }
}

TEST(PhaseWork, ComputeOfOtherEpochsBelongsToTheClosingBarrier) {
  CycleSample barrier = exchange(80, 10, 20);
  barrier.step.epoch = 1;
  CycleSample other = exchange(80, 12, 20);
  other.step.epoch = 1;
  const ProfileReport report =
      tiles({{compute(0, 10, "k", 3), barrier}, {compute(0, 4, "k", 5), other}});
  const std::vector<PhaseWork> records = phase_work(report, true);
  ASSERT_THAT(records, ElementsAre(keyed(1, 80)));
  EXPECT_EQ(records[0].work_cycles, 14U);
  EXPECT_EQ(records[0].active_tiles, 2U);
}

TEST(PhaseWork, CropMovesBarriersAndSamples) {
  // Origin 100; tile 1 starts recording at 120, so 20 cycles are cropped.
  const ProfileReport report = tiles({
      {exchange(70, 100, 105), compute(105, 112, "early"), compute(112, 130, "main"),
       exchange(80, 130, 150)},
      {exchange(70, 120, 126), compute(126, 131, "c"), exchange(80, 140, 150)},
  });
  const std::vector<PhaseWork> records = phase_work(report, false);
  ASSERT_THAT(records, ElementsAre(keyed(0, 70), keyed(0, 80)));

  // Barrier 70 lay mostly inside the crop: both entries floor at 0 and its
  // spread is taken from the cropped values.
  ASSERT_TRUE(records[0].exchange.has_value());
  EXPECT_EQ(records[0].exchange->first_entry, 0U);
  EXPECT_EQ(records[0].exchange->last_entry, 0U);
  EXPECT_EQ(records[0].exchange->last_exit, 6U);
  EXPECT_EQ(records[0].exchange->arrival_spread_cycles, 0U);
  EXPECT_EQ(records[0].exchange->after_last_arrival_cycles, 6U);
  EXPECT_EQ(records[0].start, 0U);

  // "early" lies wholly inside the crop and is not counted; "main" keeps only
  // its part after the crop.
  const PhaseWork& phase = records[1];
  ASSERT_TRUE(phase.exchange.has_value());
  EXPECT_EQ(phase.exchange->first_entry, 10U);
  EXPECT_EQ(phase.exchange->last_entry, 20U);
  EXPECT_EQ(phase.exchange->last_exit, 30U);
  EXPECT_EQ(phase.exchange->arrival_spread_cycles, 10U);
  EXPECT_EQ(phase.exchange->last_arriving_tile, 1U);
  EXPECT_EQ(phase.start, 0U);
  EXPECT_EQ(phase.end, 11U);
  EXPECT_EQ(phase.work_cycles, 15U);
  EXPECT_THAT(phase.kernels,
              ElementsAre(row("operation 1", "main", 10), row("operation 1", "c", 5)));
  EXPECT_THAT(phase.late_tile_kernels, ElementsAre(row("operation 1", "c", 5)));
  EXPECT_THAT(phase.exposed_preparation_cycles, Optional(14U));  // 20 - 6
  EXPECT_EQ(phase.unattributed_before_barrier_cycles, 9U);       // 20 - 11
}

TEST(PhaseWork, ExposedPreparationNeedsExactlyOnePrecedingBarrier) {
  const ProfileReport report = tiles({
      {exchange(70, 0, 5), compute(5, 10), exchange(90, 10, 20)},
      {exchange(71, 0, 6), compute(6, 9), exchange(90, 12, 20)},
  });
  const std::vector<PhaseWork> records = phase_work(report, true);
  ASSERT_THAT(records, ElementsAre(keyed(0, 70), keyed(0, 71), keyed(0, 90)));
  EXPECT_EQ(records[2].exposed_preparation_cycles, std::nullopt);
  // The late tile's own compute is the reference, not its earlier barrier.
  EXPECT_EQ(records[2].unattributed_before_barrier_cycles, 3U);
}

TEST(PhaseWork, ExchangeOccupancyDividesByScheduleTimesEveryTile) {
  using Kind = ExchangeActivityKind;
  const ProfileReport report = tiles({
      {compute(0, 10), described(exchange(80, 10, 20), 10,
                                 {activity(Kind::Send, 0, 4), activity(Kind::Receive, 2, 6)})},
      {described(exchange(80, 10, 20), 10, {activity(Kind::PartnerBusy, 0, 10)})},
      {},
  });
  const std::vector<PhaseWork> records = phase_work(report, true);
  ASSERT_THAT(records, ElementsAre(keyed(0, 80)));
  EXPECT_EQ(records[0].occupancy, 10.0 / (10.0 * 3.0));
  // Tile 0 sends or receives in 6 cycles, tile 1 in none.
  EXPECT_THAT(records[0].exchange_occupancy, Optional(6.0 / (10.0 * 3.0)));

  // Without an event timeline the exchange is not described.
  const ProfileReport undescribed = tiles({{compute(0, 10), exchange(80, 10, 20)}});
  EXPECT_EQ(phase_work(undescribed, true).at(0).exchange_occupancy, std::nullopt);
}

// A tile may reach one barrier through a marked synchronization step and then
// the exchange step of the same epoch and phase. The two are one barrier: the
// second must not become the predecessor of the first.
TEST(PhaseWork, TwoSamplesOfOneBarrierOnATileAreOneBarrier) {
  using Kind = ExchangeActivityKind;
  // Without an earlier barrier there is no predecessor at all. Tile 0 arrives
  // last with no compute, so nothing on it measures unattributed cycles. Both
  // of its samples add exchange work.
  const ProfileReport alone = tiles({
      {described(barrier_sync(80, 10, 12), 10, {activity(Kind::Send, 0, 4)}),
       described(exchange(80, 14, 20), 10, {activity(Kind::Receive, 0, 6)})},
      {compute(0, 8), exchange(80, 9, 20)},
  });
  const std::vector<PhaseWork> first = phase_work(alone, true);
  ASSERT_THAT(first, ElementsAre(keyed(0, 80)));
  ASSERT_TRUE(first[0].exchange.has_value());
  EXPECT_EQ(first[0].exchange->last_entry, 14U);
  EXPECT_EQ(first[0].exchange->last_arriving_tile, 0U);
  EXPECT_EQ(first[0].exposed_preparation_cycles, std::nullopt);
  EXPECT_EQ(first[0].unattributed_before_barrier_cycles, 0U);
  EXPECT_THAT(first[0].exchange_occupancy, Optional(10.0 / (10.0 * 2.0)));
  EXPECT_EQ(first[0].work_cycles, 8U);

  // With an earlier barrier on both tiles, that barrier is the one predecessor
  // and the late tile's exit from it is the reference.
  const ProfileReport after = tiles({
      {exchange(70, 0, 5), barrier_sync(80, 10, 12), exchange(80, 14, 20)},
      {exchange(70, 0, 6), compute(6, 9), exchange(80, 9, 20)},
  });
  const std::vector<PhaseWork> second = phase_work(after, true);
  ASSERT_THAT(second, ElementsAre(keyed(0, 70), keyed(0, 80)));
  EXPECT_THAT(second[1].exposed_preparation_cycles, Optional(8U));  // 14 - 6
  EXPECT_EQ(second[1].unattributed_before_barrier_cycles, 9U);      // 14 - 5
}

}  // namespace
}  // namespace zerin_profile::phases

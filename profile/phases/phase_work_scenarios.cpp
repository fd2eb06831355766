/*
 * Scenario checks of phase_work on hand-built reports, all through the record overload with a
 * clock of 1. Each scenario lays out tiles whose samples exercise one rule of the barrier
 * grouping: compute of different local indices closing at one barrier, empty rounds and epochs
 * kept apart with a repeat remainder in between, and a marked synchronization step deciding the
 * last arrival. Most checks use the shared clock; the first scenario also checks the cropped axis.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "profile/phases/phase_work.h"
#include "selfcheck/fixture.h"
#include "selfcheck/scenario.h"

namespace zerin_profile::phases {
namespace {

using zerin_selfcheck::sample;

// Returns the record closing at barrier `phase`, or nullptr.
const PhaseWork* find_phase(const std::vector<PhaseWork>& records, std::uint32_t phase) {
  // Open phases never match, since an absent phase compares unequal to any number; with several
  // records of one phase, the first in (start, epoch, phase) order is returned.
  const auto found = std::find_if(records.begin(), records.end(), [phase](const PhaseWork& r) {
    return r.next_exchange_phase == phase;
  });
  return found == records.end() ? nullptr : &*found;
}

}  // namespace

// Tile 0 computes 0..10 and enters at 12, tile 1 computes 2..6 and enters at 9, and tile 2 only
// enters, at 0. Phases 9 and 44 still close at barrier 80 together.
ZERIN_SCENARIO(groups_different_local_indices_at_the_same_barrier) {
  ProfileReport report;
  report.clock_hz = 1;
  report.tiles = {
      TileProfile{0,
                  {sample(9, StepKind::Compute, "copy", 0, 10),
                   sample(80, StepKind::Exchange, "exchange", 12, 20)}},
      TileProfile{1,
                  {sample(44, StepKind::Compute, "fill", 2, 6),
                   sample(80, StepKind::Exchange, "exchange", 9, 20)}},
      TileProfile{2, {sample(80, StepKind::Exchange, "exchange", 0, 20)}},
  };

  const std::vector<PhaseWork> groups = phase_work(report, true);
  ASSERT_EQ(groups.size(), 1U);
  const PhaseWork& group = groups[0];
  ASSERT_EQ(group.epoch, 0U);
  ASSERT_EQ(group.next_exchange_phase, std::optional<std::uint32_t>(80));
  ASSERT_EQ(group.span_cycles, 10U);
  ASSERT_EQ(group.work_cycles, 14U);
  ASSERT_EQ(group.active_tiles, 2U);
  // 14 work cycles over a span of 10 times 3 tiles, tile 2 included though it has no compute.
  ASSERT_EQ(group.occupancy, 0.4666666666666667);
  ASSERT_FALSE(group.late_tile_kernels.empty());
  ASSERT_EQ(group.late_tile_kernels[0].kernel, "copy");
  // Tile 0 enters last, at 12, and its compute ends at 10: 12 - 10.
  ASSERT_EQ(group.unattributed_before_barrier_cycles, 2U);

  ASSERT_TRUE(group.exchange.has_value());
  ASSERT_EQ(group.exchange->first_entry, 0U);
  ASSERT_EQ(group.exchange->last_entry, 12U);
  ASSERT_EQ(group.exchange->last_exit, 20U);
  ASSERT_EQ(group.exchange->last_arriving_tile, 0U);
  // No event timeline is set on the exchange samples, so the exchange is not described; with no
  // earlier barrier there is no preparation to expose either.
  ASSERT_EQ(group.exchange_occupancy, std::nullopt);
  ASSERT_EQ(group.exposed_preparation_cycles, std::nullopt);
  ASSERT_EQ(group.kernels.size(), 2U);
  ASSERT_EQ(group.kernels[0].kernel, "copy");
  ASSERT_EQ(group.kernels[0].work_cycles, 10U);
  ASSERT_EQ(group.kernels[1].kernel, "fill");
  ASSERT_EQ(group.kernels[1].work_cycles, 4U);

  // Cropped by the latest first-sample start, 2.
  const std::vector<PhaseWork> cropped = phase_work(report, false);
  ASSERT_FALSE(cropped.empty());
  // After the crop of 2, "copy" runs 0..8 and "fill" 0..4, so work is 8 + 4.
  ASSERT_EQ(cropped[0].start, 0U);
  ASSERT_EQ(cropped[0].end, 8U);
  ASSERT_EQ(cropped[0].work_cycles, 12U);
}

// On one tile, barrier (0, 9), barrier (1, 9), "copy" in epoch 1, a repeat remainder, "norm", then
// barrier (0, 10). The remainder cuts "copy" off into an open phase of epoch 1.
ZERIN_SCENARIO(preserves_empty_rounds_epochs_and_opaque_repeat_boundaries) {
  CycleSample second_round = sample(9, StepKind::Exchange, "exchange", 10, 20);
  second_round.step.epoch = 1;
  CycleSample copy = sample(7, StepKind::Compute, "copy", 20, 24);
  copy.step.epoch = 1;
  ProfileReport report;
  report.clock_hz = 1;
  report.tiles = {TileProfile{0,
                              {sample(9, StepKind::Exchange, "exchange", 0, 10), second_round, copy,
                               sample(4, StepKind::Compute, "repeat-remainder", 24, 1000),
                               sample(5, StepKind::Compute, "norm", 1000, 1010),
                               sample(10, StepKind::Exchange, "exchange", 1012, 1020)}}};

  const std::vector<PhaseWork> groups = phase_work(report, true);
  ASSERT_EQ(groups.size(), 4U);
  // "copy" 4 plus "norm" 10; the remainder itself is never counted.
  ASSERT_EQ(
      std::accumulate(groups.begin(), groups.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const PhaseWork& g) { return sum + g.work_cycles; }),
      14U);
  // The same phase in epochs 0 and 1 gives two barriers, not one.
  ASSERT_EQ(std::count_if(groups.begin(), groups.end(),
                          [](const PhaseWork& g) { return g.next_exchange_phase == 9U; }),
            2);
  const PhaseWork* closing = find_phase(groups, 10);
  ASSERT_NE(closing, nullptr);
  ASSERT_EQ(closing->kernels.size(), 1U);
  ASSERT_EQ(closing->kernels[0].kernel, "norm");
  ASSERT_TRUE(std::any_of(
      groups.begin(), groups.end(),
      [](const PhaseWork& g) { return g.epoch == 1 && !g.next_exchange_phase.has_value(); }))
      << "assertion failed: groups.iter().any(|g| g.epoch == 1 && "
         "g.next_exchange_phase.is_none())";

  // In order of start: (0, 9), (1, 9), the open phase of epoch 1, (0, 10).
  ASSERT_EQ(groups[0].epoch, 0U);
  ASSERT_EQ(groups[0].next_exchange_phase, std::optional<std::uint32_t>(9));
  ASSERT_EQ(groups[0].start, 0U);
  ASSERT_EQ(groups[1].epoch, 1U);
  ASSERT_EQ(groups[1].next_exchange_phase, std::optional<std::uint32_t>(9));
  ASSERT_EQ(groups[1].start, 10U);
  // Barrier (1, 9) is entered at 10, when barrier (0, 9) exits: 10 - 10.
  ASSERT_EQ(groups[1].exposed_preparation_cycles, std::optional<std::uint64_t>(0));
  ASSERT_EQ(groups[2].epoch, 1U);
  ASSERT_EQ(groups[2].next_exchange_phase, std::nullopt);
  ASSERT_EQ(groups[2].start, 20U);
  ASSERT_EQ(groups[3].epoch, 0U);
  ASSERT_EQ(groups[3].next_exchange_phase, std::optional<std::uint32_t>(10));
  ASSERT_EQ(groups[3].start, 1000U);
  ASSERT_EQ(groups[3].exposed_preparation_cycles, std::nullopt);
  // "norm" ends at 1010 and the barrier is entered at 1012.
  ASSERT_EQ(groups[3].unattributed_before_barrier_cycles, 2U);
}

ZERIN_SCENARIO(synchronization_only_tiles_can_determine_barrier_arrival) {
  CycleSample exchange = sample(80, StepKind::Exchange, "exchange", 10, 100);
  exchange.step.exchange_event_cycles = 30;
  CycleSample sync = sample(80, StepKind::Synchronization, "sync", 60, 70);
  // The reason marks this step as a barrier sample of phase 80 on tile 1, so it arrives at 60,
  // after tile 0's exchange entry at 10.
  sync.step.metadata.push_back({"reason", "ExchangeBarrier"});
  ProfileReport report;
  report.clock_hz = 1;
  report.tiles = {TileProfile{0, {exchange}},
                  TileProfile{1,
                              {sample(2, StepKind::Compute, "copy", 0, 60), sync,
                               sample(81, StepKind::Exchange, "exchange", 80, 120)}}};

  const std::vector<PhaseWork> groups = phase_work(report, true);
  const PhaseWork* group = find_phase(groups, 80);
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(group->exchange.has_value());
  ASSERT_EQ(group->exchange->last_entry, 60U);
  ASSERT_EQ(group->exchange->last_arriving_tile, 1U);
  ASSERT_FALSE(group->late_tile_kernels.empty());
  ASSERT_EQ(group->late_tile_kernels[0].kernel, "copy");
  ASSERT_EQ(group->work_cycles, 60U);
  const PhaseWork* next = find_phase(groups, 81);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->work_cycles, 0U);

  // Record 80 comes first, then record 81.
  ASSERT_EQ(groups.size(), 2U);
  ASSERT_EQ(groups[0].next_exchange_phase, std::optional<std::uint32_t>(80));
  ASSERT_EQ(group->start, 0U);
  ASSERT_EQ(group->end, 60U);
  // "copy" works 60 cycles over a span of 60 times 2 tiles.
  ASSERT_EQ(group->occupancy, 0.5);
  ASSERT_EQ(group->unattributed_before_barrier_cycles, 0U);
  ASSERT_EQ(group->exposed_preparation_cycles, std::nullopt);
  // The schedule is 30 cycles but no activity sends or receives: 0 / (30 * 2).
  ASSERT_EQ(group->exchange_occupancy, std::optional<double>(0.0));
  ASSERT_EQ(next->start, 80U);
  ASSERT_EQ(next->end, 80U);
  // Barrier 81 is entered at 80; the latest exit of barrier 80 is 100, so 80 - 100 floors at 0.
  ASSERT_EQ(next->exposed_preparation_cycles, std::optional<std::uint64_t>(0));
  // Tile 1 has no compute before barrier 81, so its exit from the synchronization step at 70 is
  // the reference: 80 - 70.
  ASSERT_EQ(next->unattributed_before_barrier_cycles, 10U);
}

}  // namespace zerin_profile::phases

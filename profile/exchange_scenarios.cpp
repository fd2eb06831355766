/*
 * Scenario checks of the exchange analysis: one profile whose first barrier straddles a 32-bit
 * counter wrap and whose phase recurs in a later epoch, and a randomized comparison of
 * exchange_role_cycles against a plain count over every cycle of the window. The randomized check
 * draws only non-empty intervals inside the window, so clipping, inverted intervals and unknown
 * kinds are left to the unit tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "profile/exchange.h"
#include "selfcheck/fixture.h"
#include "selfcheck/scenario.h"

namespace zerin_profile {
namespace {

// Returns the role split counted cycle by cycle, the slow obvious way.
ExchangeRoleCycles count_cycle_by_cycle(const std::vector<ProfileExchangeActivity>& activities,
                                        std::uint64_t event_cycles) {
  // Costs O(window × activities); each cycle is classed by which roles some activity covers, so
  // overlaps of one role count once and any other kind sets no flag.
  ExchangeRoleCycles expected;
  for (std::uint64_t cycle = 0; cycle < event_cycles; ++cycle) {
    bool send = false;
    bool receive = false;
    bool partner_busy = false;
    for (const ProfileExchangeActivity& activity : activities) {
      if (activity.start_cycle <= cycle && cycle < activity.end_cycle) {
        send = send || activity.kind == ExchangeActivityKind::Send;
        receive = receive || activity.kind == ExchangeActivityKind::Receive;
        partner_busy = partner_busy || activity.kind == ExchangeActivityKind::PartnerBusy;
      }
    }
    expected.send += send ? 1 : 0;
    expected.receive += receive ? 1 : 0;
    expected.simultaneous += send && receive ? 1 : 0;
    expected.partner_busy += partner_busy ? 1 : 0;
    expected.idle += !send && !receive && !partner_busy ? 1 : 0;
  }
  return expected;
}

}  // namespace

// Taking early's start as offset 0, late's start 5 lies 25 cycles on past the wrap, so the spread
// is 25; the exits fall at 70 and 75, leaving 50 cycles after the last arrival, 10 over the
// schedule of 40. The epoch-1 sample forms a second, unscheduled barrier that the summary leaves
// out.
ZERIN_SCENARIO(boundaries_separate_arrival_skew_and_preserve_epochs_across_clock_wrap) {
  using zerin_selfcheck::sample;
  CycleSample early = sample(7, StepKind::Exchange, "exchange", 4294967276U, 50);
  early.step.exchange_event_cycles = 40;
  CycleSample late = sample(7, StepKind::Exchange, "exchange", 5, 55);
  late.step.exchange_event_cycles = 40;
  CycleSample repeated = sample(7, StepKind::Exchange, "exchange", 80, 100);
  repeated.step.epoch = 1;

  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles = {TileProfile{2, {early, repeated}}, TileProfile{3, {late}}};

  const std::vector<ExchangeBoundary> barriers = exchange_boundaries(report);
  ASSERT_EQ(barriers.size(), 2U);
  ASSERT_EQ(barriers[0].arrival_spread_cycles, 25U);
  ASSERT_EQ(barriers[0].after_last_arrival_cycles, 50U);
  ASSERT_EQ(barriers[0].scheduled_event_cycles, std::optional<std::uint64_t>(40));
  ASSERT_EQ(barriers[0].last_arriving_tile, 3U);
  ASSERT_EQ(barriers[1].epoch, 1U);
  ASSERT_EQ(barriers[1].scheduled_event_cycles, std::nullopt);

  const ExchangeActivitySummary summary = exchange_activity_summary(report);
  ASSERT_EQ(summary.arrival_wait_cycles, 25U);
  ASSERT_EQ(summary.measured_phase_cycles, 50U);
  ASSERT_EQ(summary.phase_boundary_cycles, 10U);
}

ZERIN_SCENARIO(randomized_exchange_role_accounting_tracks_simultaneous_intervals) {
  std::mt19937_64 generator(0x65786368726F6C65ULL);
  for (int iteration = 0; iteration < 256; ++iteration) {
    const std::uint32_t event_cycles =
        std::uniform_int_distribution<std::uint32_t>(1, 200)(generator);
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 40)(generator);
    std::vector<ProfileExchangeActivity> activities;
    for (std::size_t index = 0; index < count; ++index) {
      ProfileExchangeActivity activity;
      // A start below the window end and an end above the start keep every interval non-empty and
      // inside [0, event_cycles).
      activity.start_cycle =
          std::uniform_int_distribution<std::uint32_t>(0, event_cycles - 1)(generator);
      activity.kind = static_cast<ExchangeActivityKind>(
          std::uniform_int_distribution<std::uint16_t>(0, 2)(generator));
      activity.end_cycle = std::uniform_int_distribution<std::uint32_t>(activity.start_cycle + 1,
                                                                        event_cycles)(generator);
      activities.push_back(activity);
    }
    ASSERT_EQ(exchange_role_cycles(activities, event_cycles),
              count_cycle_by_cycle(activities, event_cycles));
  }
}

}  // namespace zerin_profile

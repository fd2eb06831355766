// The exchange analysis over compact profiles: agreement with the record-based
// reference on random profiles, and the chunk seams where partial results meet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/exchange.h"
#include "profile/reference/random_profile.h"
#include "profile/reference/reference_analysis.h"
#include "profile/reference/step_tables.h"
#include "selfcheck/fixture.h"

namespace zerin_profile {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::Optional;
using zerin_selfcheck::activity;
using zerin_selfcheck::sample;

CycleSample exchange(std::uint32_t phase, std::uint32_t start, std::uint32_t end,
                     std::uint32_t event_cycles = 0) {
  CycleSample s = sample(phase, StepKind::Exchange, "exchange", start, end);
  s.step.exchange_event_cycles = event_cycles;
  return s;
}

// Returns the index of the chunk holding tile entry `tile`.
std::size_t chunk_of(const CompactProfile& profile, std::size_t tile) {
  const std::vector<TileChunk> chunks = tile_chunks(profile);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (tile >= chunks[c].first_tile && tile < chunks[c].last_tile) {
      return c;
    }
  }
  ADD_FAILURE() << "tile " << tile << " lies in no chunk";
  return 0;
}

// Checks both analyses of the report against the reference: over the compact
// form with one and with three threads, over a step table of one step per
// sample, and through the record overloads.
void expect_agreement(const ProfileReport& report) {
  const std::vector<ExchangeBoundary> barriers = zerin_reference::exchange_boundaries(report);
  const ExchangeActivitySummary summary = zerin_reference::exchange_activity_summary(report);
  const CompactProfile compact = compact_profile(report);
  const CompactProfile uninterned = zerin_reference::uninterned_profile(report);
  for (const std::size_t threads : {1U, 3U}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EXPECT_EQ(exchange_boundaries(compact, Threads{threads}), barriers);
    EXPECT_EQ(exchange_boundaries(uninterned, Threads{threads}), barriers);
    EXPECT_EQ(exchange_activity_summary(compact, Threads{threads}), summary);
    EXPECT_EQ(exchange_activity_summary(uninterned, Threads{threads}), summary);
  }
  EXPECT_EQ(exchange_boundaries(report), barriers);
  EXPECT_EQ(exchange_activity_summary(report), summary);
}

TEST(CompactExchange, AgreesWithTheReferenceOnRandomProfiles) {
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    expect_agreement(zerin_reference::random_profile(seed));
  }
  // Larger profiles put several tiles into a chunk.
  const zerin_reference::RandomProfileOptions larger{
      .most_tiles = 40, .most_samples_per_tile = 150, .distinct_steps = 40};
  for (std::uint64_t seed = 1000; seed < 1060; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", larger");
    expect_agreement(zerin_reference::random_profile(seed, larger));
  }
}

TEST(CompactExchange, LastArrivalAcrossChunks) {
  // Nine tiles of one barrier sample each make several chunks; physical
  // numbers fall, so the first in profile order is not the lowest number.
  struct Case {
    const char* why;
    std::vector<std::uint32_t> starts;  // per tile entry
    std::uint32_t late_tile;            // physical number
  };
  const std::vector<Case> cases = {
      {"a tie across chunks keeps the earlier chunk's tile", {0, 40, 0, 0, 0, 0, 40, 0, 0}, 99},
      {"a strictly later start in a later chunk replaces", {0, 40, 0, 0, 0, 0, 41, 0, 0}, 94},
      {"a tie within the later chunk keeps its first tile", {0, 0, 0, 0, 0, 0, 40, 40, 0}, 94},
  };
  for (const Case& c : cases) {
    ProfileReport report{1, {}};
    for (std::size_t t = 0; t < c.starts.size(); ++t) {
      report.tiles.push_back(
          {static_cast<std::uint32_t>(100 - t), {exchange(1, c.starts[t], c.starts[t] + 10)}});
    }
    const CompactProfile profile = compact_profile(report);
    ASSERT_NE(chunk_of(profile, 1), chunk_of(profile, 6)) << c.why;
    for (const std::size_t threads : {1U, 3U}) {
      EXPECT_THAT(exchange_boundaries(profile, Threads{threads}),
                  ElementsAre(AllOf(Field(&ExchangeBoundary::last_arriving_tile, c.late_tile),
                                    Field(&ExchangeBoundary::first_entry, 0U))))
          << c.why << ", " << threads << " threads";
    }
  }
}

TEST(CompactExchange, StepsNoSampleUsesAddNothing) {
  using Kind = ExchangeActivityKind;
  CycleSample described = exchange(1, 0, 10, 20);
  described.step.exchange_activities = {activity(Kind::Send, 0, 5), activity(Kind::Receive, 3, 9)};
  CompactProfileBuilder builder(1);
  // A described exchange step of a barrier of its own that no sample runs.
  CycleSample unused = exchange(2, 0, 10, 30);
  unused.step.exchange_activities = {activity(Kind::Send, 0, 30)};
  builder.add_step(unused.step);
  const StepId used = builder.add_step(described.step);
  // Nine tiles run the one step, so its facts count nine times.
  for (std::uint32_t t = 0; t < 9; ++t) {
    builder.add_tile({t, {used}, {t}, {t + 10}});
  }
  const CompactProfile profile = std::move(builder).build().value();

  EXPECT_THAT(exchange_boundaries(profile, Threads{2}),
              ElementsAre(AllOf(Field(&ExchangeBoundary::phase, 1U),
                                Field(&ExchangeBoundary::last_arriving_tile, 8U),
                                Field(&ExchangeBoundary::scheduled_event_cycles, Optional(20U)))));
  ExchangeActivitySummary expected;
  expected.exchange_samples = 9;
  expected.described_samples = 9;
  expected.send_intervals = 9;
  expected.receive_intervals = 9;
  const std::uint64_t uses = 9;
  expected.estimated_send_work_cycles = uses * 5;
  expected.estimated_receive_work_cycles = uses * 6;
  expected.estimated_simultaneous_work_cycles = uses * 2;
  expected.estimated_idle_work_cycles = uses * 11;
  expected.scheduled_barriers = 1;
  expected.measured_phase_cycles = 10;  // last entry 8, last exit 18
  expected.scheduled_event_cycles = 20;
  expected.arrival_wait_cycles = 8;
  EXPECT_EQ(exchange_activity_summary(profile, Threads{2}), expected);
}

}  // namespace
}  // namespace zerin_profile

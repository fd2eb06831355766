// Phase work over compact profiles: agreement with the record-based reference
// on random profiles, and the seams where chunks' partial results meet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/phases/phase_work.h"
#include "profile/reference/random_profile.h"
#include "profile/reference/reference_analysis.h"
#include "profile/reference/step_tables.h"
#include "selfcheck/fixture.h"

namespace zerin_profile::phases {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using testing::Optional;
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

testing::Matcher<const PhaseWork&> keyed(std::uint32_t epoch, std::optional<std::uint32_t> phase) {
  return AllOf(Field("epoch", &PhaseWork::epoch, epoch),
               Field("next_exchange_phase", &PhaseWork::next_exchange_phase, phase));
}

// Checks phase work of the report on both clocks against the reference: over
// the compact form with one and with three threads, over a step table of one
// step per sample, and through the record overload.
void expect_agreement(const ProfileReport& report) {
  const CompactProfile compact = compact_profile(report);
  const CompactProfile uninterned = zerin_reference::uninterned_profile(report);
  for (const bool shared_clock : {false, true}) {
    SCOPED_TRACE(testing::Message() << "shared clock " << shared_clock);
    const std::vector<PhaseWork> expected = zerin_reference::phase_work(report, shared_clock);
    for (const std::size_t threads : {1U, 3U}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      EXPECT_EQ(phase_work(compact, shared_clock, Threads{threads}), expected);
      EXPECT_EQ(phase_work(uninterned, shared_clock, Threads{threads}), expected);
    }
    EXPECT_EQ(phase_work(report, shared_clock), expected);
  }
}

TEST(CompactPhaseWork, AgreesWithTheReferenceOnRandomProfiles) {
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

// Tile entries 1 and 6 share physical tile 5 and lie in different chunks;
// entry 1 arrives last at barrier 80. Per physical tile, the late tile's last
// compute is the first one met (entry 1's), its exit from the barrier before
// is the last one assigned (entry 6's), and a phase or kernel counts the
// physical tile once.
TEST(CompactPhaseWork, LateTileSharedByTileEntriesInDifferentChunks) {
  struct Case {
    const char* why;
    bool late_tile_computes;
    std::uint64_t unattributed;
    std::size_t active_tiles;
    std::size_t late_samples;
  };
  const std::vector<Case> cases = {
      {"the first compute end of the physical tile is the reference", true, 20 - 12, 8, 2},
      {"without compute, its last barrier exit is the reference", false, 20 - 8, 7, 0},
  };
  for (const Case& c : cases) {
    ProfileReport report{1, {}};
    for (std::uint32_t t = 0; t < 9; ++t) {
      std::vector<CycleSample> samples;
      if (t == 1) {
        samples = {exchange(70, 0, 5), compute(5, 12), exchange(80, 20, 30)};
      } else if (t == 6) {
        samples = {exchange(70, 0, 8), compute(8, 15), exchange(80, 12, 30)};
      } else {
        samples = {exchange(70, 0, 4), compute(4, 10), exchange(80, 10, 30)};
      }
      if ((t == 1 || t == 6) && !c.late_tile_computes) {
        samples.erase(samples.begin() + 1);
      }
      report.tiles.push_back({t == 1 || t == 6 ? 5 : t + 10, samples});
    }
    const CompactProfile profile = compact_profile(report);
    ASSERT_NE(chunk_of(profile, 1), chunk_of(profile, 6)) << c.why;
    for (const std::size_t threads : {1U, 3U}) {
      const std::vector<PhaseWork> records = phase_work(profile, true, Threads{threads});
      EXPECT_EQ(records, zerin_reference::phase_work(report, true)) << c.why;
      ASSERT_THAT(records, ElementsAre(keyed(0, 70), keyed(0, 80))) << c.why;
      const PhaseWork& phase = records[1];
      EXPECT_THAT(phase.exchange, Optional(Field(&ExchangeBoundary::last_arriving_tile, 5U)))
          << c.why;
      EXPECT_EQ(phase.unattributed_before_barrier_cycles, c.unattributed) << c.why;
      EXPECT_EQ(phase.active_tiles, c.active_tiles) << c.why;
      EXPECT_THAT(phase.kernels, ElementsAre(Field(&KernelWork::tiles, c.active_tiles))) << c.why;
      if (c.late_samples == 0) {
        EXPECT_THAT(phase.late_tile_kernels, IsEmpty()) << c.why;
      } else {
        EXPECT_THAT(phase.late_tile_kernels,
                    ElementsAre(KernelWork{"operation 1", "k", 2, 1, 14, 7, 5, 15}))
            << c.why;
      }
      EXPECT_THAT(phase.exposed_preparation_cycles, Optional(20U - 8U)) << c.why;
    }
  }
}

TEST(CompactPhaseWork, KernelRowsOfPhasesThatATileRevisits) {
  // Walked backwards, the one tile goes 80, 70, 80, 70 with kernel "k" in
  // each phase and "m" in the first 80 only: rows of one kernel in two phases
  // must stay apart, and a revisited phase must find its row again.
  const ProfileReport report{
      1,
      {{0,
        {exchange(70, 0, 2), compute(2, 5), exchange(80, 5, 6), compute(6, 10),
         exchange(70, 10, 11), compute(11, 13), compute(13, 20, "m"), exchange(80, 20, 21)}}}};
  const CompactProfile profile = compact_profile(report);
  const std::vector<PhaseWork> records = phase_work(profile, true, Threads{2});
  EXPECT_EQ(records, zerin_reference::phase_work(report, true));
  ASSERT_THAT(records, ElementsAre(keyed(0, 80), keyed(0, 70)));
  EXPECT_THAT(records[0].kernels, ElementsAre(KernelWork{"operation 1", "m", 1, 1, 7, 7, 13, 20},
                                              KernelWork{"operation 1", "k", 2, 1, 5, 3, 2, 13}));
  EXPECT_THAT(records[1].kernels, ElementsAre(KernelWork{"operation 1", "k", 1, 1, 4, 4, 6, 10}));
}

TEST(CompactPhaseWork, OpenPhaseSpreadOverChunksWithRemaindersBetween) {
  // Every tile computes in epoch 2; a repeat remainder cuts off the compute of
  // every other tile from barrier 80, so one open phase gathers samples from
  // tiles in different chunks.
  ProfileReport report{1, {}};
  for (std::uint32_t t = 0; t < 9; ++t) {
    std::vector<CycleSample> samples = {compute(t, t + 10, "a", 2), exchange(80, 20, 30)};
    if (t % 2 == 0) {
      samples.insert(samples.begin() + 1, sample(3, StepKind::Compute, "repeat-remainder", 18, 19));
    }
    report.tiles.push_back({t, samples});
  }
  const CompactProfile profile = compact_profile(report);
  for (const std::size_t threads : {1U, 3U}) {
    const std::vector<PhaseWork> records = phase_work(profile, true, Threads{threads});
    EXPECT_EQ(records, zerin_reference::phase_work(report, true));
    ASSERT_THAT(records, ElementsAre(keyed(2, std::nullopt), keyed(0, 80)));
    // Tiles 0, 2, 4, 6 and 8 are open; 1, 3, 5 and 7 close at the barrier.
    EXPECT_THAT(records[0].kernels,
                ElementsAre(KernelWork{"operation 1", "a", 5, 5, 50, 10, 0, 18}));
    EXPECT_THAT(records[1].kernels,
                ElementsAre(KernelWork{"operation 1", "a", 4, 4, 40, 10, 1, 17}));
    EXPECT_EQ(records[1].active_tiles, 4U);
  }
}

}  // namespace
}  // namespace zerin_profile::phases

/*
 * Tests check_profile, which takes a profile and a shared-clock flag and returns findings, each
 * with a code, severity, count, places and explanation. Most cases start from a small two-tile
 * healthy profile, change one thing through a lambda, and expect exactly one finding. Further
 * tests pin the exact explanation wording, the order of findings (errors first) and the cap on
 * listed places. The last tests check that a generated profile raises only notes, and that the
 * crop count matches crop_effect with any number of threads.
 */
#include "profile/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"
#include "selfcheck/fixture.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_profile {

// Prints a finding readably in failure messages; GoogleTest finds it by name.
void PrintTo(  // NOLINT(readability-identifier-naming)
    const Finding& finding, std::ostream* os) {
  *os << finding.code << " (" << severity_name(finding.severity) << ", " << finding.count
      << "): " << finding.explanation;
}

// Each optional part goes through GoogleTest's printer, so an unset sample or barrier still prints
// readably; the barrier shows as epoch/phase.
void PrintTo(  // NOLINT(readability-identifier-naming)
    const FindingPlace& place, std::ostream* os) {
  *os << "{tile " << testing::PrintToString(place.tile) << ", sample "
      << testing::PrintToString(place.sample) << ", barrier " << testing::PrintToString(place.epoch)
      << "/" << testing::PrintToString(place.phase) << "}";
}

namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Field;
using testing::HasSubstr;
using testing::IsEmpty;
using zerin_package::profile::ExchangeActivityKind;
using zerin_selfcheck::activity;
using zerin_selfcheck::sample;

// Passed as clock_hz to every hand-built profile; it is nonzero, so the zero-clock finding fires
// only where a case sets it to 0.
constexpr std::uint64_t kClock = 1'000'000'000;

// Compute samples carry 0 as the first argument to sample and so take part in no barrier in these
// profiles.
CycleSample compute(std::uint32_t start, std::uint32_t end) {
  return sample(0, StepKind::Compute, "k", start, end);
}

// Exchange samples with 1 are the meeting of barrier 0/1 described for the healthy profile.
CycleSample exchange(std::uint32_t start, std::uint32_t end) {
  return sample(1, StepKind::Exchange, "", start, end);
}

// Two tiles that compute, then meet at barrier 0/1 and leave it together.
ProfileReport healthy() {
  // Tile 0 arrives at 100 and tile 1 at 90, and both leave at 150, so the last arrival comes
  // before every exit; both tiles start at 0, so nothing is cropped.
  return {kClock,
          {TileProfile{0, {compute(0, 100), exchange(100, 150)}},
           TileProfile{1, {compute(0, 90), exchange(90, 150)}}}};
}

// Returns the healthy profile changed by `change`.
ProfileReport changed(const std::function<void(ProfileReport&)>& change) {
  // Each case edits its own copy, so every case starts from the same baseline.
  ProfileReport report = healthy();
  change(report);
  return report;
}

FindingPlace at_sample(std::uint32_t tile, std::uint64_t index) {
  return {tile, index, std::nullopt, std::nullopt};
}

FindingPlace at_tile(std::uint32_t tile) {
  return {tile, std::nullopt, std::nullopt, std::nullopt};
}

FindingPlace at_barrier(std::uint32_t tile, std::uint32_t epoch, std::uint32_t phase) {
  return {tile, std::nullopt, epoch, phase};
}

// Returns a reference so a case can edit one sample's step in place; `tile` and `index` are vector
// positions, not physical tile numbers.
ProfileStep& step_of(ProfileReport& report, std::size_t tile, std::size_t index) {
  return report.tiles[tile].samples[index].step;
}

TEST(CheckProfile, AHealthyProfileHasNoFindings) {
  EXPECT_THAT(check_profile(healthy(), false), IsEmpty());
}

// ElementsAre with a single matcher fails a case that raises any finding besides the expected one,
// so each row also proves that no other check fires.
TEST(CheckProfile, EachFaultRaisesExactlyItsFinding) {
  struct Case {
    const char* why;
    ProfileReport report;
    bool shared_clock;
    std::string_view code;
    Severity severity;
    std::uint64_t count;
    std::vector<FindingPlace> places;
  };
  const std::vector<Case> cases = {
      {"no clock: no time in ms",
       changed([](ProfileReport& r) { r.clock_hz = 0; }),
       false,
       finding::kZeroClock,
       Severity::Error,
       1,
       {}},
      {"first samples 0, 1.5 and 3 quarters of 2^32 apart: no reading puts them within 2^31",
       {kClock,
        {TileProfile{0, {compute(0, 100)}}, TileProfile{1, {compute(0x60000000, 0x60000064)}},
         TileProfile{2, {compute(0xC0000000, 0xC0000064)}}}},
       true,
       finding::kOriginAmbiguous,
       Severity::Error,
       1,
       {at_sample(1, 0)}},
      {"a sample starts before the previous one on its tile ended",
       changed([](ProfileReport& r) {
         // The second sample starts at 50, after the first one's start at 0 but before its end at
         // 100, so this is an overlap and not out-of-order.
         r.tiles[0].samples = {compute(0, 100), compute(50, 120), exchange(120, 150)};
       }),
       false,
       finding::kOverlapOnTile,
       Severity::Error,
       1,
       {at_sample(0, 1)}},
      {"a sample starts before the previous one on its tile started",
       changed([](ProfileReport& r) { r.tiles[0].samples.push_back(compute(20, 30)); }),
       false,
       finding::kOutOfOrderOnTile,
       Severity::Error,
       1,
       {at_sample(0, 2)}},
      {"a sample written [1000, 500]: across the wrap it lasts 2^32 - 500 cycles",
       changed([](ProfileReport& r) { r.tiles[1].samples.push_back(compute(1000, 500)); }),
       false,
       finding::kEndBeforeStart,
       Severity::Error,
       1,
       {at_sample(1, 2)}},
      {"a sample of exactly 2^31 cycles, half the counter's range",
       changed([](ProfileReport& r) {
         // The length is exactly 2^31, the threshold; the last check of the explanations test
         // shows that 2^31 - 1 is not flagged.
         r.tiles[0].samples.push_back(compute(1000, 1000 + (1U << 31U)));
       }),
       false,
       finding::kEndBeforeStart,
       Severity::Error,
       1,
       {at_sample(0, 2)}},
      {"the crop drops one sample of five and cuts another",
       changed([](ProfileReport& r) {
         // Five samples in all; tile 1 now starts at 20, giving a 20-cycle crop. compute(0, 10)
         // lies wholly before 20 and is dropped, and compute(10, 100) straddles it and is cut. A
         // drop makes this a Warning; in the next case nothing is dropped, only cut, which makes
         // it Info.
         r.tiles[0].samples = {compute(0, 10), compute(10, 100), exchange(100, 150)};
         r.tiles[1].samples[0].start_cycle = 20;
       }),
       false,
       finding::kCropDropsSamples,
       Severity::Warning,
       2,
       {at_sample(0, 0), at_sample(0, 1)}},
      {"a crop that only cuts is a note",
       changed([](ProfileReport& r) { r.tiles[1].samples[0].start_cycle = 20; }),
       false,
       finding::kCropDropsSamples,
       Severity::Info,
       1,
       {at_sample(0, 0)}},
      {"tile 0 meets 0/1, then 0/2; tile 1 the other way round: each barrier is met after the "
       "other, by the tiles named",
       {kClock,
        {TileProfile{
             0,
             {sample(1, StepKind::Exchange, "", 0, 10), sample(2, StepKind::Exchange, "", 10, 20)}},
         TileProfile{1,
                     {sample(2, StepKind::Exchange, "", 0, 10),
                      sample(1, StepKind::Exchange, "", 10, 20)}}}},
       true,
       finding::kContradictingBarrierOrder,
       Severity::Error,
       2,
       {at_barrier(1, 0, 1), at_barrier(0, 0, 2)}},
      {"the crop drops tile 0's sample of barrier 0/5 and cuts its compute: 0/5 has no samples "
       "left, so no tile misses it",
       changed([](ProfileReport& r) {
         // The barrier 0/5 sample at 0..10 is dropped by the 20-cycle crop, so barrier 0/5 ends up
         // with no participants, and tile 1 is not reported as missing it.
         r.tiles[0].samples = {sample(5, StepKind::Exchange, "", 0, 10), compute(10, 100),
                               exchange(100, 150)};
         r.tiles[1].samples[0].start_cycle = 20;
       }),
       false,
       finding::kCropDropsSamples,
       Severity::Warning,
       2,
       {at_sample(0, 0), at_sample(0, 1)}},
      {"two entries of physical tile 0",
       changed([](ProfileReport& r) { r.tiles[1].physical_tile = 0; }),
       false,
       finding::kDuplicateTile,
       Severity::Warning,
       1,
       {at_tile(0)}},
      {"tile 1 has samples in epoch 0 but skips its barrier",
       changed([](ProfileReport& r) { r.tiles[1].samples.pop_back(); }),
       false,
       finding::kBarrierMissingTiles,
       Severity::Warning,
       1,
       {at_barrier(1, 0, 1)}},
      {"tile 0 leaves at 150, tile 1 arrives at 160",
       changed([](ProfileReport& r) {
         // Tile 1 now arrives at 160, after tile 0 has already left at 150; the finding is placed
         // at tile 0, the tile that left early.
         r.tiles[1].samples = {compute(0, 160), exchange(160, 200)};
       }),
       false,
       finding::kExitBeforeLastArrival,
       Severity::Warning,
       1,
       {at_barrier(0, 0, 1)}},
      {"an activity reaches past the event window",
       changed([](ProfileReport& r) {
         // A 40-cycle event window, with an activity that runs 10..50, ending past it; sample 1 of
         // tile 0 is its exchange.
         step_of(r, 0, 1).exchange_event_cycles = 40;
         step_of(r, 0, 1).exchange_activities = {activity(ExchangeActivityKind::Send, 10, 50)};
       }),
       false,
       finding::kActivityOutsideWindow,
       Severity::Warning,
       1,
       {at_sample(0, 1)}},
      {"an activity ends before it starts",
       changed([](ProfileReport& r) {
         // The Receive activity runs from 30 to 10, ending before it starts.
         step_of(r, 1, 1).exchange_activities = {activity(ExchangeActivityKind::Receive, 30, 10)};
       }),
       false,
       finding::kActivityInverted,
       Severity::Warning,
       1,
       {at_sample(1, 1)}},
      {"a step kind outside the four",
       changed([](ProfileReport& r) { step_of(r, 1, 0).kind = static_cast<StepKind>(9); }),
       false,
       finding::kUnknownKind,
       Severity::Warning,
       1,
       {at_sample(1, 0)}},
      {"an activity kind outside the three",
       changed([](ProfileReport& r) {
         // Kind 5 is outside the activity kinds and raises the same kUnknownKind code as an
         // unknown step kind.
         step_of(r, 0, 1).exchange_activities = {
             activity(static_cast<ExchangeActivityKind>(5), 0, 10)};
       }),
       false,
       finding::kUnknownKind,
       Severity::Warning,
       1,
       {at_sample(0, 1)}},
      {"useful work above physical work",
       changed([](ProfileReport& r) {
         // Useful cycles of 200 exceed the 100 physical cycles beside them.
         step_of(r, 0, 0).metadata = {{"usefulCycles", "200"}, {"physicalWorkCycles", "100"}};
       }),
       false,
       finding::kUsefulExceedsPhysical,
       Severity::Warning,
       1,
       {at_sample(0, 0)}},
      {"useful work that is no number",
       changed([](ProfileReport& r) {
         // "12a" is not wholly a number, so the pair cannot be compared.
         step_of(r, 1, 0).metadata = {{"usefulCycles", "12a"}, {"physicalWorkCycles", "100"}};
       }),
       false,
       finding::kUnparsableWork,
       Severity::Warning,
       1,
       {at_sample(1, 0)}},
      {"useful work without the physical work beside it",
       changed([](ProfileReport& r) {
         // A useful count with no physical count beside it also counts as unparsable, not as
         // silently skipped.
         step_of(r, 0, 0).metadata = {{"usefulCycles", "50"}};
       }),
       false,
       finding::kUnparsableWork,
       Severity::Warning,
       1,
       {at_sample(0, 0)}},
      {"a sample of zero length",
       changed([](ProfileReport& r) {
         // The zero-length sample touches its neighbours at 100 without overlapping them, so only
         // the Info note fires.
         r.tiles[0].samples = {compute(0, 100), compute(100, 100), exchange(100, 150)};
       }),
       false,
       finding::kZeroLengthSample,
       Severity::Info,
       1,
       {at_sample(0, 1)}},
      {"a tile without samples",
       changed([](ProfileReport& r) {
         // Tile 7 takes part in no barrier, yet it raises only the empty-tile note and no
         // missing-barrier warning.
         r.tiles.push_back({7, {}});
       }),
       false,
       finding::kEmptyTile,
       Severity::Info,
       1,
       {at_tile(7)}},
  };
  for (const Case& c : cases) {
    // Streaming c.why labels a failure with the case that produced it.
    EXPECT_THAT(
        check_profile(c.report, c.shared_clock),
        ElementsAre(AllOf(Field(&Finding::code, c.code), Field(&Finding::severity, c.severity),
                          Field(&Finding::count, c.count),
                          Field(&Finding::places, ElementsAreArray(c.places)))))
        << c.why;
  }
}

TEST(CheckProfile, ExplanationsGiveTheFiguresAndTheReason) {
  const std::vector<Finding> crop =
      check_profile(changed([](ProfileReport& r) {
                      // The same crop as before, with the figures traced: 20 cycles cropped,
                      // compute(0, 10) loses all 10 of its cycles, and compute(10, 100) loses 20 -
                      // 10 = 10.
                      r.tiles[0].samples = {compute(0, 10), compute(10, 100), exchange(100, 150)};
                      r.tiles[1].samples[0].start_cycle = 20;
                    }),
                    false);
  ASSERT_EQ(crop.size(), 1U);
  EXPECT_EQ(crop[0].explanation,
            "2 samples lie in the initial sample entry span that the crop cuts away (20 cycles): "
            "1 wholly (10 cycles dropped) and 1 in part (10 cycles cut); the analyses leave those "
            "cycles out unless --shared-clock keeps the span.");

  const std::vector<Finding> unparsable = check_profile(
      changed([](ProfileReport& r) {
        // "inf" is rejected as not finite, and the explanation quotes only the first bad value.
        step_of(r, 0, 0).metadata = {{"usefulCycles", "1"}, {"physicalWorkCycles", "inf"}};
      }),
      false);
  ASSERT_EQ(unparsable.size(), 1U);
  EXPECT_THAT(unparsable[0].explanation,
              HasSubstr("(the first: physicalWorkCycles = \"inf\" is not a finite, non-negative "
                        "decimal number)"));

  const std::vector<Finding> overlong =
      check_profile(changed([](ProfileReport& r) {
                      // Read across the wrap, these last 2^32 - 500 = 4294966796 and 2^32 - 600 =
                      // 4294966696 cycles; both go into one finding with count 2, and the longest
                      // is named.
                      r.tiles[0].samples.push_back(compute(1000, 500));
                      r.tiles[1].samples.push_back(compute(1000, 400));
                    }),
                    false);
  ASSERT_EQ(overlong.size(), 1U);
  EXPECT_EQ(overlong[0].explanation,
            "2 samples last 2^31 cycles or more (the longest 4294966796): almost surely an "
            "end_cycle before its start_cycle, read across the counter wrap, which stretches the "
            "span, the tile's work and the step's durations.");
  EXPECT_THAT(check_profile(changed([](ProfileReport& r) {
                              // This sample starts at 1000, after the exchange ends at 150, so it
                              // neither overlaps nor breaks the order; its length of 2^31 - 1
                              // stays below the threshold.
                              r.tiles[0].samples.push_back(compute(1000, 1000 + (1U << 31U) - 1));
                            }),
                            false),
              IsEmpty())
      << "a sample just short of 2^31 cycles can be real";
}

TEST(CheckProfile, ListsErrorsFirstAndTheFirstPlacesInProfileOrder) {
  ProfileReport report = healthy();
  report.clock_hz = 0;
  report.tiles.push_back({9, {}});
  // Seven zero-length samples on tile 5: only the first five are listed.
  // Its last sample has a length, so tile 5 misses the barrier of epoch 0.
  TileProfile zeros{5, {}};
  // The samples sit at 0, 10, ..., 60, each starting where the last one ended, so the only finding
  // they raise is zero length.
  for (std::uint32_t i = 0; i < 7; ++i) {
    zeros.samples.push_back(compute(10 * i, 10 * i));
  }
  zeros.samples.push_back(compute(70, 80));
  report.tiles.push_back(zeros);
  // Tile 0's exchange ends at 150, so this sample at 20 starts before the start of its
  // predecessor: an out-of-order error.
  report.tiles[0].samples.push_back(compute(20, 30));  // out of order
  const std::vector<Finding> findings = check_profile(report, true);
  // Errors come first (zero clock, out of order), then the warning, then the notes (zero length,
  // empty tile).
  ASSERT_THAT(findings, ElementsAre(Field(&Finding::code, finding::kZeroClock),
                                    Field(&Finding::code, finding::kOutOfOrderOnTile),
                                    Field(&Finding::code, finding::kBarrierMissingTiles),
                                    Field(&Finding::code, finding::kZeroLengthSample),
                                    Field(&Finding::code, finding::kEmptyTile)));
  // The count keeps all seven samples, while the places stop at the first five, listed in profile
  // order.
  EXPECT_EQ(findings[3].count, 7U);
  EXPECT_THAT(findings[3].places, ElementsAre(at_sample(5, 0), at_sample(5, 1), at_sample(5, 2),
                                              at_sample(5, 3), at_sample(5, 4)));
  // The tally is two errors, one warning and two notes, matching the five findings by severity.
  EXPECT_EQ(tally(findings), (FindingTally{2, 1, 2}));
}

TEST(CheckProfile, AGeneratedProfileRaisesNothingBeyondNotes) {
  const std::vector<Finding> findings =
      check_profile(zerin_synthetic::generate({.tiles = 24, .samples_per_tile = 300}), false);
  // Each on an empty list also passes, so a generated profile with no findings is accepted too.
  EXPECT_THAT(findings, testing::Each(Field(&Finding::severity, Severity::Info)));
}

TEST(CheckProfile, CountsTheCropAsTheAxisDoesAndIsTheSameWithAnyThreads) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    // A split into chunks must not change the result: one thread and four threads must give equal
    // findings.
    const std::vector<Finding> one = check_profile(profile, false, Threads{1});
    EXPECT_EQ(one, check_profile(profile, false, Threads{4})) << "seed " << seed;

    const CropEffect effect = crop_effect(profile, time_axis(profile, false));
    // Stays 0 when no crop finding is raised, in which case crop_effect must report no dropped or
    // cut samples either.
    std::uint64_t counted = 0;
    for (const Finding& found : one) {
      if (found.code == finding::kCropDropsSamples) {
        counted = found.count;
      }
    }
    // crop_effect is measured on the same time axis the check uses with shared_clock false, so the
    // two counts must agree.
    EXPECT_EQ(counted, effect.dropped_samples + effect.cut_samples) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zerin_profile

/*
 * Tests calibration from both ends: calibrate_profiles() on small hand-built reports whose every
 * figure can be traced by hand, and the accumulator path (add_profile(), merge(), the archive
 * encoding and calibration_database()) against the reference implementation on seeded random
 * profiles. Small helpers build one-tile reports from compute samples that begin with the
 * fixture's "block" = "0", and read back either the measurements or the lone cycle count of a
 * single sample. Later tests check that order, grouping, thread count and step-table layout never
 * change the database, and that differing clocks fail the same way everywhere. The last tests
 * spread accumulators over in-process ranks: the result must match one process, send little, and
 * reject damaged exchange bytes on every rank alike.
 */
#include "profile/calibration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/distribution.h"
#include "core/in_process_ranks.h"
#include "core/parallel.h"
#include "profile/reference/random_profile.h"
#include "profile/reference/reference_analysis.h"
#include "selfcheck/fixture.h"

namespace zerin_profile {

// Prints a measurement readably in failure messages; GoogleTest finds it by
// this name.
void PrintTo(  // NOLINT(readability-identifier-naming)
    const CalibrationMeasurement& m, std::ostream* os) {
  *os << m.key.kernel << " " << testing::PrintToString(m.key.dimensions) << ": samples "
      << m.samples << ", min " << m.minimum_cycles << ", median " << m.median_cycles << ", p95 "
      << m.p95_cycles << ", max " << m.maximum_cycles;
}

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testing::UnorderedElementsAre;
using zerin_selfcheck::sample;

using Dimensions = std::map<std::string, std::string>;

// The clock of every report these helpers build unless told otherwise; the clock tests set it
// against kClock / 2 or 0.
constexpr std::uint64_t kClock = 1500000000;
// The largest 32-bit value, used both as an extreme duration and as the largest readable
// invocation count.
constexpr std::uint32_t kMax = 4294967295U;

// A compute sample of `kernel` over [start, end) whose metadata is the
// fixture's "block" = "0" followed by `extra`.
CycleSample compute(std::string_view kernel, std::uint32_t start, std::uint32_t end,
                    const std::vector<ProfileMetadata>& extra = {}) {
  // The fixture's own metadata comes first; for these samples that is "block" = "0".
  CycleSample s = sample(0, StepKind::Compute, kernel, start, end);
  // Appended after the fixture's entries, so a repeated name in `extra` overrides "block" because
  // the last entry of a name gives its value.
  s.step.metadata.insert(s.step.metadata.end(), extra.begin(), extra.end());
  return s;
}

// A profile of one tile holding the samples.
ProfileReport one_tile(std::vector<CycleSample> samples, std::uint64_t clock_hz = kClock) {
  // Physical tile 0; a later test puts samples on tile 1 under the same key, so the tile number
  // does not pick the key.
  return ProfileReport{clock_hz, {TileProfile{0, std::move(samples)}}};
}

// Returns the measurements, or none after failing the test on an error.
std::vector<CalibrationMeasurement> measure(const std::vector<ProfileReport>& reports) {
  const Result<CalibrationDatabase> result = calibrate_profiles(reports, "zerin21", "build");
  // EXPECT rather than ASSERT, so the calling test goes on; the streamed error() is only evaluated
  // when the check fails, which is exactly when an error is present.
  EXPECT_TRUE(result.has_value()) << result.error().message;
  // An error yields an empty list, which then also fails the caller's own comparison.
  return result ? result.value().measurements : std::vector<CalibrationMeasurement>{};
}

// Returns the per-invocation cycles measured for a lone sample, or none when
// the sample was left out.
std::vector<std::uint32_t> cycles_of(const CycleSample& s) {
  std::vector<std::uint32_t> cycles;
  // A lone sample yields at most one key holding one value, so its minimum is that value; a
  // left-out sample yields no measurement and so an empty list.
  for (const CalibrationMeasurement& m : measure({one_tile({s})})) {
    cycles.push_back(m.minimum_cycles);
  }
  return cycles;
}

// Returns the keys as printable (kernel, dimensions) pairs.
std::vector<std::pair<std::string, Dimensions>> keys_of(
    const std::vector<CalibrationMeasurement>& measurements) {
  std::vector<std::pair<std::string, Dimensions>> keys;
  // Pairs rather than keys, so that matcher failures print the kernel and the dimensions readably.
  keys.reserve(measurements.size());
  for (const CalibrationMeasurement& m : measurements) {
    keys.emplace_back(m.key.kernel, m.key.dimensions);
  }
  return keys;
}

TEST(CalibrateProfiles, FailsWithoutReportsOrWithDifferingClocks) {
  const std::vector<ProfileReport> none;
  const Result<CalibrationDatabase> empty = calibrate_profiles(none, "zerin21", "build");
  // An empty span of reports is refused before any clock is compared.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "at least one profile is required");

  struct Case {
    const char* why;
    std::vector<ProfileReport> reports;
  };
  // Every case has clocks that disagree; the first two carry no qualifying sample at all, so the
  // refusal cannot come from anything measured.
  const std::vector<Case> cases = {
      {"the clocks are checked before any sample, so no samples at all still fail",
       {ProfileReport{kClock, {}}, ProfileReport{kClock + 1, {}}}},
      {"only idle samples: nothing would be measured, yet the clocks differ",
       {one_tile({sample(0, StepKind::Idle, "", 0, 10)}, 1000),
        one_tile({sample(0, StepKind::Idle, "", 0, 10)}, 0)}},
      {"a later report differs from the first although the first two agree",
       {one_tile({compute("k", 0, 10)}), one_tile({compute("k", 0, 20)}),
        one_tile({compute("k", 0, 30)}, kClock / 2)}},
  };
  for (const Case& c : cases) {
    const Result<CalibrationDatabase> result = calibrate_profiles(c.reports, "zerin21", "build");
    // ASSERT stops the test at the first case that wrongly succeeds, before its error() would be
    // read.
    ASSERT_FALSE(result.has_value()) << c.why;
    EXPECT_EQ(result.error().message, "profile clock frequencies differ") << c.why;
  }
}

TEST(CalibrateProfiles, MeasuresOnlyComputeSamplesWithAKernel) {
  CycleSample unknown_kind = compute("k", 0, 10);
  // A kind given by a raw number rather than a named kind; it must not be measured as compute even
  // though its kernel is set.
  unknown_kind.step.kind = static_cast<StepKind>(7);
  const std::vector<ProfileReport> reports = {
      one_tile({sample(0, StepKind::Exchange, "k", 0, 10),
                sample(1, StepKind::Synchronization, "k", 10, 20),
                sample(2, StepKind::Idle, "k", 20, 30), unknown_kind,
                sample(3, StepKind::Compute, "", 30, 40)}),
      ProfileReport{kClock, {}}};
  const Result<CalibrationDatabase> result = calibrate_profiles(reports, "zerin21", "build-7");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The whole database is compared: no measurements, yet the clock and the names are filled in;
  // the second report, without tiles, agrees on the clock and adds nothing.
  EXPECT_EQ(result.value(), (CalibrationDatabase{1, "zerin21", "build-7", kClock, {}}));
}

TEST(CalibrateProfiles, DividesMergedInvocationsRoundingUp) {
  struct Case {
    const char* why;
    std::uint32_t cycles;
    const char* invocations;
    std::uint32_t expected;
  };
  for (const Case& c : {
           // Traced: 41 / 2 = 20.5 rounds up to 21; kMax + 2 - 1 wraps 32 bits to 0, so 2147483648
           // shows the sum is not formed in 32 bits; kMax / kMax = 1; 1 / kMax rounds up to 1; 0 /
           // 3 = 0.
           Case{"a remainder rounds up", 41, "2", 21},
           Case{"an exact division stays exact", 40, "2", 20},
           Case{"cycles + count - 1 would wrap 32 bits", kMax, "2", 2147483648U},
           Case{"the largest count with the largest duration", kMax, "4294967295", 1},
           Case{"a count above the duration still measures 1", 1, "4294967295", 1},
           Case{"a zero-length merged sample measures 0", 0, "3", 0},
       }) {
    // The sample spans [0, cycles), so its duration is exactly c.cycles and only the divisor
    // changes it.
    const CycleSample s =
        compute("k", 0, c.cycles, {{"invocations", c.invocations}, {"uniformInvocations", "true"}});
    EXPECT_THAT(cycles_of(s), ElementsAre(c.expected)) << c.why;
  }
}

TEST(CalibrateProfiles, ReadsTheInvocationCountAsAPlainDecimal) {
  struct Case {
    const char* text;
    std::uint32_t count;  // how the text must be read
    const char* why;
  };
  const std::vector<Case> cases = {
      {"2", 2, "plain digits"},
      {"+3", 3, "one leading plus"},
      {"03", 3, "a leading zero"},
      {"000000000000000000000004", 4, "leading zeros beyond 64 bits of digits"},
      {"4294967295", kMax, "the largest count"},
      {"0", 1, "zero counts as one"},
      {"", 1, "empty"},
      {"+", 1, "a sign without digits"},
      {"++3", 1, "two signs"},
      {"-1", 1, "a minus sign"},
      {" 2", 1, "a leading space"},
      {"2 ", 1, "a trailing space"},
      {"2.0", 1, "a fraction"},
      {"0x2", 1, "hexadecimal"},
      {"4294967296", 1, "one above the largest count"},
      {"18446744073709551618", 1, "2^64 + 2, which a wrapping 64-bit parse reads as 2"},
  };
  // 120 divides evenly by 2, 3 and 4, giving 60, 40 and 30; every count that reads as 1 keeps all
  // 120.
  constexpr std::uint32_t kCycles = 120;
  for (const Case& c : cases) {
    const ProfileMetadata count{"invocations", c.text};
    // Ceiling division in 64 bits: for count kMax, 120 + 4294967294 would wrap 32 bits, whereas
    // 4294967414 / 4294967295 = 1 as expected.
    const auto divided =
        static_cast<std::uint32_t>((std::uint64_t{kCycles} + c.count - 1) / c.count);
    EXPECT_THAT(cycles_of(compute("k", 0, kCycles, {count, {"uniformInvocations", "true"}})),
                ElementsAre(divided))
        << "\"" << c.text << "\": " << c.why;
    // Without the uniform flag, only a count of one is measured.
    const std::vector<std::uint32_t> unflagged = cycles_of(compute("k", 0, kCycles, {count}));
    // Texts read as 1 (zero, empty, or any unreadable form) count as a single invocation, so the
    // sample is measured whole without the flag; a true count above 1 leaves it out.
    if (c.count == 1) {
      EXPECT_THAT(unflagged, ElementsAre(kCycles)) << "\"" << c.text << "\": " << c.why;
    } else {
      EXPECT_THAT(unflagged, IsEmpty()) << "\"" << c.text << "\": " << c.why;
    }
  }
}

TEST(CalibrateProfiles, ReadsOnlyTheFirstInvocationsEntry) {
  // 120 / 4 = 30 shows the first entry "4" is the count and the later "2" is ignored.
  EXPECT_THAT(cycles_of(compute(
                  "k", 0, 120,
                  {{"invocations", "4"}, {"invocations", "2"}, {"uniformInvocations", "true"}})),
              ElementsAre(30U));
  // An unreadable first entry counts as 1, so no uniform flag is needed.
  EXPECT_THAT(cycles_of(compute("k", 0, 120, {{"invocations", "x"}, {"invocations", "2"}})),
              ElementsAre(120U));
}

TEST(CalibrateProfiles, MeasuresMergedInvocationsOnlyWithAnExactUniformFlag) {
  struct Case {
    const char* why;
    std::vector<ProfileMetadata> flags;
    bool measured;
  };
  const std::vector<Case> cases = {
      {"no flag", {}, false},
      {"flagged false", {{"uniformInvocations", "false"}}, false},
      {"values compare byte for byte", {{"uniformInvocations", "True"}}, false},
      {"no trimming", {{"uniformInvocations", "true "}}, false},
      {"the name must match exactly", {{"uniforminvocations", "true"}}, false},
      {"any entry with the pair counts, not only the first",
       {{"uniformInvocations", "false"}, {"uniformInvocations", "true"}},
       true},
  };
  for (const Case& c : cases) {
    // Every case merges two invocations, so the flags alone decide whether the sample is measured.
    std::vector<ProfileMetadata> metadata = {{"invocations", "2"}};
    metadata.insert(metadata.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(cycles_of(compute("k", 0, 100, metadata)).size(), c.measured ? 1U : 0U) << c.why;
  }
}

TEST(CalibrateProfiles, MeasuresZeroLengthAndWrappingSamplesByTheirDuration) {
  const std::vector<CalibrationMeasurement> measured =
      measure({one_tile({compute("empty", 500, 500), compute("wrap", 4294967290U, 10)})});
  ASSERT_EQ(measured.size(), 2U);
  // Keys order by kernel, so "empty" comes before "wrap".
  EXPECT_EQ(measured[0], (CalibrationMeasurement{{"empty", {{"block", "0"}}}, 1, 0, 0, 0, 0}));
  EXPECT_EQ(measured[1], (CalibrationMeasurement{{"wrap", {{"block", "0"}}}, 1, 16, 16, 16, 16}));
}

TEST(CalibrateProfiles, SummarisesEachKeyAcrossReportsAndTiles) {
  // Durations 20 down to 1 spread over two reports and three tiles; "pair"
  // has two samples, whose median and 95th percentile are both the smaller.
  std::array<std::vector<CycleSample>, 3> parts;
  // cycles % 3 deals 18, 15, ..., 3 to parts[0], 19, 16, ..., 1 to parts[1] and 20, 17, ..., 2 to
  // parts[2]; the unsigned counter reaches 0 after 1 and ends the loop.
  for (std::uint32_t cycles = 20; cycles >= 1; --cycles) {
    parts.at(cycles % 3).push_back(compute("k", 1000, 1000 + cycles));
  }
  parts[1].push_back(compute("pair", 0, 20));
  parts[2].push_back(compute("pair", 0, 10));
  ProfileReport report = one_tile(parts[0]);
  // Tile 1 of the first report; its samples still carry "block" = "0" and join the same key as
  // tile 0's.
  report.tiles.push_back(TileProfile{1, parts[1]});

  // k holds 1..20: median 10, p95 19; pair holds 10 and 20: median and p95 10, maximum 20. These
  // fit taking the sorted index floor((n - 1) x q): floor(19 x 0.5) = 9, floor(19 x 0.95) = 18,
  // floor(1 x 0.95) = 0.
  EXPECT_THAT(measure({report, one_tile(parts[2])}),
              ElementsAre(CalibrationMeasurement{{"k", {{"block", "0"}}}, 20, 1, 10, 19, 20},
                          CalibrationMeasurement{{"pair", {{"block", "0"}}}, 2, 10, 10, 10, 20}));
}

TEST(CalibrationKey, OrdersByKernelThenDimensionPairsByteWise) {
  struct Case {
    const char* why;
    CalibrationKey lesser;
    CalibrationKey greater;
  };
  const std::vector<Case> cases = {
      {"upper case before lower case", {"Gemm", {}}, {"gemm", {}}},
      {"the kernel decides before any dimension", {"a", {{"z", "z"}}}, {"b", {}}},
      {"a shorter kernel that is a prefix first", {"gemm", {{"z", "z"}}}, {"gemm2", {}}},
      {"bytes above 0x7f after ASCII in kernels", {"z", {}}, {"\xc3\xa9", {}}},
      {"no dimensions first", {"k", {}}, {"k", {{"a", "0"}}}},
      {"a prefix of pairs first", {"k", {{"a", "0"}}}, {"k", {{"a", "0"}, {"b", "0"}}}},
      {"the name before the value", {"k", {{"a", "1"}}}, {"k", {{"b", "0"}}}},
      {"pair by pair, not by count", {"k", {{"a", "0"}, {"c", "0"}}}, {"k", {{"b", "0"}}}},
      {"upper-case names first", {"k", {{"B", "0"}}}, {"k", {{"a", "0"}}}},
      {"values byte-wise, not numerically", {"k", {{"a", "10"}}}, {"k", {{"a", "2"}}}},
      {"upper-case values first", {"k", {{"a", "Z"}}}, {"k", {{"a", "a"}}}},
      {"an empty value first", {"k", {{"a", ""}}}, {"k", {{"a", "0"}}}},
      {"bytes above 0x7f after ASCII in values", {"k", {{"a", "z"}}}, {"k", {{"a", "\xff"}}}},
  };
  for (const Case& c : cases) {
    // Each pair is checked both ways and for inequality, so a tie or a reversed order fails.
    EXPECT_TRUE(c.lesser < c.greater) << c.why;
    EXPECT_FALSE(c.greater < c.lesser) << c.why;
    EXPECT_FALSE(c.lesser == c.greater) << c.why;
  }
  // A key with two dimensions must equal its copy and not be less than it.
  const CalibrationKey key{"k", {{"a", "0"}, {"b", "1"}}};
  EXPECT_TRUE(key == CalibrationKey(key));
  EXPECT_FALSE(key < CalibrationKey(key));
}

TEST(CalibrateProfiles, ListsMeasurementsInKeyOrder) {
  // After the erase below, its only entry "reason" is excluded, so this key has no dimensions at
  // all.
  CycleSample bare = compute("gemm", 0, 10, {{"reason", "OperatorKernel"}});
  bare.step.metadata.erase(bare.step.metadata.begin());  // drop "block"
  const std::vector<ProfileReport> reports = {one_tile({
      compute("gemm", 0, 10, {{"tile", "2"}}),
      compute("gemm", 0, 10, {{"tile", "10"}}),
      compute("gemm", 0, 10, {{"Tile", "9"}}),
      compute("gemm2", 0, 10),
      bare,
      compute("Gemm", 0, 10),
      compute("gemm", 0, 10),
  })};
  // Byte-wise order: "Gemm" before "gemm"; no dimensions first; "Tile" before "block"; {block} is
  // a prefix of {block, tile} and so first; value "10" before "2"; "gemm2" after every "gemm".
  EXPECT_THAT(keys_of(measure(reports)),
              ElementsAre(Pair("Gemm", Dimensions{{"block", "0"}}), Pair("gemm", Dimensions{}),
                          Pair("gemm", Dimensions{{"Tile", "9"}, {"block", "0"}}),
                          Pair("gemm", Dimensions{{"block", "0"}}),
                          Pair("gemm", Dimensions{{"block", "0"}, {"tile", "10"}}),
                          Pair("gemm", Dimensions{{"block", "0"}, {"tile", "2"}}),
                          Pair("gemm2", Dimensions{{"block", "0"}})));
}

TEST(CalibrateProfiles, KeepsEveryNameButTheSevenExcludedAsDimensions) {
  const CycleSample s = compute("k", 0, 10,
                                {{"reason", "OperatorKernel"},
                                 {"value", "3"},
                                 {"invocations", "1"},
                                 {"uniformInvocations", "true"},
                                 {"usefulCycles", "5"},
                                 {"physicalWorkCycles", "8"},
                                 {"workEstimateBasis", "model"},
                                 {"kernelSpec", "Gemm"},
                                 {"Reason", "kept: names compare byte for byte"},
                                 {"values", "kept"},
                                 {"invocation", "kept"}});
  // Only the seven exact names are dropped; "Reason", "values" and "invocation" differ by a byte
  // and stay, in ascending name order beside "block"; an "invocations" of "1" keeps all 10 cycles.
  EXPECT_THAT(keys_of(measure({one_tile({s})})),
              ElementsAre(Pair("k", Dimensions{{"Reason", "kept: names compare byte for byte"},
                                               {"block", "0"},
                                               {"invocation", "kept"},
                                               {"kernelSpec", "Gemm"},
                                               {"values", "kept"}})));
}

TEST(CalibrateProfiles, TakesTheLastValueOfARepeatedName) {
  // The fixture's "block" = "0" comes first in each sample.
  const std::vector<ProfileReport> reports = {one_tile({
      compute("k", 0, 10, {{"block", "7"}}),
      compute("k", 0, 20, {{"block", "3"}, {"block", "7"}}),
      compute("k", 0, 30, {{"block", "7"}, {"block", "0"}}),
  })};
  // The samples end with block 7, 7 and 0: {block 0} holds only 30; {block 7} holds 10 and 20,
  // whose median and p95 are both the lower, 10.
  EXPECT_THAT(measure(reports),
              ElementsAre(CalibrationMeasurement{{"k", {{"block", "0"}}}, 1, 30, 30, 30, 30},
                          CalibrationMeasurement{{"k", {{"block", "7"}}}, 2, 10, 10, 10, 20}));
}

TEST(CalibrateProfiles, DoesNotDependOnTheOrderOfReportsTilesOrSamples) {
  ProfileReport first = one_tile({compute("k", 0, 30), compute("k", 0, 10), compute("j", 0, 5)});
  first.tiles.push_back(TileProfile{1, {compute("k", 0, 20), compute("j", 0, 7)}});
  const ProfileReport second = one_tile({compute("k", 0, 40), compute("j", 0, 6)});
  const std::vector<ProfileReport> reports = {first, second};
  const Result<CalibrationDatabase> expected = calibrate_profiles(reports, "zerin21", "build");
  ASSERT_TRUE(expected.has_value());

  // Reports reversed, and separately the tiles and samples within each report reversed; both must
  // equal the first result in every field.
  std::vector<ProfileReport> reversed_reports = {second, first};
  std::vector<ProfileReport> reversed_inside = reports;
  for (ProfileReport& report : reversed_inside) {
    std::reverse(report.tiles.begin(), report.tiles.end());
    for (TileProfile& tile : report.tiles) {
      std::reverse(tile.samples.begin(), tile.samples.end());
    }
  }
  EXPECT_EQ(calibrate_profiles(reversed_reports, "zerin21", "build"), expected);
  EXPECT_EQ(calibrate_profiles(reversed_inside, "zerin21", "build"), expected);
}

// Seeds of random profiles per differential test.
constexpr std::uint64_t kSeeds = 300;

// The two error messages of the accumulator path, compared in full.
constexpr const char* kNoProfiles = "at least one profile is required";
constexpr const char* kClocksDiffer = "profile clock frequencies differ";

// Returns the database of the profiles added in order to one accumulator.
Result<CalibrationDatabase> accumulate(const std::vector<CompactProfile>& profiles,
                                       Threads threads) {
  CalibrationAccumulator accumulator;
  for (const CompactProfile& profile : profiles) {
    // The first refused profile ends the loop and its error is returned unchanged; later profiles
    // are not added.
    if (std::optional<Error> error = add_profile(accumulator, profile, threads)) {
      return *error;
    }
  }
  // The same thread count serves adding and summarising, so one argument varies both.
  return calibration_database(std::move(accumulator), "zerin21", "build", threads);
}

Result<CalibrationDatabase> database_of(CalibrationAccumulator accumulator) {
  // Three threads without a distribution, so the summary runs within this process.
  return calibration_database(std::move(accumulator), "zerin21", "build", Threads{3});
}

// Returns an accumulator holding the one profile, after failing the test if
// the profile is refused.
CalibrationAccumulator accumulator_of(const CompactProfile& profile) {
  CalibrationAccumulator accumulator;
  // One thread throughout, so every test builds its accumulators alike.
  const std::optional<Error> error = add_profile(accumulator, profile, Threads{1});
  // The streamed message dereferences the error only when the check fails, which is when an error
  // is present.
  EXPECT_FALSE(error.has_value()) << error->message;
  return accumulator;
}

// Returns the profile with a step-table entry of its own for every sample,
// followed by two steps no sample uses, one of which would be measured.
CompactProfile loose_profile(const ProfileReport& report) {
  CompactProfileBuilder builder(report.clock_hz);
  for (const TileProfile& tile : report.tiles) {
    OwnedTileColumns columns;
    columns.physical_tile = tile.physical_tile;
    for (const CycleSample& s : tile.samples) {
      // Each sample gets a fresh step entry even when equal to an earlier one, so equal steps sit
      // under several ids.
      columns.steps.push_back(builder.add_step(s.step));
      columns.start_cycles.push_back(s.start_cycle);
      columns.end_cycles.push_back(s.end_cycle);
    }
    builder.add_tile(std::move(columns));
  }
  // Two trailing entries no sample points at: a compute step with a kernel, which would be
  // measured if used, and an idle step.
  builder.add_step(compute("unused", 0, 0).step);
  builder.add_step(sample(0, StepKind::Idle, "idle", 0, 0).step);
  return std::move(builder).build().value();
}

TEST(CalibrationAccumulator, AgreesWithTheReferenceOnRandomProfiles) {
  struct Variant {
    const char* why;
    zerin_reference::RandomProfileOptions options;
  };
  const std::vector<Variant> variants = {
      {"few keys, cut into several chunks", {}},
      {"more keys than samples per chunk, so the profile is one chunk",
       {.most_tiles = 12, .most_samples_per_tile = 20, .distinct_steps = 200}},
  };
  std::size_t measurements = 0;
  for (const Variant& v : variants) {
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
      const std::vector<ProfileReport> reports{zerin_reference::random_profile(seed, v.options)};
      // The reference implementation supplies each seed's expected database; the four paths below
      // must equal it field by field.
      const Result<CalibrationDatabase> expected =
          zerin_reference::calibrate_profiles(reports, "zerin21", "build");
      ASSERT_TRUE(expected.has_value()) << expected.error().message;
      measurements += expected.value().measurements.size();
      const std::vector<CompactProfile> compact{compact_profile(reports[0])};
      // One thread and three threads over the compact profile, then three threads over the loose
      // step table, then the record overload.
      EXPECT_EQ(accumulate(compact, Threads{1}), expected) << v.why << ", seed " << seed;
      EXPECT_EQ(accumulate(compact, Threads{3}), expected) << v.why << ", seed " << seed;
      EXPECT_EQ(accumulate({loose_profile(reports[0])}, Threads{3}), expected)
          << "a step table with repeated and unused entries, " << v.why << ", seed " << seed;
      EXPECT_EQ(calibrate_profiles(reports, "zerin21", "build"), expected)
          << "the record overload, " << v.why << ", seed " << seed;
    }
  }
  // Over 600 runs (two variants of 300 seeds), more than 2 x 300 measurements means the runs
  // average more than one.
  EXPECT_GT(measurements, 2 * kSeeds) << "the random profiles should measure something";
}

TEST(CalibrationAccumulator, ReadsBackFromAnArchiveAsWritten) {
  // An empty accumulator first, so that no profiles and no clock also survive the round trip.
  std::vector<CalibrationAccumulator> accumulators{CalibrationAccumulator{}};
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    accumulators.push_back(
        accumulator_of(compact_profile(zerin_reference::random_profile(seed, {}))));
  }
  // Two clocks joined; a key whose texts hold bytes a text format would not.
  accumulators.push_back(merge(accumulators[1], CalibrationAccumulator{1, 7, false, {}}));
  // A kernel with an embedded NUL and byte 0xff, built by length since a NUL would end a C string;
  // an empty dimension name and value; the two 32-bit extremes as values.
  accumulators.back().cycles[CalibrationKey{std::string("k\0\xff", 3), {{"", "x"}, {"a", ""}}}] = {
      0, 4294967295U};
  for (const CalibrationAccumulator& accumulator : accumulators) {
    ArchiveWriter writer;
    encode_partial(writer, accumulator);
    const std::string bytes = writer.take();
    ArchiveReader reader(bytes);
    // Decoding must return an equal accumulator, and finish() must then not throw.
    EXPECT_EQ(decode_partial(reader, std::type_identity<CalibrationAccumulator>{}), accumulator);
    EXPECT_NO_THROW(reader.finish());
    // Cut short anywhere, it is refused rather than read as something else.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 16) {
      ArchiveReader short_reader(std::string_view(bytes).substr(0, cut));
      EXPECT_THROW(decode_partial(short_reader, std::type_identity<CalibrationAccumulator>{}),
                   ArchiveError)
          << "cut at " << cut;
    }
  }
}

TEST(CalibrationAccumulator, GivesTheSameDatabaseInAnyOrderAndGrouping) {
  // 75 groups of four profiles, seeds 1000 to 1299.
  constexpr std::uint64_t kGroups = kSeeds / 4;
  for (std::uint64_t group = 0; group < kGroups; ++group) {
    std::vector<ProfileReport> reports;
    std::vector<CompactProfile> compact;
    for (std::uint64_t seed = 4 * group; seed < 4 * group + 4; ++seed) {
      reports.push_back(zerin_reference::random_profile(1000 + seed));
      // One clock for all four, so every way of combining them must succeed.
      reports.back().clock_hz = kClock;
      compact.push_back(compact_profile(reports.back()));
    }
    const Result<CalibrationDatabase> expected =
        zerin_reference::calibrate_profiles(reports, "zerin21", "build");
    ASSERT_TRUE(expected.has_value()) << expected.error().message;
    const std::vector<ProfileReport> reversed_reports(reports.rbegin(), reports.rend());
    const std::vector<CompactProfile> reversed(compact.rbegin(), compact.rend());
    const CalibrationAccumulator a = accumulator_of(compact[0]);
    const CalibrationAccumulator b = accumulator_of(compact[1]);
    const CalibrationAccumulator c = accumulator_of(compact[2]);
    const CalibrationAccumulator d = accumulator_of(compact[3]);
    // b's profile followed by a's in one accumulator, a grouping none of the merges below builds.
    CalibrationAccumulator b_then_a = b;
    ASSERT_FALSE(add_profile(b_then_a, compact[0], Threads{3}).has_value());
    const CalibrationAccumulator empty;

    struct Case {
      const char* why;
      Result<CalibrationDatabase> result;
    };
    // Each route must give the reference database, even though their lists hold the numbers in
    // different orders.
    const std::vector<Case> cases = {
        {"added in order on one thread", accumulate(compact, Threads{1})},
        {"added in order on three threads", accumulate(compact, Threads{3})},
        {"added in reverse on every core", accumulate(reversed, Threads{})},
        {"the record overload, reports reversed",
         calibrate_profiles(reversed_reports, "zerin21", "build")},
        {"merged from the left", database_of(merge(merge(merge(a, b), c), d))},
        {"merged from the right", database_of(merge(a, merge(b, merge(c, d))))},
        {"merged in pairs, the pairs swapped", database_of(merge(merge(c, d), merge(a, b)))},
        {"merged in reverse with empty accumulators between",
         database_of(merge(merge(d, empty), merge(empty, merge(merge(c, b), a))))},
        {"an accumulator of two added profiles merged with merged ones",
         database_of(merge(merge(d, c), b_then_a))},
    };
    for (const Case& k : cases) {
      EXPECT_EQ(k.result, expected) << k.why << ", group " << group;
    }
    // Associative as an accumulator, not only through the database.
    EXPECT_EQ(merge(merge(a, b), c), merge(a, merge(b, c))) << "group " << group;
  }
}

TEST(CalibrationAccumulator, MeasuresSamplesNotStepTableEntries) {
  CompactProfileBuilder builder(kClock);
  const StepId used = builder.add_step(compute("k", 0, 0).step);
  const StepId repeated = builder.add_step(compute("k", 0, 0).step);  // equal to `used`
  builder.add_step(compute("unused", 0, 0).step);
  // Ids used, repeated, used over [0, 10), [0, 30) and [100, 120): durations 10, 30 and 20.
  builder.add_tile(OwnedTileColumns{0, {used, repeated, used}, {0, 0, 100}, {10, 30, 120}});
  CalibrationAccumulator accumulator;
  // Default threads, which elsewhere stand for every core.
  ASSERT_FALSE(add_profile(accumulator, std::move(builder).build().value()).has_value());
  EXPECT_EQ(accumulator.profiles, 1U);
  EXPECT_EQ(accumulator.clock_hz, kClock);
  // One key gathers all three samples despite two step ids, "unused" gets no key, and list order
  // is not fixed, so it is matched unordered.
  EXPECT_THAT(accumulator.cycles, ElementsAre(Pair(CalibrationKey{"k", {{"block", "0"}}},
                                                   UnorderedElementsAre(10U, 30U, 20U))));
}

// Profiles for the clock checks: one measured sample each, or only idle.
CompactProfile fast_profile() { return compact_profile(one_tile({compute("k", 0, 10)})); }
CompactProfile slow_profile() {
  // Twice the duration at half the clock; only the clock matters to the checks that use it.
  return compact_profile(one_tile({compute("k", 0, 20)}, kClock / 2));
}
CompactProfile idle_slow_profile() {
  // Idle only: it measures nothing, yet it still brings its clock.
  return compact_profile(one_tile({sample(0, StepKind::Idle, "", 0, 10)}, kClock / 2));
}

TEST(CalibrationAccumulator, FailsWithoutProfilesOrWithMergedClocksThatDiffer) {
  const CalibrationAccumulator fast = accumulator_of(fast_profile());
  const CalibrationAccumulator slow = accumulator_of(slow_profile());
  struct Case {
    const char* why;
    CalibrationAccumulator accumulator;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"nothing added", {}, kNoProfiles},
      {"two empty accumulators merged are still empty", merge({}, {}), kNoProfiles},
      {"differing clocks merged, the faster first", merge(fast, slow), kClocksDiffer},
      {"differing clocks merged, the slower first", merge(slow, fast), kClocksDiffer},
      {"a profile that measured nothing still brings its clock",
       merge(fast, accumulator_of(idle_slow_profile())), kClocksDiffer},
      {"a clock of 0 differs from any other",
       merge(accumulator_of(compact_profile(one_tile({}, 0))), fast), kClocksDiffer},
      {"a later merge of an agreeing clock does not clear the difference",
       merge(merge(fast, slow), fast), kClocksDiffer},
      {"nor does merging the difference into an agreeing accumulator",
       merge(slow, merge(slow, fast)), kClocksDiffer},
  };
  for (const Case& c : cases) {
    // The Result is compared whole, so a returned database or a different message both fail.
    EXPECT_EQ(database_of(c.accumulator), Result<CalibrationDatabase>(Error{c.message})) << c.why;
  }
}

TEST(CalibrationAccumulator, RefusesAProfileOfAnotherClockAndStaysAsItWas) {
  const CompactProfile fast = fast_profile();
  const CompactProfile slow = slow_profile();
  struct Case {
    const char* why;
    CalibrationAccumulator before;
    const CompactProfile* profile;
  };
  const std::vector<Case> cases = {
      {"a slower profile after a faster one", accumulator_of(fast), &slow},
      {"a faster profile after a slower one", accumulator_of(slow), &fast},
      {"after a first profile that measured nothing", accumulator_of(idle_slow_profile()), &fast},
      {"an accumulator joining different clocks takes no profile, even of its first clock",
       merge(accumulator_of(fast), accumulator_of(slow)), &fast},
  };
  for (const Case& c : cases) {
    // A copy, so the case's own accumulator stays as the reference for the check below.
    CalibrationAccumulator accumulator = c.before;
    EXPECT_EQ(add_profile(accumulator, *c.profile, Threads{3}),
              std::optional<Error>(Error{kClocksDiffer}))
        << c.why;
    // Compared whole after the refusal: profile count, clock, flag and lists must all be
    // unchanged.
    EXPECT_EQ(accumulator, c.before) << c.why;
  }
}

using Damage = std::function<void(std::size_t, std::size_t, std::string&)>;

// Returns each rank's database, and its bytes sent, when `pieces` are shared
// out over `ranks` ranks as the files of a calibration are (contiguous runs
// in order, item_owner), each rank merging its own pieces in order.
std::vector<std::pair<std::optional<Result<CalibrationDatabase>>, std::uint64_t>> spread_database(
    const std::vector<CalibrationAccumulator>& pieces, std::size_t ranks, Damage damage = {}) {
  // Runs the lambda once per rank within this process; `thrown` holds one entry per rank, and
  // `damage` reaches each exchange's bytes.
  const auto [answers, thrown] = testing_ranks::on_ranks(
      ranks,
      [&pieces](ChunkDistribution& distribution) {
        CalibrationAccumulator mine;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          // item_owner gives each rank a contiguous run of pieces, merged in index order as the
          // files of a calibration would be.
          if (item_owner(i, pieces.size(), distribution.ranks()) == distribution.rank()) {
            mine = merge(std::move(mine), pieces[i]);
          }
        }
        auto result =
            calibration_database(std::move(mine), "zerin21", "build", Threads{2, &distribution});
        // The rank's answer and its bytes sent, checked by callers against the size of the lists.
        return std::pair{std::optional(std::move(result)), distribution.bytes_sent()};
      },
      std::move(damage));
  // An empty string for every rank means no rank threw.
  EXPECT_THAT(thrown, testing::Each(std::string()));
  return answers;
}

// An accumulator filled by hand: one profile of the fixture's clock.
CalibrationAccumulator by_hand(std::map<CalibrationKey, std::vector<std::uint32_t>> cycles) {
  // One profile of clock kClock, clocks agreeing; the lists are taken as given.
  return CalibrationAccumulator{1, kClock, false, std::move(cycles)};
}

// `count` values from `first` on, `step` apart (wrapping), each `repeat` times.
std::vector<std::uint32_t> values(std::uint32_t first, std::uint32_t step, std::size_t count,
                                  std::size_t repeat = 1) {
  std::vector<std::uint32_t> result;
  for (std::size_t i = 0; i < count; ++i) {
    // The product and sum are 32-bit and wrap; values(1000, 1, 50, 10) gives 1000 to 1049, each
    // ten times, 500 numbers.
    result.insert(result.end(), repeat, first + static_cast<std::uint32_t>(i) * step);
  }
  return result;
}

TEST(CalibrationAccumulator, GivesTheSameDatabaseSpreadOverRanks) {
  std::vector<CalibrationAccumulator> random;
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    ProfileReport report = zerin_reference::random_profile(2000 + seed);
    report.clock_hz = kClock;
    random.push_back(accumulator_of(compact_profile(report)));
  }
  // wide: 20,000 values from 0xF0000000 by 797 and 20,000 from 0xF0000003 by 811, plus 4294967295
  // and 0 from the last piece, setting its extremes.
  const CalibrationKey wide{"wide", {}};
  // same: 1000000 repeated 10,000 times on one piece and 20,000 on another.
  const CalibrationKey same{"same", {}};
  // small: every value 0 to 255 forty times, then 3, 5, ..., 201 once each.
  const CalibrationKey small{"small", {{"rows", "8"}}};
  // lone: a single value on a single piece.
  const CalibrationKey lone{"lone", {}};
  // Values near 2^32 lie in buckets 2^24 wide, narrowed by passes of counts
  // before the few left are gathered; a value met 30,000 times fills one
  // bucket; below 256 a bucket is one value.
  const std::vector<CalibrationAccumulator> shaped = {
      by_hand({{wide, values(0xF0000000U, 797, 20000)}, {same, values(1000000, 0, 1, 10000)}}),
      by_hand({{wide, values(0xF0000003U, 811, 20000)}, {small, values(0, 1, 256, 40)}}),
      CalibrationAccumulator{},
      by_hand({{same, values(1000000, 0, 1, 20000)},
               {small, values(3, 2, 100)},
               {wide, {4294967295U, 0}},
               {lone, {77}}}),
  };
  const CalibrationAccumulator empty;
  struct Case {
    const char* why;
    std::vector<CalibrationAccumulator> pieces;
  };
  const std::vector<Case> cases = {
      {"random profiles, one a piece", random},
      {"shaped values, an empty piece among them", shaped},
      {"fewer pieces than ranks", {random[0], shaped[3]}},
      {"pieces without profiles before and after", {empty, random[1], empty, empty}},
  };
  for (const Case& c : cases) {
    CalibrationAccumulator all;
    for (const CalibrationAccumulator& piece : c.pieces) {
      all = merge(std::move(all), piece);
    }
    // The single-process database of all pieces merged in order is what every rank must return.
    const Result<CalibrationDatabase> expected = database_of(all);
    ASSERT_TRUE(expected.has_value()) << c.why;
    // The total length of all lists, which sizes the traffic limit below.
    std::uint64_t values = 0;
    for (const auto& [key, cycles] : all.cycles) {
      values += cycles.size();
    }
    for (std::size_t ranks = 2; ranks <= 4; ++ranks) {
      for (const auto& [answer, sent] : spread_database(c.pieces, ranks)) {
        ASSERT_TRUE(answer.has_value() && answer->has_value()) << c.why << ", " << ranks;
        // Measurements first, for a readable difference, then the whole database.
        EXPECT_EQ(answer->value().measurements, expected.value().measurements)
            << c.why << ", " << ranks << " ranks";
        EXPECT_EQ(answer->value(), expected.value()) << c.why << ", " << ranks << " ranks";
        // The lists stay on their ranks: only summaries travel.
        if (values > 100000) {
          // values x 4 / 20 is values / 5 bytes: under one byte sent per five listed values, far
          // below the lists' own four bytes each.
          EXPECT_LT(sent, values * sizeof(std::uint32_t) / 20) << c.why << ", " << ranks;
        }
      }
    }
  }
}

TEST(CalibrationAccumulator, FailsSpreadOverRanksAsInOneProcess) {
  const CalibrationAccumulator fast = accumulator_of(fast_profile());
  const CalibrationAccumulator slow = accumulator_of(slow_profile());
  struct Case {
    const char* why;
    std::vector<CalibrationAccumulator> pieces;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no rank has a profile", {{}, {}}, kNoProfiles},
      {"the ranks' clocks differ", {fast, slow}, kClocksDiffer},
      {"the clocks differ on the last rank alone", {fast, fast, merge(fast, slow)}, kClocksDiffer},
      {"a profile that measured nothing brings its clock",
       {fast, accumulator_of(idle_slow_profile())},
       kClocksDiffer},
  };
  for (const Case& c : cases) {
    for (std::size_t ranks = 2; ranks <= 3; ++ranks) {
      for (const auto& [answer, sent] : spread_database(c.pieces, ranks)) {
        // Every rank must return exactly the error one process would give.
        EXPECT_EQ(answer, Result<CalibrationDatabase>(Error{c.message}))
            << c.why << ", " << ranks << " ranks";
      }
    }
  }
}

TEST(CalibrationAccumulator, RefusesDamagedSummariesOnEveryRank) {
  // One key "k" with no dimensions: a rank's first exchange is its profiles
  // and clock (26 bytes), the key (17 bytes), then the key's count, minimum,
  // maximum and value buckets. Its values (1000 to 1049, ten times each) put
  // both wanted ranks in buckets too full to gather, so the second exchange
  // counts them by key: per search its first key, a length, then counts.
  const CalibrationAccumulator piece =
      by_hand({{CalibrationKey{"k", {}}, values(1000, 1, 50, 10)}});
  // 26 + 17: the key's count follows the profiles and clock, then the key.
  constexpr std::size_t kCount = 43;
  // 43 + 8: the minimum follows an eight-byte count.
  constexpr std::size_t kMinimum = 51;
  // Returns a change that adds one to the byte at `at`.
  const auto bump = [](std::size_t at) { return [at](std::string& bytes) { ++bytes[at]; }; };
  struct Case {
    const char* why;
    std::size_t exchange;
    std::function<void(std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"summaries cut short", 0, [](std::string& bytes) { bytes.pop_back(); }},
      {"a byte after the summaries", 0, [](std::string& bytes) { bytes.push_back('\0'); }},
      {"a count the buckets do not add up to", 0, bump(kCount)},
      {"a minimum outside the first bucket", 0, [](std::string& bytes) { bytes[kMinimum] = 0; }},
      {"a pass cut short", 1, [](std::string& bytes) { bytes.pop_back(); }},
      {"a pass's counts that do not add up", 1, bump(12)},
  };
  // Both pieces merged in one process: what the undamaged spread run must match.
  const Result<CalibrationDatabase> expected = database_of(merge(piece, piece));
  ASSERT_TRUE(expected.has_value());
  // Rank 0's undamaged answer must match, so the failures below come from the damage alone.
  ASSERT_EQ(spread_database({piece, piece}, 2)[0].first, expected) << "undamaged";
  for (const Case& c : cases) {
    const auto answers = spread_database(
        {piece, piece}, 2, [&c](std::size_t rank, std::size_t exchange, std::string& bytes) {
          // Only rank 1's bytes of the chosen exchange change; rank 0's stay whole.
          if (rank == 1 && exchange == c.exchange) {
            c.change(bytes);
          }
        });
    for (const auto& [answer, sent] : answers) {
      ASSERT_TRUE(answer.has_value()) << c.why;
      ASSERT_FALSE(answer->has_value()) << c.why;
      EXPECT_THAT(answer->error().message,
                  testing::StartsWith("the measurements of the ranks cannot be read: "))
          << c.why;
      // Each rank's answer, message included, must equal rank 0's, so no rank reads the damage
      // differently.
      EXPECT_EQ(answer, answers[0].first) << c.why << ": the same on every rank";
    }
  }
}

}  // namespace
}  // namespace zerin_profile

/*
 * Tests the run comparison from end to end: diff_profiles on synthetic and hand-built profiles,
 * diff_runs over pooled summaries, summarize_run against the query engine and the barrier wait
 * analysis, and the archive round trip of RunSummary. Hand-built tests put their samples on one
 * tile and use kClock as the clock, so each expected figure follows from the sample lengths. The
 * plain namespace gives a second, plain reading of the calibration band, which is checked against
 * the bands the library reports over forty random profiles. Archive tests write with
 * encode_partial and expect decode_partial either to return the same summary or to throw
 * ArchiveError.
 */
#include "profile/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "profile/phases/waits.h"
#include "profile/query.h"
#include "profile/reference/random_profile.h"
#include "profile/time_base.h"
#include "selfcheck/fixture.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_profile {

// Prints a compared group readably in failure messages; GoogleTest finds it
// by name.
void PrintTo(  // NOLINT(readability-identifier-naming)
    const GroupDiff& group, std::ostream* os) {
  *os << group.key.operation << "/" << group.key.name << " " << group.key.epoch << "/"
      << group.key.phase << ": " << change_name(group.change)
      << (group.significant ? " (significant)" : "");
}

namespace {

using testing::AllOf;
using testing::Each;
using testing::ElementsAre;
using testing::Field;
using testing::Optional;
using zerin_selfcheck::sample;

// Clock rate given to every hand-built report and calibration database.
constexpr std::uint64_t kClock = 1'000'000'000;

// Fails the current test without stopping it when diff_profiles returns an error, then hands back
// an empty ProfileDiff so the later checks still run.
ProfileDiff diff_of(const CompactProfile& base, const CompactProfile& next, DiffGrouping grouping,
                    const DiffOptions& options = {}) {
  Result<ProfileDiff> diff = diff_profiles(base, next, grouping, false, options);
  EXPECT_TRUE(diff.has_value()) << diff.error().message;
  return diff ? std::move(diff).value() : ProfileDiff{};
}

// A synthetic profile of 32 tiles, 400 samples per tile and 6 kernels; the seed picks its
// contents.
CompactProfile generated(std::uint64_t seed = 3) {
  return zerin_synthetic::generate(
      {.tiles = 32, .samples_per_tile = 400, .kernels = 6, .seed = seed});
}

// Returns the profile with every sample of `kernel`'s compute steps
// stretched by `factor` from its start: the columns rewritten, the steps as
// they are.
CompactProfile stretched(const CompactProfile& profile, std::string_view kernel, double factor) {
  CompactProfileBuilder builder(profile.clock_hz());
  for (const ProfileStep& step : profile.steps()) {
    builder.add_step(step);
  }
  for (const TileColumns& columns : profile.tiles()) {
    OwnedTileColumns tile = owned_copy(columns);
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const ProfileStep& step = profile.step(tile.steps[s]);
      if (step.kind == StepKind::Compute && step.kernel == kernel) {
        const std::uint32_t length = tile.end_cycles[s] - tile.start_cycles[s];
        tile.end_cycles[s] =
            tile.start_cycles[s] + static_cast<std::uint32_t>(std::lround(factor * length));
      }
    }
    builder.add_tile(std::move(tile));
  }
  return std::move(builder).build().value();
}

// Total durations over all geometries of a group, used to check pooled counts.
std::size_t duration_count(const GroupRun& group) {
  std::size_t count = 0;
  for (const GeometryDurations& geometry : group.durations) {
    count += geometry.durations.size();
  }
  return count;
}

// Names come in the diff's own group order, which the tests compare with ElementsAre.
std::vector<std::string> significant_names(const ProfileDiff& diff) {
  std::vector<std::string> names;
  for (const GroupDiff& group : diff.groups) {
    if (group.significant) {
      names.push_back(group.key.name);
    }
  }
  return names;
}

// Comparing a profile with itself under each grouping must leave every group unchanged and
// insignificant; ASSERT_FALSE keeps Each from passing on an empty list.
TEST(DiffProfiles, AProfileAgainstItselfHasNothingSignificant) {
  const CompactProfile profile = generated();
  for (const DiffGrouping grouping : {DiffGrouping::OperationKernel, DiffGrouping::Kernel,
                                      DiffGrouping::Kind, DiffGrouping::Phase}) {
    const ProfileDiff diff = diff_of(profile, profile, grouping);
    ASSERT_FALSE(diff.groups.empty());
    EXPECT_THAT(diff.groups, Each(AllOf(Field(&GroupDiff::change, Change::Unchanged),
                                        Field(&GroupDiff::significant, false),
                                        Field(&GroupDiff::phase_change_cycles, 0))))
        << static_cast<int>(grouping);
    EXPECT_EQ(diff.run.span_change_cycles, 0);
  }
}

// Only the chosen kernel's compute samples grow by 30%, so only that kernel may be significant.
// Its median change must sit near 0.3 and inside its own interval, and the regression check must
// pass at a 25% limit but not at 35%, because the stretch lies between them.
TEST(DiffProfiles, FlagsTheOneKernelWhoseDurationsGrewByThirtyPercent) {
  const CompactProfile base = generated();
  // The kernel of the first compute step that merges no invocations.
  std::string kernel;
  for (const ProfileStep& step : base.steps()) {
    if (step.kind == StepKind::Compute && !step.kernel.empty() &&
        step.kernel != "repeat-remainder") {
      kernel = step.kernel;
      break;
    }
  }
  ASSERT_FALSE(kernel.empty());
  const CompactProfile next = stretched(base, kernel, 1.3);

  const ProfileDiff by_kernel = diff_of(base, next, DiffGrouping::Kernel);
  EXPECT_THAT(significant_names(by_kernel), ElementsAre(kernel));
  const GroupDiff& flagged = by_kernel.groups.front();  // the largest impact
  EXPECT_EQ(flagged.key.name, kernel);
  EXPECT_EQ(flagged.change, Change::Slower);
  // The stretch keeps starts and scales lengths, so the median grows by the factor, apart from
  // rounding.
  EXPECT_THAT(flagged.median_change, Optional(testing::DoubleNear(0.3, 0.01)));
  ASSERT_TRUE(flagged.median_change_interval.has_value());
  EXPECT_LE(flagged.median_change_interval->low, *flagged.median_change_cycles);
  EXPECT_GE(flagged.median_change_interval->high, *flagged.median_change_cycles);
  EXPECT_LT(flagged.test->p_value, kSignificance);
  EXPECT_TRUE(exceeds_regression(flagged, 0.25));
  EXPECT_FALSE(exceeds_regression(flagged, 0.35));
  for (const GroupDiff& other : by_kernel.groups) {
    if (other.key.name != kernel) {
      EXPECT_EQ(other.change, Change::Unchanged) << other.key.name;
      // A kernel run only as merged calls of mixed geometry has no durations.
      EXPECT_EQ(other.median_change_cycles.value_or(0), 0) << other.key.name;
    }
  }

  const ProfileDiff by_pair = diff_of(base, next, DiffGrouping::OperationKernel);
  // Each also holds for an empty list, hence the next check.
  EXPECT_THAT(significant_names(by_pair), Each(kernel));
  EXPECT_FALSE(significant_names(by_pair).empty());
}

TEST(DiffProfiles, AlignsGroupsByKeyAndSortsThemByImpact) {
  // Base runs kernels a (100 cycles a sample) and b; new runs a and c.
  const auto run = [](std::string_view second, std::uint32_t length) {
    TileProfile tile{0, {}};
    std::uint32_t now = 0;
    for (int i = 0; i < 20; ++i) {
      tile.samples.push_back(sample(0, StepKind::Compute, "a", now, now + 100));
      tile.samples.push_back(sample(0, StepKind::Compute, second, now + 100, now + 100 + length));
      now += 100 + length;
    }
    return compact_profile(ProfileReport{kClock, {tile}});
  };
  // b's 20 × 30 = 600 cycles go and c's 20 × 70 = 1400 come, while a is unchanged. The spans are
  // 20 × 130 = 2600 and 20 × 170 = 3400, 800 apart, and the groups follow the size of their
  // change: c, b, a.
  const ProfileDiff diff = diff_of(run("b", 30), run("c", 70), DiffGrouping::Kernel);
  EXPECT_THAT(diff.groups, ElementsAre(AllOf(Field(&GroupDiff::key, Field(&DiffKey::name, "c")),
                                             Field(&GroupDiff::change, Change::Added),
                                             Field(&GroupDiff::phase_change_cycles, 1400)),
                                       AllOf(Field(&GroupDiff::key, Field(&DiffKey::name, "b")),
                                             Field(&GroupDiff::change, Change::Removed),
                                             Field(&GroupDiff::phase_change_cycles, -600)),
                                       AllOf(Field(&GroupDiff::key, Field(&DiffKey::name, "a")),
                                             Field(&GroupDiff::change, Change::Unchanged),
                                             Field(&GroupDiff::phase_change_cycles, 0))));
  EXPECT_EQ(diff.run.span_change_cycles, 800);
}

TEST(DiffProfiles, NeedsTheMedianToMoveBeyondTheThresholdAndTheCalibrationBand) {
  // 40 samples of 1000 + i against 40 of 1030 + i: a clear shift of 3%.
  const auto run = [](std::uint32_t offset) {
    TileProfile tile{0, {}};
    std::uint32_t now = 0;
    for (std::uint32_t i = 0; i < 40; ++i) {
      // Sample i lasts offset + 1000 + 5i cycles and the next one starts where it ends: the base
      // runs 1000..1195 and the new run 1060..1255, whose 20th value of 40 is 1155.
      CycleSample s = sample(0, StepKind::Compute, "k", now, now + offset + 1000 + 5 * i);
      s.step.metadata = {{"rows", "8"}};
      tile.samples.push_back(s);
      now = s.end_cycle;
    }
    return compact_profile(ProfileReport{kClock, {tile}});
  };
  const CompactProfile base = run(0);
  const CompactProfile next = run(60);
  // The fourth member is the database's clock, matching the runs here; the measurement's minimum
  // 1000 and p95 1190 make the base band for kernel k with rows 8.
  CalibrationDatabase database{1, "t", "b", kClock, {}};
  database.measurements.push_back(
      {CalibrationKey{"k", {{"rows", "8"}}}, 40, 1000, 1100, 1190, 1195});

  struct Case {
    const char* why;
    DiffOptions options;
    bool significant;
  };
  const std::vector<Case> cases = {
      {"a 6% rise of the median beyond the default 2%", {}, true},
      {"a threshold of 10% hides it", {0.10, std::nullopt}, false},
      {"the new median 1155 lies inside the base's band 1000..1190",
       {kDefaultThreshold, database},
       false},
  };
  for (const Case& c : cases) {
    const ProfileDiff diff = diff_of(base, next, DiffGrouping::Kernel, c.options);
    ASSERT_EQ(diff.groups.size(), 1U) << c.why;
    EXPECT_EQ(diff.groups[0].significant, c.significant) << c.why;
  }
  // Lowering p95 to 1150 shrinks the band to 1000..1150, which the new median 1155 just leaves.
  database.measurements[0].p95_cycles = 1150;
  const ProfileDiff banded =
      diff_of(base, next, DiffGrouping::Kernel, {kDefaultThreshold, database});
  EXPECT_THAT(banded.groups[0].base_band, Optional(CalibrationBand{1000, 1150}));
  EXPECT_TRUE(banded.groups[0].significant) << "1155 lies just above the band";
}

TEST(DiffProfiles, JudgesTheNewMedianByTheBandOfItsOwnGeometry) {
  // Kernel k: 40 active samples of `active + 5i` cycles, and 10 inactive ones
  // of 8 cycles in a geometry of their own, as an inactive variant measures.
  const auto run = [](std::uint32_t active) {
    TileProfile tile{0, {}};
    std::uint32_t now = 0;
    for (std::uint32_t i = 0; i < 50; ++i) {
      // Every fifth sample (i = 4, 9, …, 49) is an inactive 8-cycle call with its own geometry,
      // leaving 40 active ones whose lengths still use i: active + 5i.
      const bool inactive = i % 5 == 4;
      CycleSample s = sample(0, StepKind::Compute, "k", now, now + (inactive ? 8 : active + 5 * i));
      s.step.metadata = {{"rows", "8"}};
      if (inactive) {
        s.step.metadata.emplace_back("active", "false");
      }
      tile.samples.push_back(s);
      now = s.end_cycle;
    }
    return compact_profile(ProfileReport{kClock, {tile}});
  };
  // Measurements for the two geometries: the active band is 1000..1190 (minimum and p95) and the
  // idle one is 8..8.
  const CalibrationMeasurement active{
      CalibrationKey{"k", {{"rows", "8"}}}, 40, 1000, 1120, 1190, 1245};
  const CalibrationMeasurement idle{
      CalibrationKey{"k", {{"active", "false"}, {"rows", "8"}}}, 10, 8, 8, 8, 8};
  const auto database = [](std::vector<CalibrationMeasurement> measurements) {
    return DiffOptions{kDefaultThreshold,
                       CalibrationDatabase{1, "t", "b", kClock, std::move(measurements)}};
  };
  struct Case {
    const char* why;
    std::uint32_t active;  // the new run's shortest active sample
    DiffOptions options;
    std::optional<CalibrationBand> band;
    Change change;
  };
  // The band comes only from the geometry of the new median's samples, so the idle measurement
  // never joins the active one, and with only idle measured there is no band at all.
  const std::vector<Case> cases = {
      {"40% faster: the inactive geometry's 8 cycles do not stretch the band down to it", 600,
       database({idle, active}), CalibrationBand{1000, 1190}, Change::Faster},
      {"6% slower, and the new median still inside its geometry's band", 1060,
       database({idle, active}), CalibrationBand{1000, 1190}, Change::Unchanged},
      {"the new median's geometry unmeasured: no band to hold the change back", 600,
       database({idle}), std::nullopt, Change::Faster},
  };
  const CompactProfile base = run(1000);
  for (const Case& c : cases) {
    const ProfileDiff diff = diff_of(base, run(c.active), DiffGrouping::Kernel, c.options);
    ASSERT_EQ(diff.groups.size(), 1U) << c.why;
    EXPECT_EQ(diff.groups[0].base_band, c.band) << c.why;
    EXPECT_EQ(diff.groups[0].change, c.change) << c.why;
  }
}

TEST(DiffProfiles, DurationsAllOfOneValueGiveAPValueOfOne) {
  // Samples of exactly 100 cycles, one every 200 cycles: all durations are equal, so the rank test
  // finds no shift and every change is zero.
  const auto run = [](std::uint32_t count) {
    TileProfile tile{0, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
      tile.samples.push_back(sample(0, StepKind::Compute, "k", 200 * i, 200 * i + 100));
    }
    return compact_profile(ProfileReport{kClock, {tile}});
  };
  const ProfileDiff diff = diff_of(run(20), run(30), DiffGrouping::Kernel);
  ASSERT_EQ(diff.groups.size(), 1U);
  const GroupDiff& group = diff.groups[0];
  EXPECT_THAT(group.test, Optional(Field(&MannWhitney::p_value, 1.0)));
  EXPECT_EQ(group.median_change_cycles, 0);
  EXPECT_EQ(group.median_change_interval, (ChangeInterval{0, 0}));
  EXPECT_FALSE(group.significant);
  EXPECT_EQ(group.change, Change::Unchanged);
  EXPECT_EQ(group.phase_change_cycles, 1000) << "ten more samples of 100 cycles";
}

// The base band written again from docs/metrics.md (calibrate, diff) alone,
// over the records: the plain reading each step of the definition gives.
namespace plain {

// The first "invocations" entry as a count: an optional "+" and digits up to
// 2^32 - 1; 1 when missing, unreadable or 0. Absent when it merges several
// invocations that no ("uniformInvocations", "true") entry marks uniform.
std::optional<std::uint64_t> divisor(const ProfileStep& step) {
  std::uint64_t count = 1;
  for (const auto& [name, value] : step.metadata) {
    if (name != "invocations") {
      continue;
    }
    // A single leading '+' is dropped before the digits are checked.
    const std::string digits = !value.empty() && value[0] == '+' ? value.substr(1) : value;
    // At most ten digits keeps stoull from throwing or overflowing, and the 2^32 - 1 bound is then
    // checked on the value. "+12" gives 12, "0" gives 1, and an 11-digit string is ignored,
    // leaving 1.
    if (!digits.empty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::stoull(digits) <= 0xFFFFFFFFULL) {
      count = std::max<std::uint64_t>(1, std::stoull(digits));
    }
    // Only the first invocations entry is looked at, readable or not.
    break;
  }
  const bool uniform = std::any_of(step.metadata.begin(), step.metadata.end(), [](const auto& e) {
    return e.name == "uniformInvocations" && e.value == "true";
  });
  // A count of 1 is kept even without the uniform marker; a larger count needs the marker.
  return count > 1 && !uniform ? std::nullopt : std::optional(count);
}

// Metadata less the seven names, a repeated name taking its last value.
std::map<std::string, std::string> geometry(const ProfileStep& step) {
  // Assignment into the map lets a later entry of the same name overwrite an earlier one, and the
  // map keeps names sorted.
  const std::set<std::string> left_out{"reason",           "value",
                                       "invocations",      "uniformInvocations",
                                       "usefulCycles",     "physicalWorkCycles",
                                       "workEstimateBasis"};
  std::map<std::string, std::string> kept;
  for (const auto& [name, value] : step.metadata) {
    if (!left_out.contains(name)) {
      kept[name] = value;
    }
  }
  return kept;
}

// The bands of the kernel groups of `next` against the database, by kernel.
std::map<std::string, CalibrationBand> bands(const ProfileReport& next,
                                             const CalibrationDatabase& database) {
  // For each kernel, each sample's per-call duration paired with its geometry key.
  std::map<std::string, std::vector<std::pair<std::uint64_t, CalibrationKey>>> durations;
  for (const TileProfile& tile : next.tiles) {
    for (const CycleSample& s : tile.samples) {
      const std::optional<std::uint64_t> count = divisor(s.step);
      // Non-compute samples, compute without a kernel, and merged calls with no divisor are all
      // left out.
      if (s.step.kind != StepKind::Compute || s.step.kernel.empty() || !count) {
        continue;
      }
      // The difference is cut to 32 bits, then divided rounding up: 41 cycles over 2 calls gives
      // (41 + 1) / 2 = 21.
      const std::uint64_t raw = static_cast<std::uint32_t>(s.end_cycle - s.start_cycle);
      durations[s.step.kernel].emplace_back((raw + *count - 1) / *count,
                                            CalibrationKey{s.step.kernel, geometry(s.step)});
    }
  }
  std::map<std::string, CalibrationBand> result;
  for (auto& [kernel, list] : durations) {
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // The lower middle of the sorted list: with 4 durations, index 1.
    const std::uint64_t median = list[(list.size() - 1) / 2].first;
    std::optional<CalibrationBand> band;
    // Every sample lasting exactly the median joins in with its geometry's measurement, and the
    // band widens to the smallest minimum and the largest p95 among them; repeated pairs change
    // nothing. A kernel with no such measurement gets no band.
    for (const auto& [cycles, key] : list) {
      for (const CalibrationMeasurement& m : database.measurements) {
        if (cycles != median || m.key != key) {
          continue;
        }
        band =
            CalibrationBand{std::min(m.minimum_cycles, band ? band->low_cycles : m.minimum_cycles),
                            std::max(m.p95_cycles, band ? band->high_cycles : m.p95_cycles)};
      }
    }
    if (band) {
      result[kernel] = *band;
    }
  }
  return result;
}

}  // namespace plain

TEST(DiffProfiles, TheBaseBandAgreesWithAPlainReadingOfItsDefinition) {
  std::size_t banded = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // The new run: every third sample 40% shorter, so that the medians move
    // and the geometries repeat.
    const ProfileReport base = zerin_reference::random_profile(seed);
    ProfileReport next = base;
    for (TileProfile& tile : next.tiles) {
      for (std::size_t i = 0; i < tile.samples.size(); i += 3) {
        CycleSample& s = tile.samples[i];
        // Integer division comes first: a 101-cycle sample becomes 101 / 5 × 3 = 60.
        s.end_cycle = s.start_cycle + (s.end_cycle - s.start_cycle) / 5 * 3;
      }
    }
    const std::vector<ProfileReport> runs{base};
    const Result<CalibrationDatabase> database = calibrate_profiles(runs, "t", "b");
    ASSERT_TRUE(database.has_value()) << database.error().message;
    const ProfileDiff diff = diff_of(compact_profile(base), compact_profile(next),
                                     DiffGrouping::Kernel, {kDefaultThreshold, database.value()});
    std::map<std::string, CalibrationBand> bands;
    for (const GroupDiff& group : diff.groups) {
      if (group.base_band) {
        bands[group.key.name] = *group.base_band;
      }
    }
    // Both sides are compared as maps, so a kernel the diff gives no band must also have none in
    // the plain reading.
    EXPECT_EQ(bands, plain::bands(next, database.value()));
    banded += bands.size();
  }
  EXPECT_GT(banded, 80U) << "the seeds should give many groups with a band";
}

// The base pools the profile and a copy with matmul_0's compute samples twice as long; the new
// side is the profile alone. Each compared group must exist in both base runs, and its pooled work
// shows both runs' low, high and rounded-up mean: 3 and 4 give (3 + 4 + 1) / 2 = 4.
TEST(DiffRuns, PoolsSeveralRunsAndShowsTheRangeOfEachGroupsWork) {
  const CompactProfile profile = generated();
  const CompactProfile longer = stretched(profile, "matmul_0", 2.0);
  const RunSummary one = summarize_run(profile, DiffGrouping::Kernel, false);
  const RunSummary two = summarize_run(longer, DiffGrouping::Kernel, false);
  const std::vector<RunSummary> base{one, two};
  const std::vector<RunSummary> next{one};
  const Result<ProfileDiff> diff = diff_runs(base, next, {});
  ASSERT_TRUE(diff.has_value()) << diff.error().message;
  for (const GroupDiff& group : diff.value().groups) {
    const GroupRun* first = nullptr;
    const GroupRun* second = nullptr;
    for (const GroupRun& run : one.groups) {
      // Keys are unique within a run, so the last match is the only one.
      first = run.key == group.key ? &run : first;
    }
    for (const GroupRun& run : two.groups) {
      second = run.key == group.key ? &run : second;
    }
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(group.base.has_value());
    EXPECT_EQ(group.base->work_low_cycles, std::min(first->work_cycles, second->work_cycles));
    EXPECT_EQ(group.base->work_high_cycles, std::max(first->work_cycles, second->work_cycles));
    EXPECT_EQ(group.base->work_cycles, (first->work_cycles + second->work_cycles + 1) / 2);
    EXPECT_EQ(group.base->durations, duration_count(*first) + duration_count(*second));
  }
  // Two base runs are counted, and the low end of the base span is the unstretched run's.
  EXPECT_EQ(diff.value().run.base.runs, 2U);
  EXPECT_EQ(diff.value().run.base.span_low_cycles, one.totals.span_cycles);
}

// Each case must fail with exactly the given message: an empty new side, summaries of different
// groupings, and a calibration whose 7 Hz clock differs from the base run's.
TEST(DiffRuns, RefusesWhatCannotBeCompared) {
  const RunSummary kernels = summarize_run(generated(), DiffGrouping::Kernel, false);
  const RunSummary kinds = summarize_run(generated(), DiffGrouping::Kind, false);
  const std::vector<RunSummary> none;
  const std::vector<RunSummary> one{kernels};
  const std::vector<RunSummary> other{kinds};
  DiffOptions calibrated;
  calibrated.base_calibration = CalibrationDatabase{1, "t", "b", 7, {}};
  struct Case {
    const char* why;
    const std::vector<RunSummary>& base;
    const std::vector<RunSummary>& next;
    DiffOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no new run", one, none, {}, "a comparison needs at least one base run and one new run"},
      {"groupings differ", one, other, {}, "the runs were summarised with different groupings"},
      {"a calibration of another clock", one, one, calibrated,
       "the base calibration's clock (7 Hz) differs from the base run's (1330000000 Hz)"},
  };
  for (const Case& c : cases) {
    const Result<ProfileDiff> diff = diff_runs(c.base, c.next, c.options);
    ASSERT_FALSE(diff.has_value()) << c.why;
    EXPECT_EQ(diff.error().message, c.message) << c.why;
  }
}

// For 30 random profiles the kind summary must not depend on the thread count. It must also match
// the query engine's phase and work for each kind, and carry the wait analysis's spread and last
// arriving tile for each barrier.
TEST(SummarizeRun, AgreesWithTheQueryEngineAndTheBarriers) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    const RunSummary kinds = summarize_run(profile, DiffGrouping::Kind, false, Threads{1});
    // One worker and three must give the same summary, field for field.
    EXPECT_EQ(kinds, summarize_run(profile, DiffGrouping::Kind, false, Threads{3}));

    Query by_kind;
    by_kind.group_by = GroupBy::Kind;
    const QueryReport report = query(profile, by_kind);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected;
    for (const GroupSummary& group : report.groups) {
      expected[group.name] = {group.phase_cycles, group.work_cycles};
    }
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> summarised;
    for (const GroupRun& group : kinds.groups) {
      // Kinds with zero work are left out before the comparison with the query's groups.
      if (group.work_cycles != 0) {
        summarised[group.key.name] = {group.phase_cycles, group.work_cycles};
      }
    }
    EXPECT_EQ(summarised, expected);
    EXPECT_EQ(kinds.totals.span_cycles, report.profile_span_cycles);

    // The barriers are read as the wait analysis reads them: one arrival.
    std::uint64_t spread = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> last_tiles;
    for (const phases::BarrierWait& barrier : phases::waits(profile, false).barriers) {
      spread += barrier.spread_cycles;
      last_tiles[{barrier.epoch, barrier.phase}] = barrier.last_arriving_tile;
    }
    EXPECT_EQ(kinds.totals.total_spread_cycles, spread);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> summarised_last;
    for (const BarrierRun& barrier : kinds.barriers) {
      summarised_last[{barrier.epoch, barrier.phase}] = barrier.last_arriving_tile;
    }
    EXPECT_EQ(summarised_last, last_tiles);
  }
}

TEST(SummarizeRun, DividesMergedInvocationsAsCalibrationDoes) {
  // 41 cycles over 2 uniform calls; the next sample, over 4 calls, has no uniform marker; the last
  // is a plain 10-cycle sample. Samples and work count all three (41 + 100 + 10 = 151), but
  // durations count only the first and last, and the empty geometry comes before the fixture's
  // block.
  CycleSample merged = sample(0, StepKind::Compute, "k", 0, 41);
  merged.step.metadata = {{"invocations", "2"}, {"uniformInvocations", "true"}};
  CycleSample mixed = sample(0, StepKind::Compute, "k", 41, 141);
  mixed.step.metadata = {{"invocations", "4"}};
  const CycleSample plain = sample(0, StepKind::Compute, "k", 141, 151);
  const RunSummary run = summarize_run(
      compact_profile(ProfileReport{kClock, {TileProfile{0, {merged, mixed, plain}}}}),
      DiffGrouping::Kernel, true);
  ASSERT_EQ(run.groups.size(), 1U);
  EXPECT_EQ(run.groups[0].samples, 3U);
  EXPECT_EQ(run.groups[0].work_cycles, 151U);
  EXPECT_THAT(run.groups[0].durations,
              ElementsAre(GeometryDurations{CalibrationKey{"k", {}}, {21}},
                          GeometryDurations{CalibrationKey{"k", {{"block", "0"}}}, {10}}))
      << "41 over 2 rounds up, in the merged call's empty geometry; the plain sample keeps the "
         "fixture's block; merged calls of mixed geometry are left out";
}

TEST(SummarizeRun, EverySampleOfAGroupHasADurationUnlessItMergesCallsOfMixedGeometry) {
  // One tile, one phase: a kernel's sample, compute without a kernel, an
  // exchange, a barrier, an idle step, and the kernel's merged calls of mixed
  // geometry (no duration under any grouping).
  CycleSample mixed = sample(1, StepKind::Compute, "k", 150, 250);
  mixed.step.metadata.emplace_back("invocations", "4");
  const ProfileReport report{
      kClock,
      {TileProfile{
          0,
          {sample(1, StepKind::Compute, "k", 0, 10), sample(1, StepKind::Compute, "", 10, 30),
           sample(1, StepKind::Exchange, "", 30, 60), zerin_selfcheck::barrier_sync(1, 60, 100),
           sample(1, StepKind::Idle, "", 100, 150), mixed}}}};
  const CompactProfile profile = compact_profile(report);
  using Durations = std::map<std::string, std::vector<std::uint32_t>>;
  struct Case {
    DiffGrouping grouping;
    Durations durations;  // by the group's kernel, kind or phase
  };
  // Durations follow each sample's length (10, 20, 30, 40 and 50 cycles). The kernel groupings see
  // only k, while the kind and phase groupings see every step but the mixed merged calls.
  const std::vector<Case> cases = {
      {DiffGrouping::OperationKernel, {{"k", {10}}}},
      {DiffGrouping::Kernel, {{"k", {10}}}},
      {DiffGrouping::Kind,
       {{"compute", {10, 20}}, {"exchange", {30}}, {"synchronization", {40}}, {"idle", {50}}}},
      {DiffGrouping::Phase, {{"0/1", {10, 20, 30, 40, 50}}}},
  };
  for (const Case& c : cases) {
    const RunSummary run = summarize_run(profile, c.grouping, true);
    Durations durations;
    for (const GroupRun& group : run.groups) {
      std::vector<std::uint32_t>& list =
          durations[c.grouping == DiffGrouping::Phase
                        ? std::to_string(group.key.epoch) + "/" + std::to_string(group.key.phase)
                        : group.key.name];
      for (const GeometryDurations& geometry : group.durations) {
        list.insert(list.end(), geometry.durations.begin(), geometry.durations.end());
      }
      std::sort(list.begin(), list.end());
    }
    EXPECT_EQ(durations, c.durations) << static_cast<int>(c.grouping);
  }
}

TEST(RunSummary, ReadsBackFromAnArchiveAsWritten) {
  // Lists of the smallest items, each last in its archive: a count checked
  // against the bytes left must allow exactly these.
  std::vector<RunSummary> runs{RunSummary{}, RunSummary{}, RunSummary{}, RunSummary{}};
  // Group keys differ only in phase, barriers in phase and tiles in number, so each list is
  // ascending and each item is the smallest its kind can be: 56, 36 and 28 bytes.
  runs[1].groups = {GroupRun{}, GroupRun{{"", "", 0, 1}, 0, 0, 0, {}},
                    GroupRun{{"", "", 0, 2}, 0, 0, 0, {}}};
  runs[2].barriers = {BarrierRun{0, 1}, BarrierRun{0, 2}, BarrierRun{0, 3}};
  runs[3].tiles = {TileRun{0}, TileRun{1}, TileRun{2}};
  // Sixteen real summaries as well: four seeds, each grouping, with the shared clock on even
  // seeds.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const CompactProfile profile = compact_profile(zerin_reference::random_profile(seed));
    for (const DiffGrouping grouping : {DiffGrouping::OperationKernel, DiffGrouping::Kernel,
                                        DiffGrouping::Kind, DiffGrouping::Phase}) {
      runs.push_back(summarize_run(profile, grouping, seed % 2 == 0));
    }
  }
  for (const RunSummary& run : runs) {
    ArchiveWriter writer;
    encode_partial(writer, run);
    const std::string bytes = writer.take();
    ArchiveReader reader(bytes);
    EXPECT_EQ(decode_partial(reader, std::type_identity<RunSummary>{}), run);
    EXPECT_NO_THROW(reader.finish());
    // Cut short anywhere, it is refused rather than read as something else.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 16) {
      // Steps of 1 + size / 16 give at most sixteen prefixes, starting with the empty one.
      ArchiveReader short_reader(std::string_view(bytes).substr(0, cut));
      EXPECT_THROW(decode_partial(short_reader, std::type_identity<RunSummary>{}), ArchiveError)
          << "cut at " << cut;
    }
  }
}

// A valid fixture first reads back unchanged, so each damaged copy, written as it is by
// encode_partial, is refused only for its one change.
TEST(RunSummary, RefusesASummaryOutOfTheOrderTheComparisonReadsItIn) {
  RunSummary fixture;
  fixture.grouping = DiffGrouping::Kernel;
  fixture.groups = {
      GroupRun{{"", "a", 0, 0}, 2, 20, 20, {{CalibrationKey{"a", {}}, {5, 15}}}},
      GroupRun{{"", "b", 0, 0}, 1, 7, 7, {{std::nullopt, {7}}, {CalibrationKey{"b", {}}, {7}}}}};
  fixture.barriers = {BarrierRun{0, 1, 3, 4, 7, 2}, BarrierRun{0, 2, 1, 1, 2, 0}};
  fixture.tiles = {TileRun{0, 2, 20, 20}, TileRun{3, 1, 7, 27}};
  struct Case {
    const char* why;
    void (*damage)(RunSummary&);
  };
  // Grouping 4 lies past Phase. The barrier and tile cases repeat the first item's (0, 1) and tile
  // 0, which strict order refuses as equal, and the geometry case moves the absent geometry after
  // a present one.
  const std::vector<Case> cases = {
      {"no grouping", [](RunSummary& run) { run.grouping = static_cast<DiffGrouping>(4); }},
      {"groups out of order", [](RunSummary& run) { std::swap(run.groups[0], run.groups[1]); }},
      {"a group twice", [](RunSummary& run) { run.groups[1].key = run.groups[0].key; }},
      {"geometries out of order",
       [](RunSummary& run) { std::swap(run.groups[1].durations[0], run.groups[1].durations[1]); }},
      {"durations not ascending",
       [](RunSummary& run) {
         run.groups[0].durations[0].durations = {15, 5};
       }},
      {"a geometry without durations",
       [](RunSummary& run) { run.groups[0].durations[0].durations.clear(); }},
      {"barriers out of order", [](RunSummary& run) { run.barriers[1].phase = 1; }},
      {"tiles out of order", [](RunSummary& run) { run.tiles[1].physical_tile = 0; }},
  };
  {
    ArchiveWriter writer;
    encode_partial(writer, fixture);
    const std::string bytes = writer.take();
    ArchiveReader reader(bytes);
    ASSERT_EQ(decode_partial(reader, std::type_identity<RunSummary>{}), fixture);
  }
  for (const Case& c : cases) {
    RunSummary damaged = fixture;
    c.damage(damaged);
    ArchiveWriter writer;
    encode_partial(writer, damaged);
    const std::string bytes = writer.take();
    ArchiveReader reader(bytes);
    EXPECT_THROW(decode_partial(reader, std::type_identity<RunSummary>{}), ArchiveError) << c.why;
  }
}

}  // namespace
}  // namespace zerin_profile

/*
 * Tests the query engine from its parts up. It covers the query defaults, the reference matcher,
 * group keys, the reading of declared useful work and the group order, then whole reports from
 * small record profiles built with the fixture's sample. The compact engine is then held to the
 * record reference over seeded random profiles: at one and three threads, through the record
 * overload, on partial profiles holding only the selected tiles with the span passed in, and over
 * in-process ranks. Later tests pin figures that only show across chunks: unions of out-of-order
 * samples, repeated physical tiles, profile-order float sums, percentiles of spread durations, the
 * bytes ranks send, and listing ties.
 */
#include "profile/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "core/distribution.h"
#include "core/in_process_ranks.h"
#include "core/parallel.h"
#include "profile/detail/query_rules.h"
#include "profile/reference/random_profile.h"
#include "profile/reference/reference_analysis.h"
#include "selfcheck/fixture.h"

namespace zerin_profile {
namespace detail {

// GoogleTest's printer hooks, hence their names.
void PrintTo(const UsefulWork& work, std::ostream* out) {  // NOLINT(readability-identifier-naming)
  *out << "(useful " << work.useful << ", physical " << work.physical << ")";
}

}  // namespace detail

// Prints every GroupSummary field except dimensions, phase_ms, average_active_tiles and
// mean_cycles, so two summaries that differ only there print alike in a failure message.
void PrintTo(const GroupSummary& group,  // NOLINT(readability-identifier-naming)
             std::ostream* out) {
  // Absent ratios print as "-". std::to_string keeps six decimals, so two near-equal ratios may
  // print the same.
  const auto optional = [](const std::optional<double>& value) {
    return value ? std::to_string(*value) : std::string("-");
  };
  *out << "{" << group.name << ": samples " << group.sample_count << ", tiles " << group.tile_count
       << ", phases " << group.phase_count << ", phase cycles " << group.phase_cycles << ", work "
       << group.work_cycles << ", useful " << group.useful_cycles << ", estimated "
       << group.estimated_work_cycles << ", ratios " << optional(group.useful_utilization) << " "
       << optional(group.work_lane_occupancy) << " " << optional(group.device_useful_utilization)
       << ", p50/p95/max " << group.p50_cycles << "/" << group.p95_cycles << "/"
       << group.maximum_cycles << ", offsets " << group.first_offset << ".." << group.last_offset
       << "}";
}

// Leaves out the operation text and the metadata, so records that differ only in those print
// alike.
void PrintTo(const SampleRecord& record,  // NOLINT(readability-identifier-naming)
             std::ostream* out) {
  *out << "{tile " << record.physical_tile << " at " << record.offset << " for " << record.duration
       << ", phase " << record.phase << "/" << record.epoch << ", " << record.kind << " "
       << record.kernel << "}";
}

namespace {

using detail::GroupKey;
using detail::UsefulWork;
using testing::ElementsAre;
using testing::Field;
using zerin_selfcheck::sample;

// Clock rate of the helper profiles. At one cycle per nanosecond, 90 cycles are 90 * 1000 / 1e9
// ms, as the span checks compute.
constexpr std::uint64_t kGigahertz = 1000000000;

// A phase-0 compute sample over tile-local cycles [start, end). The fixture's sample also gives
// the step the operation text "operation <phase>" and a first metadata entry "block" holding the
// phase, as the SampleRecord test shows.
CycleSample compute(std::string_view kernel, std::uint32_t start, std::uint32_t end) {
  return sample(0, StepKind::Compute, kernel, start, end);
}

// Appends after the fixture's own "block" entry, so an added "block" entry is never the first of
// its name.
CycleSample with_metadata(CycleSample s, std::vector<ProfileMetadata> entries) {
  s.step.metadata.insert(s.step.metadata.end(), entries.begin(), entries.end());
  return s;
}

// Keeps both texts verbatim so tests can feed numbers the reader must refuse.
CycleSample declaring_work(CycleSample s, std::string useful, std::string physical) {
  return with_metadata(std::move(s), {{"usefulCycles", std::move(useful)},
                                      {"physicalWorkCycles", std::move(physical)}});
}

// Follows ProfileReport's aggregate order: clock rate first, then the tiles in profile order.
ProfileReport profile(std::vector<TileProfile> tiles) {
  return ProfileReport{kGigahertz, std::move(tiles)};
}

// Physical tiles of the listed samples, in listing order.
std::vector<std::uint32_t> listed_tiles(const QueryReport& report) {
  std::vector<std::uint32_t> tiles;
  tiles.reserve(report.samples.size());
  for (const SampleRecord& record : report.samples) {
    tiles.push_back(record.physical_tile);
  }
  return tiles;
}

// Group names in report order, that is, compare_groups order after the limit is applied.
std::vector<std::string> group_names(const QueryReport& report) {
  std::vector<std::string> names;
  names.reserve(report.groups.size());
  for (const GroupSummary& group : report.groups) {
    names.push_back(group.name);
  }
  return names;
}

// Also pins the enumerators' numbers, Kernel as 1 and PhaseCycles as 0, so renumbering either enum
// fails here.
TEST(QueryDefaults, GroupByKernelSortByPhaseCyclesNothingFilteredNothingListed) {
  const Query defaults;
  EXPECT_EQ(static_cast<int>(defaults.group_by), 1);
  EXPECT_EQ(defaults.group_by, GroupBy::Kernel);
  EXPECT_EQ(defaults.sort_by, SortBy::PhaseCycles);
  EXPECT_EQ(static_cast<int>(SortBy::PhaseCycles), 0);
  EXPECT_FALSE(defaults.kind || defaults.kernel || defaults.operation_contains ||
               defaults.metadata_key || defaults.at_offset || defaults.limit);
  EXPECT_TRUE(defaults.tiles.empty() && defaults.phases.empty() && defaults.metadata.empty());
  EXPECT_FALSE(defaults.shared_clock);
  EXPECT_EQ(defaults.sample_limit, 0U);
}

TEST(MatchesQuery, EachFilterSelectsExactlyWhatItNames) {
  // Phase 3, epoch 1, kernel "gemm", operation "operation 3", on physical
  // tile 9, running over [10, 20); "tag" appears twice.
  CycleSample base =
      with_metadata(sample(3, StepKind::Compute, "gemm", 0, 10), {{"tag", "0"}, {"tag", "1"}});
  base.step.epoch = 1;
  // Same step with an empty kernel, the only kind of step the filter kernel = "" selects.
  CycleSample no_kernel = base;
  no_kernel.step.kernel.clear();

  struct Case {
    const char* why;
    Query query;
    const CycleSample* s;
    std::uint32_t tile;
    bool matches;
  };
  // Builds a default Query and applies `change`, so each case sets just the filter it tests.
  const auto with = [](auto change) {
    Query q;
    change(q);
    return q;
  };
  // Each row sets filters on a default query and says whether `base` or `no_kernel`, placed on
  // physical tile 9, must pass. "(no kernel)" is only a group name, so as a kernel filter it
  // matches nothing.
  const std::vector<Case> cases = {
      {"no filter", Query{}, &base, 9, true},
      {"same kind", with([](Query& q) { q.kind = StepKind::Compute; }), &base, 9, true},
      {"other kind", with([](Query& q) { q.kind = StepKind::Exchange; }), &base, 9, false},
      {"same kernel", with([](Query& q) { q.kernel = "gemm"; }), &base, 9, true},
      {"kernel is case-sensitive", with([](Query& q) { q.kernel = "Gemm"; }), &base, 9, false},
      {"kernel is no prefix match", with([](Query& q) { q.kernel = "gem"; }), &base, 9, false},
      {"empty kernel filter skips kernels", with([](Query& q) { q.kernel = ""; }), &base, 9, false},
      {"empty kernel filter takes no kernel", with([](Query& q) { q.kernel = ""; }), &no_kernel, 9,
       true},
      {"the group name is no kernel", with([](Query& q) { q.kernel = "(no kernel)"; }), &no_kernel,
       9, false},
      {"empty operation text", with([](Query& q) { q.operation_contains = ""; }), &base, 9, true},
      {"operation substring", with([](Query& q) { q.operation_contains = "ation 3"; }), &base, 9,
       true},
      {"operation is case-sensitive", with([](Query& q) { q.operation_contains = "Operation"; }),
       &base, 9, false},
      {"physical tile listed", with([](Query& q) { q.tiles = {9}; }), &base, 9, true},
      {"tile position is not the tile", with([](Query& q) { q.tiles = {0}; }), &base, 9, false},
      {"phase in any epoch", with([](Query& q) { q.phases = {3}; }), &base, 9, true},
      {"epoch is not a phase", with([](Query& q) { q.phases = {1}; }), &base, 9, false},
      {"before the start", with([](Query& q) { q.at_offset = 9; }), &base, 9, false},
      {"at the start", with([](Query& q) { q.at_offset = 10; }), &base, 9, true},
      {"last cycle", with([](Query& q) { q.at_offset = 19; }), &base, 9, true},
      {"at the end", with([](Query& q) { q.at_offset = 20; }), &base, 9, false},
      {"far past the end",
       with([](Query& q) { q.at_offset = std::numeric_limits<std::uint64_t>::max(); }), &base, 9,
       false},
      {"name with any value", with([](Query& q) {
         q.metadata = {{"tag", std::nullopt}};
       }),
       &base, 9, true},
      {"name is case-sensitive", with([](Query& q) {
         q.metadata = {{"Tag", std::nullopt}};
       }),
       &base, 9, false},
      {"both values of a repeated name", with([](Query& q) {
         // The two filters are met by different entries of the repeated name, which is allowed.
         q.metadata = {{"tag", "0"}, {"tag", "1"}};
       }),
       &base, 9, true},
      {"a value the name lacks", with([](Query& q) {
         q.metadata = {{"tag", "2"}};
       }),
       &base, 9, false},
      {"two values need two entries", with([](Query& q) {
         // The fixture gives `base` one "block" entry, "3". The filter for "4" finds no entry, so
         // the step fails even though "3" matches.
         q.metadata = {{"block", "3"}, {"block", "4"}};
       }),
       &base, 9, false},
      {"every filter must be met", with([](Query& q) {
         // The kind is met but tile 9 is not in {8}, and one unmet filter rejects the step.
         q.kind = StepKind::Compute;
         q.tiles = {8};
       }),
       &base, 9, false},
  };
  for (const Case& c : cases) {
    // The last two arguments place the sample at offset 10 for 10 cycles, the [10, 20) that the
    // at_offset rows probe at both edges. The window is half-open: 19 runs and 20 does not.
    EXPECT_EQ(zerin_reference::matches_query(c.query, c.tile, *c.s, 10, 10), c.matches) << c.why;
  }
}

// detail::group_key derives a name and dimensions from the query, a physical tile (7 in every row)
// and the step alone; nothing here depends on time.
TEST(GroupKey, NamesAndDimensionsOfEveryGrouping) {
  CycleSample base =
      with_metadata(sample(3, StepKind::Idle, "gemm", 0, 10), {{"mode", "fast"}, {"mode", "slow"}});
  base.step.epoch = 1;
  CycleSample no_kernel = base;
  no_kernel.step.kernel.clear();
  CycleSample literal_no_kernel = base;
  literal_no_kernel.step.kernel = "(no kernel)";
  CycleSample no_operation = base;
  no_operation.step.operation.clear();
  // Adds an entry with an empty name and value "x", then sets the first entry, the fixture's
  // "block", to the literal "(missing)". The last two rows read each of these.
  CycleSample literal_missing = with_metadata(base, {{"", "x"}});
  literal_missing.step.metadata.front().value = "(missing)";

  struct Case {
    const char* why;
    GroupBy group_by;
    std::optional<std::string> metadata_key;
    const CycleSample* s;
    GroupKey expected;
  };
  // The repeated "mode" gives its first value, "fast". A kernel or metadata value spelled like a
  // fallback name lands in the same group as steps lacking one.
  const std::vector<Case> cases = {
      {"kind text", GroupBy::Kind, {}, &base, {"idle", {}}},
      {"kernel", GroupBy::Kernel, {}, &base, {"gemm", {}}},
      {"empty kernel", GroupBy::Kernel, {}, &no_kernel, {"(no kernel)", {}}},
      {"kernel named like the empty group",
       GroupBy::Kernel,
       {},
       &literal_no_kernel,
       {"(no kernel)", {}}},
      {"operation", GroupBy::Operation, {}, &base, {"operation 3", {}}},
      {"empty operation", GroupBy::Operation, {}, &no_operation, {"", {}}},
      {"phase and epoch",
       GroupBy::Phase,
       {},
       &base,
       {"phase 3/1", {{"epoch", "1"}, {"phase", "3"}}}},
      {"physical tile", GroupBy::Tile, {}, &base, {"tile 7", {{"physicalTile", "7"}}}},
      {"first value of a repeated name",
       GroupBy::Metadata,
       "mode",
       &base,
       {"fast", {{"metadataKey", "mode"}, {"metadataValue", "fast"}}}},
      {"name not carried",
       GroupBy::Metadata,
       "block2",
       &base,
       {"(missing)", {{"metadataKey", "block2"}, {"metadataValue", "(missing)"}}}},
      {"absent key is the empty name",
       GroupBy::Metadata,
       {},
       &base,
       {"(missing)", {{"metadataKey", ""}, {"metadataValue", "(missing)"}}}},
      {"absent key finds an empty name",
       GroupBy::Metadata,
       {},
       &literal_missing,
       {"x", {{"metadataKey", ""}, {"metadataValue", "x"}}}},
      {"value named like the missing group",
       GroupBy::Metadata,
       "block",
       &literal_missing,
       {"(missing)", {{"metadataKey", "block"}, {"metadataValue", "(missing)"}}}},
  };
  for (const Case& c : cases) {
    Query q;
    q.group_by = c.group_by;
    q.metadata_key = c.metadata_key;
    // Only group_by and metadata_key are set, so every other field stays at its default and cannot
    // change the key.
    EXPECT_EQ(detail::group_key(q, 7, c.s->step), c.expected) << c.why;
  }
}

TEST(UsefulWork, ANumberIsTheWholeTextAsAFiniteNonNegativeDecimal) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  struct Case {
    std::string text;
    std::optional<double> value;
    const char* why;
  };
  // The rows define an accepted number: the whole text, at most one sign, and decimal digits with
  // an optional point and exponent. Results too small for a double read as zero. Overflow, any
  // value below zero, NaN, infinities, hexadecimal forms and blanks are refused.
  const std::vector<Case> cases = {
      {"5", 5.0, "plain digits"},
      {"+5", 5.0, "a leading plus"},
      {"-0", 0.0, "negative zero is not below zero"},
      {"0", 0.0, "zero"},
      {"00012", 12.0, "leading zeros"},
      {"10.5", 10.5, "fraction"},
      {".5", 0.5, "fraction without integer digits"},
      {"5.", 5.0, "point without fraction digits"},
      {"1e3", 1000.0, "exponent"},
      {"1E+3", 1000.0, "signed exponent, capital E"},
      {"2.5e-1", 0.25, "negative exponent"},
      {"0e999", 0.0, "zero with a huge exponent"},
      {"4e-324", std::numeric_limits<double>::denorm_min(), "smallest subnormal"},
      {"1e-400", 0.0, "too small for a double reads as zero"},
      {"-1e-400", 0.0, "too small and negative reads as negative zero"},
      {"1e-99999999999999999999", 0.0, "exponent beyond any integer type"},
      {"0." + std::string(400, '0') + "1", 0.0, "too small without an exponent"},
      {"1.7976931348623157e308", kLargest, "largest double"},
      {"1e999", std::nullopt, "too large for a double"},
      {"1.8e308", std::nullopt, "just too large"},
      {"1" + std::string(400, '0'), std::nullopt, "too large without an exponent"},
      {"1e99999999999999999999", std::nullopt, "exponent beyond any integer type"},
      {"0.001e99999999999999999999", std::nullopt, "leading fraction zeros, huge exponent"},
      {"-1e999", std::nullopt, "too large and negative"},
      {"-1", std::nullopt, "negative"},
      {"-1e-5", std::nullopt, "small but negative"},
      {"NaN", std::nullopt, "not a number"},
      {"nan", std::nullopt, "not a number"},
      {"inf", std::nullopt, "infinite"},
      {"+inf", std::nullopt, "infinite with a plus"},
      {"-inf", std::nullopt, "negative infinite"},
      {"infinity", std::nullopt, "infinite, long form"},
      {"abc", std::nullopt, "no digits"},
      {"", std::nullopt, "empty"},
      {" 5", std::nullopt, "leading blank"},
      {"\t5", std::nullopt, "leading tab"},
      {"5 ", std::nullopt, "trailing blank"},
      {"5abc", std::nullopt, "trailing characters"},
      {"1,5", std::nullopt, "a comma is no decimal point"},
      {"0x10", std::nullopt, "hexadecimal"},
      {"0x1p3", std::nullopt, "hexadecimal float"},
      {"1e", std::nullopt, "exponent without digits"},
      {"5e+", std::nullopt, "signed exponent without digits"},
      {".", std::nullopt, "point alone"},
      {"+", std::nullopt, "sign alone"},
      {"-", std::nullopt, "sign alone"},
      {"+-5", std::nullopt, "two signs"},
      {"++5", std::nullopt, "two plus signs"},
      {"-+5", std::nullopt, "two signs"},
      {"+-0", std::nullopt, "two signs before zero"},
  };
  for (const Case& c : cases) {
    // Both numbers go through the same reading; each side is checked with
    // the other set so that it never decides the outcome.
    const std::optional<UsefulWork> as_useful = detail::useful_work(
        declaring_work(compute("k", 0, 1), c.text, "1.7976931348623157e308").step);
    // Useful is 0, which is not above any accepted physical value, negative zero included, since
    // -0.0 compares equal to 0.0.
    const std::optional<UsefulWork> as_physical =
        detail::useful_work(declaring_work(compute("k", 0, 1), "0", c.text).step);
    if (c.value) {
      // EXPECT_EQ compares the doubles with ==, so rows expecting 0.0 also pass when the reading
      // yields negative zero, as for "-0" and "-1e-400".
      EXPECT_EQ(as_useful, (UsefulWork{*c.value, kLargest})) << c.why << ": " << c.text;
      EXPECT_EQ(as_physical, (UsefulWork{0.0, *c.value})) << c.why << ": " << c.text;
    } else {
      EXPECT_EQ(as_useful, std::nullopt) << c.why << ": " << c.text;
      EXPECT_EQ(as_physical, std::nullopt) << c.why << ": " << c.text;
    }
  }
}

TEST(UsefulWork, NeedsBothFirstEntriesWithUsefulNotAbovePhysical) {
  const CycleSample s = compute("k", 0, 1);
  struct Case {
    const char* why;
    std::vector<ProfileMetadata> entries;
    std::optional<UsefulWork> expected;
  };
  // Both names must be present with exactly this case, and only the first entry of each is read.
  // An unreadable first "usefulCycles" makes the work unavailable even though a later entry holds
  // "5".
  const std::vector<Case> cases = {
      {"both present", {{"usefulCycles", "5"}, {"physicalWorkCycles", "10"}}, UsefulWork{5, 10}},
      {"useful above physical", {{"usefulCycles", "12"}, {"physicalWorkCycles", "10"}}, {}},
      {"equal numbers", {{"usefulCycles", "10"}, {"physicalWorkCycles", "10"}}, UsefulWork{10, 10}},
      {"both zero", {{"usefulCycles", "0"}, {"physicalWorkCycles", "0"}}, UsefulWork{0, 0}},
      {"useful missing", {{"physicalWorkCycles", "10"}}, {}},
      {"physical missing", {{"usefulCycles", "5"}}, {}},
      {"names are case-sensitive", {{"UsefulCycles", "5"}, {"physicalWorkCycles", "10"}}, {}},
      {"only the first entry counts",
       {{"usefulCycles", "abc"}, {"usefulCycles", "5"}, {"physicalWorkCycles", "10"}},
       {}},
      {"a later entry is ignored",
       {{"usefulCycles", "5"}, {"physicalWorkCycles", "10"}, {"physicalWorkCycles", "1"}},
       UsefulWork{5, 10}},
  };
  for (const Case& c : cases) {
    // The fixture's "block" entry comes first and plays no part, as no row names it.
    EXPECT_EQ(detail::useful_work(with_metadata(s, c.entries).step), c.expected) << c.why;
  }
}

// A summary with only the fields compare_groups can read set; every other field stays at its
// default.
GroupSummary summary_of(std::string name, std::uint64_t phase_cycles, std::uint64_t work_cycles,
                        std::uint32_t maximum_cycles, std::size_t sample_count,
                        std::uint64_t first_offset) {
  GroupSummary group;
  group.name = std::move(name);
  group.phase_cycles = phase_cycles;
  group.work_cycles = work_cycles;
  group.maximum_cycles = maximum_cycles;
  group.sample_count = sample_count;
  group.first_offset = first_offset;
  return group;
}

TEST(CompareGroups, PrimaryKeyThenEarlierFirstOffsetThenName) {
  // `first` must come before `second`.
  struct Case {
    const char* why;
    SortBy sort_by;
    GroupSummary first;
    GroupSummary second;
  };
  // In every row `first` loses on each key but the one tested: it has smaller other figures, a
  // later first_offset and a larger name, so only that key can put it first. "B" is byte 0x42 and
  // sorts before "a", 0x61.
  const std::vector<Case> cases = {
      {"more phase cycles", SortBy::PhaseCycles, summary_of("b", 20, 1, 1, 1, 9),
       summary_of("a", 10, 9, 9, 9, 0)},
      {"more work cycles", SortBy::WorkCycles, summary_of("b", 1, 20, 1, 1, 9),
       summary_of("a", 9, 10, 9, 9, 0)},
      {"longer maximum", SortBy::MaximumCycles, summary_of("b", 1, 1, 20, 1, 9),
       summary_of("a", 9, 9, 10, 9, 0)},
      {"more samples", SortBy::Samples, summary_of("b", 1, 1, 1, 4, 9),
       summary_of("a", 9, 9, 9, 3, 0)},
      {"name ascending", SortBy::Name, summary_of("a", 1, 1, 1, 1, 9),
       summary_of("b", 9, 9, 9, 9, 0)},
      {"name in byte order", SortBy::Name, summary_of("B", 1, 1, 1, 1, 9),
       summary_of("a", 1, 1, 1, 1, 0)},
      {"equal samples, earlier start", SortBy::Samples, summary_of("b", 1, 1, 1, 3, 0),
       summary_of("a", 9, 9, 9, 3, 5)},
      {"equal samples and start, name", SortBy::Samples, summary_of("a", 1, 1, 1, 3, 5),
       summary_of("b", 9, 9, 9, 3, 5)},
      {"equal phase cycles, earlier start", SortBy::PhaseCycles, summary_of("b", 10, 1, 1, 1, 0),
       summary_of("a", 10, 9, 9, 9, 5)},
  };
  for (const Case& c : cases) {
    // Checked both ways, so each row also proves the order is antisymmetric.
    EXPECT_EQ(compare_groups(c.sort_by, c.first, c.second), std::strong_ordering::less) << c.why;
    EXPECT_EQ(compare_groups(c.sort_by, c.second, c.first), std::strong_ordering::greater) << c.why;
  }
  // A group against itself compares equal, since no key separates them.
  const GroupSummary group = summary_of("a", 1, 1, 1, 1, 0);
  EXPECT_EQ(compare_groups(SortBy::PhaseCycles, group, group), std::strong_ordering::equal);
}

TEST(Query, SortsGroupsByTheChosenKey) {
  // "long" spans most and has the longest sample; "many" has most samples and
  // work; "late" ties "long" on sample count but starts later.
  const ProfileReport report = profile({
      {0, {compute("long", 0, 40), compute("long", 40, 45), compute("late", 50, 52)}},
      {1, {compute("many", 0, 10), compute("many", 10, 20), compute("many", 20, 30)}},
      {2, {compute("many", 0, 30), compute("late", 30, 31)}},
  });
  struct Case {
    SortBy sort_by;
    std::vector<std::string> names;
  };
  // On the shared clock offsets count from cycle 0. "long" spans 45 cycles with work 45 and a
  // 40-cycle sample. "many" spans 30 with work 60, longest sample 30 and 4 samples. "late" spans
  // 3. Under Samples, "long" and "late" tie at 2, and "long" wins by first offset 0 against 30.
  const std::vector<Case> cases = {
      {SortBy::PhaseCycles, {"long", "many", "late"}},
      {SortBy::WorkCycles, {"many", "long", "late"}},
      {SortBy::MaximumCycles, {"long", "many", "late"}},
      {SortBy::Samples, {"many", "long", "late"}},
      {SortBy::Name, {"late", "long", "many"}},
  };
  for (const Case& c : cases) {
    Query q;
    q.shared_clock = true;
    q.sort_by = c.sort_by;
    EXPECT_EQ(group_names(query(report, q)), c.names) << static_cast<int>(c.sort_by);
  }
}

TEST(Query, SummarisesEveryFigureOfAGroup) {
  // Phase 2 in epochs 0 and 1 on two tiles, and an empty third tile that
  // still counts for the device's capacity.
  CycleSample later_epoch = declaring_work(compute("gemm", 40, 70), "15", "20");
  later_epoch.step.phase = 2;
  later_epoch.step.epoch = 1;
  CycleSample first = declaring_work(compute("gemm", 0, 10), "5", "10");
  first.step.phase = 2;
  CycleSample second = compute("gemm", 10, 30);  // declares no work
  second.step.phase = 2;
  ProfileReport report = profile({{5, {first, second}}, {6, {later_epoch}}, {7, {}}});
  // At 2 GHz a cycle is half a nanosecond, so 60 phase cycles are 3e-5 ms.
  report.clock_hz = 2000000000;
  Query q;
  q.shared_clock = true;

  GroupSummary expected;
  expected.name = "gemm";
  expected.sample_count = 3;
  // Tile 7 holds no sample, so it is not among the group's tiles.
  expected.tile_count = 2;
  // Phase 2 in epochs 0 and 1 counts as two pairs.
  expected.phase_count = 2;
  expected.phase_cycles = 60;  // [0, 30) and [40, 70)
  expected.phase_ms = 60.0 * 1000.0 / 2000000000.0;
  // Durations 10 + 20 + 30; with 60 phase cycles the average of active tiles is 1.0.
  expected.work_cycles = 60;
  expected.average_active_tiles = 1.0;
  // Declared useful is 5 + 15. Estimated work is only the 10 and 30 cycles of the two declaring
  // samples, and physical work is 10 + 20 = 30.
  expected.useful_cycles = 20.0;
  expected.estimated_work_cycles = 40;
  expected.useful_utilization = 20.0 / 40.0;
  expected.work_lane_occupancy = 20.0 / 30.0;
  // The capacity counts all three tiles of the profile, tile 7 included: 60 phase cycles times 3.
  expected.device_useful_utilization = 20.0 / (60.0 * 3.0);
  expected.mean_cycles = 20.0;
  // Median index (3 - 1) * 50 / 100 = 1 of [10, 20, 30].
  expected.p50_cycles = 20;
  expected.p95_cycles = 20;  // index (3 - 1) * 95 / 100 = 1 of [10, 20, 30]
  expected.maximum_cycles = 30;
  expected.first_offset = 0;
  expected.last_offset = 70;
  EXPECT_THAT(query(report, q).groups, ElementsAre(expected));
}

TEST(Query, GroupWithoutAvailableUsefulWorkHasNoRatios) {
  const ProfileReport report = profile({
      {0, {declaring_work(compute("gemm", 0, 10), "12", "10"), compute("gemm", 10, 20)}},
  });
  // 12 useful over 10 physical is refused and the second sample declares nothing, so no sample has
  // available work. The useful sums stay 0 and all three ratios are absent, while the work cycles
  // still count both samples.
  const QueryReport result = query(report, Query{});
  ASSERT_EQ(result.groups.size(), 1U);
  const GroupSummary& group = result.groups[0];
  EXPECT_EQ(group.useful_cycles, 0.0);
  EXPECT_EQ(group.estimated_work_cycles, 0U);
  EXPECT_EQ(group.useful_utilization, std::nullopt);
  EXPECT_EQ(group.work_lane_occupancy, std::nullopt);
  EXPECT_EQ(group.device_useful_utilization, std::nullopt);
  EXPECT_EQ(group.work_cycles, 20U);
}

TEST(Query, TheCropDropsSamplesBeforeItAndCutsThoseAcrossIt) {
  // Tile 1 starts recording 10 cycles after tile 0, so the crop is 10.
  const ProfileReport report = profile({
      {0,
       {compute("gemm", 100, 105),                                 // [0, 5): wholly cropped
        declaring_work(compute("gemm", 105, 130), "1", "1"),       // [5, 30) cut to [0, 20)
        compute("gemm", 150, 150)}},                               // length 0 at [40, 40)
      {1, {declaring_work(compute("gemm", 110, 140), "3", "4")}},  // [0, 30), uncut
      {2, {}},
  });
  Query q;
  q.sample_limit = 10;
  // Tile 1's first start, 110, is the crop. [100, 105) lies wholly inside it and the zero-length
  // sample has duration 0, so only two samples match, and the uncut one is listed first as the
  // longer. Work is 20 + 30 = 50, but only tile 1's 3 useful over its 30 cycles is available.
  const QueryReport result = query(report, q);

  EXPECT_EQ(result.tile_count, 3U);
  EXPECT_EQ(result.sample_count, 4U);
  EXPECT_EQ(result.matched_sample_count, 2U);
  EXPECT_EQ(result.profile_span_cycles, 40U) << "the zero-length sample's end still counts";
  EXPECT_THAT(
      result.samples,
      ElementsAre(AllOf(Field(&SampleRecord::physical_tile, 1U), Field(&SampleRecord::offset, 0U),
                        Field(&SampleRecord::duration, 30U)),
                  AllOf(Field(&SampleRecord::physical_tile, 0U), Field(&SampleRecord::offset, 0U),
                        Field(&SampleRecord::duration, 20U))));
  ASSERT_EQ(result.groups.size(), 1U);
  EXPECT_EQ(result.groups[0].sample_count, 2U);
  EXPECT_EQ(result.groups[0].work_cycles, 50U);
  EXPECT_EQ(result.groups[0].useful_cycles, 3.0) << "the cut sample declares no usable work";
  EXPECT_EQ(result.groups[0].estimated_work_cycles, 30U);

  // On the shared clock the axis starts at 100 and nothing is cut. [100, 105) matches as a third
  // sample, the span reaches the zero-length sample's end at 150 - 100 = 50, and both declarations
  // count, 1 + 3 = 4.
  q.shared_clock = true;
  const QueryReport uncropped = query(report, q);
  EXPECT_EQ(uncropped.matched_sample_count, 3U);
  EXPECT_EQ(uncropped.profile_span_cycles, 50U);
  EXPECT_EQ(uncropped.groups.at(0).useful_cycles, 4.0);
}

TEST(Query, AtOffsetIsACycleOnTheCroppedAxis) {
  // Tile 1's sample starts 10 cycles after tile 0's: at 0 once cropped, at
  // 10 on the shared clock.
  const ProfileReport report = profile({
      {0, {sample(0, StepKind::Exchange, "", 100, 105)}},
      {1, {compute("gemm", 110, 120)}},
  });
  Query q;
  q.kind = StepKind::Compute;
  // Cropped at 110, tile 1's compute sits on [0, 10), so cycle 0 finds it. On the shared clock it
  // sits on [10, 20), after tile 0's exchange at 100.
  q.at_offset = 0;
  EXPECT_EQ(query(report, q).matched_sample_count, 1U);
  q.shared_clock = true;
  EXPECT_EQ(query(report, q).matched_sample_count, 0U);
  q.at_offset = 10;
  EXPECT_EQ(query(report, q).matched_sample_count, 1U);
}

TEST(Query, UnmatchedSamplesStillCountForTheProfile) {
  const ProfileReport report = profile({
      {0, {compute("gemm", 0, 10), sample(1, StepKind::Exchange, "", 10, 90)}},
      {1, {}},
  });
  Query q;
  q.kernel = "none";
  q.at_offset = 5;
  q.sample_limit = 5;
  const QueryReport result = query(report, q);
  // No step has kernel "none", yet the exchange's end at 90 sets the span, the clock and at_offset
  // are echoed, and the empty tile 1 still counts among the tiles.
  EXPECT_EQ(result.clock_hz, kGigahertz);
  EXPECT_EQ(result.tile_count, 2U);
  EXPECT_EQ(result.sample_count, 2U);
  EXPECT_EQ(result.matched_sample_count, 0U);
  EXPECT_EQ(result.profile_span_cycles, 90U);
  EXPECT_EQ(result.profile_span_ms, 90.0 * 1000.0 / 1e9);
  EXPECT_EQ(result.at_offset, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(result.groups.empty());
  EXPECT_TRUE(result.samples.empty());
}

TEST(Query, EmptyProfileGivesZeroCounts) {
  // An empty profile must give a report equal to QueryReport{} in every field, including clock
  // rate 0 and no at_offset.
  const QueryReport result = query(ProfileReport{}, Query{});
  EXPECT_EQ(result, QueryReport{});
}

TEST(Query, ListsLongestFirstThenSmallerTileThenEarlierOffset) {
  CycleSample twin_a = compute("k", 0, 10);
  CycleSample twin_b = twin_a;
  twin_b.step.phase = 1;  // equal in every key: listed in profile order
  const ProfileReport report = profile({
      {4, {twin_a, twin_b}},
      {2, {compute("k", 5, 35), compute("k", 100, 130)}},
      {1, {compute("k", 40, 70)}},
  });
  Query q;
  q.shared_clock = true;
  q.sample_limit = 100;
  // Offsets count from cycle 0. The three 30-cycle samples come first: tile 1 at 40 as the
  // smallest tile, then tile 2 at 5 and at 100. The 10-cycle twins of tile 4 follow in profile
  // order, phase 0 then 1.
  const QueryReport result = query(report, q);
  EXPECT_THAT(listed_tiles(result), ElementsAre(1U, 2U, 2U, 4U, 4U));
  EXPECT_EQ(result.samples[1].offset, 5U);
  EXPECT_EQ(result.samples[2].offset, 100U);
  EXPECT_EQ(result.samples[3].phase, 0U);
  EXPECT_EQ(result.samples[4].phase, 1U);
}

TEST(Query, LimitsCutTheListsAfterEverythingIsCounted) {
  const ProfileReport report = profile({
      {0, {compute("a", 0, 30), compute("b", 30, 50), compute("c", 50, 60)}},
  });
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t sample_limit;
    std::vector<std::string> groups;
    std::vector<std::uint32_t> durations;
  };
  // a, b and c last 30, 20 and 10, so sorting by phase cycles gives a, b, c and listing gives 30,
  // 20, 10. Limit 0 keeps no group, an absent limit keeps all, and sample_limit 0 lists none,
  // while matched_sample_count stays 3 in every row.
  const std::vector<Case> cases = {
      {std::nullopt, 0, {"a", "b", "c"}, {}},
      {0, 1, {}, {30}},
      {1, 2, {"a"}, {30, 20}},
      {5, 100, {"a", "b", "c"}, {30, 20, 10}},
  };
  for (const Case& c : cases) {
    Query q;
    q.limit = c.limit;
    q.sample_limit = c.sample_limit;
    const QueryReport result = query(report, q);
    EXPECT_EQ(result.matched_sample_count, 3U);
    EXPECT_EQ(group_names(result), c.groups) << "limit " << c.limit.value_or(99);
    std::vector<std::uint32_t> durations;
    durations.reserve(result.samples.size());
    for (const SampleRecord& record : result.samples) {
      durations.push_back(record.duration);
    }
    EXPECT_EQ(durations, c.durations) << "sample limit " << c.sample_limit;
  }
}

TEST(SampleRecord, CopiesTheStepWithEveryMetadataEntry) {
  CycleSample s = with_metadata(sample(3, StepKind::Synchronization, "", 0, 50),
                                {{"block", "9"}, {"reason", "ExchangeBarrier"}});
  s.step.epoch = 2;
  // detail::sample_record takes the tile, offset and duration from its arguments, not from the
  // step's own [0, 50). The kind comes out as its text, and the metadata keeps the fixture's
  // "block" first, then the added entries in order.
  const SampleRecord expected{
      .physical_tile = 7,
      .offset = 40,
      .duration = 25,
      .phase = 3,
      .epoch = 2,
      .kind = "synchronization",
      .operation = "operation 3",
      .kernel = "",
      .metadata = {{"block", "3"}, {"block", "9"}, {"reason", "ExchangeBarrier"}},
  };
  EXPECT_EQ(detail::sample_record(7, 40, 25, s.step), expected);
}

// Returns the records of tiles that each hold one copy of `samples`.
ProfileReport repeated(std::size_t tiles, const std::vector<CycleSample>& samples) {
  // Physical numbers run 0 to tiles - 1 in profile order, at 1 GHz.
  ProfileReport report = profile({});
  for (std::size_t t = 0; t < tiles; ++t) {
    report.tiles.push_back({static_cast<std::uint32_t>(t), samples});
  }
  return report;
}

std::vector<std::uint64_t> listed_offsets(const QueryReport& report) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(report.samples.size());
  for (const SampleRecord& record : report.samples) {
    offsets.push_back(record.offset);
  }
  return offsets;
}

TEST(QueryCompact, AgreesWithTheRecordReferenceOnRandomProfiles) {
  const auto with = [](auto change) {
    Query q;
    change(q);
    return q;
  };
  struct Case {
    const char* why;
    Query query;
  };
  // Each row sets a few fields on a default query. The casts to 9 and 7 put the enums outside
  // their listed values, and the engine must agree with the reference there too.
  const std::vector<Case> cases = {
      {"defaults", Query{}},
      {"group by kind, sort by work", with([](Query& q) {
         q.group_by = GroupBy::Kind;
         q.sort_by = SortBy::WorkCycles;
       })},
      {"group by operation, sort by maximum", with([](Query& q) {
         q.group_by = GroupBy::Operation;
         q.sort_by = SortBy::MaximumCycles;
       })},
      {"group by phase, sort by samples, list 3", with([](Query& q) {
         q.group_by = GroupBy::Phase;
         q.sort_by = SortBy::Samples;
         q.sample_limit = 3;
       })},
      {"group by tile: repeated physical tiles share a group", with([](Query& q) {
         q.group_by = GroupBy::Tile;
         q.sort_by = SortBy::Name;
       })},
      {"group by tile on the shared clock", with([](Query& q) {
         q.group_by = GroupBy::Tile;
         q.shared_clock = true;
         q.sample_limit = 3;
       })},
      {"group by a metadata name that repeats", with([](Query& q) {
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "dtype";
       })},
      {"group by metadata without a key", with([](Query& q) { q.group_by = GroupBy::Metadata; })},
      {"group by a work annotation", with([](Query& q) {
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "usefulCycles";
         q.sort_by = SortBy::Name;
       })},
      {"a grouping outside the enumeration groups by metadata", with([](Query& q) {
         q.group_by = static_cast<GroupBy>(9);
         q.metadata_key = "rows";
       })},
      {"a sort outside the enumeration orders by first offset",
       with([](Query& q) { q.sort_by = static_cast<SortBy>(9); })},
      {"kind filter", with([](Query& q) { q.kind = StepKind::Compute; })},
      {"a kind outside the four", with([](Query& q) {
         q.kind = static_cast<StepKind>(7);
         q.group_by = GroupBy::Kind;
       })},
      {"steps without a kernel", with([](Query& q) { q.kernel = ""; })},
      {"one kernel", with([](Query& q) {
         q.kernel = "gemm";
         q.group_by = GroupBy::Tile;
       })},
      {"operation substring", with([](Query& q) { q.operation_contains = "block1"; })},
      {"tiles, one of them often repeated", with([](Query& q) {
         q.tiles = {0, 3, 17, 29};
         q.group_by = GroupBy::Tile;
       })},
      {"phases", with([](Query& q) {
         q.phases = {1, 4};
         q.group_by = GroupBy::Phase;
       })},
      {"metadata name with any value", with([](Query& q) {
         q.metadata = {{"dtype", {}}};
       })},
      {"metadata with values", with([](Query& q) {
         q.metadata = {{"reason", "ExchangeBarrier"}, {"active", "false"}};
       })},
      {"at offset 0", with([](Query& q) {
         q.at_offset = 0;
         q.sample_limit = 3;
       })},
      {"at an offset inside", with([](Query& q) {
         q.at_offset = 120;
         q.group_by = GroupBy::Tile;
       })},
      {"at an offset past the end", with([](Query& q) { q.at_offset = 1'000'000'000'000; })},
      {"shared clock keeps what the crop drops", with([](Query& q) {
         q.shared_clock = true;
         q.group_by = GroupBy::Phase;
       })},
      {"limit 0", with([](Query& q) {
         q.limit = 0;
         q.sample_limit = 1;
       })},
      {"limit 1", with([](Query& q) {
         q.limit = 1;
         q.sort_by = SortBy::Samples;
       })},
      {"every matched sample listed", with([](Query& q) {
         q.sample_limit = std::numeric_limits<std::size_t>::max();
         q.group_by = GroupBy::Operation;
       })},
      {"every filter at once", with([](Query& q) {
         q.kind = StepKind::Compute;
         q.operation_contains = "block";
         q.phases = {0, 2, 3, 5};
         q.metadata = {{"dtype", {}}};
         q.shared_clock = true;
         q.sample_limit = 3;
       })},
  };
  // Rows of profiles: the default random shape, larger ones where a group
  // spans many chunks, and distinct physical tiles (the seeded profiles
  // mostly repeat some).
  struct Shape {
    const char* why;
    zerin_reference::RandomProfileOptions options;
    bool distinct_tiles;
    std::uint64_t seeds;
  };
  const std::vector<Shape> shapes = {
      {"default", {}, false, 60},
      {"distinct tiles", {}, true, 30},
      {"large", {.most_tiles = 40, .most_samples_per_tile = 200, .distinct_steps = 60}, false, 6},
      {"large, distinct tiles",
       {.most_tiles = 40, .most_samples_per_tile = 200, .distinct_steps = 8},
       true,
       6},
  };
  for (const Shape& shape : shapes) {
    for (std::uint64_t seed = 0; seed < shape.seeds; ++seed) {
      ProfileReport records = zerin_reference::random_profile(seed, shape.options);
      if (shape.distinct_tiles) {
        for (std::size_t t = 0; t < records.tiles.size(); ++t) {
          // Renumbers the tiles 100, 99, 98 and so on in profile order, so no number repeats and
          // smaller physical tiles come later in the profile, an order that listing ties must
          // reverse.
          records.tiles[t].physical_tile = static_cast<std::uint32_t>(100 - t);
        }
      }
      // Built once per seed and shared by every case.
      const CompactProfile compact = compact_profile(records);
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << shape.why << ", seed " << seed << ": " << c.why);
        // The record reference gives the report that each engine path below must equal, field for
        // field.
        const QueryReport expected = zerin_reference::query(records, c.query);
        // One thread and three threads must agree bit for bit, double sums included.
        EXPECT_EQ(query(compact, c.query, Threads{1}), expected);
        EXPECT_EQ(query(compact, c.query, Threads{3}), expected);
        EXPECT_EQ(query(records, c.query), expected);
        // Holding only the tiles it selects, the span given as a file's
        // summary gives it.
        const CompactProfile selected = testing_ranks::share_of(compact, 1, 0, c.query.tiles);
        for (const std::size_t threads : {1U, 3U}) {
          EXPECT_EQ(query(selected, c.query, Threads{threads}, expected.profile_span_cycles),
                    expected);
        }
        // Only seeds 0 and 1 of each shape also run over three in-process ranks.
        if (seed < 2) {
          // Spread over ranks, every rank gets the answer of one process.
          const auto [answers, thrown] =
              testing_ranks::on_ranks(3, [&](ChunkDistribution& distribution) {
                // Two threads per rank, each rank taking its chunks through `distribution`.
                return query(compact, c.query, Threads{2, &distribution});
              });
          EXPECT_THAT(thrown, testing::Each(std::string()));
          EXPECT_THAT(answers, testing::Each(expected));
          // Each rank holding only the tiles of its own chunks.
          const auto [shared, failed] =
              testing_ranks::on_ranks(3, [&](ChunkDistribution& distribution) {
                // Each rank is handed the share of its own rank out of three, so it holds no other
                // rank's tiles.
                return query(testing_ranks::share_of(compact, 3, distribution.rank()), c.query,
                             Threads{2, &distribution});
              });
          EXPECT_THAT(failed, testing::Each(std::string()));
          EXPECT_THAT(shared, testing::Each(expected));
          // And of those only the selected tiles.
          const auto [selected_share,
                      refused] = testing_ranks::on_ranks(3, [&](ChunkDistribution& distribution) {
            return query(testing_ranks::share_of(compact, 3, distribution.rank(), c.query.tiles),
                         c.query, Threads{2, &distribution}, expected.profile_span_cycles);
          });
          EXPECT_THAT(refused, testing::Each(std::string()));
          EXPECT_THAT(selected_share, testing::Each(expected));
        }
      }
    }
  }
}

TEST(QueryCompact, OutOfOrderSamplesInATileCountTheirUnionOnce) {
  // Merging each sample into the run before it would keep [50, 60), [0, 20)
  // and [55, 70) apart and count 45 cycles instead of 40.
  const ProfileReport report = profile({
      {0,
       {compute("other", 0, 5), compute("k", 50, 60), compute("k", 0, 10), compute("k", 5, 20),
        compute("k", 55, 70)}},
  });
  // The union of the k samples is [0, 20) plus [50, 70), while the work sums 10 + 10 + 15 + 15 =
  // 50; the "other" sample fails the kernel filter.
  Query q;
  q.shared_clock = true;
  q.kernel = "k";
  for (const std::size_t threads : {1U, 3U}) {
    EXPECT_THAT(
        query(compact_profile(report), q, Threads{threads}).groups,
        ElementsAre(
            AllOf(Field(&GroupSummary::phase_cycles, 40U), Field(&GroupSummary::work_cycles, 50U),
                  Field(&GroupSummary::first_offset, 0U), Field(&GroupSummary::last_offset, 70U))))
        << threads << " threads";
  }
}

TEST(QueryCompact, TilesSharingAPhysicalNumberCountOnce) {
  // Three tiles, two of them numbered 5 and far apart in the profile; the
  // same phase and epoch on both must count once as well.
  CycleSample later = compute("k", 20, 30);
  later.step.epoch = 1;
  const ProfileReport report = profile({
      {5, {compute("k", 0, 10), later}},
      {6, {compute("k", 0, 10)}},
      {5, {compute("k", 5, 15), compute("other", 15, 20)}},
  });
  struct Case {
    const char* why;
    GroupBy group_by;
    std::vector<std::string> names;
    std::vector<std::size_t> tile_counts;
    std::vector<std::size_t> phase_counts;
    std::vector<std::uint64_t> phase_cycles;
  };
  // By kernel, "k" runs on tiles 5 and 6 in pairs (0, 0) and (0, 1) over [0, 15) and [20, 30),
  // which is 25 cycles. By tile, tile 5 joins both of its entries into [0, 30) with two pairs and
  // counts as one tile.
  const std::vector<Case> cases = {
      {"by kernel", GroupBy::Kernel, {"k", "other"}, {2, 1}, {2, 1}, {25, 5}},
      {"by tile", GroupBy::Tile, {"tile 5", "tile 6"}, {1, 1}, {2, 1}, {30, 10}},
  };
  for (const Case& c : cases) {
    Query q;
    q.shared_clock = true;
    q.group_by = c.group_by;
    q.sort_by = SortBy::Name;
    const QueryReport result = query(compact_profile(report), q, Threads{3});
    EXPECT_EQ(group_names(result), c.names) << c.why;
    std::vector<std::size_t> tile_counts;
    std::vector<std::size_t> phase_counts;
    std::vector<std::uint64_t> phase_cycles;
    for (const GroupSummary& group : result.groups) {
      tile_counts.push_back(group.tile_count);
      phase_counts.push_back(group.phase_count);
      phase_cycles.push_back(group.phase_cycles);
    }
    EXPECT_EQ(tile_counts, c.tile_counts) << c.why;
    EXPECT_EQ(phase_counts, c.phase_counts) << c.why;
    EXPECT_EQ(phase_cycles, c.phase_cycles) << c.why;
  }
}

TEST(QueryCompact, AGroupSpanningChunksIsSummarisedAsOne) {
  // Sixteen tiles of one sample pair each make several chunks, whose steps
  // every worker and every rank counts over all the chunks it takes; every
  // tile runs in step, so the union is that of one tile.
  CycleSample work = declaring_work(compute("k", 0, 10), "2.5", "5");
  const ProfileReport report = repeated(16, {work, compute("k", 20, 40)});
  // Fails early when the sixteen tiles fit in two chunks or fewer, where no group would span
  // several chunks.
  ASSERT_GT(tile_chunks(compact_profile(report)).size(), 2U);
  Query q;
  q.shared_clock = true;
  GroupSummary expected;
  expected.name = "k";
  expected.sample_count = 32;
  expected.tile_count = 16;
  expected.phase_count = 1;
  expected.phase_cycles = 30;
  expected.phase_ms = 30.0 * 1000.0 / 1e9;
  expected.work_cycles = 480;  // 16 tiles x 30
  expected.average_active_tiles = 16.0;
  expected.useful_cycles = 16 * 2.5;
  expected.estimated_work_cycles = 160;  // 16 tiles x 10
  // Each tile's first sample declares 2.5 useful of 5 physical over 10 cycles: 40 useful over 160
  // estimated is 0.25, and over 80 physical it is 0.5.
  expected.useful_utilization = 0.25;
  expected.work_lane_occupancy = 0.5;
  expected.device_useful_utilization = 40.0 / (30.0 * 16.0);
  expected.mean_cycles = 15.0;
  expected.p50_cycles = 10;  // index 15 of sixteen 10s and sixteen 20s
  // Index (32 - 1) * 95 / 100 = 29 falls among the twenties.
  expected.p95_cycles = 20;
  expected.maximum_cycles = 20;
  expected.first_offset = 0;
  expected.last_offset = 40;
  for (const std::size_t threads : {1U, 2U, 3U}) {
    EXPECT_THAT(query(compact_profile(report), q, Threads{threads}).groups, ElementsAre(expected))
        << threads << " threads";
  }
  // Three ranks with two threads each must give the same single group.
  const auto [answers, thrown] = testing_ranks::on_ranks(3, [&](ChunkDistribution& ranks) {
    return query(compact_profile(report), q, Threads{2, &ranks});
  });
  EXPECT_THAT(thrown, testing::Each(std::string()));
  for (const QueryReport& answer : answers) {
    EXPECT_THAT(answer.groups, ElementsAre(expected)) << "over ranks";
  }
}

TEST(QueryCompact, UsefulWorkIsSummedInProfileOrderAcrossChunks) {
  // Sums that round: 1e16 + 1 rounds back to 1e16, so adding fifteen ones
  // one by one after it leaves 1e16, while adding per-chunk partial sums
  // (1 + 1 = 2) would not; 0.1 three times per tile summed per tile first
  // rounds otherwise than one by one. Sixteen tiles make several chunks, and
  // several ranks must sum each other's steps in profile order too.
  struct Case {
    const char* why;
    std::string first_useful;
    std::string first_physical;
    std::string useful;
    std::string physical;
    std::size_t samples_per_tile;
  };
  const std::vector<Case> cases = {
      {"ones after 1e16", "1e16", "1e17", "1", "1", 1},
      {"tenths", "0.1", "0.1", "0.1", "0.3", 3},
  };
  for (const Case& c : cases) {
    std::vector<CycleSample> samples;
    for (std::size_t i = 0; i < c.samples_per_tile; ++i) {
      const auto start = static_cast<std::uint32_t>(10 * i);
      samples.push_back(declaring_work(compute("k", start, start + 10), c.useful, c.physical));
    }
    ProfileReport report = repeated(16, samples);
    // Tile 0's first sample is replaced so its large or first value comes first in profile order.
    // Its physical value keeps useful not above physical.
    report.tiles[0].samples[0] =
        declaring_work(compute("k", 0, 10), c.first_useful, c.first_physical);
    const CompactProfile compact = compact_profile(report);
    ASSERT_GT(tile_chunks(compact).size(), 2U);
    // The plain sums, in profile order.
    double useful = 0.0;
    double physical = 0.0;
    for (const TileProfile& tile : report.tiles) {
      for (const CycleSample& s : tile.samples) {
        const std::optional<UsefulWork> work = detail::useful_work(s.step);
        useful += work->useful;
        physical += work->physical;
      }
    }
    Query q;
    q.shared_clock = true;
    // Field compares the doubles exactly, so a different order of additions fails the check.
    const auto expected = ElementsAre(
        AllOf(Field(&GroupSummary::useful_cycles, useful),
              Field(&GroupSummary::work_lane_occupancy, std::optional<double>(useful / physical))));
    for (const std::size_t threads : {1U, 3U}) {
      EXPECT_THAT(query(compact, q, Threads{threads}).groups, expected)
          << c.why << ", " << threads << " threads";
    }
    const auto [answers, thrown] = testing_ranks::on_ranks(3, [&](ChunkDistribution& ranks) {
      // One thread per rank, three ranks.
      return query(compact, q, Threads{1, &ranks});
    });
    EXPECT_THAT(thrown, testing::Each(std::string())) << c.why;
    for (const QueryReport& answer : answers) {
      EXPECT_THAT(answer.groups, expected) << c.why << ", over ranks";
    }
  }
}

TEST(QueryCompact, PercentilesOfWidelySpreadDurations) {
  // Durations far above the group's size are found within a bucket of their
  // high bits, by further passes over the samples; the random profiles never
  // reach those passes with more than a few samples per bucket.
  struct Case {
    const char* why;
    std::vector<std::uint32_t> durations;
    std::uint32_t p50;
    std::uint32_t p95;
  };
  // A row whose percentiles are read from the durations sorted.
  const auto sorted_row = [](const char* why, std::vector<std::uint32_t> durations) {
    std::vector<std::uint32_t> sorted = durations;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t last = sorted.size() - 1;
    return Case{why, std::move(durations), sorted[last * 50 / 100], sorted[last * 95 / 100]};
  };
  // More values than are gathered, in one bucket 2^24 wide, and in one 4,096 wide.
  std::vector<std::uint32_t> crowded;
  std::vector<std::uint32_t> crowded_small;
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    // Multiplication binds before %, so the values are 3,000,000,000 plus a residue below 100,000.
    // The small set repeats values, as 10,000 draws fall on at most 3,000 residues.
    crowded.push_back(3'000'000'000U + i * 7919U % 100'000U);
    crowded_small.push_back(1'000'000U + i * 7919U % 3000U);
  }
  // For 11 durations the ranks are sorted indices 5 and 9: 65,535 and 2,000,000 in the first row,
  // 6 and 3,000,000,000 in the second. For the 6 neighbours they are indices 2 and 4, 16,777,216
  // and 16,777,217.
  const std::vector<Case> cases = {
      {"both ranks in the lowest bucket",
       {5, 1'000'000, 7, 3'000'000'000, 65'536, 65'535, 9, 2'000'000, 4, 100'000, 8},
       65'535,
       2'000'000},
      {"ranks in different buckets",
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 3'000'000'000, 4'000'000'000},
       6,
       3'000'000'000},
      {"equal values in one bucket",
       {4'000'000'000, 4'000'000'000, 4'000'000'000},
       4'000'000'000,
       4'000'000'000},
      {"one sample", {4'294'967'295}, 4'294'967'295, 4'294'967'295},
      {"neighbours across a bucket edge",
       {16'777'215, 16'777'216, 16'777'215, 16'777'216, 16'777'217, 1'000'000'000},
       16'777'216,
       16'777'217},
      sorted_row("both ranks in one crowded wide bucket", crowded),
      sorted_row("both ranks in one crowded bucket, counted value by value", crowded_small),
      {"thousands of equal durations near 2^32", std::vector<std::uint32_t>(5000, 4'294'967'295U),
       4'294'967'295U, 4'294'967'295U},
  };
  for (const Case& c : cases) {
    ProfileReport report = profile({});
    // Each duration gets its own tile starting at cycle 0, so its cropped duration is exactly
    // `length`.
    for (const std::uint32_t length : c.durations) {
      report.tiles.push_back(
          {static_cast<std::uint32_t>(report.tiles.size()), {compute("k", 0, length)}});
    }
    Query q;
    q.shared_clock = true;
    const CompactProfile compact = compact_profile(report);
    const QueryReport result = query(compact, q, Threads{1});
    EXPECT_THAT(result.groups, ElementsAre(AllOf(Field(&GroupSummary::p50_cycles, c.p50),
                                                 Field(&GroupSummary::p95_cycles, c.p95))))
        << c.why;
    // The whole report must also equal the reference's report and the three-thread answer.
    EXPECT_EQ(result, zerin_reference::query(report, q)) << c.why;
    EXPECT_EQ(query(compact, q, Threads{3}), result) << c.why;
    const auto [answers, thrown] = testing_ranks::on_ranks(3, [&](ChunkDistribution& ranks) {
      return query(compact, q, Threads{2, &ranks});
    });
    EXPECT_THAT(thrown, testing::Each(std::string())) << c.why;
    EXPECT_THAT(answers, testing::Each(result)) << c.why;
  }
}

TEST(QueryCompact, RanksSendTheSameBytesForTenTimesTheSamples) {
  // Two kernels on eight tiles of back-to-back samples; ten times the
  // samples per tile keeps the chunks, the runs and the durations' range, so
  // a rank sends the same bytes: its groups' totals, then, when the wanted
  // ranks lie in wide buckets, the counts of a second pass.
  struct Case {
    const char* why;
    std::uint32_t base;  // durations base + 3 * (i mod 97)
  };
  const std::vector<Case> cases = {
      {"durations below 256: the buckets alone answer", 0},
      {"durations in one crowded bucket 2,048 wide", 300'000},
  };
  // Runs two ranks over eight tiles of `samples_per_tile` back-to-back samples, checks each rank's
  // report against one process, and returns the bytes each rank sent.
  const auto sent_by_ranks = [](std::uint32_t base, std::uint32_t samples_per_tile) {
    ProfileReport report = profile({});
    for (std::uint32_t t = 0; t < 8; ++t) {
      TileProfile& tile = report.tiles.emplace_back(TileProfile{t, {}});
      std::uint32_t start = 0;
      for (std::uint32_t i = 0; i < samples_per_tile; ++i) {
        // i % 97 repeats every 97 samples, so 1,200 and 12,000 samples per tile hold the same set
        // of durations, from base + 1 to base + 289.
        const std::uint32_t end = start + base + 3 * (i % 97) + 1;
        // Tiles 0 to 3 run kernel "a" and tiles 4 to 7 run kernel "b", giving two groups.
        tile.samples.push_back(compute(t < 4 ? "a" : "b", start, end));
        start = end;
      }
    }
    const CompactProfile compact = compact_profile(report);
    Query q;
    q.shared_clock = true;
    const QueryReport expected = query(compact, q, Threads{1});
    const auto [sent, thrown] = testing_ranks::on_ranks(2, [&](ChunkDistribution& ranks) {
      EXPECT_EQ(query(compact, q, Threads{1, &ranks}), expected);
      return ranks.bytes_sent();
    });
    EXPECT_THAT(thrown, testing::Each(std::string()));
    return sent;
  };
  for (const Case& c : cases) {
    const std::vector<std::uint64_t> few = sent_by_ranks(c.base, 1200);
    const std::vector<std::uint64_t> many = sent_by_ranks(c.base, 12'000);
    EXPECT_EQ(many, few) << c.why;
    // Each rank also sends under 20,000 bytes, whatever the sample count.
    EXPECT_THAT(few, testing::Each(testing::Lt(20'000U))) << c.why;
  }
}

TEST(QueryCompact, ListingTiesFollowTileThenOffsetThenProfileOrder) {
  // Equal durations everywhere; tile 3 appears twice, in different chunks,
  // with equal samples told apart by their phase.
  CycleSample twin = compute("k", 0, 10);
  twin.step.phase = 7;
  // Twelve tiles of two 10-cycle samples. The second entry in the profile is renumbered 3, the
  // same as the fourth, which gets the phase-7 twin and a sample at [30, 40).
  ProfileReport report = repeated(12, {compute("k", 0, 10), compute("k", 10, 20)});
  report.tiles[1].physical_tile = 3;
  report.tiles[3].samples = {twin, compute("k", 30, 40)};
  ASSERT_GT(tile_chunks(compact_profile(report)).size(), 2U);
  Query q;
  q.shared_clock = true;
  q.sample_limit = 7;
  for (const std::size_t threads : {1U, 3U}) {
    const QueryReport result = query(compact_profile(report), q, Threads{threads});
    // Physical tile 3 lists its two samples at 0 before the one at 10. The limit of 7 drops its
    // sample at 30 and every later tile, and no tile 1 remains after the renumbering.
    EXPECT_THAT(listed_tiles(result), ElementsAre(0U, 0U, 2U, 2U, 3U, 3U, 3U)) << threads;
    EXPECT_THAT(listed_offsets(result), ElementsAre(0U, 10U, 0U, 10U, 0U, 0U, 10U)) << threads;
    EXPECT_THAT(result.samples, testing::Contains(Field(&SampleRecord::phase, 7U)).Times(1));
    // Of the two samples at offset 0 on tile 3, the earlier entry in the profile, with phase 0, is
    // listed before the twin.
    EXPECT_EQ(result.samples[4].phase, 0U) << "tile 3 of the earlier chunk comes first";
    EXPECT_EQ(result.samples[5].phase, 7U);
  }
}

}  // namespace
}  // namespace zerin_profile

// Self-check scenarios of the query engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "profile/query.h"
#include "selfcheck/fixture.h"
#include "selfcheck/scenario.h"

namespace zerin_profile {
namespace {

using zerin_selfcheck::sample;

// Returns a pointer to the first group whose name equals `name`, or nullptr when none does. It
// points into `report.groups`, so it is only good while that report lives unchanged.
const GroupSummary* find_group(const QueryReport& report, std::string_view name) {
  const auto found = std::find_if(report.groups.begin(), report.groups.end(),
                                  [name](const GroupSummary& group) { return group.name == name; });
  return found == report.groups.end() ? nullptr : &*found;
}

}  // namespace

// On the shared clock both compute samples, which start at cycle 150, land at offset 50. Tile 2's
// exchange start at 100 sets the axis origin, and tile 3's exchange starting 20 cycles later does
// not shift tile 3's later sample.
ZERIN_SCENARIO(common_origin_does_not_turn_first_exchange_skew_into_later_skew) {
  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles = {
      {2,
       {sample(0, StepKind::Exchange, "", 100, 150),
        sample(1, StepKind::Compute, "gemm", 150, 160)}},
      {3,
       {sample(0, StepKind::Exchange, "", 120, 150),
        sample(1, StepKind::Compute, "gemm", 150, 160)}},
  };
  Query parameters;
  parameters.kind = StepKind::Compute;
  parameters.shared_clock = true;
  parameters.sample_limit = 2;

  const QueryReport result = query(report, parameters);

  ASSERT_EQ(result.samples.size(), 2U);
  ASSERT_TRUE(std::all_of(result.samples.begin(), result.samples.end(),
                          [](const SampleRecord& record) { return record.offset == 50; }))
      << "assertion failed: result.samples.iter().all(|sample| sample.offset == 50)";
  // Both computes cover the same [50, 60), so the group's union is 10 cycles, not 20.
  ASSERT_EQ(result.groups.at(0).phase_cycles, 10U);
}

// Tile 9's exchange runs from 4294967291 across the 32-bit counter's wrap to 5, which is ten
// cycles. It sits at [0, 10), and the compute [5, 15) sits at [10, 20). At_offset 12 finds only
// the compute, and the fixture's "block" entry, which equals the phase, makes the filter "block" =
// "1" pick that same sample.
ZERIN_SCENARIO(filters_by_normalized_time_and_metadata_across_counter_wrap) {
  ProfileReport report;
  report.clock_hz = 1500000000;
  report.tiles = {
      {9,
       {sample(0, StepKind::Exchange, "", 4294967291U, 5),
        sample(1, StepKind::Compute, "add", 5, 15)}},
  };
  Query parameters;
  parameters.at_offset = 12;
  parameters.metadata = {MetadataFilter{"block", "1"}};
  parameters.sample_limit = 1;

  const QueryReport result = query(report, parameters);

  ASSERT_EQ(result.matched_sample_count, 1U);
  ASSERT_EQ(result.samples.at(0).phase, 1U);
  ASSERT_EQ(result.samples.at(0).offset, 10U);
}

// The fixture gives each step a "block" entry equal to its phase. The groups are "0" with 10 phase
// cycles and "1" with 20, and the default sort by phase cycles puts "1" first.
ZERIN_SCENARIO(groups_by_semantic_metadata_value) {
  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles = {
      {1,
       {sample(0, StepKind::Compute, "add", 0, 10), sample(1, StepKind::Compute, "add", 10, 30)}},
  };
  Query parameters;
  parameters.group_by = GroupBy::Metadata;
  parameters.metadata_key = "block";

  const QueryReport result = query(report, parameters);

  ASSERT_EQ(result.groups.size(), 2U);
  ASSERT_EQ(result.groups[0].name, "1");
  ASSERT_EQ(result.groups[1].name, "0");
}

// The default query groups by kernel. Both tiles start at 100, so the axis begins there. The union
// of [0, 20) and [0, 30) is 30 phase cycles, the durations sum to 50 work cycles, and the profile
// span is 30.
ZERIN_SCENARIO(groups_parallel_samples_by_kernel) {
  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles = {
      {2, {sample(0, StepKind::Compute, "add", 100, 120)}},
      {3, {sample(1, StepKind::Compute, "add", 100, 130)}},
  };

  const QueryReport result = query(report, Query{});

  ASSERT_EQ(result.groups.size(), 1U);
  ASSERT_EQ(result.groups[0].phase_cycles, 30U);
  ASSERT_EQ(result.groups[0].work_cycles, 50U);
  ASSERT_EQ(result.groups[0].average_active_tiles, 50.0 / 30.0);
  ASSERT_EQ(result.profile_span_cycles, 30U);
}

// Back-to-back samples of one kernel join. Tile 2 covers [0, 20) and tile 3 covers [0, 16), so the
// union is 20 phase cycles, work is 20 + 16 = 36, and average active tiles is 36 / 20 = 1.8.
ZERIN_SCENARIO(phase_cycles_include_sequential_repeated_operations) {
  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles = {
      {2,
       {sample(0, StepKind::Compute, "gemm", 100, 110),
        sample(0, StepKind::Compute, "gemm", 110, 120)}},
      {3,
       {sample(0, StepKind::Compute, "gemm", 100, 108),
        sample(0, StepKind::Compute, "gemm", 108, 116)}},
  };

  const QueryReport result = query(report, Query{});

  ASSERT_EQ(result.groups.at(0).phase_cycles, 20U);
  ASSERT_EQ(result.groups.at(0).work_cycles, 36U);
  ASSERT_EQ(result.groups.at(0).average_active_tiles, 1.8);
}

// Every tile waits from a random start to one common boundary, then computes. The crop keeps only
// the wait after the latest start, so the synchronization group begins at offset 0, its longest
// sample is boundary - latest_start, and compute starts right there.
ZERIN_SCENARIO(randomized_queries_crop_one_common_initial_entry_span) {
  std::mt19937_64 generator(0x70726F6772616DULL);
  // Draws uniformly from the inclusive range [low, high]; the fixed seed makes the 64 cases the
  // same on every run.
  const auto draw = [&generator](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(generator);
  };
  for (int index = 0; index < 64; ++index) {
    const std::uint32_t tile_count = draw(2, 32);
    std::vector<std::uint32_t> starts;
    starts.reserve(tile_count);
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
      starts.push_back(draw(1000, 10000));
    }
    const std::uint32_t latest_start = *std::max_element(starts.begin(), starts.end());
    const std::uint32_t boundary = latest_start + draw(1, 2000);
    const std::uint32_t work = draw(1, 2000);

    ProfileReport report;
    report.clock_hz = 1000000000;
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
      report.tiles.push_back({tile,
                              {sample(0, StepKind::Synchronization, "", starts[tile], boundary),
                               sample(1, StepKind::Compute, "work", boundary, boundary + work)}});
    }
    Query aligned_query;
    aligned_query.group_by = GroupBy::Kind;
    Query shared_query;
    shared_query.shared_clock = true;

    const QueryReport aligned = query(report, aligned_query);
    const QueryReport shared = query(report, shared_query);

    const std::uint64_t retained_wait = boundary - latest_start;
    ASSERT_EQ(aligned.profile_span_cycles, retained_wait + work) << "case " << index;
    // Without the crop the earlier starts stay on the axis, so the shared-clock span can only be
    // as long or longer.
    ASSERT_GE(shared.profile_span_cycles, aligned.profile_span_cycles) << "case " << index;
    const GroupSummary* synchronization = find_group(aligned, "synchronization");
    ASSERT_NE(synchronization, nullptr) << "case " << index;
    ASSERT_EQ(synchronization->first_offset, 0U) << "case " << index;
    ASSERT_EQ(synchronization->maximum_cycles, retained_wait) << "case " << index;
    const GroupSummary* compute = find_group(aligned, "compute");
    ASSERT_NE(compute, nullptr) << "case " << index;
    ASSERT_EQ(compute->first_offset, retained_wait) << "case " << index;
  }
}

// Two compute samples declare useful 5 of physical 10: tile 0 over [100, 120) and tile 1 over
// [110, 150).
ZERIN_SCENARIO(useful_work_is_weighted_and_cut_samples_are_unavailable) {
  CycleSample a = sample(0, StepKind::Compute, "gemm", 100, 120);
  a.step.metadata.push_back({"usefulCycles", "5"});
  a.step.metadata.push_back({"physicalWorkCycles", "10"});
  CycleSample b = a;
  b.start_cycle = 110;
  b.end_cycle = 150;
  ProfileReport report;
  report.clock_hz = 1000000000;
  report.tiles = {{0, {a}}, {1, {b}}};

  Query shared_clock;
  shared_clock.shared_clock = true;
  const QueryReport full = query(report, shared_clock);
  // On the shared clock both samples are uncut. Useful 10 over estimated 20 + 40 = 60 gives the
  // first ratio. Over physical 20 it gives 0.5. Over the union [100, 150), 50 cycles times two
  // tiles, it gives 10 / 100 = 0.1.
  ASSERT_EQ(full.groups.at(0).useful_utilization, std::optional<double>(10.0 / 60.0));
  ASSERT_EQ(full.groups.at(0).work_lane_occupancy, std::optional<double>(0.5));
  ASSERT_EQ(full.groups.at(0).device_useful_utilization, std::optional<double>(0.1));

  // Cropped at tile 1's first start, 110, tile 0's sample is cut to [0, 10) and its work drops
  // out. That leaves tile 1's 5 useful over 40 estimated, which is 0.125.
  const QueryReport cropped = query(report, Query{});
  ASSERT_EQ(cropped.groups.at(0).estimated_work_cycles, 40U);
  ASSERT_EQ(cropped.groups.at(0).useful_cycles, 5.0);
  ASSERT_EQ(cropped.groups.at(0).useful_utilization, std::optional<double>(0.125));
}

}  // namespace zerin_profile

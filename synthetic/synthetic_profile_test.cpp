/*
 * Tests for the synthetic generator: its output is pinned by fingerprints, it is deterministic and
 * exact in size, its counter wraps, tiles stay ordered and meet at barriers, and steps carry the
 * metadata and activity kinds of real runs. generate_streamed must rebuild into the same profile
 * as generate() and must stop at whole rounds when asked. Fingerprint reduces a profile to its
 * sizes and two FNV-1a hashes, and PrintTo prints it in the form of the pinned literals. wraps()
 * and barriers() read records: wraps() compares raw counter values, and barriers() groups
 * intervals taken with raw_interval from the report's cycle_origin.
 */
#include "synthetic/synthetic_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compact_profile.h"
#include "profile/metadata.h"
#include "profile/time_base.h"

namespace zerin_synthetic {
namespace {

using zerin_profile::CycleSample;
using zerin_profile::ExchangeActivityKind;
using zerin_profile::has_metadata;
using zerin_profile::Interval;
using zerin_profile::metadata_value;
using zerin_profile::ProfileReport;
using zerin_profile::ProfileStep;
using zerin_profile::StepKind;

// Shared by most tests: 8 tiles of 600 samples gives the 4800 samples of the first pinned case.
constexpr SyntheticOptions kOptions{.tiles = 8, .samples_per_tile = 600, .kernels = 6, .seed = 3};

// FNV-1a over the numbers and texts fed to it; texts carry their length.
class Hash {
 public:
  // Feeds the eight bytes from lowest to highest, each XORed in and then multiplied by the 64-bit
  // FNV prime, so the hash does not depend on the host's byte order; 0x0102 feeds 0x02, 0x01, then
  // six zero bytes.
  void add(std::uint64_t value) {
    for (unsigned shift = 0; shift < 64; shift += 8) {
      state_ = (state_ ^ ((value >> shift) & 0xFFU)) * 0x100000001b3ULL;
    }
  }
  // The length goes in first so that "ab" followed by "c" hashes differently from "a" followed by
  // "bc".
  void add(std::string_view text) {
    add(text.size());
    for (const char c : text) {
      state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
  }
  std::uint64_t value() const { return state_; }

 private:
  // The 64-bit FNV offset basis; an empty Hash returns it unchanged.
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// What pins a generated profile: its sizes, and hashes of its step table and
// of its sample columns, in the compact form of its records (steps in order of
// first use).
struct Fingerprint {
  std::size_t samples = 0;
  std::size_t steps = 0;
  // step_hash covers the step table and column_hash covers the clock and every tile's columns, so
  // a mismatch shows which of the two moved.
  std::uint64_t step_hash = 0;
  std::uint64_t column_hash = 0;

  // Compares the four fields; on a mismatch PrintTo shows the value as {samples, steps, 0x...U,
  // 0x...U}, ready to paste into a pinned case.
  bool operator==(const Fingerprint&) const = default;
};

// GoogleTest finds the printer by this name.
void PrintTo(const Fingerprint& f, std::ostream* out) {  // NOLINT(readability-identifier-naming)
  *out << "{" << f.samples << ", " << f.steps << ", 0x" << std::hex << f.step_hash << "U, 0x"
       << f.column_hash << std::dec << "U}";
}

// Compacts the records first, so steps are hashed once each in order of first use whatever table
// the generator built. Every field of each step goes in, metadata and activities included.
Fingerprint fingerprint(const ProfileReport& report) {
  const zerin_profile::CompactProfile profile = zerin_profile::compact_profile(report);
  Hash steps;
  for (const ProfileStep& step : profile.steps()) {
    steps.add(step.local_index);
    steps.add(step.phase);
    steps.add(step.epoch);
    steps.add(step.operation);
    steps.add(static_cast<std::uint64_t>(step.kind));
    steps.add(step.kernel);
    // Counts go before their lists so that entries cannot shift from one step to the next without
    // changing the hash.
    steps.add(step.metadata.size());
    for (const auto& entry : step.metadata) {
      steps.add(entry.name);
      steps.add(entry.value);
    }
    steps.add(step.exchange_event_cycles);
    steps.add(step.exchange_activities.size());
    for (const auto& activity : step.exchange_activities) {
      steps.add(activity.fanout);
      // The flag goes in as 1 or 0.
      steps.add(activity.paired ? 1U : 0U);
      steps.add(static_cast<std::uint64_t>(activity.kind));
      steps.add(activity.start_cycle);
      steps.add(activity.end_cycle);
    }
  }
  Hash columns;
  // The clock goes into the column hash, so a profile that differs only in clock_hz still gets a
  // different fingerprint.
  columns.add(profile.clock_hz());
  for (const zerin_profile::TileColumns& tile : profile.tiles()) {
    columns.add(tile.physical_tile);
    columns.add(tile.size());
    for (std::size_t s = 0; s < tile.size(); ++s) {
      columns.add(tile.steps[s]);
      columns.add(tile.start_cycles[s]);
      columns.add(tile.end_cycles[s]);
    }
  }
  // For the first case this gives 4800 samples over 1019 distinct steps.
  return {profile.sample_count(), profile.steps().size(), steps.value(), columns.value()};
}

// Pinned from the generator as it was when every sample held a copy of its
// step, so that building the profile another way cannot change what it gives.
TEST(GenerateProfile, KeepsItsPinnedOutput) {
  // `why` is streamed into each failure, so a broken expectation names its case.
  const struct {
    const char* why = nullptr;
    SyntheticOptions options;
    Fingerprint expected;
  } cases[] = {
      {"the options of these tests",
       kOptions,
       {4800, 1019, 0xa6aeac6af270506aU, 0xc63eb35a29856640U}},
      {"another seed and kernel count",
       {.tiles = 5, .samples_per_tile = 333, .kernels = 2, .seed = 11},
       {1665, 522, 0x52e3275627ea5005U, 0xe2c6e46acddd6abfU}},
      {"one tile, fewer samples than a loop body",
       {.tiles = 1, .samples_per_tile = 3},
       {3, 3, 0xfdacccc367210c61U, 0xdb53711ddaa49913U}},
      {"many tiles, kernel count 0",
       {.tiles = 64, .samples_per_tile = 50, .kernels = 0, .seed = 7},
       {3200, 121, 0x25a18e38dd605d3fU, 0x80e7fa65cc6e81d6U}},
      {"a kernel and a tile scaled",
       {.tiles = 6,
        .samples_per_tile = 400,
        .kernels = 4,
        .seed = 5,
        .kernel_scales = {{"conv_1", {7, 5}}},
        .tile_scales = {{2, {1, 2}}}},
       {2400, 634, 0x32b4a0739a2966d1U, 0x5a4919a1d601c946U}},
      {"tiles longer than a .zpc block, another clock",
       {.tiles = 2, .samples_per_tile = 70000, .seed = 9, .clock_hz = 1000},
       {140000, 87290, 0x4f2a35a601691087U, 0x9a2406f39481d1d1U}},
  };
  // Each case goes from profile to records and back through fingerprint(). The second check shows
  // that generate's own table already equals the one compact_profile builds from those records.
  for (const auto& c : cases) {
    const zerin_profile::CompactProfile profile = generate(c.options);
    const ProfileReport records = zerin_profile::profile_report(profile);
    EXPECT_EQ(fingerprint(records), c.expected) << c.why;
    // The table holds each step that samples run once, in the order of first
    // use, so that writing the profile gives the same file as the records.
    EXPECT_TRUE(profile == zerin_profile::compact_profile(records)) << c.why;
  }
}

// Two runs with the same options must match record for record, and a change of seed alone must
// change the profile, so the seed reaches the draws.
TEST(GenerateProfile, SameOptionsGiveTheSameProfile) {
  EXPECT_TRUE(generate_profile(kOptions) == generate_profile(kOptions));
  SyntheticOptions other = kOptions;
  other.seed = 4;
  EXPECT_FALSE(generate_profile(kOptions) == generate_profile(other));
}

// Edge sizes: zero tiles gives an empty tile list, zero samples gives tiles with no samples,
// kernels 0 still gives one sample, and an odd clock of 5 Hz is passed through unchanged.
TEST(GenerateProfile, GivesExactlyTheAskedSizes) {
  const SyntheticOptions cases[] = {
      {.tiles = 0, .samples_per_tile = 10},
      {.tiles = 3, .samples_per_tile = 0},
      {.tiles = 1, .samples_per_tile = 1, .kernels = 0},
      {.tiles = 5, .samples_per_tile = 7, .kernels = 1, .seed = 9, .clock_hz = 5},
  };
  for (const SyntheticOptions& options : cases) {
    const ProfileReport report = generate_profile(options);
    EXPECT_EQ(report.clock_hz, options.clock_hz);
    ASSERT_EQ(report.tiles.size(), options.tiles);
    for (std::size_t t = 0; t < report.tiles.size(); ++t) {
      // Physical numbers equal positions: 0, 1, 2 and so on.
      EXPECT_EQ(report.tiles[t].physical_tile, t);
      EXPECT_EQ(report.tiles[t].samples.size(), options.samples_per_tile);
    }
  }
}

// A wrap of the 32-bit counter shows either inside a sample, whose end is below its start, or
// between samples, where a start falls below the previous start. Values are compared raw, before
// any unwrapping.
bool wraps(const ProfileReport& report) {
  for (const auto& tile : report.tiles) {
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      if (sample.end_cycle < sample.start_cycle ||
          (s > 0 && sample.start_cycle < tile.samples[s - 1].start_cycle)) {
        return true;
      }
    }
  }
  return false;
}

// Even short runs of 2 tiles × 40 samples must wrap, for every seed from 1 to 12, since the
// counter starts near 2^32.
TEST(GenerateProfile, TheCounterWrapsWithinEveryRun) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    EXPECT_TRUE(wraps(generate_profile({.tiles = 2, .samples_per_tile = 40, .seed = seed})))
        << "seed " << seed;
  }
}

// Measured from the report's origin, each tile's first sample starts within 2500 cycles of it.
// Each sample starts no earlier than the previous one ends, and previous_end starts at 0 so the
// first sample passes. At least two distinct raw first starts show that tiles start apart.
TEST(GenerateProfile, TilesStartApartAndKeepTheirSamplesInOrder) {
  const ProfileReport report = generate_profile(kOptions);
  const std::uint32_t origin = zerin_profile::cycle_origin(report);
  std::set<std::uint32_t> first_starts;
  for (const auto& tile : report.tiles) {
    first_starts.insert(tile.samples.front().start_cycle);
    EXPECT_LE(zerin_profile::raw_interval(tile.samples.front(), origin).start, 2500U);
    std::uint64_t previous_end = 0;
    for (const CycleSample& sample : tile.samples) {
      const Interval interval = zerin_profile::raw_interval(sample, origin);
      EXPECT_LE(previous_end, interval.start) << "tile " << tile.physical_tile;
      previous_end = interval.end;
    }
  }
  EXPECT_GT(first_starts.size(), 1U);
}

// Per barrier (epoch, phase): the raw intervals of its samples on all tiles.
std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> barriers(
    const ProfileReport& report, StepKind kind) {
  // The key is (epoch, phase), so the map runs through barriers epoch by epoch and, within one, by
  // phase.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> result;
  const std::uint32_t origin = zerin_profile::cycle_origin(report);
  for (const auto& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      if (sample.step.kind == kind) {
        result[{sample.step.epoch, sample.step.phase}].push_back(
            zerin_profile::raw_interval(sample, origin));
      }
    }
  }
  return result;
}

TEST(GenerateProfile, TilesArriveApartAtBarriersAndLeaveTogether) {
  const ProfileReport report = generate_profile(kOptions);
  const auto exchanges = barriers(report, StepKind::Exchange);
  // More than 10 barriers keep the spread and repeat checks meaningful.
  ASSERT_GT(exchanges.size(), 10U);
  std::set<std::uint32_t> epochs_of_phase_1;
  bool skew = false;
  for (const auto& [key, intervals] : exchanges) {
    if (key.second == 1) {
      epochs_of_phase_1.insert(key.first);
    }
    const auto [first, last] =
        std::minmax_element(intervals.begin(), intervals.end(),
                            [](const Interval& a, const Interval& b) { return a.start < b.start; });
    // Spread need only show at one barrier. Leaving together is checked at every barrier: all ends
    // lie within 3 cycles of each other.
    skew = skew || last->start > first->start;
    const auto [early, late] =
        std::minmax_element(intervals.begin(), intervals.end(),
                            [](const Interval& a, const Interval& b) { return a.end < b.end; });
    EXPECT_LE(late->end - early->end, 3U);
  }
  EXPECT_TRUE(skew);
  // Phase 1 reached in more than one epoch means the loop body ran again.
  EXPECT_GT(epochs_of_phase_1.size(), 1U) << "the loop body repeats over epochs";

  // Some barriers are entered through a synchronization step first.
  const auto synchronizations = barriers(report, StepKind::Synchronization);
  ASSERT_FALSE(synchronizations.empty());
  // Every tile has a sample at each synchronization. Each synchronization leads to an exchange of
  // the same key, except the greatest key, since the samples can run out between a synchronization
  // and its exchange.
  for (const auto& [key, intervals] : synchronizations) {
    EXPECT_EQ(intervals.size(), report.tiles.size());
    EXPECT_TRUE(exchanges.contains(key) || key == synchronizations.rbegin()->first);
  }
}

// One pass over every sample sets a flag per feature that the header promises for each loop body.
// Distinct steps are collected by linear search, which is affordable at 4800 samples.
TEST(GenerateProfile, StepsCarryTheMetadataAndActivitiesOfRealRuns) {
  const ProfileReport report = generate_profile(kOptions);
  std::vector<ProfileStep> distinct;
  std::set<ExchangeActivityKind> activity_kinds;
  bool barrier_reason = false;
  bool remainder = false;
  bool inactive = false;
  bool idle = false;
  bool merged_uniform = false;
  bool geometry = false;
  bool no_timeline = false;
  std::size_t samples = 0;
  for (const auto& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      ++samples;
      const ProfileStep& step = sample.step;
      if (std::find(distinct.begin(), distinct.end(), step) == distinct.end()) {
        distinct.push_back(step);
      }
      barrier_reason = barrier_reason || (step.kind == StepKind::Synchronization &&
                                          has_metadata(step, "reason", "ExchangeBarrier"));
      remainder =
          remainder || (step.kind == StepKind::Compute && step.kernel == "repeat-remainder");
      inactive =
          inactive || (step.kind == StepKind::Compute && has_metadata(step, "active", "false"));
      idle = idle || step.kind == StepKind::Idle;
      merged_uniform = merged_uniform || (metadata_value(step, "invocations").has_value() &&
                                          has_metadata(step, "uniformInvocations", "true"));
      geometry = geometry || (metadata_value(step, "rows").has_value() &&
                              metadata_value(step, "columns").has_value());
      no_timeline =
          no_timeline || (step.kind == StepKind::Exchange && step.exchange_event_cycles == 0);

      // The two useful-work keys appear together. stoull throws on a value that is not a number,
      // which fails the test.
      const auto useful = metadata_value(step, "usefulCycles");
      const auto physical = metadata_value(step, "physicalWorkCycles");
      ASSERT_EQ(useful.has_value(), physical.has_value());
      if (useful) {
        EXPECT_LE(std::stoull(std::string(*useful)), std::stoull(std::string(*physical)));
      }
      // Every activity has a non-empty span that ends within its exchange's exchange_event_cycles.
      for (const auto& activity : step.exchange_activities) {
        activity_kinds.insert(activity.kind);
        EXPECT_LT(activity.start_cycle, activity.end_cycle);
        EXPECT_LE(activity.end_cycle, step.exchange_event_cycles);
      }
    }
  }
  EXPECT_TRUE(barrier_reason);
  EXPECT_TRUE(remainder);
  EXPECT_TRUE(inactive);
  EXPECT_TRUE(idle);
  EXPECT_TRUE(merged_uniform);
  EXPECT_TRUE(geometry);
  EXPECT_TRUE(no_timeline);
  // On a std::set, ElementsAre checks for exactly these three kinds in enum order, so any other
  // kind would fail.
  EXPECT_THAT(activity_kinds,
              testing::ElementsAre(ExchangeActivityKind::Send, ExchangeActivityKind::Receive,
                                   ExchangeActivityKind::PartnerBusy));
  // Sharing check: with the pinned 1019 distinct steps, 4076 < 4800 holds.
  EXPECT_LT(distinct.size() * 4, samples) << "samples share their steps";
}

// The streamed profile is generate()'s, sample for sample, handed out round by
// round: every tile's next sample, tiles in order.
TEST(GenerateStreamed, HandsOutTheGeneratedProfileRoundByRound) {
  const struct {
    const char* why = nullptr;
    SyntheticOptions options;
  } cases[] = {
      {"no tiles", {.tiles = 0}},
      {"one tile, one sample", {.tiles = 1, .samples_per_tile = 1}},
      {"one tile", {.tiles = 1, .samples_per_tile = 1000, .seed = 5}},
      {"the usual shape", kOptions},
      {"many tiles, few samples", {.tiles = 300, .samples_per_tile = 40, .seed = 9}},
      {"one kernel, a long run that wraps more than once",
       {.tiles = 3, .samples_per_tile = 60000, .kernels = 1, .seed = 2}},
      {"scaled kernels and tiles",
       {.tiles = 6,
        .samples_per_tile = 500,
        .kernels = 4,
        .seed = 4,
        .kernel_scales = {{"matmul_0", {3, 2}}, {"repeat-remainder", {1, 3}}},
        .tile_scales = {{2, {5, 1}}}}},
  };
  // Each case collects the streamed samples into per-tile columns, rebuilds a CompactProfile from
  // them and the returned table, and compares it with generate().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Scales must pass check_scales before generate may use them.
    ASSERT_EQ(check_scales(c.options), std::nullopt);
    std::vector<zerin_profile::OwnedTileColumns> tiles(c.options.tiles);
    std::size_t handed = 0;
    const std::vector<ProfileStep> steps = generate_streamed(
        c.options,
        [&](std::size_t tile, zerin_profile::StepId step, std::uint32_t start, std::uint32_t end) {
          // Round-robin order: the nth sample handed goes to tile n mod tiles, so with 8 tiles the
          // ninth sample (n = 8) goes to tile 0.
          ASSERT_EQ(tile, handed++ % c.options.tiles);
          tiles[tile].steps.push_back(step);
          tiles[tile].start_cycles.push_back(start);
          tiles[tile].end_cycles.push_back(end);
        });
    // Steps go in table order so that the StepIds handed to the sink index the same entries.
    zerin_profile::CompactProfileBuilder builder(c.options.clock_hz);
    for (const ProfileStep& step : steps) {
      builder.add_step(step);
    }
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      // Positions become physical numbers, as generate() numbers its tiles.
      tiles[t].physical_tile = static_cast<std::uint32_t>(t);
      builder.add_tile(std::move(tiles[t]));
    }
    const auto streamed = std::move(builder).build();
    // build() returns either the profile or an error whose message is printed.
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_TRUE(streamed.value() == generate(c.options));
  }
}

// A consumer that fails (a writer whose disk is full) stops the run at the end
// of the round step in progress: the samples handed are a prefix of the run,
// whole round steps of every tile, and the step table is still whole.
TEST(GenerateStreamed, StopsWhenAsked) {
  // 5 tiles × 200 samples gives 1000 samples; a round is 5 samples, one from each tile.
  const SyntheticOptions options{.tiles = 5, .samples_per_tile = 200, .seed = 3};
  const zerin_profile::CompactProfile whole = generate(options);
  const std::size_t all = whole.sample_count();
  const struct {
    std::size_t stop_after = 0;  // samples handed before stop() says true
    std::size_t handed = 0;      // samples the sink then had
  } cases[] = {
      {0, 0},      // before the first sample
      {1, 5},      // within a round step: it is finished
      {5, 5},      // at its end
      {31, 35},    // later in the run
      {all, all},  // at the run's end
  };
  for (const auto& c : cases) {
    // stop() is asked before the first sample and after each round, so the count handed is rounded
    // up to a whole round: 1 becomes 5 and 31 becomes 35, while 0 hands nothing.
    SCOPED_TRACE(c.stop_after);
    std::vector<std::vector<zerin_profile::StepId>> steps(options.tiles);
    std::vector<std::vector<std::uint32_t>> starts(options.tiles);
    std::size_t handed = 0;
    const std::vector<ProfileStep> table = generate_streamed(
        options,
        [&](std::size_t tile, zerin_profile::StepId step, std::uint32_t start, std::uint32_t) {
          ++handed;
          steps[tile].push_back(step);
          starts[tile].push_back(start);
        },
        [&] { return handed >= c.stop_after; });
    EXPECT_EQ(handed, c.handed);
    // Even a run stopped before any sample returns the full step table of the whole profile.
    EXPECT_EQ(table.size(), whole.steps().size());
    for (std::size_t t = 0; t < options.tiles; ++t) {
      const auto& tile = whole.tile(t);
      // The size check comes first because std::equal with three iterators reads as many elements
      // from the whole tile as the prefix has.
      ASSERT_LE(steps[t].size(), tile.size());
      EXPECT_TRUE(std::equal(steps[t].begin(), steps[t].end(), tile.steps.begin()));
      EXPECT_TRUE(std::equal(starts[t].begin(), starts[t].end(), tile.start_cycles.begin()));
    }
  }
}

}  // namespace
}  // namespace zerin_synthetic

// Comparing runs: what got faster or slower between a base and a new run,
// and whether the change is real or noise.
//
// Runs are aligned on meaning, never on position: groups of samples by their
// key (a kernel, an (operation, kernel) pair, a step kind or an (epoch, phase)
// pair), barriers by (epoch, phase), tiles by physical number. Each run is
// first summarised on its own (summarize_run), so that a front end holds one
// profile in memory at a time; diff_runs then compares the summaries of the
// base runs with those of the new runs.
//
// A group's change is significant only when the per-invocation durations of
// its samples differ by a two-sided Mann-Whitney U test at kSignificance, the
// median moved by more than the threshold, and, when a calibration of the
// base build is given, the new median lies outside the base's band. Durations
// all of one value on both sides give p = 1: never significant. Several
// runs per side pool their durations; per-run figures are means over the
// side's runs, and the run-to-run range of each group's work is kept.
//
// Per-invocation durations follow calibration (see calibration.h): a
// sample's raw duration divided by its invocation count, rounded up; samples
// merging invocations without a uniform geometry are left out of them. Under
// every grouping every other sample of a group has one, whatever its kind:
// with DiffGrouping::Kind and ::Phase exchange, synchronization and idle
// samples, and compute samples without a kernel, take part by the same rule.
// All other figures are on the run's time axis (see time_base.h).
//
// A base calibration judges the new median against the band of the geometry
// it was measured in: the geometries of the new samples whose duration equals
// the new median, never the group's others (an inactive variant of a kernel
// measuring a few cycles would otherwise stretch the band over any speed-up).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/calibration.h"
#include "profile/statistics.h"

namespace zerin_profile {

// What the rows of a comparison group samples by.
enum class DiffGrouping : std::uint8_t {
  OperationKernel = 0,  // compute samples with a kernel, by (operation, kernel)
  Kernel = 1,           // compute samples with a kernel, by kernel
  Kind = 2,             // every sample, by its step kind
  Phase = 3,            // every sample, by its step's (epoch, phase)
};

// The p-value below which a change can be significant.
inline constexpr double kSignificance = 0.01;

// The median change a significant change must exceed by default, relative to
// the base median.
inline constexpr double kDefaultThreshold = 0.02;

// The seed of every bootstrap interval; mixed with each group's key.
inline constexpr std::uint64_t kBootstrapSeed = 0x5eed'd1ffULL;

// What names a group; the members its grouping does not use stay empty or 0.
struct DiffKey {
  std::string operation;    // OperationKernel
  std::string name;         // the kernel (OperationKernel, Kernel) or kind text (Kind)
  std::uint32_t epoch = 0;  // Phase
  std::uint32_t phase = 0;  // Phase

  auto operator<=>(const DiffKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// The per-invocation durations of a group's samples in one geometry.
struct GeometryDurations {
  // The samples' calibration key (calibration_key); absent for samples that
  // calibration does not measure (not compute, or without a kernel).
  std::optional<CalibrationKey> geometry;
  std::vector<std::uint32_t> durations;  // ascending, never empty

  bool operator==(const GeometryDurations&) const = default;
};

// One group of one run.
struct GroupRun {
  DiffKey key;
  std::uint64_t samples = 0;       // every sample of the group
  std::uint64_t phase_cycles = 0;  // union of the samples' intervals on the axis
  std::uint64_t work_cycles = 0;   // sum of their lengths on the axis
  // The durations by geometry, ascending geometry (absent first); a geometry
  // is listed when some sample of it has a duration.
  std::vector<GeometryDurations> durations;

  bool operator==(const GroupRun&) const = default;
};

// One barrier of one run, as its tiles arrived at it on the run's axis (see
// phases/arrivals.h).
struct BarrierRun {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::uint64_t spread_cycles = 0;              // last arrival - first arrival
  std::uint64_t after_last_arrival_cycles = 0;  // last exit - last arrival
  std::uint64_t duration_cycles = 0;            // last exit - first arrival
  std::uint32_t last_arriving_tile = 0;

  bool operator==(const BarrierRun&) const = default;
};

// One physical tile of one run; tile entries sharing a number are summed.
struct TileRun {
  std::uint32_t physical_tile = 0;
  std::uint64_t samples = 0;
  std::uint64_t work_cycles = 0;  // sum of sample lengths on the axis
  std::uint64_t end = 0;          // latest end of a sample on the axis

  bool operator==(const TileRun&) const = default;
};

// The whole of one run.
struct RunTotals {
  std::uint64_t clock_hz = 0;
  std::uint64_t samples = 0;
  std::uint64_t span_cycles = 0;           // latest end of any sample on the axis
  std::uint64_t total_spread_cycles = 0;   // spreads of all barriers, summed
  std::uint64_t work_cycles = 0;           // lengths of all samples on the axis, summed
  std::uint64_t exchange_work_cycles = 0;  // ... of the exchange samples

  bool operator==(const RunTotals&) const = default;
};

// What a comparison keeps of one run.
struct RunSummary {
  DiffGrouping grouping = DiffGrouping::OperationKernel;
  RunTotals totals;
  std::vector<GroupRun> groups;      // ascending key
  std::vector<BarrierRun> barriers;  // ascending (epoch, phase)
  std::vector<TileRun> tiles;        // ascending physical number

  bool operator==(const RunSummary&) const = default;
};

// Returns the summary of one run, on up to `threads` threads; the same with
// any thread count. `shared_clock` chooses the axis as for every analysis.
RunSummary summarize_run(const CompactProfile& profile, DiffGrouping grouping, bool shared_clock,
                         Threads threads = {});

// A run's summary as it travels between processes: read back equal to the
// one written. Reading throws ArchiveError on input it does not hold, and on a
// summary out of the order described above (a list out of order, a geometry
// without durations), which the comparison would misread.
void encode_partial(ArchiveWriter& writer, const RunSummary& run);
RunSummary decode_partial(ArchiveReader& reader, std::type_identity<RunSummary> type);

// How a group changed.
enum class Change : std::uint8_t {
  Added = 0,    // only in the new runs
  Removed = 1,  // only in the base runs
  Slower = 2,   // a significant rise of the median
  Faster = 3,   // a significant fall of the median
  Unchanged = 4,
};

// Returns "added", "removed", "slower", "faster" or "unchanged".
std::string_view change_name(Change change);

// Returns "operation-kernel", "kernel", "kind" or "phase".
std::string_view grouping_name(DiffGrouping grouping);

// Returns a group's key as one text: "kernel (operation)", the kernel, the
// kind or "epoch/phase".
std::string key_text(DiffGrouping grouping, const DiffKey& key);

// A group on one side. Counts and cycles are means over the side's runs
// (a run without the group counts 0), rounded to the nearest whole number.
struct GroupSide {
  std::uint64_t samples = 0;
  std::uint64_t phase_cycles = 0;
  std::uint64_t work_cycles = 0;
  std::uint64_t work_low_cycles = 0;   // the least work of one run
  std::uint64_t work_high_cycles = 0;  // the most work of one run
  std::uint64_t durations = 0;         // per-invocation durations pooled over the runs
  // Of the pooled durations (percentile() ranks); absent without durations.
  std::optional<std::uint32_t> p50_cycles;
  std::optional<std::uint32_t> p95_cycles;
  std::optional<std::uint32_t> maximum_cycles;

  bool operator==(const GroupSide&) const = default;
};

// The band of a group's per-invocation cycles in a calibration database.
struct CalibrationBand {
  std::uint32_t low_cycles = 0;
  std::uint32_t high_cycles = 0;

  bool operator==(const CalibrationBand&) const = default;
};

struct GroupDiff {
  DiffKey key;
  Change change = Change::Unchanged;
  std::optional<GroupSide> base;         // absent: the group is added
  std::optional<GroupSide> next;         // absent: the group is removed
  std::int64_t phase_change_cycles = 0;  // new - base phase cycles: the impact on the span
  std::optional<double> phase_change;    // ... relative to the base; absent for base 0
  std::int64_t work_change_cycles = 0;
  std::optional<std::int64_t> median_change_cycles;      // new - base p50; both need durations
  std::optional<double> median_change;                   // ... relative to the base p50 (not 0)
  std::optional<ChangeInterval> median_change_interval;  // 95%, bootstrap
  std::optional<MannWhitney> test;                       // both sides need durations
  // With a base calibration: the band of the new median's geometries (see
  // above); absent without new durations or when the database measures none.
  std::optional<CalibrationBand> base_band;
  bool significant = false;

  bool operator==(const GroupDiff&) const = default;
};

// A barrier on one side: means over the side's runs that have it, rounded;
// the last tile of the first of those runs.
struct BarrierSide {
  std::uint64_t spread_cycles = 0;
  std::uint64_t after_last_arrival_cycles = 0;
  std::uint64_t duration_cycles = 0;
  std::uint32_t last_arriving_tile = 0;

  bool operator==(const BarrierSide&) const = default;
};

struct BarrierDiff {
  std::uint32_t epoch = 0;
  std::uint32_t phase = 0;
  std::optional<BarrierSide> base;
  std::optional<BarrierSide> next;
  std::int64_t spread_change_cycles = 0;
  std::int64_t after_last_arrival_change_cycles = 0;
  std::int64_t duration_change_cycles = 0;  // the impact on the span

  bool operator==(const BarrierDiff&) const = default;
};

// A tile on one side: means over the side's runs that have it, rounded.
struct TileSide {
  std::uint64_t samples = 0;
  std::uint64_t work_cycles = 0;
  std::uint64_t end = 0;

  bool operator==(const TileSide&) const = default;
};

struct TileDiff {
  std::uint32_t physical_tile = 0;
  std::optional<TileSide> base;
  std::optional<TileSide> next;
  std::int64_t work_change_cycles = 0;
  std::int64_t end_change_cycles = 0;  // the impact on the span

  bool operator==(const TileDiff&) const = default;
};

// The whole run on one side: means over its runs, rounded.
struct RunSide {
  std::uint64_t runs = 0;
  std::uint64_t clock_hz = 0;  // of the first run
  std::uint64_t samples = 0;
  std::uint64_t span_cycles = 0;
  std::uint64_t span_low_cycles = 0;   // the shortest span of one run
  std::uint64_t span_high_cycles = 0;  // the longest
  std::uint64_t total_spread_cycles = 0;
  // Exchange work / all work, both summed over the runs; 0 without work.
  double exchange_share = 0.0;

  bool operator==(const RunSide&) const = default;
};

struct RunDiff {
  RunSide base;
  RunSide next;
  std::int64_t span_change_cycles = 0;
  std::optional<double> span_change;  // relative to the base span; absent for 0
  std::int64_t total_spread_change_cycles = 0;
  double exchange_share_change = 0.0;  // new - base share

  bool operator==(const RunDiff&) const = default;
};

struct DiffOptions {
  double threshold = kDefaultThreshold;  // relative median change to exceed
  // A calibration of the base build: a group whose new median lies within
  // [low, high] of the band of its geometries is never significant.
  std::optional<CalibrationDatabase> base_calibration;
};

// The comparison. Rows are sorted by impact on the span, largest first, then
// by key: groups by |phase_change_cycles|, barriers by
// |duration_change_cycles|, tiles by |end_change_cycles|.
struct ProfileDiff {
  DiffGrouping grouping = DiffGrouping::OperationKernel;
  RunDiff run;
  std::vector<GroupDiff> groups;
  std::vector<BarrierDiff> barriers;
  std::vector<TileDiff> tiles;

  bool operator==(const ProfileDiff&) const = default;
};

// Returns the comparison of the base runs with the new runs, on up to
// `threads` threads; the same with any thread count, bootstrap intervals
// included. Fails when a side has no runs, when the runs were summarised with
// different groupings, or when the base calibration's clock differs from the
// first base run's.
Result<ProfileDiff> diff_runs(std::span<const RunSummary> base, std::span<const RunSummary> next,
                              const DiffOptions& options, Threads threads = {});

// Returns the comparison of two profiles: diff_runs of their summaries.
Result<ProfileDiff> diff_profiles(const CompactProfile& base, const CompactProfile& next,
                                  DiffGrouping grouping, bool shared_clock,
                                  const DiffOptions& options, Threads threads = {});

// Returns the band of the measurements of these keys in the database: the
// least minimum and the greatest 95th percentile (the database keeps no 5th
// percentile, so its minimum stands for the lower edge); absent when the
// database measures none of them.
std::optional<CalibrationBand> calibration_band(const CalibrationDatabase& database,
                                                std::span<const CalibrationKey> keys);

// Returns whether a significant slowdown's median rose by more than
// `fraction` of the base median (any rise from a base median of 0 does).
bool exceeds_regression(const GroupDiff& group, double fraction);

}  // namespace zerin_profile

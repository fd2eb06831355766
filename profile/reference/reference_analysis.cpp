/*
 * Re-derives the profile analyses with direct loops over every tile's samples. A query places each
 * sample on the time axis and filters it with matches_query. It folds each match into a map of
 * accumulators keyed by group name, then summarizes, orders and truncates the groups and lists the
 * longest samples. phase_work starts from exchange_boundaries cropped to the axis, walks each tile
 * backwards in assign_tile to give compute to the barrier after it, and turns each gathered Work
 * into a PhaseWork with derive. calibrate_profiles gathers per-invocation cycles under each
 * calibration key and summarizes each list from a full sort.
 */
#include "profile/reference/reference_analysis.h"

#include <algorithm>
#include <compare>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "profile/detail/query_rules.h"
#include "profile/interval_union.h"
#include "profile/rank_select.h"
#include "profile/time_base.h"

namespace zerin_reference {
namespace {

using namespace zerin_profile;          // NOLINT(google-build-using-namespace)
using namespace zerin_profile::phases;  // NOLINT(google-build-using-namespace)

// A matched sample of the records, placed on the axis.
struct Candidate {
  // Physical tile holding the sample, used as the second sort key when samples are listed.
  std::uint32_t tile = 0;
  // Start of the sample as placed on the time axis, after cropping; the last tie-breaker when
  // samples are listed.
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;  // cropped
  // Refers into the report's tile samples, so a candidate is valid only while the report it came
  // from is alive.
  std::reference_wrapper<const CycleSample> sample;
};

// The running totals of one group while a query walks the profile.
struct Accumulator {
  Dimensions dimensions;
  // Cropped duration of each matched sample; summarize sorts the list for the percentiles and the
  // maximum.
  std::vector<std::uint32_t> durations;
  // Distinct physical tiles; a tile with many samples in the group counts once.
  std::set<std::uint32_t> tiles;
  // Distinct (phase, epoch) pairs; a pair seen on several tiles counts once.
  std::set<std::pair<std::uint32_t, std::uint32_t>> phases;  // (phase, epoch)
  // Placed interval of each sample; their union length becomes the group's phase cycles, so
  // overlapping samples are not counted twice.
  std::vector<Interval> intervals;
  // Plain sum of cropped durations, overlaps included.
  std::uint64_t work_cycles = 0;
  // Declared useful and physical work, summed only over samples that were not cut by the crop and
  // that carry a work annotation.
  double useful_cycles = 0.0;
  double physical_work_cycles = 0.0;
  // Durations of exactly the samples that added declared work, so useful utilization divides by
  // cycles that have work behind them.
  std::uint64_t estimated_work_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
};

using Groups = std::map<std::string, Accumulator, std::less<>>;

// Adds one matched sample to its group, creating the group on its first sample.
void accumulate(Groups& groups, const Query& query, std::uint32_t tile, const CycleSample& sample,
                std::uint64_t offset, std::uint32_t sample_duration) {
  // Most samples join an existing group: find it by name without allocating,
  // and build the whole key only for a group's first sample.
  std::string scratch;
  // The map's transparent comparator lets the name in the scratch buffer be looked up without
  // building a new key string.
  auto found = groups.find(detail::group_name(query, tile, sample.step, scratch));
  if (found == groups.end()) {
    // Only a group's first sample builds the full key, with its name and dimensions.
    detail::GroupKey key = detail::group_key(query, tile, sample.step);
    Accumulator fresh;
    fresh.dimensions = std::move(key.dimensions);
    // Seeded from the first sample, because a zero default would make every later minimum 0.
    fresh.first_offset = offset;
    found = groups.emplace(std::move(key.name), std::move(fresh)).first;
  }
  Accumulator& group = found->second;
  // End on the axis; last_offset keeps the latest end, not the latest start.
  const std::uint64_t end = offset + sample_duration;
  group.durations.push_back(sample_duration);
  group.tiles.insert(tile);
  group.phases.emplace(sample.step.phase, sample.step.epoch);
  group.intervals.push_back(Interval{offset, end});
  group.work_cycles += sample_duration;
  // A cut sample's declared work describes the whole step, not the part kept.
  if (sample_duration == duration(sample)) {
    if (const std::optional<detail::UsefulWork> work = detail::useful_work(sample.step)) {
      group.useful_cycles += work->useful;
      group.physical_work_cycles += work->physical;
      // The sample's cycles join the denominator only when its declared work was added to the
      // numerator.
      group.estimated_work_cycles += sample_duration;
    }
  }
  group.first_offset = std::min(group.first_offset, offset);
  group.last_offset = std::max(group.last_offset, end);
}

// Turns one group's running totals into its reported row; it takes the accumulator by move and
// sorts its durations in place.
GroupSummary summarize(std::string name, Accumulator&& group, const ProfileReport& report) {
  std::sort(group.durations.begin(), group.durations.end());
  GroupSummary summary;
  summary.name = std::move(name);
  summary.dimensions = std::move(group.dimensions);
  summary.sample_count = group.durations.size();
  summary.tile_count = group.tiles.size();
  summary.phase_count = group.phases.size();
  // For example, intervals [0,10) and [5,20) give 20 phase cycles while work_cycles is 25, so
  // average_active_tiles is 1.25.
  summary.phase_cycles = union_length(group.intervals);
  summary.phase_ms = cycles_to_ms(summary.phase_cycles, report.clock_hz);
  summary.work_cycles = group.work_cycles;
  const auto phase_cycles = static_cast<double>(summary.phase_cycles);
  summary.average_active_tiles =
      summary.phase_cycles == 0 ? 0.0 : static_cast<double>(group.work_cycles) / phase_cycles;
  summary.useful_cycles = group.useful_cycles;
  summary.estimated_work_cycles = group.estimated_work_cycles;
  // With no declared work in the group, useful_utilization stays at its default instead of
  // dividing by zero.
  if (group.estimated_work_cycles > 0) {
    summary.useful_utilization =
        group.useful_cycles / static_cast<double>(group.estimated_work_cycles);
  }
  if (group.physical_work_cycles > 0.0) {
    summary.work_lane_occupancy = group.useful_cycles / group.physical_work_cycles;
  }
  if (group.estimated_work_cycles > 0 && summary.phase_cycles > 0) {
    // Uses every tile in the report, not just the tiles in the group. For example, 100 phase
    // cycles on a 4-tile report give 400 device cycles.
    const double device_cycles = phase_cycles * static_cast<double>(report.tiles.size());
    summary.device_useful_utilization = group.useful_cycles / device_cycles;
  }
  // A group holds at least one sample, so the mean never divides by zero.
  summary.mean_cycles =
      static_cast<double>(group.work_cycles) / static_cast<double>(summary.sample_count);
  summary.p50_cycles = percentile(group.durations, 50);
  summary.p95_cycles = percentile(group.durations, 95);
  // The sorted list's last entry; the list holds at least one entry for any group that exists.
  summary.maximum_cycles = group.durations.empty() ? 0 : group.durations.back();
  summary.first_offset = group.first_offset;
  summary.last_offset = group.last_offset;
  return summary;
}

// (epoch, phase of the closing barrier); an absent phase is an open phase and
// orders before every present one.
struct PhaseKey {
  // Epoch orders first, then the closing barrier's phase.
  std::uint32_t epoch = 0;
  // Empty for compute that no barrier follows on its tile.
  std::optional<std::uint32_t> next_exchange_phase;

  auto operator<=>(const PhaseKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// What the backward walk gathers for one phase key.
struct Work {
  // Compute samples given to this phase by the backward walk, across all tiles.
  std::vector<PhaseSample> samples;
  // Per tile: end of its latest counted compute in the phase.
  std::map<std::uint32_t, std::uint64_t> last_compute;
  // Per tile: end of the barrier sample before the one closing this phase.
  std::map<std::uint32_t, std::uint64_t> preceding_exchange_end;
  // Distinct earlier barriers that some tile reached from this phase. derive measures exposed
  // preparation only when there is exactly one.
  std::set<PhaseKey> preceding_boundaries;
  // Send plus receive cycles minus their overlap, summed over the barrier samples that carry an
  // event timeline.
  std::uint64_t exchange_work = 0;  // cycles sending or receiving
  bool exchange_described = false;  // some barrier sample had an event timeline
};

// The key of the phase a barrier sample closes: the epoch and phase of its step.
PhaseKey barrier_key(const CycleSample& sample) {
  return PhaseKey{sample.step.epoch, sample.step.phase};
}

// Subtraction clamped at zero. For example, 5 minus 8 gives 0 rather than wrapping to a huge
// value.
std::uint64_t floored_difference(std::uint64_t minuend, std::uint64_t subtrahend) {
  return minuend > subtrahend ? minuend - subtrahend : 0;
}

// Walks one tile's samples from last to first, giving each counted compute
// sample to the barrier that follows it on the tile.
void assign_tile(const TileProfile& tile, const TimeAxis& axis, std::map<PhaseKey, Work>& work) {
  // Key of the barrier that comes next in time after the samples being visited. It is empty at the
  // tile's tail and after a repeat remainder, so such compute falls into its epoch's open phase.
  std::optional<PhaseKey> current;
  for (auto it = tile.samples.rbegin(); it != tile.samples.rend(); ++it) {
    const CycleSample& sample = *it;
    // Placement on the shared axis; cropping can leave the interval empty.
    const Interval placed = place(axis, sample);
    if (is_exchange_boundary(sample)) {
      const PhaseKey key = barrier_key(sample);
      // A second sample of the barrier the walk is already in (a marked
      // synchronization step beside the exchange step) is the same barrier,
      // not the one before it.
      if (current && *current != key) {
        // Stepping back to an earlier barrier: record, for the phase the walk was in, where the
        // earlier barrier ended on this tile and which barrier it was.
        Work& closing = work[*current];
        closing.preceding_exchange_end[tile.physical_tile] = placed.end;
        closing.preceding_boundaries.insert(key);
      }
      current = key;
      Work& barrier = work[key];
      // A zero event length means the sample has no timeline, so it adds no exchange work.
      const std::uint64_t horizon = sample.step.exchange_event_cycles;
      if (horizon != 0) {
        const ExchangeRoleCycles roles =
            exchange_role_cycles(sample.step.exchange_activities, horizon);
        // Subtracting the overlap counts cycles that both send and receive only once.
        barrier.exchange_work += roles.send + roles.receive - roles.simultaneous;
        barrier.exchange_described = true;
      }
      continue;
    }
    // A repeat remainder breaks the link to the barrier after it, so earlier compute on this tile
    // is not charged to that barrier.
    if (sample.step.kernel == kRepeatRemainder) {
      current.reset();
      continue;
    }
    // Skips non-compute steps, steps marked inactive, and samples the crop emptied.
    if (sample.step.kind != StepKind::Compute ||
        has_metadata(sample.step, metadata::kActive, metadata::kFalse) ||
        placed.start >= placed.end) {
      continue;
    }
    // With no barrier ahead on this tile, the sample goes to the open phase of its own epoch.
    const PhaseKey key = current.value_or(PhaseKey{sample.step.epoch, std::nullopt});
    Work& phase = work[key];
    // The walk runs backwards, so the first end seen is the tile's latest.
    phase.last_compute.try_emplace(tile.physical_tile, placed.end);
    phase.samples.push_back(PhaseSample{tile.physical_tile, placed.start, placed.end, sample});
  }
}

// Returns work / (factor * tiles) with the product formed first, in doubles.
double ratio(std::uint64_t work, std::uint64_t factor, std::size_t tiles) {
  // For example, work 300 over a 100-cycle span on 4 tiles gives 0.75.
  return static_cast<double>(work) / (static_cast<double>(factor) * static_cast<double>(tiles));
}

// Builds one phase's row from the samples the walk gave it and from its closing barrier, if the
// key names one. Open phases never find a barrier.
PhaseWork derive(const PhaseKey& key, const Work& work,
                 const std::map<PhaseKey, ExchangeBoundary>& barriers, std::size_t tile_count) {
  PhaseWork record;
  record.epoch = key.epoch;
  record.next_exchange_phase = key.next_exchange_phase;
  if (const auto found = barriers.find(key); found != barriers.end()) {
    record.exchange = found->second;
  }
  // A phase with no compute gets a zero-length span at its barrier's last entry, or at 0 when it
  // is open.
  const std::uint64_t fallback = record.exchange ? record.exchange->last_entry : 0;
  record.start = fallback;
  record.end = fallback;
  // Seeds start and end from a real sample so that the minimum and maximum below are not pinned to
  // the fallback.
  if (!work.samples.empty()) {
    record.start = work.samples.front().start;
    record.end = work.samples.front().end;
  }
  for (const PhaseSample& sample : work.samples) {
    record.start = std::min(record.start, sample.start);
    record.end = std::max(record.end, sample.end);
    record.work_cycles += sample.end - sample.start;
  }
  record.span_cycles = record.end - record.start;
  // Counts tiles with at least one counted compute sample in this phase, not all tiles.
  record.active_tiles = work.last_compute.size();
  if (record.span_cycles != 0 && tile_count != 0) {
    // Work divided by span times every tile in the report.
    record.occupancy = ratio(record.work_cycles, record.span_cycles, tile_count);
  }
  record.kernels = zerin_reference::kernels(work.samples);
  if (!record.exchange) {
    return record;
  }

  const ExchangeBoundary& barrier = *record.exchange;
  // With several earlier barriers across tiles the preceding one is ambiguous, so the preparation
  // time keeps its default.
  if (work.preceding_boundaries.size() == 1) {
    if (const auto previous = barriers.find(*work.preceding_boundaries.begin());
        previous != barriers.end()) {
      record.exposed_preparation_cycles =
          floored_difference(barrier.last_entry, previous->second.last_exit);
    }
  }
  // Needs a nonzero scheduled event length, at least one described barrier sample, and tiles to
  // divide by.
  if (barrier.scheduled_event_cycles.value_or(0) != 0 && work.exchange_described &&
      tile_count != 0) {
    record.exchange_occupancy =
        ratio(work.exchange_work, *barrier.scheduled_event_cycles, tile_count);
  }
  // The tile that entered the barrier last, chosen by exchange_boundaries.
  const std::uint32_t late_tile = barrier.last_arriving_tile;
  std::vector<PhaseSample> late_samples;
  std::copy_if(work.samples.begin(), work.samples.end(), std::back_inserter(late_samples),
               [late_tile](const PhaseSample& sample) { return sample.tile == late_tile; });
  record.late_tile_kernels = zerin_reference::kernels(late_samples);

  // Measured from the late tile's latest compute end in the phase. Without one, it falls back to
  // the end of that tile's preceding barrier sample; with neither, the unattributed time keeps its
  // default.
  std::optional<std::uint64_t> reference;
  if (const auto compute = work.last_compute.find(late_tile); compute != work.last_compute.end()) {
    reference = compute->second;
  } else if (const auto exit = work.preceding_exchange_end.find(late_tile);
             exit != work.preceding_exchange_end.end()) {
    reference = exit->second;
  }
  if (reference) {
    record.unattributed_before_barrier_cycles = floored_difference(barrier.last_entry, *reference);
  }
  return record;
}

// Returns the step's invocation count: the first "invocations" entry, or 1
// when it is missing, does not parse or is 0.
std::uint32_t invocations(const ProfileStep& step) {
  const std::optional<std::string_view> text = metadata_value(step, metadata::kInvocations);
  if (!text) {
    return 1;
  }
  const std::optional<std::uint32_t> count = parse_count(*text);
  return count && *count != 0 ? *count : 1;
}

// Returns ceil(cycles / count) for count >= 1, formed in 64 bits so that the
// rounding term cannot wrap; the result never exceeds `cycles`.
std::uint32_t per_invocation(std::uint32_t cycles, std::uint32_t count) {
  // For example, 10 cycles over 3 invocations gives (10 + 2) / 3 = 4.
  const std::uint64_t rounded_up =
      (static_cast<std::uint64_t>(cycles) + count - 1) / static_cast<std::uint64_t>(count);
  return static_cast<std::uint32_t>(rounded_up);
}

// Sorts the caller's list in place. It reads front and back, so the list must not be empty;
// calibrate_profiles creates a key only when it pushes a value.
CalibrationMeasurement summarize(const CalibrationKey& key, std::vector<std::uint32_t>& cycles) {
  std::sort(cycles.begin(), cycles.end());
  CalibrationMeasurement measurement;
  measurement.key = key;
  measurement.samples = cycles.size();
  measurement.minimum_cycles = cycles.front();
  measurement.median_cycles = percentile(cycles, 50);
  measurement.p95_cycles = percentile(cycles, 95);
  measurement.maximum_cycles = cycles.back();
  return measurement;
}

}  // namespace

// Checks the tile filter, the time filter and the step filter, in that order, stopping at the
// first that fails.
bool matches_query(const Query& query, std::uint32_t tile, const CycleSample& sample,
                   std::uint64_t offset, std::uint32_t sample_duration) {
  return detail::selects_tile(query, tile) && detail::runs_at(query, offset, sample_duration) &&
         detail::matches_step(query, sample.step);
}

QueryReport query(const ProfileReport& report, const Query& query) {
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  result.at_offset = query.at_offset;
  for (const TileProfile& tile : report.tiles) {
    // Counts every sample in the report, matched or not.
    result.sample_count += tile.samples.size();
  }

  const TimeAxis axis = time_axis(report, query.shared_clock);
  Groups groups;
  std::vector<Candidate> candidates;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      const Interval placed = place(axis, sample);
      // The profile span covers all samples, including those the query filters out.
      result.profile_span_cycles = std::max(result.profile_span_cycles, placed.end);
      // Never more than the sample's own 32-bit duration.
      const auto sample_duration = static_cast<std::uint32_t>(placed.end - placed.start);
      if (sample_duration == 0 ||
          !matches_query(query, tile.physical_tile, sample, placed.start, sample_duration)) {
        continue;
      }
      ++result.matched_sample_count;
      accumulate(groups, query, tile.physical_tile, sample, placed.start, sample_duration);
      // Samples are collected for listing only when the query asks for at least one.
      if (query.sample_limit > 0) {
        candidates.push_back(Candidate{tile.physical_tile, placed.start, sample_duration, sample});
      }
    }
  }
  result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);

  result.groups.reserve(groups.size());
  // The map yields groups in name order, and the stable sort keeps that order for groups that
  // compare equal.
  for (auto& [name, group] : groups) {
    result.groups.push_back(summarize(name, std::move(group), report));
  }
  std::stable_sort(result.groups.begin(), result.groups.end(),
                   [&](const GroupSummary& left, const GroupSummary& right) {
                     return std::is_lt(compare_groups(query.sort_by, left, right));
                   });
  // The limit applies after ordering, so it keeps the top groups.
  if (query.limit && *query.limit < result.groups.size()) {
    result.groups.resize(*query.limit);
  }

  // Longest first; equal lengths order by tile and then by offset, so the listing is fully
  // determined.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& left, const Candidate& right) {
                     if (left.duration != right.duration) {
                       return left.duration > right.duration;
                     }
                     if (left.tile != right.tile) {
                       return left.tile < right.tile;
                     }
                     return left.offset < right.offset;
                   });
  const std::size_t listed = std::min(query.sample_limit, candidates.size());
  result.samples.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) {
    const Candidate& candidate = candidates[i];
    result.samples.push_back(detail::sample_record(
        candidate.tile, candidate.offset, candidate.duration, candidate.sample.get().step));
  }
  return result;
}

// Folds every barrier sample on every tile into one record per (epoch, phase). It measures on the
// report's raw cycles from the common origin, not on a query's cropped axis.
std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report) {
  const std::uint32_t origin = cycle_origin(report);
  std::map<std::pair<std::uint32_t, std::uint32_t>, ExchangeBoundary> barriers;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      if (!is_exchange_boundary(sample)) {
        continue;
      }
      const Interval span = raw_interval(sample, origin);
      const std::uint64_t events = sample.step.exchange_event_cycles;
      // Samples of the same barrier from other tiles, or a second sample on the same tile, merge
      // into one entry.
      const auto [found, inserted] = barriers.try_emplace({sample.step.epoch, sample.step.phase});
      ExchangeBoundary& barrier = found->second;
      // The first sample seeds every field; the minimum and maximum steps below then leave it
      // unchanged.
      if (inserted) {
        barrier.epoch = sample.step.epoch;
        barrier.phase = sample.step.phase;
        barrier.first_entry = span.start;
        barrier.last_entry = span.start;
        barrier.last_exit = span.end;
        barrier.last_arriving_tile = tile.physical_tile;
      }
      barrier.first_entry = std::min(barrier.first_entry, span.start);
      // Only a strictly later start replaces the last arrival, so on a tie the
      // sample seen first stays.
      if (span.start > barrier.last_entry) {
        barrier.last_entry = span.start;
        barrier.last_arriving_tile = tile.physical_tile;
      }
      barrier.last_exit = std::max(barrier.last_exit, span.end);
      // Keeps the largest nonzero event length of the barrier's samples; it stays empty when none
      // has one.
      if (events != 0) {
        barrier.scheduled_event_cycles =
            std::max(barrier.scheduled_event_cycles.value_or(0), events);
      }
    }
  }

  std::vector<ExchangeBoundary> result;
  result.reserve(barriers.size());
  for (auto& entry : barriers) {
    ExchangeBoundary& barrier = entry.second;
    // For example, entries at 100 and 130 and a last exit at 180 give a spread of 30 and 50 cycles
    // after the last arrival.
    barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
    barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
    result.push_back(barrier);
  }
  // Ordered by last exit, with ties broken by epoch and then phase.
  std::stable_sort(result.begin(), result.end(),
                   [](const ExchangeBoundary& left, const ExchangeBoundary& right) {
                     return std::tie(left.last_exit, left.epoch, left.phase) <
                            std::tie(right.last_exit, right.epoch, right.phase);
                   });
  return result;
}

// Sums exchange timelines sample by sample, then compares each scheduled barrier's measured time
// with its scheduled events.
ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
  ExchangeActivitySummary summary;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      // Counts by step kind alone, so barrier samples of other kinds are left out here.
      if (sample.step.kind != StepKind::Exchange) {
        continue;
      }
      ++summary.exchange_samples;
      const std::uint64_t event_cycles = sample.step.exchange_event_cycles;
      const std::vector<ProfileExchangeActivity>& activities = sample.step.exchange_activities;
      // A sample counts as described only when it has both an event length and at least one
      // activity.
      if (event_cycles == 0 || activities.empty()) {
        continue;
      }
      ++summary.described_samples;
      for (const ProfileExchangeActivity& activity : activities) {
        switch (activity.kind) {
          case ExchangeActivityKind::Send:
            ++summary.send_intervals;
            break;
          case ExchangeActivityKind::Receive:
            ++summary.receive_intervals;
            break;
          case ExchangeActivityKind::PartnerBusy:
            ++summary.partner_busy_intervals;
            break;
        }
      }
      const ExchangeRoleCycles split = exchange_role_cycles(activities, event_cycles);
      summary.estimated_send_work_cycles += split.send;
      summary.estimated_receive_work_cycles += split.receive;
      summary.estimated_simultaneous_work_cycles += split.simultaneous;
      summary.estimated_partner_busy_work_cycles += split.partner_busy;
      summary.estimated_idle_work_cycles += split.idle;
    }
  }

  // Barriers without any scheduled event length add nothing to the barrier totals.
  for (const ExchangeBoundary& barrier : exchange_boundaries(report)) {
    if (!barrier.scheduled_event_cycles) {
      continue;
    }
    const std::uint64_t scheduled = *barrier.scheduled_event_cycles;
    ++summary.scheduled_barriers;
    summary.measured_phase_cycles += barrier.after_last_arrival_cycles;
    summary.scheduled_event_cycles += scheduled;
    summary.arrival_wait_cycles += barrier.arrival_spread_cycles;
    // Only time beyond the schedule counts. For example, 150 cycles after the last arrival with
    // 100 scheduled adds 50.
    summary.phase_boundary_cycles += barrier.after_last_arrival_cycles > scheduled
                                         ? barrier.after_last_arrival_cycles - scheduled
                                         : 0;
  }
  return summary;
}

// Builds one row per (operation, kernel) pair from the given samples. The map's string views refer
// to the samples' steps, so the steps must outlive the loop.
std::vector<KernelWork> kernels(std::span<const PhaseSample> samples) {
  std::map<std::pair<std::string_view, std::string_view>,
           std::pair<KernelWork, std::set<std::uint32_t>>>
      rows;
  for (const PhaseSample& sample : samples) {
    const ProfileStep& step = sample.sample.get().step;
    const auto [found, inserted] = rows.try_emplace({step.operation, step.kernel});
    KernelWork& row = found->second.first;
    if (inserted) {
      row.operation = step.operation;
      row.kernel = step.kernel;
      row.start = sample.start;
      row.end = sample.end;
    }
    const std::uint64_t length = sample.end - sample.start;
    ++row.samples;
    row.work_cycles += length;
    row.maximum_cycles = std::max(row.maximum_cycles, length);
    row.start = std::min(row.start, sample.start);
    row.end = std::max(row.end, sample.end);
    // The set counts each tile once, however many samples it ran.
    found->second.second.insert(sample.tile);
  }

  std::vector<KernelWork> result;
  result.reserve(rows.size());
  for (auto& entry : rows) {
    KernelWork& row = entry.second.first;
    row.tiles = entry.second.second.size();
    result.push_back(std::move(row));
  }
  // Most work first, then earliest start; rows still tied keep the map's order by operation and
  // kernel.
  std::stable_sort(result.begin(), result.end(),
                   [](const KernelWork& left, const KernelWork& right) {
                     if (left.work_cycles != right.work_cycles) {
                       return left.work_cycles > right.work_cycles;
                     }
                     return left.start < right.start;
                   });
  return result;
}

// Each phase's work is read on the given time axis, with each barrier cropped to that axis.
std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock) {
  const TimeAxis axis = time_axis(report, shared_clock);

  std::map<PhaseKey, ExchangeBoundary> barriers;
  std::map<PhaseKey, Work> work;
  for (const ExchangeBoundary& barrier : exchange_boundaries(report)) {
    const PhaseKey key{barrier.epoch, barrier.phase};
    barriers.insert_or_assign(key, crop_boundary(barrier, axis.crop));
    // Every barrier gets a Work entry, so it yields a row even when no compute precedes it.
    work.try_emplace(key);
  }

  for (const TileProfile& tile : report.tiles) {
    assign_tile(tile, axis, work);
  }

  std::vector<PhaseWork> result;
  result.reserve(work.size());
  for (const auto& [key, phase] : work) {
    // Occupancy divides by all tiles in the report.
    result.push_back(derive(key, phase, barriers, report.tiles.size()));
  }
  // Ordered by start; on a tie an open phase comes before a closed phase of the same epoch,
  // because an empty optional orders first.
  std::stable_sort(result.begin(), result.end(), [](const PhaseWork& left, const PhaseWork& right) {
    return std::tie(left.start, left.epoch, left.next_exchange_phase) <
           std::tie(right.start, right.epoch, right.next_exchange_phase);
  });
  return result;
}

Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id) {
  if (reports.empty()) {
    return Error{"at least one profile is required"};
  }
  const std::uint64_t clock_hz = reports.front().clock_hz;
  // The database stores one clock, so every report must share the first report's clock.
  if (std::any_of(reports.begin(), reports.end(), [clock_hz](const ProfileReport& report) {
        return report.clock_hz != clock_hz;
      })) {
    return Error{"profile clock frequencies differ"};
  }

  std::map<CalibrationKey, std::vector<std::uint32_t>> cycles_by_key;
  for (const ProfileReport& report : reports) {
    for (const TileProfile& tile : report.tiles) {
      for (const CycleSample& sample : tile.samples) {
        const ProfileStep& step = sample.step;
        // Only compute steps that name a kernel are measured.
        if (step.kind != StepKind::Compute || step.kernel.empty()) {
          continue;
        }
        const std::uint32_t count = invocations(step);
        // A step run several times is measured only when it is marked as having uniform
        // invocations, since its duration is split evenly.
        if (count > 1 && !has_metadata(step, metadata::kUniformInvocations, metadata::kTrue)) {
          continue;
        }
        // The geometry is the library's: the key of a step this rule measures.
        CalibrationKey key = calibration_key(step).value();
        // Uses the sample's own uncropped duration divided across its invocations.
        cycles_by_key[std::move(key)].push_back(per_invocation(duration(sample), count));
      }
    }
  }

  CalibrationDatabase database;
  database.schema_version = 1;
  database.target = std::string(target);
  database.build_id = std::string(build_id);
  database.clock_hz = clock_hz;
  database.measurements.reserve(cycles_by_key.size());
  // The map yields measurements in key order.
  for (auto& [key, cycles] : cycles_by_key) {
    database.measurements.push_back(summarize(key, cycles));
  }
  return database;
}

}  // namespace zerin_reference

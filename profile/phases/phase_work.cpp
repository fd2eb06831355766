#include "profile/phases/phase_work.h"

#include <algorithm>
#include <compare>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "profile/time_base.h"

namespace zerin_profile::phases {
namespace {

// (epoch, phase of the closing barrier); an absent phase is an open phase and
// orders before every present one.
struct PhaseKey {
  std::uint32_t epoch = 0;
  std::optional<std::uint32_t> next_exchange_phase;

  auto operator<=>(const PhaseKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// What the backward walk gathers for one phase key.
struct Work {
  std::vector<PhaseSample> samples;
  // Per tile: end of its latest counted compute in the phase.
  std::map<std::uint32_t, std::uint64_t> last_compute;
  // Per tile: end of the barrier sample before the one closing this phase.
  std::map<std::uint32_t, std::uint64_t> preceding_exchange_end;
  std::set<PhaseKey> preceding_boundaries;
  std::uint64_t exchange_work = 0;  // cycles sending or receiving
  bool exchange_described = false;  // some barrier sample had an event timeline
};

PhaseKey barrier_key(const CycleSample& sample) {
  return PhaseKey{sample.step.epoch, sample.step.phase};
}

std::uint64_t floored_difference(std::uint64_t minuend, std::uint64_t subtrahend) {
  return minuend > subtrahend ? minuend - subtrahend : 0;
}

// Walks one tile's samples from last to first, giving each counted compute
// sample to the barrier that follows it on the tile.
void assign_tile(const TileProfile& tile, const TimeAxis& axis, std::map<PhaseKey, Work>& work) {
  std::optional<PhaseKey> current;
  for (auto it = tile.samples.rbegin(); it != tile.samples.rend(); ++it) {
    const CycleSample& sample = *it;
    const Interval placed = place(axis, sample);
    if (is_exchange_boundary(sample)) {
      const PhaseKey key = barrier_key(sample);
      // A second sample of the barrier the walk is already in (a marked
      // synchronization step beside the exchange step) is the same barrier,
      // not the one before it.
      if (current && *current != key) {
        Work& closing = work[*current];
        closing.preceding_exchange_end[tile.physical_tile] = placed.end;
        closing.preceding_boundaries.insert(key);
      }
      current = key;
      Work& barrier = work[key];
      const std::uint64_t horizon = sample.step.exchange_event_cycles;
      if (horizon != 0) {
        const ExchangeRoleCycles roles =
            exchange_role_cycles(sample.step.exchange_activities, horizon);
        barrier.exchange_work += roles.send + roles.receive - roles.simultaneous;
        barrier.exchange_described = true;
      }
      continue;
    }
    if (sample.step.kernel == kRepeatRemainder) {
      current.reset();
      continue;
    }
    if (sample.step.kind != StepKind::Compute || has_metadata(sample.step, metadata::kActive, metadata::kFalse) ||
        placed.start >= placed.end) {
      continue;
    }
    const PhaseKey key = current.value_or(PhaseKey{sample.step.epoch, std::nullopt});
    Work& phase = work[key];
    // The walk runs backwards, so the first end seen is the tile's latest.
    phase.last_compute.try_emplace(tile.physical_tile, placed.end);
    phase.samples.push_back(PhaseSample{tile.physical_tile, placed.start, placed.end, sample});
  }
}

// Returns work / (factor * tiles) with the product formed first, in doubles.
double ratio(std::uint64_t work, std::uint64_t factor, std::size_t tiles) {
  return static_cast<double>(work) / (static_cast<double>(factor) * static_cast<double>(tiles));
}

PhaseWork derive(const PhaseKey& key, const Work& work,
                 const std::map<PhaseKey, ExchangeBoundary>& barriers, std::size_t tile_count) {
  PhaseWork record;
  record.epoch = key.epoch;
  record.next_exchange_phase = key.next_exchange_phase;
  if (const auto found = barriers.find(key); found != barriers.end()) {
    record.exchange = found->second;
  }
  const std::uint64_t fallback = record.exchange ? record.exchange->last_entry : 0;
  record.start = fallback;
  record.end = fallback;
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
  record.active_tiles = work.last_compute.size();
  if (record.span_cycles != 0 && tile_count != 0) {
    record.occupancy = ratio(record.work_cycles, record.span_cycles, tile_count);
  }
  record.kernels = kernels(work.samples);
  if (!record.exchange) {
    return record;
  }

  const ExchangeBoundary& barrier = *record.exchange;
  if (work.preceding_boundaries.size() == 1) {
    if (const auto previous = barriers.find(*work.preceding_boundaries.begin());
        previous != barriers.end()) {
      record.exposed_preparation_cycles =
          floored_difference(barrier.last_entry, previous->second.last_exit);
    }
  }
  if (barrier.scheduled_event_cycles.value_or(0) != 0 && work.exchange_described &&
      tile_count != 0) {
    record.exchange_occupancy =
        ratio(work.exchange_work, *barrier.scheduled_event_cycles, tile_count);
  }
  const std::uint32_t late_tile = barrier.last_arriving_tile;
  std::vector<PhaseSample> late_samples;
  std::copy_if(work.samples.begin(), work.samples.end(), std::back_inserter(late_samples),
               [late_tile](const PhaseSample& sample) { return sample.tile == late_tile; });
  record.late_tile_kernels = kernels(late_samples);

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

}  // namespace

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
    found->second.second.insert(sample.tile);
  }

  std::vector<KernelWork> result;
  result.reserve(rows.size());
  for (auto& entry : rows) {
    KernelWork& row = entry.second.first;
    row.tiles = entry.second.second.size();
    result.push_back(std::move(row));
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const KernelWork& left, const KernelWork& right) {
                     if (left.work_cycles != right.work_cycles) {
                       return left.work_cycles > right.work_cycles;
                     }
                     return left.start < right.start;
                   });
  return result;
}

std::vector<PhaseWork> phase_work(const ProfileReport& report, bool shared_clock) {
  const TimeAxis axis = time_axis(report, shared_clock);

  std::map<PhaseKey, ExchangeBoundary> barriers;
  std::map<PhaseKey, Work> work;
  for (const ExchangeBoundary& barrier : exchange_boundaries(report)) {
    const PhaseKey key{barrier.epoch, barrier.phase};
    barriers.insert_or_assign(key, crop_boundary(barrier, axis.crop));
    work.try_emplace(key);
  }

  for (const TileProfile& tile : report.tiles) {
    assign_tile(tile, axis, work);
  }

  std::vector<PhaseWork> result;
  result.reserve(work.size());
  for (const auto& [key, phase] : work) {
    result.push_back(derive(key, phase, barriers, report.tiles.size()));
  }
  std::stable_sort(result.begin(), result.end(), [](const PhaseWork& left, const PhaseWork& right) {
    return std::tie(left.start, left.epoch, left.next_exchange_phase) <
           std::tie(right.start, right.epoch, right.next_exchange_phase);
  });
  return result;
}

}  // namespace zerin_profile::phases

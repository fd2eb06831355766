/*
 * Derives exchange barrier boundaries and exchange activity totals from a compact profile's cycle
 * samples. barrier_ids gives each distinct (epoch, phase) of the boundary steps a dense id.
 * boundaries_by_id scans each chunk's tiles into per-barrier partials and folds them across
 * chunks; with more than one rank it serializes them through encode_partial and decode_partial and
 * folds them again in rank order. exchange_boundaries and the cropping overloads turn those
 * partials into a sorted list, cropped to a time axis when one is given. exchange_activity_summary
 * counts samples per exchange step, splits each step's activities into role cycles with a sweep
 * over open and close events, and adds barrier totals last.
 */
#include "profile/exchange.h"

#include <algorithm>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/archive.h"
#include "core/chunk_loop.h"
#include "core/debug_check.h"
#include "profile/detail/barrier_table.h"
#include "profile/time_base.h"

namespace zerin_profile {
namespace {

// Open (+1) or close (-1) counts per role at one time of the window.
struct RoleEvent {
  std::uint64_t time = 0;
  std::int32_t send = 0;
  std::int32_t receive = 0;
  std::int32_t partner_busy = 0;
};

// A barrier as one chunk sees it; scheduled is 0 when no sample has a
// schedule.
struct BarrierPartial {
  std::uint64_t first_entry = 0;
  std::uint64_t last_entry = 0;
  std::uint64_t last_exit = 0;
  std::uint64_t scheduled = 0;
  std::uint32_t last_arriving_tile = 0;
};

// Pairs a partial with its barrier id, an index into BarrierIds::keys, so chunks, ranks and the
// final table all address one barrier by the same number.
struct ChunkBarrier {
  std::uint32_t id = 0;
  BarrierPartial partial;
};

// Folds a later stretch of tiles' partial of a barrier into the earlier one's.
void fold_barrier(std::optional<BarrierPartial>& barrier, const BarrierPartial& next) {
  // An empty slot takes the first partial whole. Example: an earlier {first 10, last 20, exit 30,
  // tile 3} folded with {5, 20, 40, tile 7} gives {5, 20, 40, tile 3}, because the tie on 20 keeps
  // tile 3.
  if (!barrier) {
    barrier = next;
    return;
  }
  barrier->first_entry = std::min(barrier->first_entry, next.first_entry);
  // Only a strictly later start replaces the last arrival, so on a tie the
  // earlier tile stays.
  if (next.last_entry > barrier->last_entry) {
    barrier->last_entry = next.last_entry;
    barrier->last_arriving_tile = next.last_arriving_tile;
  }
  barrier->last_exit = std::max(barrier->last_exit, next.last_exit);
  // Taking the maximum means a 0 from a stretch without a schedule never hides another stretch's
  // value.
  barrier->scheduled = std::max(barrier->scheduled, next.scheduled);
}

// The barriers one rank's chunks reach, by ascending id: what it sends.
struct RankBarriers {
  std::vector<ChunkBarrier> barriers;
};

// Writes the count, then six integers per barrier in the fixed order decode_partial reads them
// back; changing one side alone breaks every multi-rank merge.
void encode_partial(ArchiveWriter& writer, const RankBarriers& rank) {
  writer.integer(static_cast<std::uint64_t>(rank.barriers.size()));
  for (const ChunkBarrier& barrier : rank.barriers) {
    writer.integer(barrier.id);
    writer.integer(barrier.partial.first_entry);
    writer.integer(barrier.partial.last_entry);
    writer.integer(barrier.partial.last_exit);
    writer.integer(barrier.partial.scheduled);
    writer.integer(barrier.partial.last_arriving_tile);
  }
}

// Refuses barriers out of ascending id order and entries that no samples
// give (a first entry after the last, an exit before it).
RankBarriers decode_partial(ArchiveReader& reader, std::type_identity<RankBarriers> /*type*/) {
  RankBarriers rank;
  rank.barriers.resize(reader.length(40));
  for (std::size_t b = 0; b < rank.barriers.size(); ++b) {
    ChunkBarrier& barrier = rank.barriers[b];
    barrier.id = reader.integer<std::uint32_t>();
    barrier.partial.first_entry = reader.integer<std::uint64_t>();
    barrier.partial.last_entry = reader.integer<std::uint64_t>();
    barrier.partial.last_exit = reader.integer<std::uint64_t>();
    barrier.partial.scheduled = reader.integer<std::uint64_t>();
    barrier.partial.last_arriving_tile = reader.integer<std::uint32_t>();
    // Checking each id against the one before is what lets the rank merge bound every id by
    // testing only the last one.
    if (b > 0 && barrier.id <= rank.barriers[b - 1].id) {
      throw ArchiveError("archive: barrier partials out of order");
    }
    if (barrier.partial.first_entry > barrier.partial.last_entry ||
        barrier.partial.last_entry > barrier.partial.last_exit) {
      throw ArchiveError("archive: a barrier partial whose entries no samples give");
    }
  }
  return rank;
}

// Returns the opening deltas of the activity's role; absent for a kind that is
// none of the three roles.
std::optional<RoleEvent> opening_deltas(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return RoleEvent{0, 1, 0, 0};
    case ExchangeActivityKind::Receive:
      return RoleEvent{0, 0, 1, 0};
    case ExchangeActivityKind::PartnerBusy:
      return RoleEvent{0, 0, 0, 1};
  }
  // Reached only for a kind value outside the three enumerators, since the switch has no default;
  // callers skip such activities.
  return std::nullopt;
}

// The first half of a summary, from the samples of some chunks: sums, which
// add up over the ranks.
struct ActivitySums {
  ExchangeActivitySummary summary;
};

// Writes the ten sums in the order decode_partial reads them. The barrier totals are not part of
// this partial; they are added after the rank merge.
void encode_partial(ArchiveWriter& writer, const ActivitySums& sums) {
  const ExchangeActivitySummary& summary = sums.summary;
  for (const std::uint64_t value :
       {std::uint64_t{summary.exchange_samples}, std::uint64_t{summary.described_samples},
        std::uint64_t{summary.send_intervals}, std::uint64_t{summary.receive_intervals},
        std::uint64_t{summary.partner_busy_intervals}, summary.estimated_send_work_cycles,
        summary.estimated_receive_work_cycles, summary.estimated_simultaneous_work_cycles,
        summary.estimated_partner_busy_work_cycles, summary.estimated_idle_work_cycles}) {
    writer.integer(value);
  }
}

ActivitySums decode_partial(ArchiveReader& reader, std::type_identity<ActivitySums> /*type*/) {
  ActivitySums sums;
  ExchangeActivitySummary& summary = sums.summary;
  summary.exchange_samples = reader.integer<std::uint64_t>();
  summary.described_samples = reader.integer<std::uint64_t>();
  summary.send_intervals = reader.integer<std::uint64_t>();
  summary.receive_intervals = reader.integer<std::uint64_t>();
  summary.partner_busy_intervals = reader.integer<std::uint64_t>();
  summary.estimated_send_work_cycles = reader.integer<std::uint64_t>();
  summary.estimated_receive_work_cycles = reader.integer<std::uint64_t>();
  summary.estimated_simultaneous_work_cycles = reader.integer<std::uint64_t>();
  summary.estimated_partner_busy_work_cycles = reader.integer<std::uint64_t>();
  summary.estimated_idle_work_cycles = reader.integer<std::uint64_t>();
  // The summing code only counts a described sample after counting it as an exchange sample, so a
  // partial that breaks this cannot come from it.
  if (summary.described_samples > summary.exchange_samples) {
    throw ArchiveError("archive: more described exchange samples than exchange samples");
  }
  return sums;
}

// Adds field by field over the sums only; the barrier totals are summed after this merge has run.
void add_activity(ExchangeActivitySummary& into, const ExchangeActivitySummary& more) {
  into.exchange_samples += more.exchange_samples;
  into.described_samples += more.described_samples;
  into.send_intervals += more.send_intervals;
  into.receive_intervals += more.receive_intervals;
  into.partner_busy_intervals += more.partner_busy_intervals;
  into.estimated_send_work_cycles += more.estimated_send_work_cycles;
  into.estimated_receive_work_cycles += more.estimated_receive_work_cycles;
  into.estimated_simultaneous_work_cycles += more.estimated_simultaneous_work_cycles;
  into.estimated_partner_busy_work_cycles += more.estimated_partner_busy_work_cycles;
  into.estimated_idle_work_cycles += more.estimated_idle_work_cycles;
}

}  // namespace

// True for an exchange step, or for a synchronization step whose reason metadata names an exchange
// barrier; every other step is false.
bool is_exchange_boundary(const ProfileStep& step) {
  if (step.kind == StepKind::Exchange) {
    return true;
  }
  return step.kind == StepKind::Synchronization &&
         has_metadata(step, metadata::kReason, metadata::kExchangeBarrier);
}

bool is_exchange_boundary(const CycleSample& sample) { return is_exchange_boundary(sample.step); }

// Example: boundary steps keyed (2,1), (1,0), (2,1) give keys [(1,0), (2,1)] and of_step [1, 0,
// 1], with an empty entry for each other step. Steps sharing a key share an id, and ids follow key
// order.
BarrierIds barrier_ids(const CompactProfile& profile) {
  const std::span<const ProfileStep> steps = profile.steps();
  BarrierIds ids;
  for (const ProfileStep& step : steps) {
    if (is_exchange_boundary(step)) {
      ids.keys.push_back(BarrierKey{step.epoch, step.phase});
    }
  }
  std::sort(ids.keys.begin(), ids.keys.end());
  ids.keys.erase(std::unique(ids.keys.begin(), ids.keys.end()), ids.keys.end());
  ids.of_step.reserve(steps.size());
  for (const ProfileStep& step : steps) {
    if (!is_exchange_boundary(step)) {
      ids.of_step.emplace_back();
      continue;
    }
    // lower_bound always lands on the step's own key, because every boundary step's key was
    // inserted and kept by the dedupe above.
    const auto found =
        std::lower_bound(ids.keys.begin(), ids.keys.end(), BarrierKey{step.epoch, step.phase});
    ids.of_step.emplace_back(static_cast<std::uint32_t>(found - ids.keys.begin()));
  }
  return ids;
}

std::vector<std::optional<ExchangeBoundary>> boundaries_by_id(const CompactProfile& profile,
                                                              const BarrierIds& ids,
                                                              Threads threads) {
  // Sample cycles are read relative to this origin, the same one the TimeAxis overloads check
  // against.
  const std::uint32_t origin = cycle_origin(profile);

  // Per chunk, the barriers it reaches in order of first reach; the scratch
  // finds a barrier's place in that list.
  using Places = std::vector<std::optional<std::size_t>>;
  const auto scan = [&](const Chunk& chunk, Places& places) {
    std::vector<ChunkBarrier> reached;
    for (const TileColumns& tile : chunk.tiles) {
      for (std::size_t s = 0; s < tile.size(); ++s) {
        const StepId step = tile.steps[s];
        const std::optional<std::uint32_t> id = ids.of(step);
        if (!id) {
          continue;
        }
        const Interval span = raw_interval(tile.start_cycles[s], tile.end_cycles[s], origin);
        const std::uint64_t events = profile.step(step).exchange_event_cycles;
        std::optional<std::size_t>& place = places[*id];
        // The first sample of a barrier in this chunk seeds all three times from its own span and
        // records its tile as the last arrival.
        if (!place) {
          place = reached.size();
          reached.push_back({*id, {span.start, span.start, span.end, events, tile.physical_tile}});
          continue;
        }
        BarrierPartial& barrier = reached[*place].partial;
        barrier.first_entry = std::min(barrier.first_entry, span.start);
        // Only a strictly later start replaces the last arrival, so on a tie
        // the sample seen first stays.
        if (span.start > barrier.last_entry) {
          barrier.last_entry = span.start;
          barrier.last_arriving_tile = tile.physical_tile;
        }
        barrier.last_exit = std::max(barrier.last_exit, span.end);
        barrier.scheduled = std::max(barrier.scheduled, events);
      }
    }
    // Clearing only the places this chunk set leaves the reused scratch all-empty for the next
    // chunk, without a pass over every barrier id.
    for (const ChunkBarrier& barrier : reached) {
      places[barrier.id].reset();
    }
    return reached;
  };

  // Chunks combine in profile order, so a tie for the last arrival keeps the
  // earlier chunk's tile, as within a chunk. Spread over ranks, a rank
  // combines its own chunks (a contiguous run), then the ranks' barriers are
  // combined in rank order, which is chunk order.
  std::vector<std::optional<BarrierPartial>> combined(ids.keys.size());
  const auto merge = [&combined](std::vector<ChunkBarrier>&& reached) {
    for (const ChunkBarrier& next : reached) {
      fold_barrier(combined[next.id], next.partial);
    }
  };
  run_own_chunks(
      profile, threads, [&ids] { return Places(ids.keys.size()); }, scan, merge);
  // With no distribution or a single rank, the local combination is already the whole answer.
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    // Only barriers this rank saw are sent, pushed in ascending id order as decode_partial
    // requires.
    RankBarriers mine;
    for (std::size_t id = 0; id < combined.size(); ++id) {
      if (combined[id]) {
        mine.barriers.push_back({static_cast<std::uint32_t>(id), *combined[id]});
      }
    }
    // Cleared so that the table afterwards holds only what the callback folds in from the ranks'
    // partials.
    combined.assign(ids.keys.size(), std::nullopt);
    merge_ranks_partials(*threads.distribution, mine, [&](RankBarriers&& rank) {
      // Decoded ids ascend, so the last one bounds them all; a larger id would index past
      // combined.
      if (!rank.barriers.empty() && rank.barriers.back().id >= ids.keys.size()) {
        throw ArchiveError("archive: a barrier partial of a barrier the profile does not have");
      }
      merge(std::move(rank.barriers));
    });
  }

  // Ids that no sample reached stay empty, so result keeps one slot per key and each index equals
  // its id.
  std::vector<std::optional<ExchangeBoundary>> result(ids.keys.size());
  for (std::size_t id = 0; id < combined.size(); ++id) {
    if (!combined[id]) {
      continue;
    }
    const BarrierPartial& partial = *combined[id];
    ExchangeBoundary& barrier = result[id].emplace();
    barrier.epoch = ids.keys[id].epoch;
    barrier.phase = ids.keys[id].phase;
    barrier.first_entry = partial.first_entry;
    barrier.last_entry = partial.last_entry;
    barrier.last_exit = partial.last_exit;
    barrier.last_arriving_tile = partial.last_arriving_tile;
    // Example: entries at 100 and 130 with a last exit at 180 give an arrival spread of 30 and 50
    // cycles after the last arrival.
    barrier.arrival_spread_cycles = partial.last_entry - partial.first_entry;
    barrier.after_last_arrival_cycles = partial.last_exit - partial.last_entry;
    // A maximum of 0 means no sample's step had exchange event cycles, so the schedule stays
    // absent rather than set to 0.
    if (partial.scheduled != 0) {
      barrier.scheduled_event_cycles = partial.scheduled;
    }
  }
  return result;
}

// Drops unreached ids, then orders by last exit, with epoch and phase breaking ties.
std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile, Threads threads) {
  std::vector<ExchangeBoundary> result;
  for (std::optional<ExchangeBoundary>& barrier :
       boundaries_by_id(profile, barrier_ids(profile), threads)) {
    if (barrier) {
      result.push_back(*barrier);
    }
  }
  // Keys are distinct, so the order is total.
  std::sort(result.begin(), result.end(),
            [](const ExchangeBoundary& left, const ExchangeBoundary& right) {
              return std::tie(left.last_exit, left.epoch, left.phase) <
                     std::tie(right.last_exit, right.epoch, right.phase);
            });
  return result;
}

// Builds a compact profile from the report and calls the compact-profile overload without a
// threads argument.
std::vector<ExchangeBoundary> exchange_boundaries(const ProfileReport& report) {
  return exchange_boundaries(compact_profile(report));
}

std::vector<ExchangeBoundary> exchange_boundaries(const CompactProfile& profile,
                                                  const TimeAxis& axis, Threads threads) {
  // The axis must share the profile's cycle origin, since crop is applied to raw times measured
  // from that origin.
  ZERIN_DCHECK(axis.origin == cycle_origin(profile));
  std::vector<ExchangeBoundary> barriers = exchange_boundaries(profile, threads);
  for (ExchangeBoundary& barrier : barriers) {
    barrier = crop_boundary(barrier, axis.crop);
  }
  return barriers;
}

std::vector<std::optional<ExchangeBoundary>> boundaries_by_id(const CompactProfile& profile,
                                                              const BarrierIds& ids,
                                                              const TimeAxis& axis,
                                                              Threads threads) {
  ZERIN_DCHECK(axis.origin == cycle_origin(profile));
  // Keeps the id-indexed layout: empty slots stay empty and only reached barriers are cropped.
  std::vector<std::optional<ExchangeBoundary>> barriers = boundaries_by_id(profile, ids, threads);
  for (std::optional<ExchangeBoundary>& barrier : barriers) {
    if (barrier) {
      barrier = crop_boundary(*barrier, axis.crop);
    }
  }
  return barriers;
}

// Entries are cropped together as one interval and the exit alone as a point. Both derived lengths
// are then recomputed, so they match the cropped times rather than the raw ones.
ExchangeBoundary crop_boundary(ExchangeBoundary barrier, std::uint64_t crop) {
  const Interval entries = crop_interval({barrier.first_entry, barrier.last_entry}, crop);
  barrier.first_entry = entries.start;
  barrier.last_entry = entries.end;
  barrier.last_exit = crop_interval({barrier.last_exit, barrier.last_exit}, crop).start;
  barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
  barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
  return barrier;
}

std::ostream& operator<<(std::ostream& out, const ExchangeRoleCycles& cycles) {
  return out << "ExchangeRoleCycles { send: " << cycles.send << ", receive: " << cycles.receive
             << ", simultaneous: " << cycles.simultaneous
             << ", partner_busy: " << cycles.partner_busy << ", idle: " << cycles.idle << " }";
}

// Sweeps open and close events over [0, event_cycles] and credits each stretch between event times
// to every role open in it. Example with event_cycles 100, Send [10,50) and Receive [30,70): send
// 40, receive 40, simultaneous 20, and idle 10 before 10 plus 30 after 70, so 40. Overlapping
// activities of one role count once, since only depth > 0 is tested.
ExchangeRoleCycles exchange_role_cycles(std::span<const ProfileExchangeActivity> activities,
                                        std::uint64_t event_cycles) {
  std::vector<RoleEvent> events;
  events.reserve(2 * activities.size());
  for (const ProfileExchangeActivity& activity : activities) {
    // Clamping to the event window shortens or drops activities past it: one starting at 120 with
    // event_cycles 100 becomes [100,100) and is skipped as empty.
    const std::uint64_t start = std::min<std::uint64_t>(activity.start_cycle, event_cycles);
    const std::uint64_t end = std::min<std::uint64_t>(activity.end_cycle, event_cycles);
    const std::optional<RoleEvent> opening = opening_deltas(activity.kind);
    if (end <= start || !opening) {
      continue;
    }
    events.push_back(RoleEvent{start, opening->send, opening->receive, opening->partner_busy});
    events.push_back(RoleEvent{end, -opening->send, -opening->receive, -opening->partner_busy});
  }
  // The sort need not be stable, because all events at one time are applied together before the
  // next stretch is credited.
  std::sort(events.begin(), events.end(),
            [](const RoleEvent& left, const RoleEvent& right) { return left.time < right.time; });

  ExchangeRoleCycles cycles;
  std::int32_t send_depth = 0;
  std::int32_t receive_depth = 0;
  std::int32_t partner_busy_depth = 0;
  std::uint64_t cursor = 0;
  for (auto next = events.begin(); next != events.end();) {
    const std::uint64_t time = next->time;
    // Credit the stretch since the previous event time with the state in it.
    const std::uint64_t stretch = time > cursor ? time - cursor : 0;
    if (send_depth > 0) {
      cycles.send += stretch;
    }
    if (receive_depth > 0) {
      cycles.receive += stretch;
    }
    if (send_depth > 0 && receive_depth > 0) {
      cycles.simultaneous += stretch;
    }
    if (partner_busy_depth > 0) {
      cycles.partner_busy += stretch;
    }
    if (send_depth == 0 && receive_depth == 0 && partner_busy_depth == 0) {
      cycles.idle += stretch;
    }
    for (; next != events.end() && next->time == time; ++next) {
      send_depth += next->send;
      receive_depth += next->receive;
      partner_busy_depth += next->partner_busy;
    }
    cursor = time;
  }
  // Cycles after the last event, up to event_cycles, are idle; with no events at all, the whole
  // window is idle.
  cycles.idle += event_cycles > cursor ? event_cycles - cursor : 0;
  return cycles;
}

ExchangeActivitySummary exchange_activity_summary(const CompactProfile& profile, Threads threads) {
  const std::span<const ProfileStep> steps = profile.steps();

  // The first half only depends on which steps the samples run, so it is a
  // sum over the steps of (samples running the step) x (the step's facts).
  // Each chunk counts the uses of the exchange steps alone; integer sums do
  // not depend on which chunk went where, nor on which rank.
  std::vector<std::uint8_t> is_exchange(steps.size());
  for (std::size_t id = 0; id < steps.size(); ++id) {
    is_exchange[id] = steps[id].kind == StepKind::Exchange ? 1 : 0;
  }
  // Per-chunk scratch where touched lists the steps whose count rose from 0. Only those are read
  // and zeroed after a chunk, which keeps counts all-zero between chunks.
  struct Uses {
    std::vector<std::uint64_t> counts;  // by step id
    std::vector<StepId> touched;        // steps with a count
  };
  std::vector<std::uint64_t> uses(steps.size());
  run_own_chunks(
      profile, threads,
      [&steps] {
        Uses scratch;
        scratch.counts.resize(steps.size());
        return scratch;
      },
      [&is_exchange](const Chunk& chunk, Uses& scratch) {
        for (const TileColumns& tile : chunk.tiles) {
          for (const StepId step : tile.steps) {
            ZERIN_DCHECK(step < is_exchange.size());
            // The post-increment yields the old count, so a step joins touched exactly once per
            // chunk, on its first sample.
            if (is_exchange[step] != 0 && scratch.counts[step]++ == 0) {
              scratch.touched.push_back(step);
            }
          }
        }
        std::vector<std::pair<StepId, std::uint64_t>> counted;
        counted.reserve(scratch.touched.size());
        for (const StepId step : scratch.touched) {
          counted.emplace_back(step, scratch.counts[step]);
          scratch.counts[step] = 0;
        }
        scratch.touched.clear();
        return counted;
      },
      [&uses](std::vector<std::pair<StepId, std::uint64_t>>&& counted) {
        for (const auto& [step, count] : counted) {
          uses[step] += count;
        }
      });

  ExchangeActivitySummary summary;
  for (std::size_t id = 0; id < steps.size(); ++id) {
    const ProfileStep& step = steps[id];
    const std::uint64_t count = uses[id];
    if (count == 0) {
      continue;
    }
    summary.exchange_samples += count;
    // A step counts as described only with both a nonzero event window and at least one activity;
    // otherwise its samples add to exchange_samples alone.
    if (step.exchange_event_cycles == 0 || step.exchange_activities.empty()) {
      continue;
    }
    summary.described_samples += count;
    // Interval counts are per sample: a step with two send activities run by 3 samples adds 6 to
    // send_intervals.
    for (const ProfileExchangeActivity& activity : step.exchange_activities) {
      switch (activity.kind) {
        case ExchangeActivityKind::Send:
          summary.send_intervals += count;
          break;
        case ExchangeActivityKind::Receive:
          summary.receive_intervals += count;
          break;
        case ExchangeActivityKind::PartnerBusy:
          summary.partner_busy_intervals += count;
          break;
      }
    }
    // Role cycles are computed once per step and scaled by its sample count, so a step with count
    // 3 and 40 send cycles adds 120.
    const ExchangeRoleCycles split =
        exchange_role_cycles(step.exchange_activities, step.exchange_event_cycles);
    summary.estimated_send_work_cycles += count * split.send;
    summary.estimated_receive_work_cycles += count * split.receive;
    summary.estimated_simultaneous_work_cycles += count * split.simultaneous;
    summary.estimated_partner_busy_work_cycles += count * split.partner_busy;
    summary.estimated_idle_work_cycles += count * split.idle;
  }
  if (threads.distribution != nullptr && threads.distribution->ranks() > 1) {
    // The local sums are sent and summary is cleared, so afterwards it holds what the callback
    // adds from the ranks' partials.
    const ActivitySums mine{summary};
    summary = ExchangeActivitySummary{};
    merge_ranks_partials(*threads.distribution, mine,
                         [&summary](ActivitySums&& rank) { add_activity(summary, rank.summary); });
  }

  // Sums again, so the barriers' order does not matter.
  for (const std::optional<ExchangeBoundary>& barrier :
       boundaries_by_id(profile, barrier_ids(profile), threads)) {
    // Only barriers with a schedule count. boundaries_by_id already merges across ranks itself, so
    // these totals are added after the rank merge above rather than sent through it.
    if (!barrier || !barrier->scheduled_event_cycles) {
      continue;
    }
    const std::uint64_t scheduled = *barrier->scheduled_event_cycles;
    ++summary.scheduled_barriers;
    summary.measured_phase_cycles += barrier->after_last_arrival_cycles;
    summary.scheduled_event_cycles += scheduled;
    summary.arrival_wait_cycles += barrier->arrival_spread_cycles;
    // Only the excess of the measured phase over the schedule counts: 80 cycles after the last
    // arrival against 50 scheduled adds 30, while 40 against 50 adds 0.
    summary.phase_boundary_cycles += barrier->after_last_arrival_cycles > scheduled
                                         ? barrier->after_last_arrival_cycles - scheduled
                                         : 0;
  }
  return summary;
}

// Builds a compact profile from the report and calls the compact-profile overload without a
// threads argument.
ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
  return exchange_activity_summary(compact_profile(report));
}

}  // namespace zerin_profile

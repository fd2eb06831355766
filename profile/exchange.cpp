#include "profile/exchange.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <tuple>
#include <utility>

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
  return std::nullopt;
}

}  // namespace

bool is_exchange_boundary(const CycleSample& sample) {
  const StepKind kind = sample.step.kind;
  if (kind == StepKind::Exchange) {
    return true;
  }
  return kind == StepKind::Synchronization &&
         has_metadata(sample.step, metadata::kReason, metadata::kExchangeBarrier);
}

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
      const auto [found, inserted] = barriers.try_emplace({sample.step.epoch, sample.step.phase});
      ExchangeBoundary& barrier = found->second;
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
    barrier.arrival_spread_cycles = barrier.last_entry - barrier.first_entry;
    barrier.after_last_arrival_cycles = barrier.last_exit - barrier.last_entry;
    result.push_back(barrier);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const ExchangeBoundary& left, const ExchangeBoundary& right) {
                     return std::tie(left.last_exit, left.epoch, left.phase) <
                            std::tie(right.last_exit, right.epoch, right.phase);
                   });
  return result;
}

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

ExchangeRoleCycles exchange_role_cycles(std::span<const ProfileExchangeActivity> activities,
                                        std::uint64_t event_cycles) {
  std::vector<RoleEvent> events;
  events.reserve(2 * activities.size());
  for (const ProfileExchangeActivity& activity : activities) {
    const std::uint64_t start = std::min<std::uint64_t>(activity.start_cycle, event_cycles);
    const std::uint64_t end = std::min<std::uint64_t>(activity.end_cycle, event_cycles);
    const std::optional<RoleEvent> opening = opening_deltas(activity.kind);
    if (end <= start || !opening) {
      continue;
    }
    events.push_back(RoleEvent{start, opening->send, opening->receive, opening->partner_busy});
    events.push_back(RoleEvent{end, -opening->send, -opening->receive, -opening->partner_busy});
  }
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
  cycles.idle += event_cycles > cursor ? event_cycles - cursor : 0;
  return cycles;
}

ExchangeActivitySummary exchange_activity_summary(const ProfileReport& report) {
  ExchangeActivitySummary summary;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) {
      if (sample.step.kind != StepKind::Exchange) {
        continue;
      }
      ++summary.exchange_samples;
      const std::uint64_t event_cycles = sample.step.exchange_event_cycles;
      const std::vector<ProfileExchangeActivity>& activities = sample.step.exchange_activities;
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

  for (const ExchangeBoundary& barrier : exchange_boundaries(report)) {
    if (!barrier.scheduled_event_cycles) {
      continue;
    }
    const std::uint64_t scheduled = *barrier.scheduled_event_cycles;
    summary.measured_phase_cycles += barrier.after_last_arrival_cycles;
    summary.scheduled_event_cycles += scheduled;
    summary.arrival_wait_cycles += barrier.arrival_spread_cycles;
    summary.phase_boundary_cycles += barrier.after_last_arrival_cycles > scheduled
                                         ? barrier.after_last_arrival_cycles - scheduled
                                         : 0;
  }
  return summary;
}

}  // namespace zerin_profile

/*
 * Describes the exchanges report: for each barrier, its entry and exit cycles, arrival spread and
 * scheduled length, plus a profile-wide summary of exchange activity. `exchanges_report` gathers
 * four things: the clock, the barriers placed on the chosen time axis, the activity summary, and
 * the barrier arrivals. `exchanges_fields` then turns that report into the output's fields,
 * handing the barrier fields the report's clock and arrivals. Those fields keep a view into the
 * report, so the report must outlive them.
 */
#include "report/exchanges.h"

#include "profile/time_base.h"

namespace zerin_report {

using zerin_profile::ExchangeActivitySummary;
using zerin_profile::ExchangeBoundary;

// The lambdas below capture `clock_hz` by value and the span by value. The span only views the
// caller's arrivals, so the returned fields stay valid only while that storage lives.
std::vector<Field<ExchangeBoundary>> barrier_fields(
    std::uint64_t clock_hz, std::span<const zerin_profile::phases::BarrierArrival> arrivals) {
  using R = ExchangeBoundary;
  return {
      field<R>("epoch", Unit::Id, "", "The barrier's epoch.", &R::epoch),
      field<R>("phase", Unit::Id, "", "The barrier's phase.", &R::phase),
      display<R>("epoch/phase", Unit::Text, "The barrier.",
                 [](const R& barrier) { return barrier_text(barrier.epoch, barrier.phase); }),
      field<R>("first_entry", Unit::Cycles, "first entry",
               "The earliest start of the barrier's samples: the first tile to arrive.",
               &R::first_entry),
      field<R>("last_entry", Unit::Cycles, "last entry",
               "The latest start of any of its samples: the last arrival.", &R::last_entry),
      field<R>("last_exit", Unit::Cycles, "last exit", "The latest end.", &R::last_exit),
      field<R>("last_arriving_tile", Unit::Id, "last tile",
               "The tile whose sample started at the last entry (on a tie, the first in profile "
               "order).",
               &R::last_arriving_tile),
      field<R>("last_tile_by_arrival", Unit::Id, "last by arrival",
               "The last tile by arrival (a tile arrives at its first kept sample of the barrier, "
               "as `waits` reads it), where it differs from `last tile`; absent where they agree.",
               [arrivals](const R& barrier) {
                 // The last tile by arrival is worked out per barrier from the captured arrivals
                 // each time the field is read, not stored in the boundary.
                 return zerin_profile::phases::other_last_tile(barrier, arrivals);
               }),
      field<R>("arrival_spread_cycles", Unit::Cycles, "arrival spread",
               "`last entry − first entry`: how long the first tile waited for the last.",
               &R::arrival_spread_cycles),
      field<R>("arrival_spread_ms", Unit::Ms, "spread ms", "The arrival spread in milliseconds.",
               [clock_hz](const R& barrier) {
                 // Milliseconds are derived from the stored cycle spread at output time, using the
                 // profile's clock captured above.
                 return zerin_profile::cycles_to_ms(barrier.arrival_spread_cycles, clock_hz);
               }),
      field<R>("after_last_arrival_cycles", Unit::Cycles, "after last arrival",
               "`last exit − last entry`: the exchange's own time once everyone had arrived.",
               &R::after_last_arrival_cycles),
      field<R>("scheduled_event_cycles", Unit::Cycles, "scheduled",
               "The largest non-zero `exchange_event_cycles` of the barrier's steps: the length "
               "of the exchange as scheduled. Absent when none is known.",
               &R::scheduled_event_cycles),
  };
}

std::vector<Field<ExchangeActivitySummary>> summary_fields() {
  using R = ExchangeActivitySummary;
  // Three JSON names differ from the members they read: `after_last_arrival_cycles` reads
  // `measured_phase_cycles`, `arrival_spread_cycles` reads `arrival_wait_cycles`, and
  // `overrun_cycles` reads `phase_boundary_cycles`. The names match the barrier fields whose
  // values these sum.
  return {
      field<R>("exchange_samples", Unit::Count, "exchange samples",
               "Samples of kind exchange (marked synchronization barriers are not counted here).",
               &R::exchange_samples),
      field<R>("described_samples", Unit::Count, "described samples",
               "Exchange samples with a scheduled timeline (`exchange_event_cycles` > 0) and at "
               "least one activity.",
               &R::described_samples),
      field<R>("send_intervals", Unit::Count, "send intervals",
               "Send activities of the described samples, including those outside their window.",
               &R::send_intervals),
      field<R>("receive_intervals", Unit::Count, "receive intervals",
               "Receive activities, likewise.", &R::receive_intervals),
      field<R>("partner_busy_intervals", Unit::Count, "partner-busy intervals",
               "Partner-busy activities, likewise.", &R::partner_busy_intervals),
      field<R>("estimated_send_work_cycles", Unit::TileCycles, "estimated send work",
               "Summed over the described samples (each one tile's), the cycles of each one's "
               "scheduled window [0, event cycles) with some send activity open.",
               &R::estimated_send_work_cycles),
      field<R>("estimated_receive_work_cycles", Unit::TileCycles, "estimated receive work",
               "… with some receive activity open.", &R::estimated_receive_work_cycles),
      field<R>("estimated_simultaneous_work_cycles", Unit::TileCycles,
               "estimated simultaneous work",
               "… with send and receive both open (also counted in both above).",
               &R::estimated_simultaneous_work_cycles),
      field<R>("estimated_partner_busy_work_cycles", Unit::TileCycles,
               "estimated partner-busy work", "… with some partner-busy activity open.",
               &R::estimated_partner_busy_work_cycles),
      field<R>("estimated_idle_work_cycles", Unit::TileCycles, "estimated idle work",
               "… with no activity of any role open.", &R::estimated_idle_work_cycles),
      field<R>("scheduled_barriers", Unit::Count, "barriers with a schedule",
               "Barriers with scheduled cycles; the four sums below are over them.",
               &R::scheduled_barriers),
      field<R>("after_last_arrival_cycles", Unit::Cycles, "after last arrival, summed",
               "Sum of their after-last-arrival cycles.", &R::measured_phase_cycles),
      field<R>("scheduled_event_cycles", Unit::Cycles, "scheduled, summed",
               "Sum of their scheduled cycles.", &R::scheduled_event_cycles),
      field<R>("arrival_spread_cycles", Unit::Cycles, "arrival spread, summed",
               "Sum of their arrival spreads.", &R::arrival_wait_cycles),
      field<R>("overrun_cycles", Unit::Cycles, "overrun past schedule, summed",
               "Sum of `max(0, after last arrival − scheduled)` over them.",
               &R::phase_boundary_cycles),
  };
}

// The barriers are placed on `time_axis(profile, shared_clock)`, the same call `axis_facts` makes,
// so their cycles are on the axis the envelope reports.
std::vector<ExchangeBoundary> barriers_on_axis(const zerin_profile::CompactProfile& profile,
                                               bool shared_clock, zerin_profile::Threads threads) {
  return zerin_profile::exchange_boundaries(
      profile, zerin_profile::time_axis(profile, shared_clock), threads);
}

ExchangesReport exchanges_report(const zerin_profile::CompactProfile& profile, bool shared_clock,
                                 zerin_profile::Threads threads) {
  // The aggregate is initialised in member order: clock, barriers, summary, arrivals. The summary
  // takes no `shared_clock`, while the barriers and arrivals both use the chosen axis.
  return {profile.clock_hz(), barriers_on_axis(profile, shared_clock, threads),
          zerin_profile::exchange_activity_summary(profile, threads),
          zerin_profile::phases::barrier_arrivals(profile, shared_clock, threads)};
}

// The report supplies the clock and the arrivals for the barrier fields. The returned list views
// `report.arrivals`, so it must not outlive `report`.
std::vector<Field<ExchangesReport>> exchanges_fields(const ExchangesReport& report) {
  using R = ExchangesReport;
  // The clock, the barrier list and the summary object are the report's three members in the
  // output.
  return {
      field<R>("clock_hz", Unit::Hz, "", "The tiles' clock frequency.", &R::clock_hz),
      list_of<R>("barriers", "Every barrier, in order of completion (section `barriers`).",
                 barrier_fields(report.clock_hz, report.arrivals), &R::barriers),
      object_of<R>("summary", "The profile-wide summary (section `summary`).", summary_fields(),
                   &R::summary),
  };
}

}  // namespace zerin_report

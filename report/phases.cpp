/*
 * Declares the catalogue fields of the phases report. Each `PhaseWork` record (compute up to its
 * closing barrier, or an open phase with none) gets its key, then timing and work figures. Next
 * come flat optional copies of the closing barrier's figures for the CSV and Python views. Last
 * are nested kernel lists and the barrier itself as an object. `kernel_rows` with
 * `kernel_row_fields` flattens phases × kernels into one row per pair, keyed by the phase.
 * `phases_report` computes phase work and barrier arrivals on the same axis choice, and
 * `phases_fields` wraps the phase fields, passing the clock and arrivals they capture.
 */
#include "report/phases.h"

#include "profile/time_base.h"
#include "report/exchanges.h"

namespace zerin_report {

using zerin_profile::ExchangeBoundary;
using zerin_profile::phases::BarrierArrival;
using zerin_profile::phases::KernelWork;
using zerin_profile::phases::PhaseWork;

namespace {

// The key of a phase record: its epoch and closing barrier.
std::vector<Field<PhaseWork>> phase_key_fields() {
  using R = PhaseWork;
  // The first two fields have no header and appear in tables only through the combined display,
  // which passes the phase's absent barrier phase to `barrier_text` for an open phase.
  return {
      field<R>("epoch", Unit::Id, "",
               "The epoch of the closing barrier, or of the open phase's compute.", &R::epoch),
      field<R>("next_exchange_phase", Unit::Id, "",
               "The closing barrier's phase; absent for an open phase (compute no barrier "
               "closes).",
               &R::next_exchange_phase),
      display<R>(
          "epoch/phase", Unit::Text, "The closing barrier; `epoch/open` for an open phase.",
          [](const R& phase) { return barrier_text(phase.epoch, phase.next_exchange_phase); }),
  };
}

// A flat copy of a figure of the closing barrier; absent for an open phase.
template <typename Read>
Field<PhaseWork> from_barrier(std::string name, Unit unit, std::string header, std::string meaning,
                              Read read, Views views) {
  using T = std::remove_cvref_t<std::invoke_result_t<Read, const ExchangeBoundary&>>;
  // `T` is the reader's plain result type, so every copy reads as an optional of it, empty exactly
  // when the phase has no closing barrier. `read` is captured by value, so the field keeps no
  // reference to the caller.
  return field<PhaseWork>(std::move(name), unit, std::move(header), std::move(meaning),
                          [read](const PhaseWork& phase) -> std::optional<T> {
                            return phase.exchange ? std::optional<T>(read(*phase.exchange))
                                                  : std::nullopt;
                          },
                          {.views = views});
}

}  // namespace

// The returned fields capture `arrivals` as a span, so the data it views must outlive the fields.
// `phases_fields` passes the report's own arrivals, which ties the fields to that report.
std::vector<Field<PhaseWork>> phase_fields(std::uint64_t clock_hz,
                                           std::span<const BarrierArrival> arrivals) {
  using R = PhaseWork;
  using B = ExchangeBoundary;
  // Flat copies of the closing barrier: CSV and Python have no nested value.
  const Views flat{false, true, true};
  // Fields switched on only for the Python view; `flat` adds CSV, and JSON finds these figures
  // inside `exchange`.
  const Views python{false, false, true};
  // The key fields come first so every view leads with epoch and barrier; the figures are appended
  // in column order.
  std::vector<Field<R>> fields = phase_key_fields();
  append(
      fields,
      {
          field<R>("start", Unit::Cycles, "start",
                   "The earliest start of the phase's counted samples; the barrier's last entry "
                   "when there are none (0 without a barrier).",
                   &R::start),
          field<R>("end", Unit::Cycles, "end",
                   "The latest end of the counted samples (the same fallback).", &R::end),
          field<R>("span_cycles", Unit::Cycles, "span", "`end − start`.", &R::span_cycles),
          field<R>("span_ms", Unit::Ms, "span ms", "The span in milliseconds.",
                   [clock_hz](const R& phase) {
                     return zerin_profile::cycles_to_ms(phase.span_cycles, clock_hz);
                   }),
          field<R>("work_cycles", Unit::Cycles, "work", "Sum of the counted samples' lengths.",
                   &R::work_cycles),
          field<R>("active_tiles", Unit::Count, "tiles",
                   "Tiles with a counted sample in the phase.", &R::active_tiles),
          field<R>("occupancy", Unit::Ratio, "occupancy",
                   "`work / (span × tiles in the profile)`: how full the device was between start "
                   "and end; 0 when either factor is 0.",
                   &R::occupancy),
          from_barrier(
              "last_arriving_tile", Unit::Id, "last tile",
              "The closing barrier's last-arriving tile, as `exchanges` names it (JSON has "
              "it in `exchange`).",
              [](const B& barrier) { return barrier.last_arriving_tile; }, flat),
          field<R>("last_tile_by_arrival", Unit::Id, "last by arrival",
                   "The closing barrier's last tile by arrival where it differs from `last tile` "
                   "(see `exchanges`), with a line above the table counting such barriers; absent "
                   "otherwise (JSON has it in `exchange`). `unattributed` "
                   "and `late_tile_kernels` follow `last tile`.",
                   [arrivals](const R& phase) -> std::optional<std::uint32_t> {
                     // Only asked with a closing barrier; it yields a tile only when arrival order
                     // names a different last tile than the barrier does.
                     return phase.exchange
                                ? zerin_profile::phases::other_last_tile(*phase.exchange, arrivals)
                                : std::nullopt;
                   },
                   {.views = flat}),
          from_barrier(
              "exchange_last_entry", Unit::Cycles, "",
              "The closing barrier's last entry (JSON has it in `exchange`).",
              [](const B& barrier) { return barrier.last_entry; }, flat),
          field<R>(
              "exchange_occupancy", Unit::Ratio, "exchange occupancy",
              "Cycles the tiles spent sending or receiving in the barrier (union of both roles "
              "within each sample's scheduled window, summed) `/ (scheduled cycles × tiles in "
              "the profile)`. Absent without a schedule or an activity timeline.",
              &R::exchange_occupancy),
          field<R>(
              "unattributed_before_barrier_cycles", Unit::Cycles, "unattributed",
              "On the last-arriving tile: `last entry − end of its last counted compute` (or of "
              "its exit from the previous barrier when it had none), floored at 0. Time the "
              "late tile spent on nothing the profile attributes.",
              &R::unattributed_before_barrier_cycles),
          field<R>(
              "exposed_preparation_cycles", Unit::Cycles, "exposed preparation",
              "`last entry − last exit of the one barrier before it`, floored at 0: the compute "
              "between two barriers that the device waited for. Absent without a barrier, or "
              "unless exactly one earlier barrier precedes it on the tiles.",
              &R::exposed_preparation_cycles),
          from_barrier(
              "exchange_first_entry", Unit::Cycles, "", "The closing barrier's first entry.",
              [](const B& barrier) { return barrier.first_entry; }, python),
          from_barrier(
              "exchange_last_exit", Unit::Cycles, "", "The closing barrier's last exit.",
              [](const B& barrier) { return barrier.last_exit; }, python),
          from_barrier(
              "exchange_arrival_spread_cycles", Unit::Cycles, "",
              "The closing barrier's arrival spread.",
              [](const B& barrier) { return barrier.arrival_spread_cycles; }, python),
          field<R>("exchange_arrival_spread_ms", Unit::Ms, "", "The same in milliseconds.",
                   [clock_hz](const R& phase) -> std::optional<double> {
                     // Absent for an open phase; otherwise the barrier's spread converted with the
                     // report's clock.
                     return phase.exchange ? std::optional(zerin_profile::cycles_to_ms(
                                                 phase.exchange->arrival_spread_cycles, clock_hz))
                                           : std::nullopt;
                   },
                   {.views = python}),
          from_barrier(
              "exchange_after_last_arrival_cycles", Unit::Cycles, "",
              "The closing barrier's time after its last arrival.",
              [](const B& barrier) { return barrier.after_last_arrival_cycles; }, python),
          field<R>("exchange_scheduled_event_cycles", Unit::Cycles, "",
                   "The closing barrier's scheduled cycles.",
                   [](const R& phase) -> std::optional<std::uint64_t> {
                     // `scheduled_event_cycles` is itself optional (the conditional needs a common
                     // type with `nullopt`). It is therefore absent both for an open phase and for
                     // a barrier without that figure.
                     return phase.exchange ? phase.exchange->scheduled_event_cycles : std::nullopt;
                   },
                   {.views = python}),
          display<R>("top kernel", Unit::Text,
                     "The kernel with the most work in the phase (the first of `kernels`).",
                     [](const R& phase) -> std::optional<std::string> {
                       // Takes the first entry as is, so "most work" holds only while `phase_work`
                       // orders kernels by work; an empty list gives no value.
                       return phase.kernels.empty() ? std::nullopt
                                                    : std::optional(phase.kernels.front().kernel);
                     }),
          list_of<R>(
              "kernels",
              "Every (operation, kernel) pair of the counted samples (CSV section `kernels`).",
              kernel_fields(), &R::kernels),
          list_of<R>("late_tile_kernels",
                     "The same for the counted samples of the last-arriving tile only.",
                     kernel_fields(), &R::late_tile_kernels),
          object_of<R>("exchange",
                       "The closing barrier on the report's axis, with the fields of an exchanges "
                       "barrier; absent for an open phase.",
                       barrier_fields(clock_hz, arrivals), &R::exchange),
      });
  // The field order is the column order of every view that shows them.
  return fields;
}

// Shared by the `kernels` and `late_tile_kernels` lists and by the flattened kernel rows, so all
// three describe a pair alike.
std::vector<Field<KernelWork>> kernel_fields() {
  using R = KernelWork;
  return {
      field<R>("operation", Unit::Text, "operation", "The steps' operation.", &R::operation),
      field<R>("kernel", Unit::Text, "kernel", "The steps' kernel.", &R::kernel),
      field<R>("samples", Unit::Count, "samples", "Counted samples of the pair.", &R::samples),
      field<R>("tiles", Unit::Count, "tiles", "Distinct tiles among them.", &R::tiles),
      field<R>("work_cycles", Unit::Cycles, "work", "Sum of their lengths.", &R::work_cycles),
      field<R>("maximum_cycles", Unit::Cycles, "max", "The longest of them.", &R::maximum_cycles),
      field<R>("start", Unit::Cycles, "start", "The earliest start.", &R::start),
      field<R>("end", Unit::Cycles, "end", "The latest end.", &R::end),
  };
}

std::vector<Field<KernelRow>> kernel_row_fields() {
  // Each kernel row shows its phase's key first (epoch, barrier phase, epoch/phase) through
  // `row.phase`, then the kernel figures through `row.kernel`.
  std::vector<Field<KernelRow>> fields = lifted<KernelRow>(
      phase_key_fields(), [](const KernelRow& row) -> const PhaseWork& { return *row.phase; });
  append(fields, lifted<KernelRow>(kernel_fields(), [](const KernelRow& row) -> const KernelWork& {
           return *row.kernel;
         }));
  return fields;
}

// `list` picks which kernel list to flatten, `kernels` or `late_tile_kernels`. For example, phases
// with 3 and 2 pairs give 5 rows, in phase order. Rows point into `phases`, which must outlive
// them and must not reallocate.
std::vector<KernelRow> kernel_rows(const std::vector<PhaseWork>& phases,
                                   std::vector<KernelWork> PhaseWork::*list) {
  std::vector<KernelRow> rows;
  for (const PhaseWork& phase : phases) {
    for (const KernelWork& kernel : phase.*list) {
      rows.push_back({&phase, &kernel});
    }
  }
  return rows;
}

// Both analyses get the same axis choice and threads, so the arrivals that `phase_fields` compares
// with each phase's barrier sit on the phases' axis.
PhasesReport phases_report(const zerin_profile::CompactProfile& profile, bool shared_clock,
                           zerin_profile::Threads threads) {
  return {profile.clock_hz(), zerin_profile::phases::phase_work(profile, shared_clock, threads),
          zerin_profile::phases::barrier_arrivals(profile, shared_clock, threads)};
}

// Takes the report itself so the phase fields can capture its clock and its arrivals; the report
// must outlive the returned fields.
std::vector<Field<PhasesReport>> phases_fields(const PhasesReport& report) {
  using R = PhasesReport;
  return {
      field<R>("clock_hz", Unit::Hz, "", "The tiles' clock frequency.", &R::clock_hz),
      list_of<R>("phases", "Every phase, in order of start (section `phases`).",
                 phase_fields(report.clock_hz, report.arrivals), &R::phases),
  };
}

}  // namespace zerin_report

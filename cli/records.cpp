/*
 * Builds the field lists that turn profile records into output: for each column a list gives a
 * JSON name, a table header, a display kind and an accessor, which is either a member pointer
 * passed through member() or a lambda passed through field(). A record with nested parts renders
 * them by calling another list. So report_fields reaches group_fields and sample_fields,
 * phase_fields reaches kernel_fields and barrier_fields, and the wait, calibration and finding
 * lists reach their own sub-lists. Many figures appear twice: once under a JSON name with no
 * header, as an exact or signed number, and once as an unnamed column with a header, rounded or
 * formatted as text. Lists that take clock_hz, arrivals or path_cycles capture them into their
 * lambdas, so a span of arrivals must outlive every use of the list built from it.
 */
#include "cli/records.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "profile/time_base.h"

namespace zerin_cli {

using zerin_profile::CalibrationDatabase;
using zerin_profile::CalibrationMeasurement;
using zerin_profile::ExchangeActivitySummary;
using zerin_profile::ExchangeBoundary;
using zerin_profile::GroupBy;
using zerin_profile::GroupSummary;
using zerin_profile::QueryReport;
using zerin_profile::SampleRecord;
using zerin_profile::phases::BarrierGain;
using zerin_profile::phases::BarrierWait;
using zerin_profile::phases::KernelWait;
using zerin_profile::phases::KernelWork;
using zerin_profile::phases::PathKernel;
using zerin_profile::phases::PathKind;
using zerin_profile::phases::PathSegment;
using zerin_profile::phases::PathSegmentKind;
using zerin_profile::phases::PhaseWork;
using zerin_profile::phases::TileWait;
using zerin_profile::phases::WaitBlame;
using zerin_profile::phases::WhatIf;

namespace {

// Turns a dimension map into a JSON object of name to string value. Keys come out in std::map
// order, which is sorted by name.
Json dimensions_json(const std::map<std::string, std::string>& dimensions) {
  // Starting from an explicit object means an empty map yields an empty object instead of a
  // default-constructed Json.
  Json object = Json::object();
  for (const auto& [name, value] : dimensions) {
    object[name] = value;
  }
  return object;
}

// "name=value name=value", in name order.
std::string dimensions_text(const std::map<std::string, std::string>& dimensions) {
  std::string text;
  for (const auto& [name, value] : dimensions) {
    // A space goes in before every pair except the first. {a:1, b:2} gives "a=1 b=2", and an empty
    // map gives an empty string.
    if (!text.empty()) {
      text += ' ';
    }
    text.append(name).append(1, '=').append(value);
  }
  return text;
}

// The table header of the group column under each grouping.
std::string group_header(GroupBy group_by) {
  // Each GroupBy enumerator has its own header. The return after the switch only covers a value
  // outside the enumerators.
  switch (group_by) {
    case GroupBy::Kind:
      return "kind";
    case GroupBy::Kernel:
      return "kernel";
    case GroupBy::Operation:
      return "operation";
    case GroupBy::Phase:
      return "epoch/phase";
    case GroupBy::Tile:
      return "tile";
    case GroupBy::Metadata:
      return "metadata value";
  }
  return "group";
}

// A group as its table column shows it: phase groups as epoch/phase and tile
// groups by number, from the dimensions; the others by name.
std::string group_text(GroupBy group_by, const GroupSummary& group) {
  // Looks a dimension up by name and returns a copy of its value, or nullopt when the group lacks
  // it.
  const auto dimension = [&group](const char* name) -> std::optional<std::string> {
    const auto found = group.dimensions.find(name);
    return found == group.dimensions.end() ? std::nullopt : std::optional(found->second);
  };
  // Both epoch and phase must be present. With either one missing, the phase group falls through
  // to its name, as does a tile group without physicalTile.
  if (group_by == GroupBy::Phase) {
    const auto epoch = dimension("epoch");
    const auto phase = dimension("phase");
    if (epoch && phase) {
      return *epoch + "/" + *phase;
    }
  } else if (group_by == GroupBy::Tile) {
    if (const auto tile = dimension("physicalTile")) {
      return *tile;
    }
  }
  return group.name;
}

// Record cannot be deduced from the arguments, so callers write field<R>(...) while Function is
// deduced. in_json defaults to true. The callers that pass false do so for columns whose data this
// file also emits elsewhere in the same record, for example inside the nested exchange object or
// the blame list.
template <typename Record, typename Function>
Field<Record> field(std::string name, std::string header, Kind kind, Function function,
                    bool in_json = true) {
  return {std::move(name), std::move(header), kind, function, in_json};
}

}  // namespace

// Formats a barrier as epoch/phase. A barrier with no phase is shown as open, so epoch 3 with
// phase 7 gives "3/7" and epoch 3 without a phase gives "3/open". The sample, barrier, phase,
// wait, path, gain, diff and place texts all use it.
std::string barrier_text(std::uint32_t epoch, std::optional<std::uint32_t> phase) {
  return phase ? fmt::format("{}/{}", epoch, *phase) : fmt::format("{}/open", epoch);
}

// group_by is captured so that the nested group list uses the same header and group text as the
// grouping that produced the report.
std::vector<Field<QueryReport>> report_fields(GroupBy group_by) {
  using R = QueryReport;
  return {
      member("clock_hz", "clock Hz", Kind::Count, &R::clock_hz),
      member("tile_count", "tiles", Kind::Count, &R::tile_count),
      member("sample_count", "samples", Kind::Count, &R::sample_count),
      member("matched_sample_count", "matched samples", Kind::Count, &R::matched_sample_count),
      member("profile_span_cycles", "span", Kind::Cycles, &R::profile_span_cycles),
      member("profile_span_ms", "span ms", Kind::Ms, &R::profile_span_ms),
      member("at_offset", "at offset", Kind::Cycles, &R::at_offset),
      field<R>("groups", "", Kind::Nested,
               [group_by](const R& report) {
                 // The groups are rendered as a JSON list through group_fields, viewed as a span
                 // over the report's vector without copying it.
                 return value_of(list_json(group_fields(group_by),
                                           std::span<const GroupSummary>(report.groups)));
               }),
      field<R>("samples", "", Kind::Nested,
               [](const R& report) {
                 // The nested samples take their clock from the report itself, so each sample's
                 // duration_ms uses report.clock_hz.
                 return value_of(list_json(sample_fields(report.clock_hz),
                                           std::span<const SampleRecord>(report.samples)));
               }),
  };
}

// The group's name is kept only as a JSON field with no header. The unnamed column after it shows
// the group_text form under the grouping's header, for example "2/5" under "epoch/phase" for a
// phase group.
std::vector<Field<GroupSummary>> group_fields(GroupBy group_by) {
  using R = GroupSummary;
  return {
      member("name", "", Kind::Text, &R::name),
      field<R>("", group_header(group_by), Kind::Text,
               [group_by](const R& group) { return value_of(group_text(group_by, group)); }),
      field<R>("dimensions", "", Kind::Nested,
               [](const R& group) { return value_of(dimensions_json(group.dimensions)); }),
      member("sample_count", "samples", Kind::Count, &R::sample_count),
      member("tile_count", "tiles", Kind::Count, &R::tile_count),
      member("phase_count", "", Kind::Count, &R::phase_count),
      member("phase_cycles", "phase cycles", Kind::Cycles, &R::phase_cycles),
      member("phase_ms", "phase ms", Kind::Ms, &R::phase_ms),
      member("work_cycles", "work cycles", Kind::Cycles, &R::work_cycles),
      member("average_active_tiles", "active tiles", Kind::Decimal, &R::average_active_tiles),
      member("useful_cycles", "", Kind::Decimal, &R::useful_cycles),
      member("estimated_work_cycles", "", Kind::Cycles, &R::estimated_work_cycles),
      member("useful_utilization", "useful", Kind::Percent, &R::useful_utilization),
      member("work_lane_occupancy", "lane occupancy", Kind::Percent, &R::work_lane_occupancy),
      member("device_useful_utilization", "device useful", Kind::Percent,
             &R::device_useful_utilization),
      member("mean_cycles", "", Kind::Decimal, &R::mean_cycles),
      member("p50_cycles", "p50", Kind::Cycles, &R::p50_cycles),
      member("p95_cycles", "p95", Kind::Cycles, &R::p95_cycles),
      member("maximum_cycles", "max", Kind::Cycles, &R::maximum_cycles),
      member("first_offset", "", Kind::Cycles, &R::first_offset),
      member("last_offset", "", Kind::Cycles, &R::last_offset),
  };
}

// clock_hz is captured only to convert each sample's duration into milliseconds. The other columns
// read members directly.
std::vector<Field<SampleRecord>> sample_fields(std::uint64_t clock_hz) {
  using R = SampleRecord;
  return {
      member("physical_tile", "tile", Kind::Id, &R::physical_tile),
      member("offset", "offset", Kind::Cycles, &R::offset),
      member("duration", "duration", Kind::Cycles, &R::duration),
      field<R>("duration_ms", "ms", Kind::Ms,
               [clock_hz](const R& sample) {
                 // The conversion is done per sample when the field is read, so the sample records
                 // keep only cycles.
                 return value_of(zerin_profile::cycles_to_ms(sample.duration, clock_hz));
               }),
      member("epoch", "", Kind::Id, &R::epoch),
      member("phase", "", Kind::Id, &R::phase),
      field<R>("", "epoch/phase", Kind::Text,
               [](const R& sample) { return value_of(barrier_text(sample.epoch, sample.phase)); }),
      member("kind", "kind", Kind::Text, &R::kind),
      member("operation", "operation", Kind::Text, &R::operation),
      member("kernel", "kernel", Kind::Text, &R::kernel),
      field<R>("metadata", "", Kind::Nested,
               [](const R& sample) {
                 // Metadata becomes a JSON array of {name, value} objects in the sample's own
                 // order. A sample without metadata gives an empty array, not a missing field.
                 Json list = Json::array();
                 for (const auto& entry : sample.metadata) {
                   list.push_back({{"name", entry.name}, {"value", entry.value}});
                 }
                 return value_of(std::move(list));
               }),
  };
}

// arrivals is a non-owning span that the last_tile_by_arrival lambda captures by value. The
// arrival data must therefore stay alive for as long as the returned fields are used, including
// through phase_fields, which passes it on here.
std::vector<Field<ExchangeBoundary>> barrier_fields(
    std::uint64_t clock_hz, std::span<const zerin_profile::phases::BarrierArrival> arrivals) {
  using R = ExchangeBoundary;
  return {
      member("epoch", "", Kind::Id, &R::epoch),
      member("phase", "", Kind::Id, &R::phase),
      field<R>(
          "", "epoch/phase", Kind::Text,
          [](const R& barrier) { return value_of(barrier_text(barrier.epoch, barrier.phase)); }),
      member("first_entry", "first entry", Kind::Cycles, &R::first_entry),
      member("last_entry", "last entry", Kind::Cycles, &R::last_entry),
      member("last_exit", "last exit", Kind::Cycles, &R::last_exit),
      member("last_arriving_tile", "last tile", Kind::Id, &R::last_arriving_tile),
      field<R>("last_tile_by_arrival", "last by arrival", Kind::Id,
               [arrivals](const R& barrier) {
                 // last_tile_by_arrival is not stored on the barrier. It is computed from the
                 // barrier and the arrival list each time the field is read, and it sits beside
                 // the stored last_arriving_tile.
                 return value_of(zerin_profile::phases::other_last_tile(barrier, arrivals));
               }),
      member("arrival_spread_cycles", "arrival spread", Kind::Cycles, &R::arrival_spread_cycles),
      field<R>("arrival_spread_ms", "spread ms", Kind::Ms,
               [clock_hz](const R& barrier) {
                 // The arrival spread is stored in cycles and converted with this list's clock, so
                 // the same barrier shows different milliseconds under a different clock_hz.
                 return value_of(
                     zerin_profile::cycles_to_ms(barrier.arrival_spread_cycles, clock_hz));
               }),
      member("after_last_arrival_cycles", "after last arrival", Kind::Cycles,
             &R::after_last_arrival_cycles),
      member("scheduled_event_cycles", "scheduled", Kind::Cycles, &R::scheduled_event_cycles),
  };
}

// Returns the note lines printed under a barrier table. marked is the number of barriers flagged
// in the "last by arrival" column and all is the number of barriers shown.
std::vector<std::string> last_tile_note(std::size_t marked, std::size_t all) {
  // With nothing marked there is no note at all, so an empty vector is returned rather than a zero
  // count.
  if (marked == 0) {
    return {};
  }
  // With marked 2 and all 10, the first line begins "2 of 10 barriers are marked". The second line
  // is fixed text.
  return {fmt::format("{} of {} barriers are marked in \"last by arrival\": the tile whose sample "
                      "started last had arrived earlier, through a marked synchronization step "
                      "before its exchange step, or samples of the barrier were dropped (of zero "
                      "length on the axis).",
                      marked, all),
          "A tile arrives when its first kept sample of a barrier starts; waits, critical-path, "
          "what-if, diff, the report and the trace name the last tile by arrival."};
}

// Several JSON names differ from the members they read. after_last_arrival_cycles reads
// measured_phase_cycles, arrival_spread_cycles reads arrival_wait_cycles and overrun_cycles reads
// phase_boundary_cycles. Renaming either side changes what the output reports under that name.
std::vector<Field<ExchangeActivitySummary>> summary_fields() {
  using R = ExchangeActivitySummary;
  return {
      member("exchange_samples", "exchange samples", Kind::Count, &R::exchange_samples),
      member("described_samples", "described samples", Kind::Count, &R::described_samples),
      member("send_intervals", "send intervals", Kind::Count, &R::send_intervals),
      member("receive_intervals", "receive intervals", Kind::Count, &R::receive_intervals),
      member("partner_busy_intervals", "partner-busy intervals", Kind::Count,
             &R::partner_busy_intervals),
      member("estimated_send_work_cycles", "estimated send work", Kind::TileCycles,
             &R::estimated_send_work_cycles),
      member("estimated_receive_work_cycles", "estimated receive work", Kind::TileCycles,
             &R::estimated_receive_work_cycles),
      member("estimated_simultaneous_work_cycles", "estimated simultaneous work", Kind::TileCycles,
             &R::estimated_simultaneous_work_cycles),
      member("estimated_partner_busy_work_cycles", "estimated partner-busy work", Kind::TileCycles,
             &R::estimated_partner_busy_work_cycles),
      member("estimated_idle_work_cycles", "estimated idle work", Kind::TileCycles,
             &R::estimated_idle_work_cycles),
      member("scheduled_barriers", "barriers with a schedule", Kind::Count, &R::scheduled_barriers),
      member("after_last_arrival_cycles", "after last arrival, summed", Kind::Cycles,
             &R::measured_phase_cycles),
      member("scheduled_event_cycles", "scheduled, summed", Kind::Cycles,
             &R::scheduled_event_cycles),
      member("arrival_spread_cycles", "arrival spread, summed", Kind::Cycles,
             &R::arrival_wait_cycles),
      member("overrun_cycles", "overrun past schedule, summed", Kind::Cycles,
             &R::phase_boundary_cycles),
  };
}

namespace {

// The key of a phase record: its epoch and closing barrier.
std::vector<Field<PhaseWork>> phase_key_fields() {
  using R = PhaseWork;
  // phase_fields and kernel_row_fields both start from this list, so phase tables and kernel-row
  // tables lead with the same epoch/phase columns.
  return {
      member("epoch", "", Kind::Id, &R::epoch),
      member("next_exchange_phase", "", Kind::Id, &R::next_exchange_phase),
      field<R>("", "epoch/phase", Kind::Text,
               [](const R& phase) {
                 return value_of(barrier_text(phase.epoch, phase.next_exchange_phase));
               }),
  };
}

// Renders a kernel list as JSON through kernel_fields. It is shared by the kernels and
// late_tile_kernels fields of a phase.
Json kernels_json(const std::vector<KernelWork>& kernels) {
  return list_json(kernel_fields(), std::span<const KernelWork>(kernels));
}

}  // namespace

std::vector<Field<PhaseWork>> phase_fields(
    std::uint64_t clock_hz, std::span<const zerin_profile::phases::BarrierArrival> arrivals) {
  using R = PhaseWork;
  // The key columns come first and everything in rest is appended after them, which fixes the
  // column order.
  std::vector<Field<R>> fields = phase_key_fields();
  // Wraps a reader of ExchangeBoundary into a field function on PhaseWork. When the phase has no
  // exchange, the field yields an empty Value instead of dereferencing the optional.
  const auto from_barrier = [](auto read) {
    return [read](const R& phase) {
      return phase.exchange ? value_of(read(*phase.exchange)) : Value();
    };
  };
  std::vector<Field<R>> rest{
      member("start", "start", Kind::Cycles, &R::start),
      member("end", "end", Kind::Cycles, &R::end),
      member("span_cycles", "span", Kind::Cycles, &R::span_cycles),
      field<R>("span_ms", "span ms", Kind::Ms,
               [clock_hz](const R& phase) {
                 return value_of(zerin_profile::cycles_to_ms(phase.span_cycles, clock_hz));
               }),
      member("work_cycles", "work", Kind::Cycles, &R::work_cycles),
      member("active_tiles", "tiles", Kind::Count, &R::active_tiles),
      member("occupancy", "occupancy", Kind::Percent, &R::occupancy),
      field<R>(
          "last_arriving_tile", "last tile", Kind::Id,
          from_barrier([](const ExchangeBoundary& barrier) { return barrier.last_arriving_tile; }),
          false),
      field<R>(
          "last_tile_by_arrival", "last by arrival", Kind::Id,
          [arrivals](const R& phase) {
            // This field is written out in full instead of through from_barrier because it also
            // needs the captured arrivals. Like the others, it is empty when there is no exchange.
            return phase.exchange
                       ? value_of(zerin_profile::phases::other_last_tile(*phase.exchange, arrivals))
                       : Value();
          },
          false),
      field<R>("exchange_last_entry", "", Kind::Cycles,
               from_barrier([](const ExchangeBoundary& barrier) { return barrier.last_entry; }),
               false),
      member("exchange_occupancy", "exchange occupancy", Kind::Percent, &R::exchange_occupancy),
      member("unattributed_before_barrier_cycles", "unattributed", Kind::Cycles,
             &R::unattributed_before_barrier_cycles),
      member("exposed_preparation_cycles", "exposed preparation", Kind::Cycles,
             &R::exposed_preparation_cycles),
      field<R>("", "top kernel", Kind::Text,
               [](const R& phase) {
                 // The top kernel is whichever kernel comes first in phase.kernels, so it depends
                 // on the order the producer gives that list. A phase with no kernels gets an
                 // empty cell.
                 return phase.kernels.empty() ? Value() : value_of(phase.kernels.front().kernel);
               }),
      field<R>("kernels", "", Kind::Nested,
               [](const R& phase) { return value_of(kernels_json(phase.kernels)); }),
      field<R>("late_tile_kernels", "", Kind::Nested,
               [](const R& phase) { return value_of(kernels_json(phase.late_tile_kernels)); }),
      field<R>("exchange", "", Kind::Nested,
               [clock_hz, arrivals](const R& phase) {
                 // The nested exchange record is built with barrier_fields, using the same clock
                 // and arrivals as this list, so it carries the three values above that passed
                 // false for in_json.
                 return phase.exchange ? value_of(record_json(barrier_fields(clock_hz, arrivals),
                                                              *phase.exchange))
                                       : Value();
               }),
  };
  // The fields of rest are copied onto the end of the key fields, and the combined list is
  // returned.
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

std::vector<Field<KernelWork>> kernel_fields() {
  using R = KernelWork;
  return {
      member("operation", "operation", Kind::Text, &R::operation),
      member("kernel", "kernel", Kind::Text, &R::kernel),
      member("samples", "samples", Kind::Count, &R::samples),
      member("tiles", "tiles", Kind::Count, &R::tiles),
      member("work_cycles", "work", Kind::Cycles, &R::work_cycles),
      member("maximum_cycles", "max", Kind::Cycles, &R::maximum_cycles),
      member("start", "start", Kind::Cycles, &R::start),
      member("end", "end", Kind::Cycles, &R::end),
  };
}

// Builds the columns of a flattened kernel row: the phase key columns followed by the kernel
// columns.
std::vector<Field<KernelRow>> kernel_row_fields() {
  // lifted re-targets each list onto KernelRow through an accessor that dereferences the row's
  // phase or kernel pointer. Both pointers must therefore be set for every row these fields read.
  std::vector<Field<KernelRow>> fields = lifted<KernelRow>(
      phase_key_fields(), [](const KernelRow& row) -> const PhaseWork& { return *row.phase; });
  const std::vector<Field<KernelRow>> kernel = lifted<KernelRow>(
      kernel_fields(), [](const KernelRow& row) -> const KernelWork& { return *row.kernel; });
  fields.insert(fields.end(), kernel.begin(), kernel.end());
  return fields;
}

// Flattens phases into one row per kernel, in phase order and then kernel order. Phases with 2 and
// 3 kernels give 5 rows, and a phase without kernels gives none.
std::vector<KernelRow> kernel_rows(const std::vector<PhaseWork>& phases) {
  std::vector<KernelRow> rows;
  for (const PhaseWork& phase : phases) {
    for (const KernelWork& kernel : phase.kernels) {
      // The rows hold addresses into phases and into each phase's kernels vector. phases must
      // outlive the rows and must not be resized or reassigned while the rows are in use.
      rows.push_back({&phase, &kernel});
    }
  }
  return rows;
}

// A calibration database shows its header values as columns and its measurements only as a nested
// JSON list.
std::vector<Field<CalibrationDatabase>> database_fields() {
  using R = CalibrationDatabase;
  return {
      member("schema_version", "", Kind::Id, &R::schema_version),
      member("target", "target", Kind::Text, &R::target),
      member("build_id", "build", Kind::Text, &R::build_id),
      member("clock_hz", "clock Hz", Kind::Count, &R::clock_hz),
      field<R>("measurements", "", Kind::Nested,
               [](const R& database) {
                 // The measurements are rendered through measurement_fields over a span of the
                 // database's own vector.
                 return value_of(
                     list_json(measurement_fields(),
                               std::span<const CalibrationMeasurement>(database.measurements)));
               }),
  };
}

// Each measurement key appears in two forms. JSON gets a nested key object, and the table gets
// separate kernel and dimensions columns, both passing false for in_json.
std::vector<Field<CalibrationMeasurement>> measurement_fields() {
  using R = CalibrationMeasurement;
  return {
      field<R>("key", "", Kind::Nested,
               [](const R& measurement) {
                 // The key object pairs the kernel name with the dimensions as a JSON object built
                 // by dimensions_json.
                 return value_of(Json{{"kernel", measurement.key.kernel},
                                      {"dimensions", dimensions_json(measurement.key.dimensions)}});
               }),
      field<R>(
          "kernel", "kernel", Kind::Text,
          [](const R& measurement) { return value_of(measurement.key.kernel); }, false),
      field<R>(
          "dimensions", "dimensions", Kind::Text,
          [](const R& measurement) {
            // The table column shows the dimensions as "name=value" pairs separated by spaces, in
            // name order.
            return value_of(dimensions_text(measurement.key.dimensions));
          },
          false),
      member("samples", "samples", Kind::Count, &R::samples),
      member("minimum_cycles", "min cycles", Kind::Cycles, &R::minimum_cycles),
      member("median_cycles", "median cycles", Kind::Cycles, &R::median_cycles),
      member("p95_cycles", "p95 cycles", Kind::Cycles, &R::p95_cycles),
      member("maximum_cycles", "max cycles", Kind::Cycles, &R::maximum_cycles),
  };
}

// Non-negative values become unsigned values, and negative values go in as a signed Json. So 5
// becomes the unsigned 5, and -5 becomes Json(-5).
Value signed_value(std::int64_t value) {
  if (value >= 0) {
    return value_of(static_cast<std::uint64_t>(value));
  }
  return value_of(Json(value));
}

std::string signed_cycles_text(std::int64_t cycles) {
  // Negated in unsigned arithmetic, which the most negative value survives.
  const auto bits = static_cast<std::uint64_t>(cycles);
  // -1200 gives bits equal to 2^64 - 1200, and 0 - bits is 1200, so the text is "-" followed by
  // cycles_text(1200).
  return cycles < 0 ? "-" + cycles_text(0 - bits) : cycles_text(bits);
}

namespace {

// Cycles that may be fractional (shares of a wait, means), in milliseconds.
double real_ms(double cycles, std::uint64_t clock_hz) {
  // A zero clock gives 0.0 instead of dividing by zero. For example, 1500 cycles at 1,500,000 Hz
  // give 1.0 ms, and negative cycles keep their sign.
  return clock_hz == 0 ? 0.0 : cycles * 1000.0 / static_cast<double>(clock_hz);
}

// Fractional cycles as a table shows them: rounded to whole cycles.
Value rounded_cycles(double cycles) {
  // Negative inputs are clamped to 0 before rounding, and llround rounds halves away from zero, so
  // 2.5 gives 3 and -4 gives 0.
  return value_of(static_cast<std::uint64_t>(std::llround(std::max(cycles, 0.0))));
}

// The kernel of a blame share: "(other)" for the part no kernel explains.
Value blamed_kernel(const std::optional<std::string>& kernel) {
  return value_of(kernel ? std::string_view(*kernel) : std::string_view("(other)"));
}

// A blame share keeps its wait as a decimal under a JSON name that differs from the member
// blamed_wait_cycles.
std::vector<Field<WaitBlame>> blame_fields() {
  using R = WaitBlame;
  return {
      member("operation", "operation", Kind::Text, &R::operation),
      field<R>("kernel", "kernel", Kind::Text,
               [](const R& share) { return blamed_kernel(share.kernel); }),
      member("blamed_wait_tile_cycles", "blamed wait (tile-cycles)", Kind::Decimal,
             &R::blamed_wait_cycles),
  };
}

std::optional<double> share_of(double part, std::uint64_t whole) {
  // Returns nullopt for a zero whole, so a zero-length path yields an empty share instead of a
  // division by zero. For example, 250 of 1000 gives 0.25.
  return whole == 0 ? std::nullopt : std::optional(part / static_cast<double>(whole));
}

// Cycles summed over `count` tiles, per tile; 0 without tiles.
double mean_of(std::uint64_t cycles, std::size_t count) {
  // For example, 900 tile-cycles over 4 tiles give 225.0.
  return count == 0 ? 0.0 : static_cast<double>(cycles) / static_cast<double>(count);
}

}  // namespace

// The last arrival column reads last_entry, and the wait columns read total_wait_cycles. The
// most_blamed_* fields repeat the first entry of the nested blame list and pass false for in_json.
std::vector<Field<BarrierWait>> barrier_wait_fields(std::uint64_t clock_hz) {
  using R = BarrierWait;
  // Wraps a reader of one WaitBlame into a field that reads the first blame entry. A barrier with
  // an empty blame list gives an empty Value.
  const auto most_blamed = [](auto read) {
    return [read](const R& barrier) {
      return barrier.blame.empty() ? Value() : read(barrier.blame.front());
    };
  };
  return {
      member("epoch", "", Kind::Id, &R::epoch),
      member("phase", "", Kind::Id, &R::phase),
      field<R>(
          "", "epoch/phase", Kind::Text,
          [](const R& barrier) { return value_of(barrier_text(barrier.epoch, barrier.phase)); }),
      member("participants", "tiles", Kind::Count, &R::participants),
      member("first_arrival", "first arrival", Kind::Cycles, &R::first_arrival),
      member("last_arrival", "last arrival", Kind::Cycles, &R::last_entry),
      member("last_exit", "", Kind::Cycles, &R::last_exit),
      member("last_arriving_tile", "last tile", Kind::Id, &R::last_arriving_tile),
      member("spread_cycles", "spread", Kind::Cycles, &R::spread_cycles),
      member("slack_cycles", "slack", Kind::Cycles, &R::slack_cycles),
      member("lateness_cycles", "lateness", Kind::Cycles, &R::lateness_cycles),
      member("wait_tile_cycles", "wait (tile-cycles)", Kind::TileCycles, &R::total_wait_cycles),
      field<R>("wait_tile_ms", "wait (tile-ms)", Kind::Ms,
               [clock_hz](const R& barrier) {
                 return value_of(zerin_profile::cycles_to_ms(barrier.total_wait_cycles, clock_hz));
               }),
      field<R>("mean_wait_cycles", "", Kind::Decimal,
               [](const R& barrier) {
                 // The JSON mean keeps fractions, so 1000 tile-cycles over 3 participants give
                 // 333.33... Zero participants give 0.
                 return value_of(mean_of(barrier.total_wait_cycles, barrier.participants));
               }),
      field<R>("", "mean wait", Kind::Cycles,
               [](const R& barrier) {
                 // The table shows the same mean rounded to whole cycles, so the example above
                 // shows as 333.
                 return rounded_cycles(mean_of(barrier.total_wait_cycles, barrier.participants));
               }),
      field<R>("most_blamed_operation", "", Kind::Text,
               most_blamed([](const WaitBlame& share) { return value_of(share.operation); }),
               false),
      field<R>("most_blamed_kernel", "most blamed", Kind::Text,
               most_blamed([](const WaitBlame& share) { return blamed_kernel(share.kernel); }),
               false),
      field<R>(
          "most_blamed_tile_cycles", "", Kind::Decimal,
          most_blamed([](const WaitBlame& share) { return value_of(share.blamed_wait_cycles); }),
          false),
      field<R>("", "blamed (tile-cycles)", Kind::TileCycles,
               most_blamed([](const WaitBlame& share) {
                 // Only this rounded column of the most-blamed share goes to both outputs. The
                 // exact decimal above passes false for in_json.
                 return rounded_cycles(share.blamed_wait_cycles);
               })),
      field<R>("blame", "", Kind::Nested,
               [](const R& barrier) {
                 // The full blame list is nested through blame_fields, in the order the barrier
                 // holds it.
                 return value_of(
                     list_json(blame_fields(), std::span<const WaitBlame>(barrier.blame)));
               }),
  };
}

// Each tile row shows how often the tile was last and both sides of its waiting: the wait it
// endured and the tile-cycles of waiting it imposed, also in milliseconds.
std::vector<Field<TileWait>> tile_wait_fields(std::uint64_t clock_hz) {
  using R = TileWait;
  return {
      member("physical_tile", "tile", Kind::Id, &R::physical_tile),
      member("barriers", "barriers", Kind::Count, &R::barriers),
      member("times_last", "times last", Kind::Count, &R::times_last),
      member("last_share", "last", Kind::Percent, &R::last_share),
      member("wait_endured_cycles", "wait endured", Kind::Cycles, &R::wait_endured_cycles),
      member("wait_imposed_tile_cycles", "wait imposed (tile-cycles)", Kind::TileCycles,
             &R::wait_imposed_cycles),
      field<R>("wait_imposed_tile_ms", "imposed (tile-ms)", Kind::Ms,
               [clock_hz](const R& tile) {
                 return value_of(zerin_profile::cycles_to_ms(tile.wait_imposed_cycles, clock_hz));
               }),
  };
}

// A kernel wait shows (other) where no kernel is named. Its blamed wait appears as an exact
// decimal in JSON and rounded in the table.
std::vector<Field<KernelWait>> kernel_wait_fields(std::uint64_t clock_hz) {
  using R = KernelWait;
  return {
      member("operation", "operation", Kind::Text, &R::operation),
      field<R>("kernel", "kernel", Kind::Text,
               [](const R& kernel) { return blamed_kernel(kernel.kernel); }),
      member("blamed_wait_tile_cycles", "", Kind::Decimal, &R::blamed_wait_cycles),
      field<R>("", "blamed wait (tile-cycles)", Kind::TileCycles,
               [](const R& kernel) { return rounded_cycles(kernel.blamed_wait_cycles); }),
      field<R>("blamed_wait_tile_ms", "blamed (tile-ms)", Kind::Ms,
               [clock_hz](const R& kernel) {
                 // real_ms is used here because the blamed wait is fractional. A zero clock gives
                 // 0.0 ms.
                 return value_of(real_ms(kernel.blamed_wait_cycles, clock_hz));
               }),
      member("share_of_wait", "of all wait", Kind::Percent, &R::share_of_wait),
      member("barriers_blamed", "barriers", Kind::Count, &R::barriers_blamed),
  };
}

namespace {

// The figures a pair and a kind on the critical path share.
template <typename R>
std::vector<Field<R>> on_path_fields(std::uint64_t clock_hz, std::uint64_t path_cycles) {
  // The columns shared by path kernels and path kinds. path_cycles is the length of the whole
  // path, captured so that each row's share can be computed when it is read.
  return {
      member("on_path_cycles", "on path", Kind::Cycles, &R::on_path_cycles),
      field<R>("on_path_ms", "on path ms", Kind::Ms,
               [clock_hz](const R& row) {
                 return value_of(zerin_profile::cycles_to_ms(row.on_path_cycles, clock_hz));
               }),
      field<R>("share_of_path", "of path", Kind::Percent,
               [path_cycles](const R& row) {
                 // For example, 300 cycles on a 1200-cycle path give 0.25. A zero path_cycles
                 // gives an empty share.
                 return value_of(share_of(static_cast<double>(row.on_path_cycles), path_cycles));
               }),
      member("imbalance_cycles", "", Kind::Decimal, &R::imbalance_cycles),
      field<R>("", "imbalance", Kind::Cycles,
               [](const R& row) { return rounded_cycles(row.imbalance_cycles); }),
  };
}

}  // namespace

// The operation and kernel columns lead, followed by the shared on-path figures.
std::vector<Field<PathKernel>> path_kernel_fields(std::uint64_t clock_hz,
                                                  std::uint64_t path_cycles) {
  using R = PathKernel;
  std::vector<Field<R>> fields{
      member("operation", "operation", Kind::Text, &R::operation),
      member("kernel", "kernel", Kind::Text, &R::kernel),
  };
  const std::vector<Field<R>> rest = on_path_fields<R>(clock_hz, path_cycles);
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

std::vector<Field<PathKind>> path_kind_fields(std::uint64_t clock_hz, std::uint64_t path_cycles) {
  using R = PathKind;
  // A path kind leads with its kind name, followed by the same on-path figures as a path kernel.
  std::vector<Field<R>> fields{member("kind", "kind", Kind::Text, &R::kind)};
  const std::vector<Field<R>> rest = on_path_fields<R>(clock_hz, path_cycles);
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

// Each path segment shows where and when it ran, with its length in cycles and milliseconds.
std::vector<Field<PathSegment>> path_segment_fields(std::uint64_t clock_hz) {
  using R = PathSegment;
  return {
      field<R>("kind", "segment", Kind::Text,
               [](const R& segment) {
                 // Only PathSegmentKind::Tile shows as "tile". Every other kind shows as
                 // "barrier".
                 return value_of(
                     std::string_view(segment.kind == PathSegmentKind::Tile ? "tile" : "barrier"));
               }),
      member("epoch", "", Kind::Id, &R::epoch),
      member("phase", "", Kind::Id, &R::phase),
      field<R>(
          "", "epoch/phase", Kind::Text,
          [](const R& segment) { return value_of(barrier_text(segment.epoch, segment.phase)); }),
      member("tile", "tile", Kind::Id, &R::tile),
      member("start", "start", Kind::Cycles, &R::start),
      member("end", "end", Kind::Cycles, &R::end),
      member("length_cycles", "length", Kind::Cycles, &R::length_cycles),
      field<R>("length_ms", "length ms", Kind::Ms,
               [clock_hz](const R& segment) {
                 return value_of(zerin_profile::cycles_to_ms(segment.length_cycles, clock_hz));
               }),
  };
}

// The spans appear in cycles with headers and in milliseconds under JSON names only. The gain can
// be negative, so it goes through the signed helpers.
std::vector<Field<WhatIf>> what_if_fields(std::uint64_t clock_hz) {
  using R = WhatIf;
  return {
      member("measured_span_cycles", "measured span", Kind::Cycles, &R::measured_span_cycles),
      field<R>("measured_span_ms", "", Kind::Ms,
               [clock_hz](const R& answer) {
                 return value_of(
                     zerin_profile::cycles_to_ms(answer.measured_span_cycles, clock_hz));
               }),
      member("predicted_span_cycles", "predicted span", Kind::Cycles, &R::predicted_span_cycles),
      field<R>("predicted_span_ms", "", Kind::Ms,
               [clock_hz](const R& answer) {
                 return value_of(
                     zerin_profile::cycles_to_ms(answer.predicted_span_cycles, clock_hz));
               }),
      field<R>("gain_cycles", "", Kind::Cycles,
               [](const R& answer) { return signed_value(answer.gain_cycles); }),
      field<R>("", "gain", Kind::Cycles,
               [](const R& answer) {
                 // The table shows the signed gain as text with a unit, so -1200 shows as "-" plus
                 // cycles_text(1200) plus " cycles".
                 return value_of(signed_cycles_text(answer.gain_cycles) + " cycles");
               }),
      field<R>("gain_ms", "gain ms", Kind::Ms,
               [clock_hz](const R& answer) {
                 // The gain is cast to double and converted with real_ms, so a negative gain keeps
                 // its sign. For example, -3000 cycles at 1,000,000 Hz give -3.0 ms.
                 return value_of(real_ms(static_cast<double>(answer.gain_cycles), clock_hz));
               }),
      member("gain_share", "gain of span", Kind::Percent, &R::gain_share),
      member("model_violations", "model violations", Kind::Count, &R::model_violations),
  };
}

std::vector<Field<BarrierGain>> barrier_gain_fields() {
  using R = BarrierGain;
  // Builds a pair of fields for a signed member: a named JSON field holding the signed number with
  // no header, and an unnamed column under the given header holding its text.
  const auto signed_field = [](std::string name, std::string header, std::int64_t R::*pointer) {
    return std::vector<Field<R>>{
        field<R>(std::move(name), "", Kind::Cycles,
                 [pointer](const R& barrier) { return signed_value(barrier.*pointer); }),
        field<R>(
            "", std::move(header), Kind::Cycles,
            [pointer](const R& barrier) { return value_of(signed_cycles_text(barrier.*pointer)); }),
    };
  };
  std::vector<Field<R>> fields{
      member("epoch", "", Kind::Id, &R::epoch),
      member("phase", "", Kind::Id, &R::phase),
      field<R>(
          "", "epoch/phase", Kind::Text,
          [](const R& barrier) { return value_of(barrier_text(barrier.epoch, barrier.phase)); }),
      member("last_arrival", "last arrival", Kind::Cycles, &R::last_entry),
  };
  // The three pairs are appended in this order, which sets the column order after last arrival:
  // predicted, moved, own gain.
  for (auto more : {signed_field("predicted_last_arrival", "predicted", &R::predicted_last_entry),
                    signed_field("moved_cycles", "moved", &R::moved_cycles),
                    signed_field("gain_cycles", "own gain", &R::gain_cycles)}) {
    fields.insert(fields.end(), more.begin(), more.end());
  }
  return fields;
}

// Findings carry their places twice: as a JSON list of objects and as one text column that passes
// false for in_json. The two fields share the name "places".
std::vector<Field<zerin_profile::Finding>> finding_fields() {
  using R = zerin_profile::Finding;
  return {
      field<R>("severity", "severity", Kind::Text,
               [](const R& finding) {
                 // The severity is shown by its name from the profile library, not as a number.
                 return value_of(zerin_profile::severity_name(finding.severity));
               }),
      member("code", "code", Kind::Text, &R::code),
      member("count", "count", Kind::Count, &R::count),
      field<R>("places", "", Kind::Nested,
               [](const R& finding) {
                 Json list = Json::array();
                 for (const zerin_profile::FindingPlace& place : finding.places) {
                   // Each place becomes an object with all four keys. Each optional part goes
                   // through value_of and json_value, so a missing part still has its key.
                   list.push_back({{"tile", json_value(value_of(place.tile))},
                                   {"sample", json_value(value_of(place.sample))},
                                   {"epoch", json_value(value_of(place.epoch))},
                                   {"phase", json_value(value_of(place.phase))}});
                 }
                 return value_of(std::move(list));
               }),
      field<R>(
          "places", "places", Kind::Text,
          [](const R& finding) { return value_of(places_text(finding)); }, false),
      member("explanation", "explanation", Kind::Text, &R::explanation),
  };
}

// Joins a finding's places into one line separated by commas. For example, tile 4 with sample 12
// at epoch 3 phase 7 gives "tile 4 sample 12 at 3/7".
std::string places_text(const zerin_profile::Finding& finding) {
  std::string text;
  for (const zerin_profile::FindingPlace& place : finding.places) {
    std::string part;
    // The tile, sample and barrier parts are added only when present.
    if (place.tile) {
      part = fmt::format("tile {}", *place.tile);
    }
    if (place.sample) {
      part += fmt::format(" sample {}", *place.sample);
    }
    // The barrier part needs both epoch and phase. It reads "barrier 3/7" when nothing came before
    // it and " at 3/7" after a tile or sample.
    if (place.epoch && place.phase) {
      part += fmt::format("{}{}", part.empty() ? "barrier " : " at ",
                          barrier_text(*place.epoch, place.phase));
    }
    // Each place after the first is preceded by ", ".
    text += (text.empty() ? "" : ", ") + part;
  }
  // When the finding counts more occurrences than it lists places, an ellipsis marks the rest. For
  // example, count 5 with places for tiles 1 and 2 gives "tile 1, tile 2, ...". An empty text
  // never gets one.
  if (finding.count > finding.places.size() && !text.empty()) {
    text += ", ...";
  }
  return text;
}

// Forwards to the profile library's grouping_name so that callers of this module can name a diff
// grouping without calling it themselves.
std::string_view grouping_name(zerin_profile::DiffGrouping grouping) {
  return zerin_profile::grouping_name(grouping);
}

namespace {

// Returns a field that reads one side of a row, absent when the row lacks
// that side.
template <typename Row, typename Side, typename Read>
Field<Row> side_field(std::string name, std::string header, Kind kind,
                      std::optional<Side> Row::*side, Read read) {
  return field<Row>(std::move(name), std::move(header), kind, [side, read](const Row& row) {
    // side is a pointer to a std::optional member of Row. read receives the side's value only when
    // it is present, and its result must be something value_of accepts.
    return row.*side ? value_of(read(*(row.*side))) : Value();
  });
}

// Returns "low-high" for a range, or the one number when both are equal.
std::string range_text(std::uint64_t low, std::uint64_t high) {
  // Equal bounds give one number, for example 100 and 100 give "100", while 100 and 140 give the
  // two texts joined by "-".
  return low == high ? cycles_text(low) : cycles_text(low) + "-" + cycles_text(high);
}

std::string sides_text(bool base, bool next) {
  // Both sides present gives "both". With the base side present and the new side absent it gives
  // "base", and with no base side it gives "new".
  return base && next ? "both" : base ? "base" : "new";
}

}  // namespace

// The grouping picks the leading key columns, and the rest of the list is the same for every
// grouping. ranges and band only decide whether the work-range and base-band text columns get a
// header; when false, those columns have an empty header.
std::vector<Field<zerin_profile::GroupDiff>> group_diff_fields(zerin_profile::DiffGrouping grouping,
                                                               bool ranges, bool band) {
  using R = zerin_profile::GroupDiff;
  using S = zerin_profile::GroupSide;
  using zerin_profile::DiffGrouping;
  std::vector<Field<R>> fields;
  const auto name = [](const R& group) { return value_of(group.key.name); };
  // Operation-kernel, kernel and kind groupings take their group name from key.name. Only the
  // phase grouping shows epoch and phase instead of a name.
  switch (grouping) {
    case DiffGrouping::OperationKernel:
      fields.push_back(field<R>("operation", "operation", Kind::Text,
                                [](const R& group) { return value_of(group.key.operation); }));
      fields.push_back(field<R>("kernel", "kernel", Kind::Text, name));
      break;
    case DiffGrouping::Kernel:
      fields.push_back(field<R>("kernel", "kernel", Kind::Text, name));
      break;
    case DiffGrouping::Kind:
      fields.push_back(field<R>("kind", "kind", Kind::Text, name));
      break;
    case DiffGrouping::Phase:
      fields.push_back(field<R>("epoch", "", Kind::Id,
                                [](const R& group) { return value_of(group.key.epoch); }));
      fields.push_back(field<R>("phase", "", Kind::Id,
                                [](const R& group) { return value_of(group.key.phase); }));
      fields.push_back(field<R>("", "epoch/phase", Kind::Text, [](const R& group) {
        return value_of(barrier_text(group.key.epoch, group.key.phase));
      }));
      break;
  }
  // Pointers to the optional base and new sides, handed to side_field so that each side's columns
  // are empty when the group is missing from that run.
  const auto base = &R::base;
  const auto next = &R::next;
  // Reads the low or high end of the median-change interval. A group without an interval gives an
  // empty Value for both ends.
  const auto interval_end = [](bool high) {
    return [high](const R& group) {
      return group.median_change_interval ? value_of(high ? group.median_change_interval->high
                                                          : group.median_change_interval->low)
                                          : Value();
    };
  };
  // For each figure the base column comes before the new one, followed by the change. Columns with
  // an empty header appear only in JSON.
  std::vector<Field<R>> rest{
      field<R>("change", "change", Kind::Text,
               [](const R& group) { return value_of(zerin_profile::change_name(group.change)); }),
      field<R>("significant", "", Kind::Text,
               [](const R& group) { return value_of(Json(group.significant)); }),
      side_field("base_samples", "base samples", Kind::Count, base,
                 [](const S& side) { return side.samples; }),
      side_field("new_samples", "new samples", Kind::Count, next,
                 [](const S& side) { return side.samples; }),
      side_field("base_p50_cycles", "base p50", Kind::Cycles, base,
                 [](const S& side) { return side.p50_cycles; }),
      side_field("new_p50_cycles", "new p50", Kind::Cycles, next,
                 [](const S& side) { return side.p50_cycles; }),
      member("median_change_cycles", "p50 change", Kind::Cycles, &R::median_change_cycles),
      member("median_change", "p50 change %", Kind::Change, &R::median_change),
      field<R>("median_change_low_cycles", "", Kind::Cycles, interval_end(false)),
      field<R>("median_change_high_cycles", "", Kind::Cycles, interval_end(true)),
      field<R>("", "95% interval", Kind::Text,
               [](const R& group) {
                 // Without an interval the column is empty. Otherwise both ends are formatted as
                 // Cycles cells and joined with " .. ".
                 if (!group.median_change_interval) {
                   return Value();
                 }
                 return value_of(fmt::format(
                     "{} .. {}",
                     table_cell(Kind::Cycles, value_of(group.median_change_interval->low)),
                     table_cell(Kind::Cycles, value_of(group.median_change_interval->high))));
               }),
      field<R>("p_value", "", Kind::Decimal,
               [](const R& group) { return group.test ? value_of(group.test->p_value) : Value(); }),
      field<R>("", "p-value", Kind::Text,
               [](const R& group) {
                 if (!group.test) {
                   return Value();
                 }
                 const double p = group.test->p_value;
                 // P-values below 0.0001 show as "<0.0001", and others show with four decimals, so
                 // 0.01234 gives "0.0123". JSON keeps the exact value in p_value.
                 return value_of(p < 0.0001 ? std::string("<0.0001") : fmt::format("{:.4f}", p));
               }),
      field<R>("u", "", Kind::Decimal,
               [](const R& group) { return group.test ? value_of(group.test->u) : Value(); }),
      field<R>("test", "test", Kind::Text,
               [](const R& group) {
                 if (!group.test) {
                   return Value();
                 }
                 // TestMethod::Exact shows as "exact", and any other method shows as "normal".
                 return value_of(std::string_view(
                     group.test->method == zerin_profile::TestMethod::Exact ? "exact" : "normal"));
               }),
      side_field("base_phase_cycles", "base phase", Kind::Cycles, base,
                 [](const S& side) { return side.phase_cycles; }),
      side_field("new_phase_cycles", "new phase", Kind::Cycles, next,
                 [](const S& side) { return side.phase_cycles; }),
      member("phase_change_cycles", "phase change", Kind::Cycles, &R::phase_change_cycles),
      member("phase_change", "", Kind::Change, &R::phase_change),
      side_field("base_work_cycles", "", Kind::Cycles, base,
                 [](const S& side) { return side.work_cycles; }),
      side_field("new_work_cycles", "", Kind::Cycles, next,
                 [](const S& side) { return side.work_cycles; }),
      member("work_change_cycles", "", Kind::Cycles, &R::work_change_cycles),
      side_field("base_work_low_cycles", "", Kind::Cycles, base,
                 [](const S& side) { return side.work_low; }),
      side_field("base_work_high_cycles", "", Kind::Cycles, base,
                 [](const S& side) { return side.work_high; }),
      side_field("new_work_low_cycles", "", Kind::Cycles, next,
                 [](const S& side) { return side.work_low; }),
      side_field("new_work_high_cycles", "", Kind::Cycles, next,
                 [](const S& side) { return side.work_high; }),
      side_field("", ranges ? "base work range" : "", Kind::Text, base,
                 [](const S& side) { return range_text(side.work_low, side.work_high); }),
      side_field("", ranges ? "new work range" : "", Kind::Text, next,
                 [](const S& side) { return range_text(side.work_low, side.work_high); }),
      side_field("base_durations", "", Kind::Count, base,
                 [](const S& side) { return side.durations; }),
      side_field("new_durations", "", Kind::Count, next,
                 [](const S& side) { return side.durations; }),
      side_field("base_p95_cycles", "", Kind::Cycles, base,
                 [](const S& side) { return side.p95_cycles; }),
      side_field("new_p95_cycles", "", Kind::Cycles, next,
                 [](const S& side) { return side.p95_cycles; }),
      side_field("base_maximum_cycles", "", Kind::Cycles, base,
                 [](const S& side) { return side.maximum_cycles; }),
      side_field("new_maximum_cycles", "", Kind::Cycles, next,
                 [](const S& side) { return side.maximum_cycles; }),
      field<R>("base_band_low_cycles", "", Kind::Cycles,
               [](const R& group) {
                 // The base band belongs to the group, not to a side, so it is read through its
                 // own optional and is empty when that optional is empty.
                 return group.base_band ? value_of(group.base_band->low) : Value();
               }),
      field<R>("base_band_high_cycles", "", Kind::Cycles,
               [](const R& group) {
                 return group.base_band ? value_of(group.base_band->high) : Value();
               }),
      field<R>("", band ? "base band" : "", Kind::Text,
               [](const R& group) {
                 return group.base_band
                            ? value_of(range_text(group.base_band->low, group.base_band->high))
                            : Value();
               }),
  };
  // The key columns chosen by the switch come first, followed by every column of rest.
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

// Barrier diffs show, for each barrier, which run it appears in, then spread, time after last
// arrival, duration and last tile for each side, with the change between them.
std::vector<Field<zerin_profile::BarrierDiff>> barrier_diff_fields() {
  using R = zerin_profile::BarrierDiff;
  using S = zerin_profile::BarrierSide;
  const auto base = &R::base;
  const auto next = &R::next;
  return {
      member("epoch", "", Kind::Id, &R::epoch),
      member("phase", "", Kind::Id, &R::phase),
      field<R>(
          "", "epoch/phase", Kind::Text,
          [](const R& barrier) { return value_of(barrier_text(barrier.epoch, barrier.phase)); }),
      field<R>("sides", "in", Kind::Text,
               [](const R& barrier) {
                 // The "in" column reflects only which sides exist, so a barrier seen in one run
                 // alone shows "base" or "new" and its other side's columns are empty.
                 return value_of(sides_text(barrier.base.has_value(), barrier.next.has_value()));
               }),
      side_field("base_spread_cycles", "base spread", Kind::Cycles, base,
                 [](const S& side) { return side.spread_cycles; }),
      side_field("new_spread_cycles", "new spread", Kind::Cycles, next,
                 [](const S& side) { return side.spread_cycles; }),
      member("spread_change_cycles", "spread change", Kind::Cycles, &R::spread_change_cycles),
      side_field("base_after_last_arrival_cycles", "base after last arrival", Kind::Cycles, base,
                 [](const S& side) { return side.after_last_arrival_cycles; }),
      side_field("new_after_last_arrival_cycles", "new after last arrival", Kind::Cycles, next,
                 [](const S& side) { return side.after_last_arrival_cycles; }),
      member("after_last_arrival_change_cycles", "after last arrival change", Kind::Cycles,
             &R::after_last_arrival_change_cycles),
      side_field("base_duration_cycles", "", Kind::Cycles, base,
                 [](const S& side) { return side.duration_cycles; }),
      side_field("new_duration_cycles", "", Kind::Cycles, next,
                 [](const S& side) { return side.duration_cycles; }),
      member("duration_change_cycles", "duration change", Kind::Cycles, &R::duration_change_cycles),
      side_field("base_last_arriving_tile", "base last tile", Kind::Id, base,
                 [](const S& side) { return side.last_arriving_tile; }),
      side_field("new_last_arriving_tile", "new last tile", Kind::Id, next,
                 [](const S& side) { return side.last_arriving_tile; }),
  };
}

// Tile diffs compare samples, work and end time for each side, with the work and end changes
// between them.
std::vector<Field<zerin_profile::TileDiff>> tile_diff_fields() {
  using R = zerin_profile::TileDiff;
  using S = zerin_profile::TileSide;
  const auto base = &R::base;
  const auto next = &R::next;
  return {
      member("physical_tile", "tile", Kind::Id, &R::physical_tile),
      field<R>("sides", "in", Kind::Text,
               [](const R& tile) {
                 return value_of(sides_text(tile.base.has_value(), tile.next.has_value()));
               }),
      side_field("base_samples", "base samples", Kind::Count, base,
                 [](const S& side) { return side.samples; }),
      side_field("new_samples", "new samples", Kind::Count, next,
                 [](const S& side) { return side.samples; }),
      side_field("base_work_cycles", "base work", Kind::Cycles, base,
                 [](const S& side) { return side.work_cycles; }),
      side_field("new_work_cycles", "new work", Kind::Cycles, next,
                 [](const S& side) { return side.work_cycles; }),
      member("work_change_cycles", "work change", Kind::Cycles, &R::work_change_cycles),
      side_field("base_end", "base end", Kind::Cycles, base,
                 [](const S& side) { return side.end; }),
      side_field("new_end", "new end", Kind::Cycles, next, [](const S& side) { return side.end; }),
      member("end_change_cycles", "end change", Kind::Cycles, &R::end_change_cycles),
  };
}

// Unlike the other diffs, both runs are read directly, with no optional, so every field always has
// a value. All fields have empty headers, so this list only names values.
std::vector<Field<zerin_profile::RunDiff>> run_diff_fields() {
  using R = zerin_profile::RunDiff;
  // Builds the base_ and new_ pair for one figure, reading run.base and run.next through the same
  // reader, so "runs" gives base_runs and new_runs.
  const auto both = [](const std::string& name, Kind kind, auto read) {
    return std::vector<Field<R>>{
        field<R>("base_" + name, "", kind,
                 [read](const R& run) { return value_of(read(run.base)); }),
        field<R>("new_" + name, "", kind,
                 [read](const R& run) { return value_of(read(run.next)); }),
    };
  };
  std::vector<Field<R>> fields;
  // Appends a whole vector of fields, which keeps the pairs and the single change fields in the
  // order they are listed below.
  const auto append = [&fields](std::vector<Field<R>> more) {
    fields.insert(fields.end(), more.begin(), more.end());
  };
  using S = zerin_profile::RunSide;
  append(both("runs", Kind::Count, [](const S& side) { return side.runs; }));
  append(both("clock_hz", Kind::Count, [](const S& side) { return side.clock_hz; }));
  append(both("samples", Kind::Count, [](const S& side) { return side.samples; }));
  append(both("span_cycles", Kind::Cycles, [](const S& side) { return side.span_cycles; }));
  append(both("span_low_cycles", Kind::Cycles, [](const S& side) { return side.span_low; }));
  append(both("span_high_cycles", Kind::Cycles, [](const S& side) { return side.span_high; }));
  // Each change field comes right after the pairs it compares, so the span change follows the span
  // and its low and high ends.
  fields.push_back(member("span_change_cycles", "", Kind::Cycles, &R::span_change_cycles));
  fields.push_back(member("span_change", "", Kind::Change, &R::span_change));
  append(both("total_spread_cycles", Kind::Cycles,
              [](const S& side) { return side.total_spread_cycles; }));
  fields.push_back(
      member("total_spread_change_cycles", "", Kind::Cycles, &R::total_spread_change_cycles));
  append(both("exchange_share", Kind::Percent, [](const S& side) { return side.exchange_share; }));
  fields.push_back(member("exchange_share_change", "", Kind::Change, &R::exchange_share_change));
  return fields;
}

}  // namespace zerin_cli

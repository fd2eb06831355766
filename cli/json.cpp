/*
 * Turns the profile library's analysis records into nlohmann ordered JSON, so keys come out in the
 * order each initializer lists them. Small helpers in the anonymous namespace build the repeated
 * pieces: optional values, dimension maps, groups, samples, barriers and kernel rows. The public
 * to_json overloads assemble those pieces into whole documents. Every key is always written, and
 * an absent optional becomes null rather than a missing key. A barrier has the same layout whether
 * it sits in the barrier list or inside a phase.
 */
#include "cli/json.h"

#include <optional>

namespace zerin_cli {
namespace {

// A present value goes through Json's own conversion and an absent one becomes null, so the key
// still appears in the output.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The input is a std::map, so names come out sorted by name even though Json keeps insertion
// order; an empty map gives {} and never null.
Json dimensions_json(const std::map<std::string, std::string>& dimensions) {
  Json object = Json::object();
  for (const auto& [name, value] : dimensions) {
    object[name] = value;
  }
  return object;
}

// Each inner pair becomes one key of the object, in the order listed; the three utilization ratios
// are the only optional fields and may be null.
Json group_json(const zerin_profile::GroupSummary& group) {
  return {
      {"name", group.name},
      {"dimensions", dimensions_json(group.dimensions)},
      {"sample_count", group.sample_count},
      {"tile_count", group.tile_count},
      {"phase_count", group.phase_count},
      {"phase_cycles", group.phase_cycles},
      {"phase_ms", group.phase_ms},
      {"work_cycles", group.work_cycles},
      {"average_active_tiles", group.average_active_tiles},
      {"useful_cycles", group.useful_cycles},
      {"estimated_work_cycles", group.estimated_work_cycles},
      {"useful_utilization", optional_json(group.useful_utilization)},
      {"work_lane_occupancy", optional_json(group.work_lane_occupancy)},
      {"device_useful_utilization", optional_json(group.device_useful_utilization)},
      {"mean_cycles", group.mean_cycles},
      {"p50_cycles", group.p50_cycles},
      {"p95_cycles", group.p95_cycles},
      {"maximum_cycles", group.maximum_cycles},
      {"first_offset", group.first_offset},
      {"last_offset", group.last_offset},
  };
}

// Metadata is written as an array of name/value objects rather than as one object, so entries keep
// the sample's order and a repeated name is not merged.
Json sample_json(const zerin_profile::SampleRecord& sample) {
  Json metadata = Json::array();
  for (const auto& entry : sample.metadata) {
    metadata.push_back({{"name", entry.name}, {"value", entry.value}});
  }
  return {
      {"physical_tile", sample.physical_tile},
      {"offset", sample.offset},
      {"duration", sample.duration},
      {"phase", sample.phase},
      {"epoch", sample.epoch},
      {"kind", sample.kind},
      {"operation", sample.operation},
      {"kernel", sample.kernel},
      {"metadata", metadata},
  };
}

// Used both for the barrier list and for a phase's own exchange, so both places show the same
// keys; only scheduled_event_cycles may be null.
Json barrier_json(const zerin_profile::ExchangeBoundary& barrier) {
  return {
      {"epoch", barrier.epoch},
      {"phase", barrier.phase},
      {"first_entry", barrier.first_entry},
      {"last_entry", barrier.last_entry},
      {"last_exit", barrier.last_exit},
      {"last_arriving_tile", barrier.last_arriving_tile},
      {"arrival_spread_cycles", barrier.arrival_spread_cycles},
      {"after_last_arrival_cycles", barrier.after_last_arrival_cycles},
      {"scheduled_event_cycles", optional_json(barrier.scheduled_event_cycles)},
  };
}

// An empty kernel list gives [] rather than null, so readers can iterate it without a check.
Json kernels_json(const std::vector<zerin_profile::phases::KernelWork>& kernels) {
  Json rows = Json::array();
  for (const auto& kernel : kernels) {
    rows.push_back({
        {"operation", kernel.operation},
        {"kernel", kernel.kernel},
        {"samples", kernel.samples},
        {"tiles", kernel.tiles},
        {"work_cycles", kernel.work_cycles},
        {"maximum_cycles", kernel.maximum_cycles},
        {"start", kernel.start},
        {"end", kernel.end},
    });
  }
  return rows;
}

}  // namespace

// Produces {"barriers": [...], "summary": {...}}; the summary's counts are copied as they are,
// with none of them optional.
Json to_json(const std::vector<zerin_profile::ExchangeBoundary>& barriers,
             const zerin_profile::ExchangeActivitySummary& summary) {
  Json list = Json::array();
  for (const auto& barrier : barriers) {
    list.push_back(barrier_json(barrier));
  }
  return {
      {"barriers", list},
      {"summary",
       {
           {"exchange_samples", summary.exchange_samples},
           {"described_samples", summary.described_samples},
           {"send_intervals", summary.send_intervals},
           {"receive_intervals", summary.receive_intervals},
           {"partner_busy_intervals", summary.partner_busy_intervals},
           {"estimated_send_work_cycles", summary.estimated_send_work_cycles},
           {"estimated_receive_work_cycles", summary.estimated_receive_work_cycles},
           {"estimated_simultaneous_work_cycles", summary.estimated_simultaneous_work_cycles},
           {"estimated_partner_busy_work_cycles", summary.estimated_partner_busy_work_cycles},
           {"estimated_idle_work_cycles", summary.estimated_idle_work_cycles},
           {"measured_phase_cycles", summary.measured_phase_cycles},
           {"scheduled_event_cycles", summary.scheduled_event_cycles},
           {"arrival_wait_cycles", summary.arrival_wait_cycles},
           {"phase_boundary_cycles", summary.phase_boundary_cycles},
       }},
  };
}

// Each phase carries two kernel lists in the same row layout; a phase with no exchange gets null
// for exchange, while exchange_occupancy and the other optionals follow optional_json.
Json to_json(const std::vector<zerin_profile::phases::PhaseWork>& phases) {
  Json list = Json::array();
  for (const auto& phase : phases) {
    list.push_back({
        {"epoch", phase.epoch},
        {"next_exchange_phase", optional_json(phase.next_exchange_phase)},
        {"start", phase.start},
        {"end", phase.end},
        {"span_cycles", phase.span_cycles},
        {"work_cycles", phase.work_cycles},
        {"active_tiles", phase.active_tiles},
        {"occupancy", phase.occupancy},
        {"exposed_preparation_cycles", optional_json(phase.exposed_preparation_cycles)},
        {"kernels", kernels_json(phase.kernels)},
        {"exchange", phase.exchange ? barrier_json(*phase.exchange) : Json(nullptr)},
        {"exchange_occupancy", optional_json(phase.exchange_occupancy)},
        {"late_tile_kernels", kernels_json(phase.late_tile_kernels)},
        {"unattributed_before_barrier_cycles", phase.unattributed_before_barrier_cycles},
    });
  }
  return list;
}

// Groups and samples are converted in the report's own order; at_offset is null when the report
// has none.
Json to_json(const zerin_profile::QueryReport& report) {
  Json groups = Json::array();
  for (const auto& group : report.groups) {
    groups.push_back(group_json(group));
  }
  Json samples = Json::array();
  for (const auto& sample : report.samples) {
    samples.push_back(sample_json(sample));
  }
  return {
      {"clock_hz", report.clock_hz},
      {"tile_count", report.tile_count},
      {"sample_count", report.sample_count},
      {"matched_sample_count", report.matched_sample_count},
      {"profile_span_cycles", report.profile_span_cycles},
      {"profile_span_ms", report.profile_span_ms},
      {"at_offset", optional_json(report.at_offset)},
      {"groups", groups},
      {"samples", samples},
  };
}

// Each measurement nests its key as {"kernel", "dimensions"}, with the dimensions sorted by name
// through dimensions_json.
Json to_json(const zerin_profile::CalibrationDatabase& database) {
  Json measurements = Json::array();
  for (const auto& measurement : database.measurements) {
    measurements.push_back({
        {"key",
         {{"kernel", measurement.key.kernel},
          {"dimensions", dimensions_json(measurement.key.dimensions)}}},
        {"samples", measurement.samples},
        {"minimum_cycles", measurement.minimum_cycles},
        {"median_cycles", measurement.median_cycles},
        {"p95_cycles", measurement.p95_cycles},
        {"maximum_cycles", measurement.maximum_cycles},
    });
  }
  return {
      {"schema_version", database.schema_version},
      {"target", database.target},
      {"build_id", database.build_id},
      {"clock_hz", database.clock_hz},
      {"measurements", measurements},
  };
}

}  // namespace zerin_cli

// The compiled part of the zerin_profile Python module: zerin_profile._native.
//
// A thin layer over the library. Each function converts its arguments, runs
// the library with the interpreter's lock released (so other Python threads,
// and other loads and analyses, run meanwhile), and lays the result out as
// columns: a dict from column name to a numpy array (numbers) or a list
// (texts, absent values, nested records). The package's Python part makes
// DataFrames of them, in a fixed column order, with categoricals and
// docstrings. Column names are the command line's JSON names
// (the report catalogue, report/), with a unit added where that name has none, so the two
// front ends read alike.
//
// The sample columns of a large profile are the one place where size matters:
// they are written straight into numpy arrays, in parallel over chunks of
// tiles, without the lock and without a Python object per sample.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/chunk_loop.h"
#include "core/compact_profile.h"
#include "core/kinds.h"
#include "core/parallel.h"
#include "export/chrome_trace.h"
#include "export/html_report.h"
#include "export/perfetto_trace.h"
#include "io/calibration_file.h"
#include "io/format_version.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "profile/calibration.h"
#include "profile/check.h"
#include "profile/diff.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "profile/time_base.h"
#include "report/calibration.h"
#include "report/diff.h"
#include "report/envelope.h"
#include "report/fields.h"

namespace {

namespace py = pybind11;

using zerin_profile::CalibrationAccumulator;
using zerin_profile::CalibrationDatabase;
using zerin_profile::CompactProfile;
using zerin_profile::Threads;
using zerin_profile::TileColumns;
using zerin_profile::phases::BarrierArrival;
using zerin_profile::phases::BarrierGain;
using zerin_profile::phases::BarrierWait;
using zerin_profile::phases::CriticalPath;
using zerin_profile::phases::KernelWait;
using zerin_profile::phases::KernelWork;
using zerin_profile::phases::PathKernel;
using zerin_profile::phases::PathKind;
using zerin_profile::phases::PathSegment;
using zerin_profile::phases::PathSegmentKind;
using zerin_profile::phases::PhaseWork;
using zerin_profile::phases::TileWait;
using zerin_profile::phases::WaitBlame;
using zerin_profile::phases::WaitReport;
using zerin_profile::phases::WhatIf;
using zerin_profile::phases::WhatIfChanges;

// Raised, as zerin_profile.ProfileError, with the library's message when a
// profile cannot be loaded or analysed.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A loaded profile and where it came from. Never changed once loaded, so any
// number of threads may analyse it at once.
struct LoadedProfile {
  CompactProfile profile;
  std::string source;                         // the path as given, or the name given for bytes
  std::optional<std::string> format_version;  // the version the input declares
};

using ProfileHandle = std::shared_ptr<LoadedProfile>;

// Raises OSError with the message: a file could not be written.
[[noreturn]] void raise_os_error(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

py::ssize_t array_size(std::size_t count) { return static_cast<py::ssize_t>(count); }

// Every count and cycle figure fits in 63 bits; the frames hold them signed so
// that differences of columns cannot wrap.
template <typename T>
std::int64_t whole(T value) {
  return static_cast<std::int64_t>(value);
}

template <typename T>
py::object optional_whole(const std::optional<T>& value) {
  return value ? py::object(py::int_(whole(*value))) : py::object(py::none());
}

// A table under construction: column name to column, one entry per record.
class Columns {
 public:
  // A column of whole numbers, as int64.
  template <typename Records, typename Read>
  void integers(const char* name, const Records& records, Read read) {
    py::array_t<std::int64_t> column(array_size(records.size()));
    auto out = column.template mutable_unchecked<1>();
    py::ssize_t row = 0;
    for (const auto& record : records) {
      out(row++) = whole(read(record));
    }
    columns_[name] = std::move(column);
  }

  // A column of real numbers, as float64; an absent value is NaN.
  template <typename Records, typename Read>
  void reals(const char* name, const Records& records, Read read) {
    py::array_t<double> column(array_size(records.size()));
    auto out = column.template mutable_unchecked<1>();
    py::ssize_t row = 0;
    for (const auto& record : records) {
      const std::optional<double> value = read(record);
      out(row++) = value.value_or(std::numeric_limits<double>::quiet_NaN());
    }
    columns_[name] = std::move(column);
  }

  // A column of Python objects: texts, optional numbers (None when absent)
  // and nested records.
  template <typename Records, typename Read>
  void objects(const char* name, const Records& records, Read read) {
    py::list column(records.size());
    std::size_t row = 0;
    for (const auto& record : records) {
      column[row++] = read(record);
    }
    columns_[name] = std::move(column);
  }

  py::dict take() { return std::move(columns_); }

 private:
  py::dict columns_;
};

py::object text(std::string_view value) { return py::str(value.data(), value.size()); }

// Metadata as a list of (name, value) pairs, in the step's order.
template <typename Entries>
py::list metadata_list(const Entries& entries) {
  py::list list(entries.size());
  std::size_t i = 0;
  for (const auto& entry : entries) {
    list[i++] = py::make_tuple(text(entry.name), text(entry.value));
  }
  return list;
}

py::dict dimensions_dict(const std::map<std::string, std::string>& dimensions) {
  py::dict dict;
  for (const auto& [name, value] : dimensions) {
    dict[text(name)] = text(value);
  }
  return dict;
}

std::string_view activity_kind_name(zerin_profile::ExchangeActivityKind kind) {
  const auto value = static_cast<std::uint16_t>(kind);
  return value < zerin_profile::kActivityKindNames.size()
             ? zerin_profile::kActivityKindNames.at(value)
             : zerin_profile::kUnknownKindName;
}

// ---- loading ----

ProfileHandle loaded_profile(zerin_profile::Result<CompactProfile> result, std::string source,
                             std::optional<std::string> format_version) {
  if (!result) {
    throw ProfileError(result.error().message);
  }
  return std::make_shared<LoadedProfile>(
      LoadedProfile{std::move(result).value(), std::move(source), std::move(format_version)});
}

// Returns the profile in the file whose path is `path` (the file system's
// bytes); `source` is the path as the caller gave it.
ProfileHandle load(const py::bytes& path, std::string source) {
  const std::string file = path;
  std::optional<zerin_profile::Result<CompactProfile>> loaded;
  std::optional<std::string> version;
  {
    const py::gil_scoped_release unlocked;
    loaded.emplace(zerin_io::load_profile(file));
    if (loaded->has_value()) {
      version = zerin_io::format_version(file);
    }
  }
  return loaded_profile(std::move(*loaded), std::move(source), std::move(version));
}

// Returns the profile held in `contents`, named `source` in messages.
ProfileHandle parse(const py::bytes& contents, std::string source) {
  // The bytes object is immutable and the caller keeps it alive.
  const auto view = static_cast<std::string_view>(contents);
  std::optional<zerin_profile::Result<CompactProfile>> loaded;
  std::optional<std::string> version;
  {
    const py::gil_scoped_release unlocked;
    loaded.emplace(zerin_io::parse_profile(view, source));
    if (loaded->has_value()) {
      version = zerin_io::format_version_in(view);
    }
  }
  return loaded_profile(std::move(*loaded), std::move(source), std::move(version));
}

// ---- the profile as it is ----

py::dict axis_facts(const LoadedProfile& loaded, bool shared_clock) {
  zerin_profile::TimeAxis axis;
  zerin_profile::CropEffect effect;
  {
    const py::gil_scoped_release unlocked;
    axis = zerin_profile::time_axis(loaded.profile, shared_clock);
    effect = zerin_profile::crop_effect(loaded.profile, axis);
  }
  py::dict facts;
  facts["axis"] = shared_clock ? "shared_clock" : "cropped";
  facts["origin"] = whole(axis.origin);
  facts["crop_cycles"] = whole(axis.crop);
  facts["dropped_samples"] = whole(effect.dropped_samples);
  facts["cut_samples"] = whole(effect.cut_samples);
  return facts;
}

py::dict info(const LoadedProfile& loaded, bool shared_clock) {
  const CompactProfile& profile = loaded.profile;
  std::size_t empty_tiles = 0;
  std::uint64_t span = 0;
  std::uint64_t spread = 0;
  {
    const py::gil_scoped_release unlocked;
    const zerin_profile::TimeAxis axis = zerin_profile::time_axis(profile, shared_clock);
    for (const TileColumns& tile : profile.tiles()) {
      if (tile.size() == 0) {
        ++empty_tiles;
      }
      for (std::size_t s = 0; s < tile.size(); ++s) {
        span = std::max(span,
                        zerin_profile::place(axis, tile.start_cycles[s], tile.end_cycles[s]).end);
      }
    }
    spread = zerin_profile::initial_sample_entry_span(profile, axis.origin);
  }
  py::dict result;
  result["format_version"] =
      loaded.format_version ? text(*loaded.format_version) : py::object(py::none());
  result["clock_hz"] = py::int_(profile.clock_hz());
  result["tile_count"] = whole(profile.tiles().size());
  result["empty_tile_count"] = whole(empty_tiles);
  result["sample_count"] = whole(profile.sample_count());
  result["distinct_steps"] = whole(profile.steps().size());
  result["span_cycles"] = whole(span);
  result["span_ms"] = zerin_profile::cycles_to_ms(span, profile.clock_hz());
  result["first_sample_spread_cycles"] = whole(spread);
  return result;
}

// Where each sample column is written: one element per sample, tiles in
// profile order.
struct SampleOutput {
  std::span<std::uint32_t> tiles;
  std::span<std::uint32_t> steps;
  std::span<std::uint32_t> start_cycles;
  std::span<std::uint32_t> end_cycles;
  std::span<std::int64_t> offsets;
  std::span<std::int64_t> durations;
};

// Writes every sample into `out`, in parallel over chunks of tiles; each
// chunk writes its own rows, so the columns are the same for any thread count.
void fill_samples(const CompactProfile& profile, const zerin_profile::TimeAxis& axis,
                  const SampleOutput& out, Threads threads) {
  const std::span<const TileColumns> tiles = profile.tiles();
  std::vector<std::size_t> first_row(tiles.size());
  std::size_t rows = 0;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    first_row[t] = rows;
    rows += tiles[t].size();
  }
  zerin_profile::for_each_chunk(profile, threads, [&](const zerin_profile::Chunk& chunk) {
    for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
      const TileColumns& tile = chunk.tiles[i];
      const std::size_t row = first_row[chunk.first_tile + i];
      const std::size_t count = tile.size();
      std::fill_n(out.tiles.subspan(row, count).begin(), count, tile.physical_tile);
      std::copy(tile.steps.begin(), tile.steps.end(), out.steps.subspan(row, count).begin());
      std::copy(tile.start_cycles.begin(), tile.start_cycles.end(),
                out.start_cycles.subspan(row, count).begin());
      std::copy(tile.end_cycles.begin(), tile.end_cycles.end(),
                out.end_cycles.subspan(row, count).begin());
      for (std::size_t s = 0; s < count; ++s) {
        const zerin_profile::Interval placed =
            zerin_profile::place(axis, tile.start_cycles[s], tile.end_cycles[s]);
        out.offsets[row + s] = whole(placed.start);
        out.durations[row + s] = whole(placed.end - placed.start);
      }
    }
  });
}

py::dict sample_columns(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  const CompactProfile& profile = loaded.profile;
  const py::ssize_t count = array_size(profile.sample_count());
  py::array_t<std::uint32_t> tiles(count);
  py::array_t<std::uint32_t> steps(count);
  py::array_t<std::uint32_t> start_cycles(count);
  py::array_t<std::uint32_t> end_cycles(count);
  py::array_t<std::int64_t> offsets(count);
  py::array_t<std::int64_t> durations(count);
  const std::size_t size = profile.sample_count();
  const SampleOutput out{{tiles.mutable_data(), size},        {steps.mutable_data(), size},
                         {start_cycles.mutable_data(), size}, {end_cycles.mutable_data(), size},
                         {offsets.mutable_data(), size},      {durations.mutable_data(), size}};
  {
    const py::gil_scoped_release unlocked;
    fill_samples(profile, zerin_profile::time_axis(profile, shared_clock), out, Threads{threads});
  }
  py::dict columns;
  columns["tile"] = std::move(tiles);
  columns["step"] = std::move(steps);
  columns["start_cycle"] = std::move(start_cycles);
  columns["end_cycle"] = std::move(end_cycles);
  columns["offset"] = std::move(offsets);
  columns["duration_cycles"] = std::move(durations);
  return columns;
}

py::dict step_columns(const LoadedProfile& loaded) {
  using zerin_profile::ProfileStep;
  const std::span<const ProfileStep> steps = loaded.profile.steps();
  Columns columns;
  columns.objects("kind", steps, [](const ProfileStep& step) {
    return text(zerin_profile::step_kind_name(step.kind));
  });
  columns.objects("operation", steps, [](const ProfileStep& step) { return text(step.operation); });
  columns.objects("kernel", steps, [](const ProfileStep& step) { return text(step.kernel); });
  columns.integers("phase", steps, [](const ProfileStep& step) { return step.phase; });
  columns.integers("epoch", steps, [](const ProfileStep& step) { return step.epoch; });
  columns.integers("local_index", steps, [](const ProfileStep& step) { return step.local_index; });
  columns.integers("exchange_event_cycles", steps,
                   [](const ProfileStep& step) { return step.exchange_event_cycles; });
  columns.objects("metadata", steps,
                  [](const ProfileStep& step) { return metadata_list(step.metadata); });
  columns.objects("exchange_activities", steps, [](const ProfileStep& step) {
    py::list activities(step.exchange_activities.size());
    std::size_t i = 0;
    for (const zerin_profile::ProfileExchangeActivity& activity : step.exchange_activities) {
      py::dict entry;
      entry["kind"] = text(activity_kind_name(activity.kind));
      entry["start_cycle"] = whole(activity.start_cycle);
      entry["end_cycle"] = whole(activity.end_cycle);
      entry["fanout"] = whole(activity.fanout);
      entry["paired"] = activity.paired;
      activities[i++] = std::move(entry);
    }
    return activities;
  });
  return columns.take();
}

// ---- query ----

zerin_profile::GroupBy group_by_named(const std::string& name) {
  static const std::map<std::string, zerin_profile::GroupBy, std::less<>> names{
      {"kind", zerin_profile::GroupBy::Kind},
      {"kernel", zerin_profile::GroupBy::Kernel},
      {"operation", zerin_profile::GroupBy::Operation},
      {"phase", zerin_profile::GroupBy::Phase},
      {"tile", zerin_profile::GroupBy::Tile},
      {"metadata", zerin_profile::GroupBy::Metadata}};
  const auto found = names.find(name);
  if (found == names.end()) {
    throw py::value_error("group_by: unknown grouping \"" + name + "\"");
  }
  return found->second;
}

zerin_profile::SortBy sort_by_named(const std::string& name) {
  static const std::map<std::string, zerin_profile::SortBy, std::less<>> names{
      {"phase_cycles", zerin_profile::SortBy::PhaseCycles},
      {"work_cycles", zerin_profile::SortBy::WorkCycles},
      {"maximum_cycles", zerin_profile::SortBy::MaximumCycles},
      {"samples", zerin_profile::SortBy::Samples},
      {"name", zerin_profile::SortBy::Name}};
  const auto found = names.find(name);
  if (found == names.end()) {
    throw py::value_error("sort_by: unknown order \"" + name + "\"");
  }
  return found->second;
}

// The arguments of a query as the Python part has checked them.
struct QueryArguments {
  std::string group_by;
  std::string sort_by;
  std::optional<std::string> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation;
  std::set<std::uint32_t> tiles;
  std::set<std::uint32_t> phases;
  std::vector<std::pair<std::string, std::optional<std::string>>> metadata;
  std::optional<std::string> metadata_key;
  std::optional<std::uint64_t> at;
  bool shared_clock = false;
  std::optional<std::size_t> limit;
  std::size_t samples = 0;
};

zerin_profile::Query query_of(const QueryArguments& arguments) {
  zerin_profile::Query query;
  query.group_by = group_by_named(arguments.group_by);
  query.sort_by = sort_by_named(arguments.sort_by);
  if (arguments.kind) {
    query.kind = zerin_profile::step_kind_named(*arguments.kind);
    if (!query.kind) {
      throw py::value_error("kind: unknown step kind \"" + *arguments.kind + "\"");
    }
  }
  query.kernel = arguments.kernel;
  query.operation_contains = arguments.operation;
  query.tiles = arguments.tiles;
  query.phases = arguments.phases;
  for (const auto& [name, value] : arguments.metadata) {
    query.metadata.push_back({name, value});
  }
  query.metadata_key = arguments.metadata_key;
  query.at_offset = arguments.at;
  query.shared_clock = arguments.shared_clock;
  query.limit = arguments.limit;
  query.sample_limit = arguments.samples;
  return query;
}

py::dict group_columns(const std::vector<zerin_profile::GroupSummary>& groups) {
  using R = zerin_profile::GroupSummary;
  Columns columns;
  columns.objects("name", groups, [](const R& group) { return text(group.name); });
  columns.objects("dimensions", groups,
                  [](const R& group) { return dimensions_dict(group.dimensions); });
  columns.integers("sample_count", groups, [](const R& group) { return group.sample_count; });
  columns.integers("tile_count", groups, [](const R& group) { return group.tile_count; });
  columns.integers("phase_count", groups, [](const R& group) { return group.phase_count; });
  columns.integers("phase_cycles", groups, [](const R& group) { return group.phase_cycles; });
  columns.reals("phase_ms", groups, [](const R& group) { return std::optional(group.phase_ms); });
  columns.integers("work_cycles", groups, [](const R& group) { return group.work_cycles; });
  columns.reals("average_active_tiles", groups,
                [](const R& group) { return std::optional(group.average_active_tiles); });
  columns.reals("useful_cycles", groups,
                [](const R& group) { return std::optional(group.useful_cycles); });
  columns.integers("estimated_work_cycles", groups,
                   [](const R& group) { return group.estimated_work_cycles; });
  columns.reals("useful_utilization", groups,
                [](const R& group) { return group.useful_utilization; });
  columns.reals("work_lane_occupancy", groups,
                [](const R& group) { return group.work_lane_occupancy; });
  columns.reals("device_useful_utilization", groups,
                [](const R& group) { return group.device_useful_utilization; });
  columns.reals("mean_cycles", groups,
                [](const R& group) { return std::optional(group.mean_cycles); });
  columns.integers("p50_cycles", groups, [](const R& group) { return group.p50_cycles; });
  columns.integers("p95_cycles", groups, [](const R& group) { return group.p95_cycles; });
  columns.integers("maximum_cycles", groups, [](const R& group) { return group.maximum_cycles; });
  columns.integers("first_offset", groups, [](const R& group) { return group.first_offset; });
  columns.integers("last_offset", groups, [](const R& group) { return group.last_offset; });
  return columns.take();
}

py::dict listed_sample_columns(const std::vector<zerin_profile::SampleRecord>& samples,
                               std::uint64_t clock_hz) {
  using R = zerin_profile::SampleRecord;
  Columns columns;
  columns.integers("physical_tile", samples, [](const R& sample) { return sample.physical_tile; });
  columns.integers("offset", samples, [](const R& sample) { return sample.offset; });
  columns.integers("duration_cycles", samples, [](const R& sample) { return sample.duration; });
  columns.reals("duration_ms", samples, [clock_hz](const R& sample) {
    return std::optional(zerin_profile::cycles_to_ms(sample.duration, clock_hz));
  });
  columns.integers("epoch", samples, [](const R& sample) { return sample.epoch; });
  columns.integers("phase", samples, [](const R& sample) { return sample.phase; });
  columns.objects("kind", samples, [](const R& sample) { return text(sample.kind); });
  columns.objects("operation", samples, [](const R& sample) { return text(sample.operation); });
  columns.objects("kernel", samples, [](const R& sample) { return text(sample.kernel); });
  columns.objects("metadata", samples,
                  [](const R& sample) { return metadata_list(sample.metadata); });
  return columns.take();
}

py::dict run_query(const LoadedProfile& loaded, const QueryArguments& arguments,
                   std::size_t threads) {
  const zerin_profile::Query query = query_of(arguments);
  std::optional<zerin_profile::QueryReport> answer;
  {
    const py::gil_scoped_release unlocked;
    answer = zerin_profile::query(loaded.profile, query, Threads{threads});
  }
  const zerin_profile::QueryReport& report = *answer;
  py::dict result;
  result["clock_hz"] = py::int_(report.clock_hz);
  result["tile_count"] = whole(report.tile_count);
  result["sample_count"] = whole(report.sample_count);
  result["matched_sample_count"] = whole(report.matched_sample_count);
  result["profile_span_cycles"] = whole(report.profile_span_cycles);
  result["profile_span_ms"] = report.profile_span_ms;
  result["at_offset"] = report.at_offset ? py::object(py::int_(*report.at_offset)) : py::none();
  result["groups"] = group_columns(report.groups);
  result["samples"] = listed_sample_columns(report.samples, report.clock_hz);
  return result;
}

// ---- exchanges ----

py::dict barrier_columns(const std::vector<zerin_profile::ExchangeBoundary>& barriers,
                         std::span<const BarrierArrival> arrivals, std::uint64_t clock_hz) {
  using R = zerin_profile::ExchangeBoundary;
  Columns columns;
  columns.integers("epoch", barriers, [](const R& barrier) { return barrier.epoch; });
  columns.integers("phase", barriers, [](const R& barrier) { return barrier.phase; });
  columns.integers("first_entry", barriers, [](const R& barrier) { return barrier.first_entry; });
  columns.integers("last_entry", barriers, [](const R& barrier) { return barrier.last_entry; });
  columns.integers("last_exit", barriers, [](const R& barrier) { return barrier.last_exit; });
  columns.integers("last_arriving_tile", barriers,
                   [](const R& barrier) { return barrier.last_arriving_tile; });
  columns.objects("last_tile_by_arrival", barriers, [arrivals](const R& barrier) {
    return optional_whole(zerin_profile::phases::other_last_tile(barrier, arrivals));
  });
  columns.integers("arrival_spread_cycles", barriers,
                   [](const R& barrier) { return barrier.arrival_spread_cycles; });
  columns.reals("arrival_spread_ms", barriers, [clock_hz](const R& barrier) {
    return std::optional(zerin_profile::cycles_to_ms(barrier.arrival_spread_cycles, clock_hz));
  });
  columns.integers("after_last_arrival_cycles", barriers,
                   [](const R& barrier) { return barrier.after_last_arrival_cycles; });
  columns.objects("scheduled_event_cycles", barriers,
                  [](const R& barrier) { return optional_whole(barrier.scheduled_event_cycles); });
  return columns.take();
}

py::dict exchanges(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  std::vector<zerin_profile::ExchangeBoundary> barriers;
  std::vector<BarrierArrival> arrivals;
  {
    const py::gil_scoped_release unlocked;
    barriers = zerin_profile::exchange_boundaries(
        loaded.profile, zerin_profile::time_axis(loaded.profile, shared_clock), Threads{threads});
    arrivals =
        zerin_profile::phases::barrier_arrivals(loaded.profile, shared_clock, Threads{threads});
  }
  return barrier_columns(barriers, arrivals, loaded.profile.clock_hz());
}

py::dict exchange_summary(const LoadedProfile& loaded, std::size_t threads) {
  zerin_profile::ExchangeActivitySummary summary;
  {
    const py::gil_scoped_release unlocked;
    summary = zerin_profile::exchange_activity_summary(loaded.profile, Threads{threads});
  }
  py::dict result;
  result["exchange_samples"] = whole(summary.exchange_samples);
  result["described_samples"] = whole(summary.described_samples);
  result["send_intervals"] = whole(summary.send_intervals);
  result["receive_intervals"] = whole(summary.receive_intervals);
  result["partner_busy_intervals"] = whole(summary.partner_busy_intervals);
  result["estimated_send_work_cycles"] = whole(summary.estimated_send_work_cycles);
  result["estimated_receive_work_cycles"] = whole(summary.estimated_receive_work_cycles);
  result["estimated_simultaneous_work_cycles"] = whole(summary.estimated_simultaneous_work_cycles);
  result["estimated_partner_busy_work_cycles"] = whole(summary.estimated_partner_busy_work_cycles);
  result["estimated_idle_work_cycles"] = whole(summary.estimated_idle_work_cycles);
  result["scheduled_barriers"] = whole(summary.scheduled_barriers);
  result["after_last_arrival_cycles"] = whole(summary.measured_phase_cycles);
  result["scheduled_event_cycles"] = whole(summary.scheduled_event_cycles);
  result["arrival_spread_cycles"] = whole(summary.arrival_wait_cycles);
  result["overrun_cycles"] = whole(summary.phase_boundary_cycles);
  return result;
}

// ---- phases ----

// A kernel of a phase as a row of its own, keyed by the phase.
struct KernelRow {
  const PhaseWork* phase = nullptr;
  const KernelWork* kernel = nullptr;
};

py::dict kernel_row_columns(const std::vector<PhaseWork>& phases,
                            std::vector<KernelWork> PhaseWork::*list) {
  std::vector<KernelRow> rows;
  for (const PhaseWork& phase : phases) {
    for (const KernelWork& kernel : phase.*list) {
      rows.push_back({&phase, &kernel});
    }
  }
  Columns columns;
  columns.integers("epoch", rows, [](const KernelRow& row) { return row.phase->epoch; });
  columns.objects("next_exchange_phase", rows, [](const KernelRow& row) {
    return optional_whole(row.phase->next_exchange_phase);
  });
  columns.objects("operation", rows,
                  [](const KernelRow& row) { return text(row.kernel->operation); });
  columns.objects("kernel", rows, [](const KernelRow& row) { return text(row.kernel->kernel); });
  columns.integers("samples", rows, [](const KernelRow& row) { return row.kernel->samples; });
  columns.integers("tiles", rows, [](const KernelRow& row) { return row.kernel->tiles; });
  columns.integers("work_cycles", rows,
                   [](const KernelRow& row) { return row.kernel->work_cycles; });
  columns.integers("maximum_cycles", rows,
                   [](const KernelRow& row) { return row.kernel->maximum_cycles; });
  columns.integers("start", rows, [](const KernelRow& row) { return row.kernel->start; });
  columns.integers("end", rows, [](const KernelRow& row) { return row.kernel->end; });
  return columns.take();
}

py::dict phase_columns(const std::vector<PhaseWork>& phases,
                       std::span<const BarrierArrival> arrivals, std::uint64_t clock_hz) {
  using R = PhaseWork;
  using zerin_profile::ExchangeBoundary;
  // A column of the closing barrier's field; None for an open phase.
  const auto barrier = [](auto read) {
    return [read](const R& phase) {
      return phase.exchange ? py::object(py::int_(whole(read(*phase.exchange)))) : py::none();
    };
  };
  Columns columns;
  columns.integers("epoch", phases, [](const R& phase) { return phase.epoch; });
  columns.objects("next_exchange_phase", phases,
                  [](const R& phase) { return optional_whole(phase.next_exchange_phase); });
  columns.integers("start", phases, [](const R& phase) { return phase.start; });
  columns.integers("end", phases, [](const R& phase) { return phase.end; });
  columns.integers("span_cycles", phases, [](const R& phase) { return phase.span_cycles; });
  columns.reals("span_ms", phases, [clock_hz](const R& phase) {
    return std::optional(zerin_profile::cycles_to_ms(phase.span_cycles, clock_hz));
  });
  columns.integers("work_cycles", phases, [](const R& phase) { return phase.work_cycles; });
  columns.integers("active_tiles", phases, [](const R& phase) { return phase.active_tiles; });
  columns.reals("occupancy", phases, [](const R& phase) { return std::optional(phase.occupancy); });
  columns.objects("last_arriving_tile", phases,
                  barrier([](const ExchangeBoundary& b) { return b.last_arriving_tile; }));
  columns.objects("last_tile_by_arrival", phases, [arrivals](const R& phase) {
    return phase.exchange
               ? optional_whole(zerin_profile::phases::other_last_tile(*phase.exchange, arrivals))
               : py::object(py::none());
  });
  columns.objects("exchange_last_entry", phases,
                  barrier([](const ExchangeBoundary& b) { return b.last_entry; }));
  columns.reals("exchange_occupancy", phases,
                [](const R& phase) { return phase.exchange_occupancy; });
  columns.integers("unattributed_before_barrier_cycles", phases,
                   [](const R& phase) { return phase.unattributed_before_barrier_cycles; });
  columns.objects("exposed_preparation_cycles", phases,
                  [](const R& phase) { return optional_whole(phase.exposed_preparation_cycles); });
  columns.objects("exchange_first_entry", phases,
                  barrier([](const ExchangeBoundary& b) { return b.first_entry; }));
  columns.objects("exchange_last_exit", phases,
                  barrier([](const ExchangeBoundary& b) { return b.last_exit; }));
  columns.objects("exchange_arrival_spread_cycles", phases,
                  barrier([](const ExchangeBoundary& b) { return b.arrival_spread_cycles; }));
  columns.reals("exchange_arrival_spread_ms", phases, [clock_hz](const R& phase) {
    return phase.exchange ? std::optional(zerin_profile::cycles_to_ms(
                                phase.exchange->arrival_spread_cycles, clock_hz))
                          : std::nullopt;
  });
  columns.objects("exchange_after_last_arrival_cycles", phases,
                  barrier([](const ExchangeBoundary& b) { return b.after_last_arrival_cycles; }));
  columns.objects("exchange_scheduled_event_cycles", phases, [](const R& phase) {
    return phase.exchange ? optional_whole(phase.exchange->scheduled_event_cycles)
                          : py::object(py::none());
  });
  return columns.take();
}

py::dict phases(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  std::vector<PhaseWork> work;
  std::vector<BarrierArrival> arrivals;
  {
    const py::gil_scoped_release unlocked;
    work = zerin_profile::phases::phase_work(loaded.profile, shared_clock, Threads{threads});
    arrivals =
        zerin_profile::phases::barrier_arrivals(loaded.profile, shared_clock, Threads{threads});
  }
  py::dict result;
  result["phases"] = phase_columns(work, arrivals, loaded.profile.clock_hz());
  result["kernels"] = kernel_row_columns(work, &PhaseWork::kernels);
  result["late_tile_kernels"] = kernel_row_columns(work, &PhaseWork::late_tile_kernels);
  return result;
}

// ---- waits, critical path, what-if ----

// Fractional cycles (shares of a wait, means) in milliseconds, as the
// command line gives them: 0 with a clock of 0.
double real_ms(double cycles, std::uint64_t clock_hz) {
  return clock_hz == 0 ? 0.0 : cycles * 1000.0 / static_cast<double>(clock_hz);
}

// Cycles summed over `count` tiles, per tile, as the command line gives
// them: 0 without tiles.
double mean_of(std::uint64_t cycles, std::size_t count) {
  return count == 0 ? 0.0 : static_cast<double>(cycles) / static_cast<double>(count);
}

py::object optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : py::object(py::none());
}

// The kernel of a blame share: "(other)" for the part no kernel explains.
py::object blamed_kernel(const std::optional<std::string>& kernel) {
  return text(kernel ? std::string_view(*kernel) : std::string_view("(other)"));
}

py::dict barrier_wait_columns(const std::vector<BarrierWait>& barriers, std::uint64_t clock_hz) {
  using R = BarrierWait;
  // A column of the largest blame share's field; None when nobody waited.
  const auto most_blamed = [](auto read) {
    return [read](const R& barrier) {
      return barrier.blame.empty() ? py::object(py::none()) : read(barrier.blame.front());
    };
  };
  Columns columns;
  columns.integers("epoch", barriers, [](const R& barrier) { return barrier.epoch; });
  columns.integers("phase", barriers, [](const R& barrier) { return barrier.phase; });
  columns.integers("participants", barriers, [](const R& barrier) { return barrier.participants; });
  columns.integers("first_arrival", barriers,
                   [](const R& barrier) { return barrier.first_arrival; });
  columns.integers("last_arrival", barriers, [](const R& barrier) { return barrier.last_arrival; });
  columns.integers("last_exit", barriers, [](const R& barrier) { return barrier.last_exit; });
  columns.integers("last_arriving_tile", barriers,
                   [](const R& barrier) { return barrier.last_arriving_tile; });
  columns.integers("spread_cycles", barriers,
                   [](const R& barrier) { return barrier.spread_cycles; });
  columns.integers("slack_cycles", barriers, [](const R& barrier) { return barrier.slack_cycles; });
  columns.integers("lateness_cycles", barriers,
                   [](const R& barrier) { return barrier.lateness_cycles; });
  columns.integers("wait_tile_cycles", barriers,
                   [](const R& barrier) { return barrier.wait_tile_cycles; });
  columns.reals("wait_tile_ms", barriers, [clock_hz](const R& barrier) {
    return std::optional(zerin_profile::cycles_to_ms(barrier.wait_tile_cycles, clock_hz));
  });
  columns.reals("mean_wait_cycles", barriers, [](const R& barrier) {
    return std::optional(mean_of(barrier.wait_tile_cycles, barrier.participants));
  });
  columns.objects("most_blamed_operation", barriers, most_blamed([](const WaitBlame& share) {
                    return optional_text(share.operation);
                  }));
  columns.objects("most_blamed_kernel", barriers,
                  most_blamed([](const WaitBlame& share) { return blamed_kernel(share.kernel); }));
  columns.reals("most_blamed_tile_cycles", barriers, [](const R& barrier) {
    return barrier.blame.empty() ? std::nullopt
                                 : std::optional(barrier.blame.front().blamed_wait_tile_cycles);
  });
  return columns.take();
}

// A blame share of a barrier as a row of its own, keyed by the barrier.
struct BlameRow {
  const BarrierWait* barrier = nullptr;
  const WaitBlame* share = nullptr;
};

py::dict blame_columns(const std::vector<BarrierWait>& barriers) {
  std::vector<BlameRow> rows;
  for (const BarrierWait& barrier : barriers) {
    for (const WaitBlame& share : barrier.blame) {
      rows.push_back({&barrier, &share});
    }
  }
  Columns columns;
  columns.integers("epoch", rows, [](const BlameRow& row) { return row.barrier->epoch; });
  columns.integers("phase", rows, [](const BlameRow& row) { return row.barrier->phase; });
  columns.objects("operation", rows,
                  [](const BlameRow& row) { return optional_text(row.share->operation); });
  columns.objects("kernel", rows,
                  [](const BlameRow& row) { return blamed_kernel(row.share->kernel); });
  columns.reals("blamed_wait_tile_cycles", rows, [](const BlameRow& row) {
    return std::optional(row.share->blamed_wait_tile_cycles);
  });
  return columns.take();
}

py::dict tile_wait_columns(const std::vector<TileWait>& tiles, std::uint64_t clock_hz) {
  using R = TileWait;
  Columns columns;
  columns.integers("physical_tile", tiles, [](const R& tile) { return tile.physical_tile; });
  columns.integers("barriers", tiles, [](const R& tile) { return tile.barriers; });
  columns.integers("times_last", tiles, [](const R& tile) { return tile.times_last; });
  columns.reals("last_share", tiles, [](const R& tile) { return std::optional(tile.last_share); });
  columns.integers("wait_endured_cycles", tiles,
                   [](const R& tile) { return tile.wait_endured_cycles; });
  columns.integers("wait_imposed_tile_cycles", tiles,
                   [](const R& tile) { return tile.wait_imposed_tile_cycles; });
  columns.reals("wait_imposed_tile_ms", tiles, [clock_hz](const R& tile) {
    return std::optional(zerin_profile::cycles_to_ms(tile.wait_imposed_tile_cycles, clock_hz));
  });
  return columns.take();
}

py::dict kernel_wait_columns(const std::vector<KernelWait>& kernels, std::uint64_t clock_hz) {
  using R = KernelWait;
  Columns columns;
  columns.objects("operation", kernels,
                  [](const R& kernel) { return optional_text(kernel.operation); });
  columns.objects("kernel", kernels, [](const R& kernel) { return blamed_kernel(kernel.kernel); });
  columns.reals("blamed_wait_tile_cycles", kernels,
                [](const R& kernel) { return std::optional(kernel.blamed_wait_tile_cycles); });
  columns.reals("blamed_wait_tile_ms", kernels, [clock_hz](const R& kernel) {
    return std::optional(real_ms(kernel.blamed_wait_tile_cycles, clock_hz));
  });
  columns.reals("share_of_wait", kernels, [](const R& kernel) { return kernel.share_of_wait; });
  columns.integers("barriers_blamed", kernels,
                   [](const R& kernel) { return kernel.barriers_blamed; });
  return columns.take();
}

py::dict waits(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  WaitReport report;
  {
    const py::gil_scoped_release unlocked;
    report = zerin_profile::phases::waits(loaded.profile, shared_clock, Threads{threads});
  }
  const std::uint64_t clock_hz = loaded.profile.clock_hz();
  py::dict result;
  result["clock_hz"] = py::int_(clock_hz);
  result["participations"] = whole(report.participations);
  result["participating_tiles"] = whole(report.tiles.size());
  result["wait_tile_cycles"] = whole(report.wait_tile_cycles);
  result["wait_tile_ms"] = zerin_profile::cycles_to_ms(report.wait_tile_cycles, clock_hz);
  result["mean_wait_cycles"] = mean_of(report.wait_tile_cycles, report.tiles.size());
  result["barriers"] = barrier_wait_columns(report.barriers, clock_hz);
  result["blame"] = blame_columns(report.barriers);
  result["tiles"] = tile_wait_columns(report.tiles, clock_hz);
  result["kernels"] = kernel_wait_columns(report.kernels, clock_hz);
  return result;
}

// Returns part / whole; None when whole is 0.
std::optional<double> share_of(double part, std::uint64_t total) {
  return total == 0 ? std::nullopt : std::optional(part / static_cast<double>(total));
}

// The figures a pair and a kind on the critical path share.
template <typename R>
void on_path_columns(Columns& columns, const std::vector<R>& rows, std::uint64_t clock_hz,
                     std::uint64_t path_cycles) {
  columns.integers("on_path_cycles", rows, [](const R& row) { return row.on_path_cycles; });
  columns.reals("on_path_ms", rows, [clock_hz](const R& row) {
    return std::optional(zerin_profile::cycles_to_ms(row.on_path_cycles, clock_hz));
  });
  columns.reals("share_of_path", rows, [path_cycles](const R& row) {
    return share_of(static_cast<double>(row.on_path_cycles), path_cycles);
  });
  columns.reals("imbalance_cycles", rows,
                [](const R& row) { return std::optional(row.imbalance_cycles); });
}

py::dict critical_path(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  std::optional<zerin_profile::Result<CriticalPath>> answer;
  {
    const py::gil_scoped_release unlocked;
    answer.emplace(
        zerin_profile::phases::critical_path(loaded.profile, shared_clock, Threads{threads}));
  }
  if (!answer->has_value()) {
    throw ProfileError(answer->error().message);
  }
  const CriticalPath& path = answer->value();
  const std::uint64_t clock_hz = loaded.profile.clock_hz();
  const std::uint64_t span = path.path_span_cycles;

  Columns kernels;
  kernels.objects("operation", path.kernels,
                  [](const PathKernel& kernel) { return text(kernel.operation); });
  kernels.objects("kernel", path.kernels,
                  [](const PathKernel& kernel) { return text(kernel.kernel); });
  on_path_columns(kernels, path.kernels, clock_hz, span);

  Columns kinds;
  kinds.objects("kind", path.kinds, [](const PathKind& kind) { return text(kind.kind); });
  on_path_columns(kinds, path.kinds, clock_hz, span);

  using S = PathSegment;
  Columns segments;
  segments.objects("kind", path.segments, [](const S& segment) {
    return text(segment.kind == PathSegmentKind::Tile ? "tile" : "barrier");
  });
  segments.integers("epoch", path.segments, [](const S& segment) { return segment.epoch; });
  segments.integers("phase", path.segments, [](const S& segment) { return segment.phase; });
  segments.objects("tile", path.segments,
                   [](const S& segment) { return optional_whole(segment.tile); });
  segments.integers("start", path.segments, [](const S& segment) { return segment.start; });
  segments.integers("end", path.segments, [](const S& segment) { return segment.end; });
  segments.integers("length_cycles", path.segments,
                    [](const S& segment) { return segment.length_cycles; });
  segments.reals("length_ms", path.segments, [clock_hz](const S& segment) {
    return std::optional(zerin_profile::cycles_to_ms(segment.length_cycles, clock_hz));
  });

  py::dict result;
  result["clock_hz"] = py::int_(clock_hz);
  result["start"] = whole(path.start);
  result["end"] = whole(path.end);
  result["path_span_cycles"] = whole(span);
  result["path_span_ms"] = zerin_profile::cycles_to_ms(span, clock_hz);
  result["after_path_cycles"] = whole(path.after_path_cycles);
  result["after_path_ms"] = zerin_profile::cycles_to_ms(path.after_path_cycles, clock_hz);
  result["profile_span_cycles"] = whole(path.profile_span_cycles);
  result["barriers"] = whole(path.barriers);
  result["segment_count"] = whole(path.segments.size());
  result["kernels"] = kernels.take();
  result["kinds"] = kinds.take();
  result["segments"] = segments.take();
  return result;
}

// The changes of a what-if as the Python part has checked them, each with
// the text that names it in messages ("speedup matmul=2").
// A factor as (numerator, denominator).
using FactorTerms = std::pair<std::uint64_t, std::uint64_t>;

struct WhatIfArguments {
  std::vector<std::pair<std::string, FactorTerms>> kernels;
  std::vector<std::string> kernel_labels;
  std::vector<std::pair<std::uint32_t, FactorTerms>> tiles;
  std::vector<std::string> tile_labels;
  bool balance = false;
  bool shared_clock = false;
};

py::dict what_if(const LoadedProfile& loaded, const WhatIfArguments& arguments,
                 std::size_t threads) {
  WhatIfChanges changes;
  changes.balance = arguments.balance;
  for (const auto& [kernel, factor] : arguments.kernels) {
    changes.kernels.push_back({kernel, {factor.first, factor.second}});
  }
  for (const auto& [tile, factor] : arguments.tiles) {
    changes.tiles.push_back({tile, {factor.first, factor.second}});
  }
  std::optional<std::string> misfit;
  std::optional<zerin_profile::Result<WhatIf>> answer;
  {
    const py::gil_scoped_release unlocked;
    // Each change on its own, so that the message names the one that does
    // not fit, as the command line's does.
    for (std::size_t i = 0; i < changes.kernels.size() && !misfit; ++i) {
      if (const auto error = zerin_profile::phases::check_changes(
              loaded.profile, {{changes.kernels[i]}, {}, false})) {
        misfit = arguments.kernel_labels.at(i) + ": " + error->message;
      }
    }
    for (std::size_t i = 0; i < changes.tiles.size() && !misfit; ++i) {
      if (const auto error = zerin_profile::phases::check_changes(
              loaded.profile, {{}, {changes.tiles[i]}, false})) {
        misfit = arguments.tile_labels.at(i) + ": " + error->message;
      }
    }
    // Each fits alone; together their factors must still multiply.
    if (!misfit) {
      if (const auto error = zerin_profile::phases::check_changes(loaded.profile, changes)) {
        misfit = error->message;
      }
    }
    if (!misfit) {
      answer.emplace(zerin_profile::phases::what_if(loaded.profile, arguments.shared_clock, changes,
                                                    Threads{threads}));
    }
  }
  if (misfit) {
    throw py::value_error(*misfit);
  }
  if (!answer->has_value()) {
    throw ProfileError(answer->error().message);
  }
  const WhatIf& result = answer->value();
  const std::uint64_t clock_hz = loaded.profile.clock_hz();

  using B = BarrierGain;
  Columns barriers;
  barriers.integers("epoch", result.barriers, [](const B& barrier) { return barrier.epoch; });
  barriers.integers("phase", result.barriers, [](const B& barrier) { return barrier.phase; });
  barriers.integers("last_arrival", result.barriers,
                    [](const B& barrier) { return barrier.last_arrival; });
  barriers.integers("predicted_last_arrival", result.barriers,
                    [](const B& barrier) { return barrier.predicted_last_arrival; });
  barriers.integers("moved_cycles", result.barriers,
                    [](const B& barrier) { return barrier.moved_cycles; });
  barriers.integers("gain_cycles", result.barriers,
                    [](const B& barrier) { return barrier.gain_cycles; });

  py::dict summary;
  summary["measured_span_cycles"] = whole(result.measured_span_cycles);
  summary["measured_span_ms"] = zerin_profile::cycles_to_ms(result.measured_span_cycles, clock_hz);
  summary["predicted_span_cycles"] = whole(result.predicted_span_cycles);
  summary["predicted_span_ms"] =
      zerin_profile::cycles_to_ms(result.predicted_span_cycles, clock_hz);
  summary["gain_cycles"] = result.gain_cycles;
  summary["gain_ms"] = real_ms(static_cast<double>(result.gain_cycles), clock_hz);
  summary["gain_share"] =
      result.gain_share ? py::object(py::float_(*result.gain_share)) : py::object(py::none());
  summary["model_violations"] = whole(result.model_violations);

  py::dict out;
  out["clock_hz"] = py::int_(clock_hz);
  out["summary"] = summary;
  out["barriers"] = barriers.take();
  return out;
}

// ---- health check ----

// A finding's places as a list of dicts {tile, sample, epoch, phase}, None
// where a part does not apply.
py::list finding_places(const zerin_profile::Finding& finding) {
  py::list places(finding.places.size());
  std::size_t i = 0;
  for (const zerin_profile::FindingPlace& place : finding.places) {
    py::dict entry;
    entry["tile"] = optional_whole(place.tile);
    entry["sample"] = optional_whole(place.sample);
    entry["epoch"] = optional_whole(place.epoch);
    entry["phase"] = optional_whole(place.phase);
    places[i++] = std::move(entry);
  }
  return places;
}

py::dict check(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  std::vector<zerin_profile::Finding> findings;
  {
    const py::gil_scoped_release unlocked;
    findings = zerin_profile::check_profile(loaded.profile, shared_clock, Threads{threads});
  }
  const zerin_profile::FindingTally tally = zerin_profile::tally(findings);
  using R = zerin_profile::Finding;
  Columns columns;
  columns.objects("severity", findings, [](const R& finding) {
    return text(zerin_profile::severity_name(finding.severity));
  });
  columns.objects("code", findings, [](const R& finding) { return text(finding.code); });
  columns.integers("count", findings, [](const R& finding) { return finding.count; });
  columns.objects("places", findings, [](const R& finding) { return finding_places(finding); });
  columns.objects("explanation", findings,
                  [](const R& finding) { return text(finding.explanation); });
  py::dict result;
  result["errors"] = whole(tally.errors);
  result["warnings"] = whole(tally.warnings);
  result["notes"] = whole(tally.notes);
  result["findings"] = columns.take();
  return result;
}

// ---- calibration ----

// Adds a profile to the accumulator; refuses one whose clock differs.
void add_to_calibration(CalibrationAccumulator& accumulator, const LoadedProfile& loaded,
                        std::size_t threads) {
  const std::optional<std::uint64_t> first_clock = accumulator.clock_hz;
  std::optional<zerin_profile::Error> refused;
  {
    const py::gil_scoped_release unlocked;
    refused = zerin_profile::add_profile(accumulator, loaded.profile, Threads{threads});
  }
  if (refused) {
    std::string message = "calibrate: " + loaded.source + ": " + refused->message;
    if (first_clock) {
      message += " (" + std::to_string(loaded.profile.clock_hz()) + " Hz; the first profile's is " +
                 std::to_string(*first_clock) + " Hz)";
    }
    throw ProfileError(message);
  }
}

CalibrationDatabase calibration_database(const CalibrationAccumulator& accumulator,
                                         const std::string& target, const std::string& build_id,
                                         std::size_t threads) {
  std::optional<zerin_profile::Result<CalibrationDatabase>> database;
  {
    const py::gil_scoped_release unlocked;
    database.emplace(
        zerin_profile::calibration_database(accumulator, target, build_id, Threads{threads}));
  }
  if (!database->has_value()) {
    throw ProfileError("calibrate: " + database->error().message);
  }
  return std::move(*database).value();
}

py::dict measurement_columns(const CalibrationDatabase& database) {
  using R = zerin_profile::CalibrationMeasurement;
  const std::vector<R>& measurements = database.measurements;
  Columns columns;
  columns.objects("kernel", measurements,
                  [](const R& measurement) { return text(measurement.key.kernel); });
  columns.objects("dimensions", measurements,
                  [](const R& measurement) { return dimensions_dict(measurement.key.dimensions); });
  columns.integers("samples", measurements,
                   [](const R& measurement) { return measurement.samples; });
  columns.integers("minimum_cycles", measurements,
                   [](const R& measurement) { return measurement.minimum_cycles; });
  columns.integers("median_cycles", measurements,
                   [](const R& measurement) { return measurement.median_cycles; });
  columns.integers("p95_cycles", measurements,
                   [](const R& measurement) { return measurement.p95_cycles; });
  columns.integers("maximum_cycles", measurements,
                   [](const R& measurement) { return measurement.maximum_cycles; });
  return columns.take();
}

// Returns the database file's text: the command line's JSON output of
// `calibrate` over these files, which is what `calibrate -o FILE.json` writes.
std::string database_json(const CalibrationDatabase& database,
                          const std::vector<std::string>& files) {
  zerin_report::Json json = zerin_report::envelope({files, std::nullopt});
  json["database"] = zerin_report::record_json(zerin_report::database_fields(), database);
  return json.dump(2, ' ', false, zerin_report::Json::error_handler_t::replace) + "\n";
}

// Writes the database file, replacing `path` only once it is complete.
void save_database(const CalibrationDatabase& database, const std::vector<std::string>& files,
                   const py::bytes& path) {
  const std::string target = path;
  const std::string contents = database_json(database, files);
  std::optional<zerin_profile::Error> failed;
  {
    const py::gil_scoped_release unlocked;
    zerin_io::OutputFile out{std::filesystem::path(target)};
    out.stream() << contents;
    const auto written = out.commit();
    if (!written) {
      failed = written.error();
    }
  }
  if (failed) {
    raise_os_error(failed->message);
  }
}

// Returns the database in the file whose path is `path` (the file system's
// bytes), as `calibrate -o` writes it.
CalibrationDatabase read_calibration(const py::bytes& path) {
  const std::string file = path;
  std::optional<zerin_profile::Result<CalibrationDatabase>> database;
  {
    const py::gil_scoped_release unlocked;
    database.emplace(zerin_io::read_calibration_file(file));
  }
  if (!database->has_value()) {
    throw ProfileError(database->error().message);
  }
  return std::move(*database).value();
}

// ---- comparing runs ----

// Returns a field's value as a Python object: None when absent, an int, a
// float, a text, a bool, or nested records as dicts and lists.
py::object value_object(const zerin_report::Value& value);

py::object json_object(const zerin_report::Json& json) {
  if (json.is_null()) {
    return py::none();
  }
  if (json.is_boolean()) {
    return py::bool_(json.get<bool>());
  }
  if (json.is_number_unsigned()) {
    return py::int_(json.get<std::uint64_t>());
  }
  if (json.is_number_integer()) {
    return py::int_(json.get<std::int64_t>());
  }
  if (json.is_number_float()) {
    return py::float_(json.get<double>());
  }
  if (json.is_string()) {
    return text(json.get_ref<const std::string&>());
  }
  if (json.is_array()) {
    py::list list(json.size());
    std::size_t index = 0;
    for (const zerin_report::Json& item : json) {
      list[index++] = json_object(item);
    }
    return list;
  }
  py::dict dict;
  for (const auto& [key, item] : json.items()) {
    dict[text(key)] = json_object(item);
  }
  return dict;
}

py::object value_object(const zerin_report::Value& value) {
  return std::visit(
      [](const auto& held) -> py::object {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text(held);
        } else if constexpr (std::is_same_v<T, zerin_report::Json>) {
          return json_object(held);
        } else {
          return py::cast(held);
        }
      },
      value);
}

// The records as columns, one per field the catalogue gives Python, under its
// Python name and in its order: whole numbers that are never absent as int64
// (uint32 for counters) arrays, real numbers as float64 arrays (NaN when
// absent), everything else as lists. The Python layer makes the frame's
// dtypes from the same catalogue.
template <typename R>
py::dict field_columns(const std::vector<zerin_report::Field<R>>& fields,
                       const std::vector<R>& records) {
  using zerin_report::Type;
  py::dict columns;
  for (const zerin_report::Field<R>& field : fields) {
    const zerin_report::FieldInfo& info = field.info;
    if (info.name.empty() || !info.views.python) {
      continue;
    }
    const std::string name = zerin_report::python_name(info);
    if (info.type == Type::Float) {
      py::array_t<double> column(array_size(records.size()));
      double* out = column.mutable_data();
      for (const R& record : records) {
        const zerin_report::Value value = field.value(record);
        *out++ = std::visit(
            [](const auto& held) -> double {
              using T = std::decay_t<decltype(held)>;
              if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                return static_cast<double>(held);
              } else {
                return std::numeric_limits<double>::quiet_NaN();
              }
            },
            value);
      }
      columns[text(name)] = std::move(column);
      continue;
    }
    if ((info.type == Type::Int || info.type == Type::Uint32) && !info.optional) {
      const auto whole_of = [](const zerin_report::Value& value) -> std::int64_t {
        if (const auto* unsigned_value = std::get_if<std::uint64_t>(&value)) {
          return static_cast<std::int64_t>(*unsigned_value);
        }
        if (const auto* signed_value = std::get_if<std::int64_t>(&value)) {
          return *signed_value;
        }
        throw std::logic_error("a whole-number field holds another value");
      };
      if (info.type == Type::Uint32) {
        py::array_t<std::uint32_t> column(array_size(records.size()));
        std::uint32_t* out = column.mutable_data();
        for (const R& record : records) {
          *out++ = static_cast<std::uint32_t>(whole_of(field.value(record)));
        }
        columns[text(name)] = std::move(column);
      } else {
        py::array_t<std::int64_t> column(array_size(records.size()));
        std::int64_t* out = column.mutable_data();
        for (const R& record : records) {
          *out++ = whole_of(field.value(record));
        }
        columns[text(name)] = std::move(column);
      }
      continue;
    }
    py::list column(records.size());
    std::size_t row = 0;
    for (const R& record : records) {
      column[row++] = value_object(field.value(record));
    }
    columns[text(name)] = std::move(column);
  }
  return columns;
}

// One record as a dict of its Python fields.
template <typename R>
py::dict field_dict(const std::vector<zerin_report::Field<R>>& fields, const R& record) {
  py::dict dict;
  for (const zerin_report::Field<R>& field : fields) {
    if (!field.info.name.empty() && field.info.views.python) {
      dict[text(zerin_report::python_name(field.info))] = value_object(field.value(record));
    }
  }
  return dict;
}

zerin_profile::DiffGrouping grouping_named(const std::string& name) {
  const std::optional<zerin_profile::DiffGrouping> grouping = zerin_report::grouping_named(name);
  if (!grouping) {
    throw py::value_error("by: unknown grouping \"" + name + "\"");
  }
  return *grouping;
}

// The runs of a comparison, summarised one at a time as they are added, so
// that the caller holds one profile at a time; compare() then diffs them.
class DiffRuns {
 public:
  DiffRuns(const std::string& grouping, bool shared_clock)
      : grouping_(grouping_named(grouping)), shared_clock_(shared_clock) {}

  // Summarises the profile as a base run (`base`) or a new run.
  void add(const LoadedProfile& loaded, bool base, std::size_t threads) {
    zerin_profile::RunSummary summary;
    {
      const py::gil_scoped_release unlocked;
      summary =
          zerin_profile::summarize_run(loaded.profile, grouping_, shared_clock_, Threads{threads});
    }
    (base ? base_ : next_).push_back(std::move(summary));
  }

  // Returns the comparison's sections as columns (the run as one dict);
  // `threshold` is a fraction of the base median.
  py::dict compare(double threshold, std::optional<CalibrationDatabase> calibration,
                   std::size_t threads) const {
    zerin_profile::DiffOptions options;
    options.threshold = threshold;
    options.base_calibration = std::move(calibration);
    std::optional<zerin_profile::Result<zerin_profile::ProfileDiff>> compared;
    {
      const py::gil_scoped_release unlocked;
      compared.emplace(zerin_profile::diff_runs(base_, next_, options, Threads{threads}));
    }
    if (!compared->has_value()) {
      throw ProfileError("diff: " + compared->error().message);
    }
    const zerin_profile::ProfileDiff& diff = compared->value();
    py::dict result;
    result["run"] = field_dict(zerin_report::run_diff_fields(), diff.run);
    std::vector<zerin_report::Field<zerin_profile::GroupDiff>> groups =
        zerin_report::diff_key_fields(grouping_);
    zerin_report::append(groups, zerin_report::group_diff_fields(false, false));
    result["groups"] = field_columns(groups, diff.groups);
    result["barriers"] = field_columns(zerin_report::barrier_diff_fields(), diff.barriers);
    result["tiles"] = field_columns(zerin_report::tile_diff_fields(), diff.tiles);
    return result;
  }

 private:
  zerin_profile::DiffGrouping grouping_;
  bool shared_clock_;
  std::vector<zerin_profile::RunSummary> base_;
  std::vector<zerin_profile::RunSummary> next_;
};

// ---- trace and report files ----

// What to put in a trace, as the Python part has checked it.
struct TraceArguments {
  bool json = false;  // Chrome trace events; otherwise the protobuf form
  std::set<std::uint32_t> tiles;
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
  std::optional<std::uint32_t> epoch;
  bool shared_clock = false;
  std::string title;
};

// Writes the trace file, replacing `path` only once it is complete; returns
// what it holds and its size in bytes.
py::dict write_trace(const LoadedProfile& loaded, const py::bytes& path,
                     const TraceArguments& arguments, std::size_t threads) {
  const std::string target = path;
  zerin_export::TraceOptions options;
  options.shared_clock = arguments.shared_clock;
  options.from = arguments.from;
  options.to = arguments.to;
  options.tiles = arguments.tiles;
  options.epoch = arguments.epoch;
  options.title = arguments.title;
  std::optional<std::string> unwritable;
  std::optional<zerin_profile::Result<zerin_export::TraceSummary>> written;
  std::uint64_t bytes = 0;
  {
    const py::gil_scoped_release unlocked;
    zerin_io::OutputFile out{std::filesystem::path(target)};
    if (const auto failure = out.error()) {
      unwritable = failure->message;
    } else {
      written.emplace(arguments.json
                          ? zerin_export::write_chrome_trace(out.stream(), loaded.profile, options,
                                                             Threads{threads})
                          : zerin_export::write_perfetto_trace(out.stream(), loaded.profile,
                                                               options, Threads{threads}));
      if (written->has_value()) {
        const auto committed = out.commit();
        if (committed) {
          bytes = committed.value();
        } else {
          unwritable = committed.error().message;
        }
      }
    }
  }
  if (unwritable) {
    raise_os_error(*unwritable);
  }
  if (!written->has_value()) {
    const std::string message = loaded.source + ": " + written->error().message;
    // A clock of 0 is the profile's fault; an empty window or an unknown tile
    // is the arguments'.
    if (loaded.profile.clock_hz() == 0) {
      throw ProfileError(message);
    }
    throw py::value_error(message);
  }
  const zerin_export::TraceSummary& summary = written->value();
  py::dict result;
  result["tile_tracks"] = whole(summary.tile_tracks);
  result["slices"] = whole(summary.slices);
  result["barrier_slices"] = whole(summary.barrier_slices);
  result["counter_points"] = whole(summary.counter_points);
  result["events"] = whole(summary.events());
  result["bytes"] = whole(bytes);
  return result;
}

// Writes the HTML report, replacing `path` only once it is complete; returns
// its size in bytes.
std::uint64_t write_report(const LoadedProfile& loaded, const py::bytes& path, bool shared_clock,
                           const std::string& title, std::size_t threads) {
  const std::string target = path;
  zerin_export::ReportOptions options;
  options.shared_clock = shared_clock;
  options.title = title;
  std::optional<std::string> unwritable;
  std::uint64_t bytes = 0;
  {
    const py::gil_scoped_release unlocked;
    zerin_io::OutputFile out{std::filesystem::path(target)};
    if (const auto failure = out.error()) {
      unwritable = failure->message;
    } else {
      zerin_export::write_html_report(
          out.stream(), zerin_export::report_data(loaded.profile, options, Threads{threads}));
      const auto committed = out.commit();
      if (committed) {
        bytes = committed.value();
      } else {
        unwritable = committed.error().message;
      }
    }
  }
  if (unwritable) {
    raise_os_error(*unwritable);
  }
  return bytes;
}

}  // namespace

PYBIND11_MODULE(_native, module) {  // NOLINT(misc-use-anonymous-namespace)
  module.doc() = "The compiled part of zerin_profile; use the zerin_profile package instead.";
  module.attr("version") = zerin_report::tool_version();
  module.attr("json_schema_version") = zerin_report::kSchemaVersion;
  py::register_exception<ProfileError>(module, "ProfileError");

  py::class_<LoadedProfile, ProfileHandle>(module, "LoadedProfile")
      .def_property_readonly("source", [](const LoadedProfile& loaded) { return loaded.source; })
      .def_property_readonly("clock_hz",
                             [](const LoadedProfile& loaded) { return loaded.profile.clock_hz(); })
      .def_property_readonly(
          "tile_count", [](const LoadedProfile& loaded) { return loaded.profile.tiles().size(); })
      .def_property_readonly(
          "sample_count", [](const LoadedProfile& loaded) { return loaded.profile.sample_count(); })
      .def_property_readonly(
          "step_count", [](const LoadedProfile& loaded) { return loaded.profile.steps().size(); });

  module.def("load", &load, py::arg("path"), py::arg("source"));
  module.def("parse", &parse, py::arg("contents"), py::arg("source"));
  module.def("axis", &axis_facts, py::arg("profile"), py::arg("shared_clock"));
  module.def("info", &info, py::arg("profile"), py::arg("shared_clock"));
  module.def("samples", &sample_columns, py::arg("profile"), py::arg("shared_clock"),
             py::arg("threads"));
  module.def("steps", &step_columns, py::arg("profile"));

  py::class_<QueryArguments>(module, "QueryArguments")
      .def(py::init<>())
      .def_readwrite("group_by", &QueryArguments::group_by)
      .def_readwrite("sort_by", &QueryArguments::sort_by)
      .def_readwrite("kind", &QueryArguments::kind)
      .def_readwrite("kernel", &QueryArguments::kernel)
      .def_readwrite("operation", &QueryArguments::operation)
      .def_readwrite("tiles", &QueryArguments::tiles)
      .def_readwrite("phases", &QueryArguments::phases)
      .def_readwrite("metadata", &QueryArguments::metadata)
      .def_readwrite("metadata_key", &QueryArguments::metadata_key)
      .def_readwrite("at", &QueryArguments::at)
      .def_readwrite("shared_clock", &QueryArguments::shared_clock)
      .def_readwrite("limit", &QueryArguments::limit)
      .def_readwrite("samples", &QueryArguments::samples);
  module.def("query", &run_query, py::arg("profile"), py::arg("arguments"), py::arg("threads"));

  module.def("exchanges", &exchanges, py::arg("profile"), py::arg("shared_clock"),
             py::arg("threads"));
  module.def("exchange_summary", &exchange_summary, py::arg("profile"), py::arg("threads"));
  module.def("phases", &phases, py::arg("profile"), py::arg("shared_clock"), py::arg("threads"));
  module.def("check", &check, py::arg("profile"), py::arg("shared_clock"), py::arg("threads"));
  module.def("waits", &waits, py::arg("profile"), py::arg("shared_clock"), py::arg("threads"));
  module.def("critical_path", &critical_path, py::arg("profile"), py::arg("shared_clock"),
             py::arg("threads"));

  // The factors what_if() accepts: (numerator, denominator) of the least and
  // the greatest, and the decimals a factor may have.
  module.attr("factor_minimum") = py::make_tuple(zerin_profile::phases::kMinimumFactor.numerator,
                                                 zerin_profile::phases::kMinimumFactor.denominator);
  module.attr("factor_maximum") = py::make_tuple(zerin_profile::phases::kMaximumFactor.numerator,
                                                 zerin_profile::phases::kMaximumFactor.denominator);
  module.attr("factor_decimals") = zerin_profile::phases::kFactorDecimals;
  py::class_<WhatIfArguments>(module, "WhatIfArguments")
      .def(py::init<>())
      .def_readwrite("kernels", &WhatIfArguments::kernels)
      .def_readwrite("kernel_labels", &WhatIfArguments::kernel_labels)
      .def_readwrite("tiles", &WhatIfArguments::tiles)
      .def_readwrite("tile_labels", &WhatIfArguments::tile_labels)
      .def_readwrite("balance", &WhatIfArguments::balance)
      .def_readwrite("shared_clock", &WhatIfArguments::shared_clock);
  module.def("what_if", &what_if, py::arg("profile"), py::arg("arguments"), py::arg("threads"));

  py::class_<TraceArguments>(module, "TraceArguments")
      .def(py::init<>())
      .def_readwrite("json", &TraceArguments::json)
      .def_readwrite("tiles", &TraceArguments::tiles)
      .def_readwrite("from_cycle", &TraceArguments::from)
      .def_readwrite("to_cycle", &TraceArguments::to)
      .def_readwrite("epoch", &TraceArguments::epoch)
      .def_readwrite("shared_clock", &TraceArguments::shared_clock)
      .def_readwrite("title", &TraceArguments::title);
  module.attr("json_event_limit") = zerin_export::kJsonEventLimit;
  module.def("trace", &write_trace, py::arg("profile"), py::arg("path"), py::arg("arguments"),
             py::arg("threads"));
  module.def("report", &write_report, py::arg("profile"), py::arg("path"), py::arg("shared_clock"),
             py::arg("title"), py::arg("threads"));

  py::class_<CalibrationAccumulator>(module, "CalibrationAccumulator")
      .def(py::init<>())
      .def("add", &add_to_calibration, py::arg("profile"), py::arg("threads"))
      .def("database", &calibration_database, py::arg("target"), py::arg("build_id"),
           py::arg("threads"));
  py::class_<CalibrationDatabase>(module, "CalibrationDatabase")
      .def_readonly("schema_version", &CalibrationDatabase::schema_version)
      .def_readonly("target", &CalibrationDatabase::target)
      .def_readonly("build_id", &CalibrationDatabase::build_id)
      .def_readonly("clock_hz", &CalibrationDatabase::clock_hz)
      .def("measurements", &measurement_columns)
      .def("json", &database_json, py::arg("files"))
      .def("save", &save_database, py::arg("files"), py::arg("path"));
  module.def("read_calibration", &read_calibration, py::arg("path"));

  module.attr("significance") = zerin_profile::kSignificance;
  py::class_<DiffRuns>(module, "DiffRuns")
      .def(py::init<const std::string&, bool>(), py::arg("grouping"), py::arg("shared_clock"))
      .def("add", &DiffRuns::add, py::arg("profile"), py::arg("base"), py::arg("threads"))
      .def("compare", &DiffRuns::compare, py::arg("threshold"), py::arg("calibration"),
           py::arg("threads"));
}

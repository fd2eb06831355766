// The compiled part of the zerin_profile Python module: zerin_profile._native.
//
// A thin layer over the library. Each function converts its arguments, runs
// the library with the interpreter's lock released (so other Python threads,
// and other loads and analyses, run meanwhile), and lays the result out as
// columns: a dict from column name to a numpy array (numbers) or a list
// (texts, absent values, nested records). The package's Python part makes
// DataFrames of them, in a fixed column order, with categoricals and
// docstrings. Every frame's columns are the fields of the report catalogue
// (report/), the lists the command line's JSON and CSV come from, under their
// Python names; layouts() gives the Python layer the same lists, so the two
// front ends read alike.
//
// The sample columns of a large profile are the one place where size matters:
// they are written straight into numpy arrays, in parallel over chunks of
// tiles, without the lock and without a Python object per sample.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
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
#include "report/catalogue.h"
#include "report/check.h"
#include "report/critical_path.h"
#include "report/diff.h"
#include "report/envelope.h"
#include "report/exchanges.h"
#include "report/fields.h"
#include "report/info.h"
#include "report/phases.h"
#include "report/query.h"
#include "report/waits.h"
#include "report/what_if.h"

namespace {

namespace py = pybind11;

using zerin_profile::CalibrationAccumulator;
using zerin_profile::CalibrationDatabase;
using zerin_profile::CompactProfile;
using zerin_profile::Threads;
using zerin_profile::TileColumns;
using zerin_profile::phases::BarrierArrival;
using zerin_profile::phases::CriticalPath;
using zerin_profile::phases::PhaseWork;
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

py::object text(std::string_view value) { return py::str(value.data(), value.size()); }

// ---- records as columns ----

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

// Returns a list of records (Type::Pairs) as a list of tuples of their values.
py::object pairs_object(const zerin_report::Value& value) {
  const auto* records = std::get_if<zerin_report::Json>(&value);
  if (records == nullptr) {
    return value_object(value);
  }
  py::list list(records->size());
  std::size_t index = 0;
  for (const zerin_report::Json& record : *records) {
    py::tuple values(record.size());
    std::size_t part = 0;
    for (const zerin_report::Json& item : record) {
      values[part++] = json_object(item);
    }
    list[index++] = std::move(values);
  }
  return list;
}

// The records as columns, one per field the catalogue gives Python, under its
// Python name and in its order: whole numbers that are never absent as int64
// (uint32 for counters) arrays, real numbers as float64 arrays (NaN when
// absent), everything else as lists. The Python layer makes the frame's
// dtypes from the same catalogue.
template <typename R>
py::dict field_columns(const std::vector<zerin_report::Field<R>>& fields,
                       std::type_identity_t<std::span<const R>> records) {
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
      column[row++] = info.type == Type::Pairs ? pairs_object(field.value(record))
                                               : value_object(field.value(record));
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
  zerin_report::AxisFacts facts;
  {
    const py::gil_scoped_release unlocked;
    facts = zerin_report::axis_facts(loaded.profile, shared_clock);
  }
  return field_dict(zerin_report::axis_fields(), facts);
}

// What the profile holds, as `info`'s JSON results give it: the axis, which
// the JSON gives in its envelope, is axis_facts()'s.
py::dict info(const LoadedProfile& loaded, bool shared_clock) {
  zerin_report::ProfileInfo facts;
  {
    const py::gil_scoped_release unlocked;
    facts = zerin_report::profile_info(loaded.profile, shared_clock);
  }
  facts.format_version = loaded.format_version;
  std::vector<zerin_report::Field<zerin_report::ProfileInfo>> fields = zerin_report::info_fields();
  std::erase_if(fields, [](const auto& field) { return !field.info.views.json; });
  return field_dict(fields, facts);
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

// The sample frame is filled straight into numpy arrays rather than through
// the fields' accessors (one call per value would be most of its cost), so
// the columns are the catalogue's in the order of its record, which this
// checks.
py::dict sample_columns(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  using zerin_report::Type;
  static const std::vector<zerin_report::FieldInfo> fields =
      zerin_report::infos(zerin_report::placed_sample_fields());
  constexpr std::array kTypes{Type::Uint32, Type::Uint32, Type::Uint32,
                              Type::Uint32, Type::Int,    Type::Int};
  if (fields.size() != kTypes.size() ||
      !std::equal(fields.begin(), fields.end(), kTypes.begin(),
                  [](const zerin_report::FieldInfo& field, Type type) {
                    return field.type == type && !field.optional && field.views.python;
                  })) {
    throw std::logic_error("the sample frame's fields are not the ones it fills");
  }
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
  const std::array<py::object, kTypes.size()> arrays{std::move(tiles),        std::move(steps),
                                                     std::move(start_cycles), std::move(end_cycles),
                                                     std::move(offsets),      std::move(durations)};
  py::dict columns;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    columns[text(zerin_report::python_name(fields[i]))] = arrays.at(i);
  }
  return columns;
}

py::dict step_columns(const LoadedProfile& loaded) {
  return field_columns(zerin_report::step_fields(), loaded.profile.steps());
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

py::dict run_query(const LoadedProfile& loaded, const QueryArguments& arguments,
                   std::size_t threads) {
  const zerin_profile::Query query = query_of(arguments);
  std::optional<zerin_profile::QueryReport> answer;
  {
    const py::gil_scoped_release unlocked;
    answer = zerin_profile::query(loaded.profile, query, Threads{threads});
  }
  const zerin_profile::QueryReport& report = *answer;
  py::dict result =
      field_dict(zerin_report::report_fields(query.group_by, report.clock_hz), report);
  result["groups"] = field_columns(zerin_report::group_fields(query.group_by), report.groups);
  result["samples"] = field_columns(zerin_report::sample_fields(report.clock_hz), report.samples);
  return result;
}

// ---- exchanges ----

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
  return field_columns(zerin_report::barrier_fields(loaded.profile.clock_hz(), arrivals), barriers);
}

py::dict exchange_summary(const LoadedProfile& loaded, std::size_t threads) {
  zerin_profile::ExchangeActivitySummary summary;
  {
    const py::gil_scoped_release unlocked;
    summary = zerin_profile::exchange_activity_summary(loaded.profile, Threads{threads});
  }
  return field_dict(zerin_report::summary_fields(), summary);
}

// ---- phases ----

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
  result["phases"] =
      field_columns(zerin_report::phase_fields(loaded.profile.clock_hz(), arrivals), work);
  result["kernels"] = field_columns(zerin_report::kernel_row_fields(),
                                    zerin_report::kernel_rows(work, &PhaseWork::kernels));
  result["late_tile_kernels"] =
      field_columns(zerin_report::kernel_row_fields(),
                    zerin_report::kernel_rows(work, &PhaseWork::late_tile_kernels));
  return result;
}

// ---- waits, critical path, what-if ----

py::dict waits(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  WaitReport report;
  {
    const py::gil_scoped_release unlocked;
    report = zerin_profile::phases::waits(loaded.profile, shared_clock, Threads{threads});
  }
  const std::uint64_t clock_hz = loaded.profile.clock_hz();
  const zerin_report::WaitsReport waits = zerin_report::waits_report(clock_hz, std::move(report));
  py::dict result = field_dict(zerin_report::waits_fields(clock_hz), waits);
  result["barriers"] =
      field_columns(zerin_report::barrier_wait_fields(clock_hz), waits.waits.barriers);
  result["blame"] = field_columns(zerin_report::blame_row_fields(),
                                  zerin_report::blame_rows(waits.waits.barriers));
  result["tiles"] = field_columns(zerin_report::tile_wait_fields(clock_hz), waits.waits.tiles);
  result["kernels"] =
      field_columns(zerin_report::kernel_wait_fields(clock_hz), waits.waits.kernels);
  return result;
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
  const std::uint64_t clock_hz = loaded.profile.clock_hz();
  zerin_report::CriticalPathReport report{clock_hz, std::move(*answer).value(), {}};
  const CriticalPath& path = report.path;
  const std::uint64_t span = path.path_span_cycles;
  py::dict result = field_dict(zerin_report::critical_path_fields(clock_hz, span), report);
  result["kernels"] = field_columns(zerin_report::path_kernel_fields(clock_hz, span), path.kernels);
  result["kinds"] = field_columns(zerin_report::path_kind_fields(clock_hz, span), path.kinds);
  result["segments"] = field_columns(zerin_report::path_segment_fields(clock_hz), path.segments);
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

  py::dict out;
  out["clock_hz"] = py::int_(clock_hz);
  out["summary"] = field_dict(zerin_report::what_if_fields(clock_hz), result);
  out["barriers"] = field_columns(zerin_report::barrier_gain_fields(), result.barriers);
  return out;
}

// ---- health check ----

py::dict check(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  std::vector<zerin_profile::Finding> findings;
  {
    const py::gil_scoped_release unlocked;
    findings = zerin_profile::check_profile(loaded.profile, shared_clock, Threads{threads});
  }
  const zerin_report::CheckReport report = zerin_report::check_report(std::move(findings));
  py::dict result = field_dict(zerin_report::check_fields(), report);
  result["findings"] = field_columns(zerin_report::finding_fields(), report.findings);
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
  return field_columns(zerin_report::measurement_fields(), database.measurements);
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

// ---- the catalogue ----

// Every record layout of the catalogue as {id: [(name, type, meaning,
// categories, nested), ...]}: the fields Python shows, under their Python
// names and types, in their order; `nested` names the fields of a nested
// record. The Python layer orders, types and documents its frames with it.
py::dict catalogue_layouts() {
  py::dict result;
  for (const zerin_report::Layout& layout : zerin_report::layouts()) {
    py::list fields;
    for (const zerin_report::FieldInfo& field : layout.fields) {
      if (field.name.empty() || !field.views.python) {
        continue;
      }
      py::tuple categories(field.categories.size());
      for (std::size_t i = 0; i < field.categories.size(); ++i) {
        categories[i] = text(field.categories[i]);
      }
      py::tuple nested(field.nested.size());
      for (std::size_t i = 0; i < field.nested.size(); ++i) {
        nested[i] = text(field.nested[i].name);
      }
      fields.append(py::make_tuple(text(zerin_report::python_name(field)),
                                   text(zerin_report::python_type(field)), text(field.meaning),
                                   std::move(categories), std::move(nested)));
    }
    result[text(layout.id)] = std::move(fields);
  }
  return result;
}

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

// Writes the page that `data` makes of its figures (with the interpreter's
// lock released) to `path`, replacing it only once it is complete; returns
// its size in bytes.
template <typename Data>
std::uint64_t write_page(const py::bytes& path, Data data) {
  const std::string target = path;
  std::optional<std::string> unwritable;
  std::uint64_t bytes = 0;
  {
    const py::gil_scoped_release unlocked;
    zerin_io::OutputFile out{std::filesystem::path(target)};
    if (const auto failure = out.error()) {
      unwritable = failure->message;
    } else {
      zerin_export::write_html_report(out.stream(), data());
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

// Writes the HTML report of one profile; returns its size in bytes.
std::uint64_t write_report(const LoadedProfile& loaded, const py::bytes& path, bool shared_clock,
                           const std::string& title, std::size_t threads) {
  zerin_export::ReportOptions options;
  options.shared_clock = shared_clock;
  options.title = title;
  return write_page(
      path, [&] { return zerin_export::report_data(loaded.profile, options, Threads{threads}); });
}

// The runs of a before/after page, kept as the page needs them as they are
// added (each side's first with its critical path), so that the caller holds
// one profile at a time; write() then compares them and writes the page.
class DiffPage {
 public:
  DiffPage(const std::string& grouping, bool shared_clock) {
    options_.grouping = grouping_named(grouping);
    options_.shared_clock = shared_clock;
  }

  void add(const LoadedProfile& loaded, bool base, std::size_t threads) {
    std::vector<zerin_export::RunFacts>& side = base ? base_ : next_;
    const bool first = side.empty();
    std::optional<zerin_export::RunFacts> facts;
    {
      const py::gil_scoped_release unlocked;
      facts.emplace(zerin_export::run_facts(loaded.profile, loaded.source, options_, first,
                                            Threads{threads}));
    }
    side.push_back(std::move(*facts));
  }

  // Compares the runs, `threshold` a fraction of the base median, and writes
  // the page; returns its size in bytes. Raises ProfileError when the runs
  // cannot be compared (nothing is written then).
  std::uint64_t write(const py::bytes& path, double threshold,
                      std::optional<CalibrationDatabase> calibration, std::size_t threads) {
    options_.diff.threshold = threshold;
    options_.diff.base_calibration = std::move(calibration);
    std::optional<zerin_profile::Result<nlohmann::ordered_json>> data;
    {
      const py::gil_scoped_release unlocked;
      data.emplace(zerin_export::diff_report_data(base_, next_, options_, Threads{threads}));
    }
    if (!data->has_value()) {
      throw ProfileError("report: " + data->error().message);
    }
    return write_page(path, [&data]() -> const nlohmann::ordered_json& { return data->value(); });
  }

 private:
  zerin_export::DiffReportOptions options_;
  std::vector<zerin_export::RunFacts> base_;
  std::vector<zerin_export::RunFacts> next_;
};

}  // namespace

PYBIND11_MODULE(_native, module) {  // NOLINT(misc-use-anonymous-namespace)
  module.doc() = "The compiled part of zerin_profile; use the zerin_profile package instead.";
  module.attr("version") = zerin_report::tool_version();
  module.attr("json_schema_version") = zerin_report::kSchemaVersion;
  py::register_exception<ProfileError>(module, "ProfileError");
  module.def("layouts", &catalogue_layouts);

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
  py::class_<DiffPage>(module, "DiffPage")
      .def(py::init<const std::string&, bool>(), py::arg("grouping"), py::arg("shared_clock"))
      .def("add", &DiffPage::add, py::arg("profile"), py::arg("base"), py::arg("threads"))
      .def("write", &DiffPage::write, py::arg("path"), py::arg("threshold"), py::arg("calibration"),
           py::arg("threads"));
  py::class_<DiffRuns>(module, "DiffRuns")
      .def(py::init<const std::string&, bool>(), py::arg("grouping"), py::arg("shared_clock"))
      .def("add", &DiffRuns::add, py::arg("profile"), py::arg("base"), py::arg("threads"))
      .def("compare", &DiffRuns::compare, py::arg("threshold"), py::arg("calibration"),
           py::arg("threads"));
}

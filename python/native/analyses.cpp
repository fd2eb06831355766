// The analyses of one profile: query, exchanges, phases, waits, the critical
// path, what-if and the health check, each run without the interpreter's
// lock and laid out as the catalogue's columns.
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
#include "io/output_file.h"
#include "io/profile_file.h"
#include "profile/check.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "profile/time_base.h"
#include "report/check.h"
#include "report/critical_path.h"
#include "report/exchanges.h"
#include "report/fields.h"
#include "report/phases.h"
#include "report/query.h"
#include "report/waits.h"
#include "report/what_if.h"

#include "python/native/common.h"

namespace zerin_python {

using zerin_profile::Threads;
using zerin_profile::phases::BarrierArrival;
using zerin_profile::phases::CriticalPath;
using zerin_profile::phases::PhaseWork;
using zerin_profile::phases::WaitReport;
using zerin_profile::phases::WhatIf;
using zerin_profile::phases::WhatIfChanges;
namespace {

// Turns the Python grouping name into the library's enum, raising ValueError for an unknown name
// so that a bad argument is rejected before any analysis starts.
zerin_profile::GroupBy group_by_named(const std::string& name) {
  // Built once, on the first call, and shared by later calls; lookups are exact and
  // case-sensitive, so "Kind" is rejected while "kind" is accepted.
  static const std::map<std::string, zerin_profile::GroupBy, std::less<>> names{
      {"kind", zerin_profile::GroupBy::Kind},
      {"kernel", zerin_profile::GroupBy::Kernel},
      {"operation", zerin_profile::GroupBy::Operation},
      {"phase", zerin_profile::GroupBy::Phase},
      {"tile", zerin_profile::GroupBy::Tile},
      {"metadata", zerin_profile::GroupBy::Metadata}};
  const auto found = names.find(name);
  // The message quotes the name as given, so that an empty or misspelt value is visible to the
  // caller.
  if (found == names.end()) {
    throw py::value_error("group_by: unknown grouping \"" + name + "\"");
  }
  return found->second;
}

// Does for the sort order what group_by_named does for the grouping: an exact match from a fixed
// table, or ValueError.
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
  // As sets, repeated tile or phase numbers from Python collapse into one, and the query sees them
  // in ascending order.
  std::set<std::uint32_t> tiles;
  std::set<std::uint32_t> phases;
  // Each entry is a name with an optional value; the order of the entries is kept when they are
  // copied into the query.
  std::vector<std::pair<std::string, std::optional<std::string>>> metadata;
  std::optional<std::string> metadata_key;
  // Handed to the query as its at_offset.
  std::optional<std::uint64_t> at;
  bool shared_clock = false;
  std::optional<std::size_t> limit;
  // Becomes the query's sample_limit.
  std::size_t samples = 0;
};

// Checks the names in a fixed order (grouping, sort order, then kind), so the first unknown one is
// the one reported. It runs before the lock is released, so a bad argument fails without any
// analysis work.
zerin_profile::Query query_of(const QueryArguments& arguments) {
  zerin_profile::Query query;
  query.group_by = group_by_named(arguments.group_by);
  query.sort_by = sort_by_named(arguments.sort_by);
  if (arguments.kind) {
    // step_kind_named gives an empty optional for a name it does not know, which is tested on the
    // next line.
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
    // Copied pair by pair because the query stores metadata filters in its own element type.
    query.metadata.push_back({name, value});
  }
  query.metadata_key = arguments.metadata_key;
  query.at_offset = arguments.at;
  query.shared_clock = arguments.shared_clock;
  query.limit = arguments.limit;
  query.sample_limit = arguments.samples;
  return query;
}

// Converts the arguments, runs the query with the interpreter's lock released, and then, with the
// lock held again, lays the report out as a dict whose "groups" and "samples" entries are column
// tables.
py::dict run_query(const LoadedProfile& loaded, const QueryArguments& arguments,
                   std::size_t threads) {
  const zerin_profile::Query query = query_of(arguments);
  // Held in an optional so that the report can be created inside the unlocked block and still be
  // read after it.
  std::optional<zerin_profile::QueryReport> answer;
  {
    // While this guard lives, only C++ values may be touched; every Python object is built after
    // the block ends and the lock is held again.
    const py::gil_scoped_release unlocked;
    answer = zerin_profile::query(loaded.profile, query, Threads{threads});
  }
  const zerin_profile::QueryReport& report = *answer;
  // The top-level fields depend on the grouping and the clock rate, so the same grouping must be
  // passed here and to group_fields below.
  py::dict result =
      field_dict(zerin_report::report_fields(query.group_by, report.clock_hz), report);
  result["groups"] = field_columns(zerin_report::group_fields(query.group_by), report.groups);
  result["samples"] = field_columns(zerin_report::sample_fields(report.clock_hz), report.samples);
  return result;
}

// ---- exchanges ----

py::dict exchanges(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  // Both analyses use the same clock choice, so the barrier rows and their arrivals line up on one
  // time axis.
  std::vector<zerin_profile::ExchangeBoundary> barriers;
  std::vector<BarrierArrival> arrivals;
  {
    const py::gil_scoped_release unlocked;
    barriers = zerin_profile::exchange_boundaries(
        loaded.profile, zerin_profile::time_axis(loaded.profile, shared_clock), Threads{threads});
    arrivals =
        zerin_profile::phases::barrier_arrivals(loaded.profile, shared_clock, Threads{threads});
  }
  // The barrier columns are given the arrivals as well, so each barrier's row can carry arrival
  // data next to the boundary itself.
  return field_columns(zerin_report::barrier_fields(loaded.profile.clock_hz(), arrivals), barriers);
}

// Unlike the other analyses, this one takes no clock choice; the summary is a single dict of
// fields, not a column table.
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
  // Produces three tables from one pass over the phases: the phases themselves, every phase's
  // kernels, and every phase's late-tile kernels.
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
  // Runs the wait analysis unlocked, then adds per-barrier, blame, per-tile and per-kernel tables
  // to the top-level wait fields.
  WaitReport report;
  {
    const py::gil_scoped_release unlocked;
    report = zerin_profile::phases::waits(loaded.profile, shared_clock, Threads{threads});
  }
  const std::uint64_t clock_hz = loaded.profile.clock_hz();
  // The raw report is moved in and is not used afterwards; every table below reads from this
  // wrapped copy.
  const zerin_report::WaitsReport waits = zerin_report::waits_report(clock_hz, std::move(report));
  py::dict result = field_dict(zerin_report::waits_fields(clock_hz), waits);
  result["barriers"] =
      field_columns(zerin_report::barrier_wait_fields(clock_hz), waits.waits.barriers);
  // The blame table is derived from the same barrier waits as the "barriers" table, not from a
  // separate analysis.
  result["blame"] = field_columns(zerin_report::blame_row_fields(),
                                  zerin_report::blame_rows(waits.waits.barriers));
  result["tiles"] = field_columns(zerin_report::tile_wait_fields(clock_hz), waits.waits.tiles);
  result["kernels"] =
      field_columns(zerin_report::kernel_wait_fields(clock_hz), waits.waits.kernels);
  return result;
}

// The analysis can fail with a message. That failure is raised as ProfileError only after the lock
// is regained; on success the summary, kernel, kind and segment tables are returned.
py::dict critical_path(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  std::optional<zerin_profile::Result<CriticalPath>> answer;
  {
    const py::gil_scoped_release unlocked;
    answer.emplace(
        zerin_profile::phases::critical_path(loaded.profile, shared_clock, Threads{threads}));
  }
  // The optional is always engaged here, since emplace ran inside the block; it is the inner
  // Result that may hold an error.
  if (!answer->has_value()) {
    throw ProfileError(answer->error().message);
  }
  const std::uint64_t clock_hz = loaded.profile.clock_hz();
  zerin_report::CriticalPathReport report{clock_hz, std::move(*answer).value(), {}};
  const CriticalPath& path = report.path;
  // The path's span is passed with the clock rate to the summary, kernel and kind field sets,
  // while the segment fields get only the clock rate.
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

// The label lists run parallel to the change lists by index and must be at least as long; at()
// throws if a label is missing.
struct WhatIfArguments {
  // Each kernel name is paired with its factor as (numerator, denominator).
  std::vector<std::pair<std::string, FactorTerms>> kernels;
  std::vector<std::string> kernel_labels;
  std::vector<std::pair<std::uint32_t, FactorTerms>> tiles;
  std::vector<std::string> tile_labels;
  bool balance = false;
  bool shared_clock = false;
};

// Validates in a fixed order before running anything: each kernel change alone, then each tile
// change alone, then all changes together with balancing, and stops at the first misfit. For
// example, kernels [("matmul", (2, 1))] with the label "speedup matmul=2" and a failing check
// raises ValueError("speedup matmul=2: " + message).
py::dict what_if(const LoadedProfile& loaded, const WhatIfArguments& arguments,
                 std::size_t threads) {
  WhatIfChanges changes;
  changes.balance = arguments.balance;
  for (const auto& [kernel, factor] : arguments.kernels) {
    // The (numerator, denominator) pair is copied into the library's factor type in the same
    // order.
    changes.kernels.push_back({kernel, {factor.first, factor.second}});
  }
  for (const auto& [tile, factor] : arguments.tiles) {
    changes.tiles.push_back({tile, {factor.first, factor.second}});
  }
  // Kept as text instead of thrown at once, so that the ValueError is raised after the guard has
  // restored the lock.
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
      // Only this combined check sees the balance flag and all the factors at once; its message
      // carries no label because no single change is to blame.
      if (const auto error = zerin_profile::phases::check_changes(loaded.profile, changes)) {
        misfit = error->message;
      }
    }
    if (!misfit) {
      // Runs only when every check passed, so a misfit leaves answer empty and never reaches the
      // analysis.
      answer.emplace(zerin_profile::phases::what_if(loaded.profile, arguments.shared_clock, changes,
                                                    Threads{threads}));
    }
  }
  if (misfit) {
    throw py::value_error(*misfit);
  }
  // Reached only without a misfit, so answer was emplaced; a failed analysis is raised as
  // ProfileError, distinct from the ValueError for bad changes.
  if (!answer->has_value()) {
    throw ProfileError(answer->error().message);
  }
  const WhatIf& result = answer->value();
  const std::uint64_t clock_hz = loaded.profile.clock_hz();

  py::dict out;
  // Given as a plain int so that Python can turn the cycle counts in the tables into time.
  out["clock_hz"] = py::int_(clock_hz);
  out["summary"] = field_dict(zerin_report::what_if_fields(clock_hz), result);
  out["barriers"] = field_columns(zerin_report::barrier_gain_fields(), result.barriers);
  return out;
}

// ---- health check ----

py::dict check(const LoadedProfile& loaded, bool shared_clock, std::size_t threads) {
  // Findings are gathered unlocked, then summarised into top-level fields plus a "findings" column
  // table.
  std::vector<zerin_profile::Finding> findings;
  {
    const py::gil_scoped_release unlocked;
    findings = zerin_profile::check_profile(loaded.profile, shared_clock, Threads{threads});
  }
  // The findings are moved into the report, which both the summary fields and the findings table
  // read from.
  const zerin_report::CheckReport report = zerin_report::check_report(std::move(findings));
  py::dict result = field_dict(zerin_report::check_fields(), report);
  result["findings"] = field_columns(zerin_report::finding_fields(), report.findings);
  return result;
}

}  // namespace

// Registers the argument classes, the analysis functions and the factor limits on the module; each
// function receives the loaded profile by const reference.
void bind_analyses(py::module_& module) {
  // The fields convert through pybind11's STL casters (optional to None, set to a Python set,
  // vector of pairs to a list of tuples). Reading a field returns a converted copy, so changing it
  // in place from Python, as in arguments.tiles.add(3), has no effect; the field must be assigned
  // again.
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
  // Exposed as "query"; run_query is named apart from the library's own query function it calls.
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
  // Like factor_minimum, a (numerator, denominator) tuple read from the library's constant, so the
  // Python checks stay in step with the limits check_changes enforces.
  module.attr("factor_maximum") = py::make_tuple(zerin_profile::phases::kMaximumFactor.numerator,
                                                 zerin_profile::phases::kMaximumFactor.denominator);
  module.attr("factor_decimals") = zerin_profile::phases::kFactorDecimals;
  // Bound with the same STL conversions as QueryArguments, so its lists likewise have to be
  // assigned whole, not mutated in place.
  py::class_<WhatIfArguments>(module, "WhatIfArguments")
      .def(py::init<>())
      .def_readwrite("kernels", &WhatIfArguments::kernels)
      .def_readwrite("kernel_labels", &WhatIfArguments::kernel_labels)
      .def_readwrite("tiles", &WhatIfArguments::tiles)
      .def_readwrite("tile_labels", &WhatIfArguments::tile_labels)
      .def_readwrite("balance", &WhatIfArguments::balance)
      .def_readwrite("shared_clock", &WhatIfArguments::shared_clock);
  // Exposes the staged validation and the what-if run; bad changes surface as ValueError and
  // analysis failures as ProfileError.
  module.def("what_if", &what_if, py::arg("profile"), py::arg("arguments"), py::arg("threads"));
}

}  // namespace zerin_python

// Writing the trace and the HTML report of a profile.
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
#include "core/parallel.h"
#include "export/chrome_trace.h"
#include "export/html_report.h"
#include "export/perfetto_trace.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "report/fields.h"

#include "python/native/common.h"

namespace zerin_python {

using zerin_profile::Threads;
namespace {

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
  std::optional<zerin_profile::Result<zerin_export::TraceSummary>> written;
  const std::optional<std::uint64_t> bytes = write_file(target, [&](std::ostream& out) {
    written.emplace(
        arguments.json
            ? zerin_export::write_chrome_trace(out, loaded.profile, options, Threads{threads})
            : zerin_export::write_perfetto_trace(out, loaded.profile, options, Threads{threads}));
    return written->has_value();
  });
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
  result["bytes"] = whole(bytes.value_or(0));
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
  return write_file(target,
                    [&](std::ostream& out) {
                      zerin_export::write_html_report(
                          out,
                          zerin_export::report_data(loaded.profile, options, Threads{threads}));
                      return true;
                    })
      .value_or(0);
}

}  // namespace

void bind_files(py::module_& module) {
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
}

}  // namespace zerin_python

// Loading a profile, and the profile as it is, before any analysis: its
// facts (info), its samples and its steps as columns.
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
#include "io/format_version.h"
#include "io/output_file.h"
#include "io/profile_file.h"
#include "profile/time_base.h"
#include "report/envelope.h"
#include "report/fields.h"
#include "report/info.h"

#include "python/native/common.h"

namespace zerin_python {

using zerin_profile::Threads;
using zerin_profile::TileColumns;
namespace {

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

// Returns a read-only numpy array over `column`, which the profile behind
// `owner` holds: no copy. The array's base is `owner` (the Python object of
// the loaded profile), and the profile keeps alive what its columns lie in
// (its vectors, a decoded buffer or a mapped file), so the memory lives as
// long as the array does. Read only, because the profile is immutable and
// other threads may be reading it.
py::array_t<std::uint32_t> column_view(std::span<const std::uint32_t> column,
                                       const py::object& owner) {
  if (column.empty()) {
    // Nothing to share; numpy would allocate for a null pointer anyway.
    py::array_t<std::uint32_t> empty(0);
    empty.attr("setflags")(py::arg("write") = false);
    return empty;
  }
  py::array_t<std::uint32_t> view({array_size(column.size())}, {sizeof(std::uint32_t)},
                                  column.data(), owner);
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// The three columns of the tile at `index` (in profile order) as views: step
// ids, start cycles, end cycles.
py::tuple tile_columns(const ProfileHandle& loaded, std::size_t index) {
  const std::span<const TileColumns> tiles = loaded->profile.tiles();
  if (index >= tiles.size()) {
    PyErr_SetString(PyExc_IndexError,
                    ("tile index " + std::to_string(index) + " is out of range: the profile has " +
                     std::to_string(tiles.size()) + " tiles")
                        .c_str());
    throw py::error_already_set();
  }
  const TileColumns& tile = tiles[index];
  static_assert(std::is_same_v<zerin_profile::StepId, std::uint32_t>);
  const py::object owner = py::cast(loaded);
  return py::make_tuple(column_view(tile.steps, owner), column_view(tile.start_cycles, owner),
                        column_view(tile.end_cycles, owner));
}

// The physical number of every tile, in profile order.
py::array_t<std::uint32_t> physical_tiles(const LoadedProfile& loaded) {
  const std::span<const TileColumns> tiles = loaded.profile.tiles();
  py::array_t<std::uint32_t> numbers(array_size(tiles.size()));
  std::transform(tiles.begin(), tiles.end(), numbers.mutable_data(),
                 [](const TileColumns& tile) { return tile.physical_tile; });
  return numbers;
}

}  // namespace

void bind_profile(py::module_& module) {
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
  module.def("tile_columns", &tile_columns, py::arg("profile"), py::arg("index"));
  module.def("physical_tiles", &physical_tiles, py::arg("profile"));
}

}  // namespace zerin_python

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
//
// The module's files, one area each, are listed in common.h.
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
#include "io/output_file.h"
#include "io/profile_file.h"
#include "report/catalogue.h"
#include "report/envelope.h"
#include "report/fields.h"

#include "python/native/common.h"

namespace zerin_python {
namespace {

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

}  // namespace
}  // namespace zerin_python

PYBIND11_MODULE(_native, module) {  // NOLINT(misc-use-anonymous-namespace)
  namespace py = pybind11;
  module.doc() = "The compiled part of zerin_profile; use the zerin_profile package instead.";
  module.attr("version") = zerin_report::tool_version();
  module.attr("json_schema_version") = zerin_report::kSchemaVersion;
  py::register_exception<zerin_python::ProfileError>(module, "ProfileError");
  module.def("layouts", &zerin_python::catalogue_layouts);

  zerin_python::bind_profile(module);
  zerin_python::bind_analyses(module);
  zerin_python::bind_files(module);
  zerin_python::bind_calibration(module);
}

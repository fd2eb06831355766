// What the files of the zerin_profile._native module share: the loaded
// profile, the error it raises, and the records of the report catalogue as
// Python columns and dicts. Each area of the module is one file with a
// bind_*() function that adds its functions and classes to the module
// (module.cpp calls them):
//
//   profile.cpp      loading, and the profile as it is (info, samples, steps)
//   analyses.cpp     query, exchanges, phases, waits, critical path, what-if,
//                    health check
//   calibration.cpp  calibration databases and comparing runs
//   files.cpp        the trace and the HTML report
//   columns.cpp      field values as Python objects
//   module.cpp       the module, its constants and the catalogue's layouts
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/compact_profile.h"
#include "io/output_file.h"
#include "report/fields.h"

namespace zerin_python {

namespace py = pybind11;

using zerin_profile::CompactProfile;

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
[[noreturn]] inline void raise_os_error(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

inline py::ssize_t array_size(std::size_t count) { return static_cast<py::ssize_t>(count); }

// Every count and cycle figure fits in 63 bits; the frames hold them signed so
// that differences of columns cannot wrap.
template <typename T>
std::int64_t whole(T value) {
  return static_cast<std::int64_t>(value);
}

inline py::object text(std::string_view value) { return py::str(value.data(), value.size()); }

// Writes the file whose path is `path` (the file system's bytes) through
// `write`, which is given the stream and returns whether to keep what it
// wrote, without the interpreter's lock (so `write` touches no Python
// object); the file is replaced only once complete. Raises OSError when it
// cannot be written; returns its size in bytes, or nothing when `write` kept
// nothing.
template <typename Write>
std::optional<std::uint64_t> write_file(const std::string& path, const Write& write) {
  std::optional<std::string> unwritable;
  std::optional<std::uint64_t> bytes;
  {
    const py::gil_scoped_release unlocked;
    zerin_io::OutputFile out{std::filesystem::path(path)};
    if (const auto failure = out.error()) {
      unwritable = failure->message;
    } else if (write(out.stream())) {
      auto committed = out.commit();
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

// Returns a field's value as a Python object: None when absent, an int, a
// float, a text, a bool, or nested records as dicts and lists.
py::object value_object(const zerin_report::Value& value);

// Returns a list of records (Type::Pairs) as a list of tuples of their values.
py::object pairs_object(const zerin_report::Value& value);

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

void bind_profile(py::module_& module);
void bind_analyses(py::module_& module);
void bind_calibration(py::module_& module);
void bind_files(py::module_& module);

}  // namespace zerin_python

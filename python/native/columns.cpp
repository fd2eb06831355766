// Field values of the report catalogue as Python objects: the parts of
// field_columns() and field_dict() (common.h) that are no template.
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
#include "report/fields.h"

#include "python/native/common.h"

namespace zerin_python {
namespace {

// Converts a JSON value recursively into the matching Python object. Unsigned is tested before
// signed because the JSON library also reports unsigned numbers as integers, and reading those as
// int64 would wrap values above its maximum.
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
    // Sized up front and filled by index, so each element keeps its array position.
    py::list list(json.size());
    std::size_t index = 0;
    for (const zerin_report::Json& item : json) {
      list[index++] = json_object(item);
    }
    return list;
  }
  // Whatever is left, a JSON object here, becomes a dict keyed by its member names.
  py::dict dict;
  for (const auto& [key, item] : json.items()) {
    dict[text(key)] = json_object(item);
  }
  return dict;
}

}  // namespace

py::object value_object(const zerin_report::Value& value) {
  return std::visit(
      [](const auto& held) -> py::object {
        using T = std::decay_t<decltype(held)>;
        // Absent values become None, texts go through text(), and nested records go through
        // json_object().
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text(held);
        } else if constexpr (std::is_same_v<T, zerin_report::Json>) {
          return json_object(held);
        } else {
          // The remaining alternatives are numbers and bools, which pybind11 casts to int, float
          // or bool.
          return py::cast(held);
        }
      },
      value);
}

// Turns a Pairs value, a JSON array of arrays, into a list of tuples; for example
// [[1,"a"],[2,"b"]] becomes [(1, "a"), (2, "b")].
py::object pairs_object(const zerin_report::Value& value) {
  const auto* records = std::get_if<zerin_report::Json>(&value);
  // A value that holds no JSON, such as an absent one, is returned as value_object() gives it, so
  // absent comes back as None.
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

}  // namespace zerin_python

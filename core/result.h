// A value or an error message: the return type of operations that can fail.
//
// Reading the value of an error (or the error of a value) throws
// std::bad_variant_access, so a caller cannot take a result for a value by
// accident; test with has_value() or the bool conversion first.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zerin_profile {

// Why an operation failed, as a message for people.
struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

template <typename T>
class Result {
 public:
  // Implicit, so that a function returns either a value or an Error directly.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Returns the value; throws std::bad_variant_access on an error.
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  // Returns the error; throws std::bad_variant_access on a value.
  const Error& error() const { return std::get<1>(state_); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, Error> state_;
};

}  // namespace zerin_profile

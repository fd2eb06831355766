// Reading the values of a JSON text through simdjson's On-Demand parser, each
// checked for its type and range, with every fault turned into one message
// that names the file, the value's JSON path and its place in the text as
// read:
//
//   run.json: tiles[3].samples[17][1]: expected an unsigned 32-bit integer,
//   found 4294967296 (line 24, column 16, byte offset 812)
//
// The profile parser (profile_parser.h) reads the format's structure with it.
// Every fault throws LoadFailure.
//
// Internal to the profile reader; visible for testing.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "io/detail/text_places.h"

namespace zerin_io::detail {

namespace ondemand = simdjson::ondemand;

// The largest JSON text the parser accepts.
inline constexpr std::size_t kMaxDocument = simdjson::SIMDJSON_MAXSIZE_BYTES;

// Returns why a text of `size` bytes, its samples arrays cut out, is too large
// to parse.
std::string too_large_message(std::size_t size);

// Thrown by JsonReader::count_elements when counting meets malformed JSON,
// which it cannot place: the caller parses again without counts, and the
// fault is then reported at its place.
struct Recount {};

// Returns the index of `key` in `fields`; N when it is not there.
template <std::size_t N>
std::size_t field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
  return static_cast<std::size_t>(std::find(fields.begin(), fields.end(), key) - fields.begin());
}

// A field name as read, and the offset of its opening quote.
struct Key {
  std::string_view text;
  std::size_t offset = 0;
};

inline ondemand::value field_value(ondemand::field& field) { return std::move(field).value(); }

// Returns "1 value", "3 values".
std::string values_text(std::size_t count);

// Returns what a message says was found: the kind of a container or string,
// or the token of a scalar without the space after it, cut as shown_length
// says, with "...".
std::string describe(ondemand::json_type type, std::string_view token);

class JsonReader {
 public:
  // `name` stands for the file in messages; `text` is the parsed text, with
  // the cuts that `map` records.
  JsonReader(std::string_view name, std::string_view text, const TextMap& map)
      : name_(name), text_(text), map_(map) {}

  // Starts a pass over `document`; `counting` says whether count_elements
  // counts (the first pass) or gives 0 (a pass after a Recount).
  void begin_pass(ondemand::document& document, bool counting) {
    document_ = &document;
    counting_ = counting;
  }

  // Ends a pass: the document is gone, and positions are no longer asked.
  void end_pass() { document_ = nullptr; }

  // Unknown fields are faults unless the file is of a newer minor version.
  bool strict() const { return strict_; }
  void set_strict(bool strict) { strict_ = strict; }

  // Reads an object's fields in any order, calling `handle(index, value,
  // place)` for each one of `fields`: rejects duplicates and, when strict,
  // unknown fields; checks the `required` ones (a bit per index).
  template <std::size_t N, typename Handle>
  void read_object(ondemand::value& value, const Place& place,
                   const std::array<std::string_view, N>& fields, std::uint32_t required,
                   Handle&& handle) {
    const std::size_t offset = value_offset(value);
    ondemand::object object;
    if (const auto error = value.get_object().get(object)) {
      fail_value(value, place, "an object", error);
    }
    std::uint32_t seen = 0;
    for (auto field_result : object) {
      ondemand::field field;
      if (const auto error = std::move(field_result).get(field)) {
        fail_json(place, error);
      }
      const Key key = read_key(field, place);
      const std::size_t index = field_index(fields, key.text);
      if (index == N) {
        if (strict_) {
          fail(place, "unknown field " + quote_text(key.text), key.offset);
        }
        continue;
      }
      if ((seen & (1U << index)) != 0) {
        fail(place, "duplicate field " + quote_text(key.text), key.offset);
      }
      seen |= 1U << index;
      const Place field_place{&place, fields[index]};
      ondemand::value field_json = field_value(field);
      handle(index, field_json, field_place);
    }
    const std::uint32_t missing = required & ~seen;
    if (missing != 0) {
      const auto first = static_cast<std::size_t>(std::countr_zero(missing));
      fail(place, "missing required field " + quote_text(fields.at(first)), offset);
    }
  }

  template <typename T>
  T read_unsigned(ondemand::value& value, const Place& place) {
    std::uint64_t number = 0;
    const auto error = value.get_uint64().get(number);
    if (!error && number <= std::numeric_limits<T>::max()) {
      return static_cast<T>(number);
    }
    fail_value(value, place,
               "an unsigned " + std::to_string(std::numeric_limits<T>::digits) + "-bit integer",
               error ? error : simdjson::NUMBER_OUT_OF_RANGE);
  }

  // Reads a kind as one of its texts, or as a number for a value outside them.
  template <std::size_t N>
  std::uint16_t read_kind(ondemand::value& value, const Place& place,
                          const std::array<std::string_view, N>& names, std::string_view what) {
    ondemand::json_type type = ondemand::json_type::null;
    if (!value.type().get(type) && type == ondemand::json_type::number) {
      return read_unsigned<std::uint16_t>(value, place);
    }
    const std::size_t offset = value_offset(value);
    std::string_view text;
    if (const auto error = value.get_string().get(text)) {
      fail_value(value, place, "a " + std::string(what) + " text", error);
    }
    const std::size_t index = field_index(names, text);
    if (index == N) {
      std::string known;
      for (std::size_t i = 0; i < N; ++i) {
        known += (i == 0 ? "" : (i + 1 == N ? " or " : ", ")) + quote_text(names.at(i));
      }
      fail(place,
           "unknown " + std::string(what) + " " + quote_text(text) + " (known: " + known + ")",
           offset);
    }
    return static_cast<std::uint16_t>(index);
  }

  bool read_bool(ondemand::value& value, const Place& place);

  // Returns a string's text, unescaped; it stays valid until the next pass.
  std::string_view read_text(ondemand::value& value, const Place& place);

  ondemand::array get_array(ondemand::value& value, const Place& place);

  ondemand::value element_value(simdjson::simdjson_result<ondemand::value>& element,
                                const Place& place);

  // Returns the field's unescaped name; the raw name, which unescaping
  // consumes, gives its offset first.
  Key read_key(ondemand::field& field, const Place& place);

  // Returns the number of elements, to reserve room for them; 0 in a pass
  // without counts. Throws Recount when counting meets malformed JSON.
  std::size_t count_elements(ondemand::array& array) const;

  // Returns the offset of the value's first byte in the parsed text.
  std::size_t value_offset(ondemand::value& value) const {
    return static_cast<std::size_t>(value.raw_json_token().data() - text_.data());
  }

  // Returns where the parser stands in the parsed text (its end when it has
  // stopped).
  std::size_t current_offset() const;

  // Fails for a value of the wrong type or range, or for malformed JSON met
  // while reading it.
  [[noreturn]] void fail_value(ondemand::value& value, const Place& place,
                               const std::string& expected, simdjson::error_code error);

  // Fails for malformed JSON at the parser's current position.
  [[noreturn]] void fail_json(const Place& place, simdjson::error_code error);

  // Fails for a fault that stage 1 of the parser found in the whole text;
  // the position comes from a scan of the raw bytes.
  [[noreturn]] void fail_text(simdjson::error_code error);

  // Fails for brackets that do not balance: text after the profile, or a text
  // that ends too early.
  [[noreturn]] void fail_unbalanced();

  [[noreturn]] void fail(const Place& place, const std::string& problem,
                         std::optional<std::size_t> offset);

  // Fails with a message that names the file and, when known, the position.
  [[noreturn]] void fail_at(const std::string& problem, std::optional<std::size_t> offset);

 private:
  std::string_view name_;
  std::string_view text_;
  const TextMap& map_;
  ondemand::document* document_ = nullptr;
  bool strict_ = true;
  bool counting_ = true;
};

}  // namespace zerin_io::detail

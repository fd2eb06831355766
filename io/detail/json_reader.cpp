// Reading checked JSON values; see json_reader.h.
#include "io/detail/json_reader.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io/profile_input.h"

namespace zerin_io::detail {
namespace {

// Used both by read_text and by fail_json when simdjson reports STRING_ERROR.
constexpr std::string_view kBadEscape =
    "malformed escape sequence in a string (an unknown escape or a lone surrogate)";

}  // namespace

std::string too_large_message(std::size_t size) {
  return "the text apart from the samples arrays is " + size_text(size) + ", more than the " +
         size_text(kMaxDocument) +
         " this reader parses (a samples array stays in that part when the tiles come before "
         "the steps table or it is not plain [step, start_cycle, end_cycle] triples)";
}

// Only a count of exactly 1 is singular; 0 gives "0 values".
std::string values_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

// Scalars are shown by their raw token. Trailing JSON whitespace is cut first, so a token
// "4294967296 " is shown as 4294967296. A token longer than shown_length allows is cut and gets
// "...".
std::string describe(ondemand::json_type type, std::string_view token) {
  switch (type) {
    case ondemand::json_type::array:
      return "an array";
    case ondemand::json_type::object:
      return "an object";
    case ondemand::json_type::string:
      return "a string";
    default:
      break;
  }
  while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                            token.back() == '\t')) {
    token.remove_suffix(1);
  }
  const std::size_t shown = shown_length(token);
  return std::string(token.substr(0, shown)) + (shown < token.size() ? "..." : "");
}

// fail_value never returns, so the flag is returned only when get_bool succeeded.
bool JsonReader::read_bool(ondemand::value& value, const Place& place) {
  bool flag = false;
  if (const auto error = value.get_bool().get(flag)) {
    fail_value(value, place, "true or false", error);
  }
  return flag;
}

// A STRING_ERROR is reported as a bad escape at the string's own offset. Any other error goes to
// fail_value, which tells a wrong type apart from malformed JSON.
std::string_view JsonReader::read_text(ondemand::value& value, const Place& place) {
  const std::size_t offset = value_offset(value);
  std::string_view text;
  if (const auto error = value.get_string().get(text)) {
    if (error == simdjson::STRING_ERROR) {
      fail(place, std::string(kBadEscape), offset);
    }
    fail_value(value, place, "a string", error);
  }
  return text;
}

ondemand::array JsonReader::get_array(ondemand::value& value, const Place& place) {
  ondemand::array array;
  if (const auto error = value.get_array().get(array)) {
    fail_value(value, place, "an array", error);
  }
  return array;
}

// value_unsafe is reached only after the error was checked, because fail_json never returns.
ondemand::value JsonReader::element_value(simdjson::simdjson_result<ondemand::value>& element,
                                          const Place& place) {
  if (const auto error = element.error()) {
    fail_json(place, error);
  }
  return element.value_unsafe();
}

// The "- 1" steps back from raw(), which starts after the opening quote, to the quote itself. The
// offset is taken before unescaped_key, which consumes the raw name.
Key JsonReader::read_key(ondemand::field& field, const Place& place) {
  const auto offset = static_cast<std::size_t>(field.key().raw() - 1 - text_.data());
  std::string_view text;
  if (const auto error = field.unescaped_key().get(text)) {
    fail_json(place, error);
  }
  return {text, offset};
}

// A pass without counts returns 0 without touching the array. A failing count throws Recount
// instead of a message, because it cannot say where the fault is.
std::size_t JsonReader::count_elements(ondemand::array& array) const {
  std::size_t count = 0;
  if (counting_ && array.count_elements().get(count) != simdjson::SUCCESS) {
    throw Recount{};
  }
  return count;
}

// Outside a pass, or when the parser cannot report its location, the end of the text is used as
// the position.
std::size_t JsonReader::current_offset() const {
  if (document_ == nullptr) {
    return text_.size();
  }
  const auto location = document_->current_location();
  if (location.error() != simdjson::SUCCESS) {
    return text_.size();
  }
  return static_cast<std::size_t>(location.value_unsafe() - text_.data());
}

// Wrong types, bad numbers, out-of-range numbers and misspelled true, false or null become
// "expected X, found Y" at the value's offset. Any other error, or a failure to read the value's
// type, is reported as malformed JSON.
void JsonReader::fail_value(ondemand::value& value, const Place& place, const std::string& expected,
                            simdjson::error_code error) {
  const bool type_fault = error == simdjson::INCORRECT_TYPE || error == simdjson::NUMBER_ERROR ||
                          error == simdjson::NUMBER_OUT_OF_RANGE ||
                          error == simdjson::T_ATOM_ERROR || error == simdjson::F_ATOM_ERROR ||
                          error == simdjson::N_ATOM_ERROR;
  if (!type_fault) {
    fail_json(place, error);
  }
  ondemand::json_type type = ondemand::json_type::null;
  if (const auto type_error = value.type().get(type)) {
    fail_json(place, type_error);
  }
  fail(place, "expected " + expected + ", found " + describe(type, value.raw_json_token()),
       value_offset(value));
}

// Every case calls a function that never returns, so no case falls through. An unbalanced text
// ignores place and is reported by fail_unbalanced.
void JsonReader::fail_json(const Place& place, simdjson::error_code error) {
  switch (error) {
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      fail_unbalanced();
    case simdjson::TAPE_ERROR:
      fail(place, "malformed JSON: a comma, colon, bracket or brace is missing or out of place",
           current_offset());
    case simdjson::STRING_ERROR:
      fail(place, std::string(kBadEscape), current_offset());
    case simdjson::DEPTH_ERROR:
      fail(place, "the JSON text is nested too deeply", current_offset());
    default:
      fail(place, std::string("malformed JSON: ") + simdjson::error_message(error),
           current_offset());
  }
}

// These faults come from the whole text rather than from one value, so the positions come from
// scans of the raw bytes. Empty text, capacity, memory and unknown errors are reported without a
// position.
void JsonReader::fail_text(simdjson::error_code error) {
  switch (error) {
    case simdjson::EMPTY:
      fail_at("the file holds no JSON text", std::nullopt);
    case simdjson::UTF8_ERROR:
      fail_at("the text is not valid UTF-8", first_invalid_utf8(text_));
    case simdjson::UNESCAPED_CHARS:
      fail_at("a string holds an unescaped control character",
              find_text_faults(text_).control_character);
    case simdjson::UNCLOSED_STRING:
      fail_at("a string is not closed; the file may be truncated",
              find_text_faults(text_).unclosed_string);
    case simdjson::CAPACITY:
      fail_at(too_large_message(text_.size()), std::nullopt);
    case simdjson::MEMALLOC:
      fail_at("out of memory while parsing", std::nullopt);
    default:
      fail_at(std::string("malformed JSON: ") + simdjson::error_message(error), std::nullopt);
  }
}

// If the root value is known to end and something other than whitespace follows it, that text is
// reported at its offset. Otherwise the text is taken to be cut short and the fault is placed at
// its end.
void JsonReader::fail_unbalanced() {
  const TextFaults faults = find_text_faults(text_);
  if (faults.root_end) {
    const std::size_t next = text_.find_first_not_of(" \t\r\n", *faults.root_end);
    if (next != std::string_view::npos) {
      fail_at("unexpected text after the profile's closing brace", next);
    }
  }
  fail_at("the JSON text ends inside an object or array; the file may be truncated", text_.size());
}

void JsonReader::fail(const Place& place, const std::string& problem,
                      std::optional<std::size_t> offset) {
  fail_at(path_text(place) + ": " + problem, offset);
}

// An offset past the text's size is left out of the message. A valid offset is mapped through map_
// to a line, a column and a byte offset, and every fault ends in a LoadFailure.
void JsonReader::fail_at(const std::string& problem, std::optional<std::size_t> offset) {
  std::string message = std::string(name_) + ": " + problem;
  if (offset && *offset <= text_.size()) {
    const TextPosition position = map_.position(text_, *offset);
    message += " (line " + std::to_string(position.line) + ", column " +
               std::to_string(position.column) + ", byte offset " +
               std::to_string(position.offset) + ")";
  }
  throw LoadFailure{std::move(message)};
}

}  // namespace zerin_io::detail

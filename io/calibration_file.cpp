/*
 * Turns the JSON that the calibrate command writes into a CalibrationDatabase. Each call to
 * parse_calibration or read_calibration_file builds a fresh CalibrationReader, which walks the
 * envelope, then the database, then each measurement. On the first fault, the step that finds it
 * stores the message in error_ and the reader returns it at once. Error messages start with the
 * input name and then give a dotted place, so later members are never examined after a fault.
 */
#include "io/calibration_file.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace zerin_io {
namespace {

using zerin_profile::CalibrationDatabase;
using zerin_profile::CalibrationMeasurement;
using zerin_profile::Error;
using zerin_profile::Result;

// Bounds passed to whole(): the clock and sample count may use all 64 bits, but cycle figures must
// fit 32 bits.
constexpr std::uint64_t kMostWhole = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMostCycles = std::numeric_limits<std::uint32_t>::max();

// Reads one database, keeping the first fault with the input's name and the
// place of the fault.
class CalibrationReader {
 public:
  explicit CalibrationReader(std::string_view name) : name_(name) {}

  Result<CalibrationDatabase> read(std::string_view text) {
    // With exceptions off, nlohmann returns a discarded value for malformed text instead of
    // throwing.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
      return fail("", "is not JSON");
    }
    if (!json.is_object() || !json.contains("database")) {
      return fail("",
                  "expected the JSON that zerin-profile calibrate -o writes, with a "
                  "\"database\" member");
    }
    const nlohmann::json& database = json.at("database");
    if (!database.is_object()) {
      return fail("database", "expected an object");
    }
    CalibrationDatabase result;
    // An absent schema_version is accepted as 1, and any other value, even the text "1", is
    // refused with its JSON form quoted.
    if (database.contains("schema_version") && database.at("schema_version") != 1) {
      return fail("database.schema_version",
                  "expected 1, found " + database.at("schema_version").dump());
    }
    // target and build_id are optional; when absent they keep the default-constructed value of
    // result.
    for (auto [member, field] :
         {std::pair{"target", &result.target}, std::pair{"build_id", &result.build_id}}) {
      if (database.contains(member)) {
        if (!database.at(member).is_string()) {
          return fail(std::string("database.") + member, "expected a text");
        }
        *field = database.at(member).get<std::string>();
      }
    }
    const auto clock = whole(database, "clock_hz", "database.clock_hz", kMostWhole);
    if (!clock) {
      return error_;
    }
    result.clock_hz = *clock;
    // The list is required but may be empty, giving a database with no measurements.
    if (!database.contains("measurements") || !database.at("measurements").is_array()) {
      return fail("database.measurements", "expected a list");
    }
    const nlohmann::json& measurements = database.at("measurements");
    for (std::size_t i = 0; i < measurements.size(); ++i) {
      std::optional<CalibrationMeasurement> measurement =
          read_measurement(measurements[i], "database.measurements[" + std::to_string(i) + "]");
      if (!measurement) {
        return error_;
      }
      result.measurements.push_back(std::move(*measurement));
    }
    // The key order makes the result independent of file order; entries with equal keys may end up
    // in any relative order, since std::sort is not stable.
    std::sort(result.measurements.begin(), result.measurements.end(),
              [](const auto& left, const auto& right) { return left.key < right.key; });
    return result;
  }

  // Stores the message so that callers returning only an optional can hand back error_; an empty
  // place drops its separator, giving "c.json: is not JSON".
  Error fail(const std::string& place, const std::string& what) {
    error_ = {name_ + ": " + (place.empty() ? "" : place + ": ") + what};
    return error_;
  }

 private:
  // Returns the whole number `name` of `object` in [0, maximum], or fails.
  std::optional<std::uint64_t> whole(const nlohmann::json& object, const char* name,
                                     const std::string& place, std::uint64_t maximum) {
    // is_number_unsigned rejects negatives, fractions and integers too large for 64 bits, which
    // nlohmann parses as signed or floating values.
    if (!object.contains(name) || !object.at(name).is_number_unsigned() ||
        object.at(name).get<std::uint64_t>() > maximum) {
      fail(place, "expected a whole number from 0 to " + std::to_string(maximum));
      return std::nullopt;
    }
    return object.at(name).get<std::uint64_t>();
  }

  std::optional<CalibrationMeasurement> read_measurement(const nlohmann::json& json,
                                                         const std::string& place) {
    if (!json.is_object() || !json.contains("key") || !json.at("key").is_object()) {
      fail(place, "expected an object with a \"key\" object");
      return std::nullopt;
    }
    const nlohmann::json& key = json.at("key");
    CalibrationMeasurement measurement;
    if (!key.contains("kernel") || !key.at("kernel").is_string() ||
        key.at("kernel").get_ref<const std::string&>().empty()) {
      fail(place + ".key.kernel", "expected a non-empty text");
      return std::nullopt;
    }
    measurement.key.kernel = key.at("kernel").get<std::string>();
    if (key.contains("dimensions")) {
      const nlohmann::json& dimensions = key.at("dimensions");
      if (!dimensions.is_object()) {
        fail(place + ".key.dimensions", "expected an object of texts");
        return std::nullopt;
      }
      for (const auto& [name, value] : dimensions.items()) {
        if (!value.is_string()) {
          fail(std::string(place).append(".key.dimensions.").append(name), "expected a text");
          return std::nullopt;
        }
        measurement.key.dimensions.emplace(name, value.get<std::string>());
      }
    }
    const auto samples = whole(json, "samples", place + ".samples", kMostWhole);
    if (!samples) {
      return std::nullopt;
    }
    measurement.samples = *samples;
    // The figures are checked in this fixed order, so when several are missing the error names the
    // first of them.
    for (auto [name, cycles] : {std::pair{"minimum_cycles", &measurement.minimum_cycles},
                                std::pair{"median_cycles", &measurement.median_cycles},
                                std::pair{"p95_cycles", &measurement.p95_cycles},
                                std::pair{"maximum_cycles", &measurement.maximum_cycles}}) {
      const auto value = whole(json, name, place + "." + name, kMostCycles);
      if (!value) {
        return std::nullopt;
      }
      *cycles = static_cast<std::uint32_t>(*value);
    }
    return measurement;
  }

  std::string name_;
  Error error_;
};

}  // namespace

Result<CalibrationDatabase> read_calibration_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The error_code overload keeps a missing path from throwing inside is_directory.
  std::error_code not_a_directory;
  // An ifstream can open a directory without failing, so directories are refused explicitly with
  // the same "cannot be read" message.
  if (!in || std::filesystem::is_directory(path, not_a_directory)) {
    return CalibrationReader(path).fail("", "cannot be read");
  }
  return parse_calibration(text.str(), path);
}

Result<CalibrationDatabase> parse_calibration(std::string_view text, std::string_view name) {
  return CalibrationReader(name).read(text);
}

}  // namespace zerin_io

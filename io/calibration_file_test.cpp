/*
 * Tests the calibration reader with strings built in the writer's layout. The cases check key
 * ordering, defaults for omitted members, and that each malformed input gives exactly one message
 * naming the input and the faulty place. A separate test runs the file path against a real
 * temporary file, a missing file and a directory. Error cases are table-driven through BadFile,
 * and each carries a description that is printed when it fails.
 */
#include "io/calibration_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zerin_io {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using zerin_profile::CalibrationDatabase;
using zerin_profile::CalibrationKey;
using zerin_profile::CalibrationMeasurement;

// Returns a database file with these measurements (a JSON list's members).
std::string file_with(const std::string& measurements) {
  // The envelope carries extra top-level members (tool, input) that the reader must ignore.
  return R"({"schema_version": 1, "tool": {"name": "zerin-profile"}, "input": {"files": []},
             "database": {"schema_version": 1, "target": "t", "build_id": "b",
                          "clock_hz": 1000, "measurements": [)" +
         measurements + "]}}";
}

// A measurement of kernel `kernel` in rows=`rows`, as the writer lays it out.
std::string measurement(const std::string& kernel, const std::string& rows) {
  // maximum_cycles sits exactly at the 32-bit limit, so each parsed measurement also checks that
  // the inclusive upper bound is accepted.
  return R"({"key": {"kernel": ")" + kernel + R"(", "dimensions": {"rows": ")" + rows +
         R"("}}, "samples": 3, "minimum_cycles": 10, "median_cycles": 12, "p95_cycles": 15,
            "maximum_cycles": 4294967295})";
}

TEST(CalibrationFile, ReadsTheDatabaseInKeyOrder) {
  // The entries are given out of order, with kernel "a" twice, so sorting by kernel and then by
  // dimensions is both exercised.
  const auto read =
      parse_calibration(file_with(measurement("b", "8") + ", " + measurement("a", "16") + ", " +
                                  measurement("a", "8")),
                        "c.json");
  ASSERT_TRUE(read) << read.error().message;
  const CalibrationDatabase& database = read.value();
  EXPECT_EQ(database.target, "t");
  EXPECT_EQ(database.build_id, "b");
  EXPECT_EQ(database.clock_hz, 1000U);
  // Builds a matcher for one measurement with the fixed figures that measurement() writes.
  const auto measured = [](const std::string& kernel, const std::string& rows) {
    return AllOf(Field(&CalibrationMeasurement::key, CalibrationKey{kernel, {{"rows", rows}}}),
                 Field(&CalibrationMeasurement::samples, 3U),
                 Field(&CalibrationMeasurement::minimum_cycles, 10U),
                 Field(&CalibrationMeasurement::median_cycles, 12U),
                 Field(&CalibrationMeasurement::p95_cycles, 15U),
                 Field(&CalibrationMeasurement::maximum_cycles, 4294967295U));
  };
  // "16" sorts before "8" byte-wise.
  EXPECT_THAT(database.measurements,
              ElementsAre(measured("a", "16"), measured("a", "8"), measured("b", "8")));
}

// Omits schema_version, target, build_id and dimensions, expecting a database equal to a default
// one apart from the clock and the single entry.
TEST(CalibrationFile, LeavesOutWhatTheDatabaseMayOmit) {
  const auto read = parse_calibration(
      R"({"database": {"clock_hz": 5, "measurements": [{"key": {"kernel": "k"}, "samples": 1,
          "minimum_cycles": 0, "median_cycles": 0, "p95_cycles": 0, "maximum_cycles": 0}]}})",
      "c.json");
  ASSERT_TRUE(read) << read.error().message;
  CalibrationDatabase expected;
  expected.clock_hz = 5;
  // Aggregate order: key {kernel, dimensions}, then samples, minimum, median, p95 and maximum
  // cycles.
  expected.measurements = {{{"k", {}}, 1, 0, 0, 0, 0}};
  EXPECT_EQ(read.value(), expected);
}

// One refused input: why is printed on failure, text is what is parsed, and message is the exact
// expected error.
struct BadFile {
  const char* why;
  std::string text;
  std::string message;
};

TEST(CalibrationFile, RefusesAFaultNamingItsPlace) {
  const std::string good = measurement("k", "8");
  // Cases run from the envelope inward, so each reaches one step further into the reader before
  // failing.
  const std::vector<BadFile> cases = {
      {"malformed JSON", R"({"database": )", "c.json: is not JSON"},
      {"a profile, not a database", R"({"format": "zerin-profile", "tiles": []})",
       "c.json: expected the JSON that zerin-profile calibrate -o writes, with a \"database\" "
       "member"},
      {"a list at the top", "[]",
       "c.json: expected the JSON that zerin-profile calibrate -o writes, with a \"database\" "
       "member"},
      {"the database not an object", R"({"database": []})", "c.json: database: expected an object"},
      {"a schema this reader does not know", R"({"database": {"schema_version": 2}})",
       "c.json: database.schema_version: expected 1, found 2"},
      {"a target that is not a text", R"({"database": {"target": 7}})",
       "c.json: database.target: expected a text"},
      {"no clock", R"({"database": {"measurements": []}})",
       "c.json: database.clock_hz: expected a whole number from 0 to 18446744073709551615"},
      {"a negative clock", R"({"database": {"clock_hz": -1, "measurements": []}})",
       "c.json: database.clock_hz: expected a whole number from 0 to 18446744073709551615"},
      {"no measurements", R"({"database": {"clock_hz": 1}})",
       "c.json: database.measurements: expected a list"},
      {"a measurement without a key", file_with(good + R"(, {"samples": 1})"),
       "c.json: database.measurements[1]: expected an object with a \"key\" object"},
      {"an empty kernel", file_with(R"({"key": {"kernel": ""}})"),
       "c.json: database.measurements[0].key.kernel: expected a non-empty text"},
      {"a dimension that is not a text",
       file_with(R"({"key": {"kernel": "k", "dimensions": {"rows": 8}}})"),
       "c.json: database.measurements[0].key.dimensions.rows: expected a text"},
      {"dimensions as a list", file_with(R"({"key": {"kernel": "k", "dimensions": []}})"),
       "c.json: database.measurements[0].key.dimensions: expected an object of texts"},
      {"the first missing figure is named",
       file_with(R"({"key": {"kernel": "k"}, "samples": 1, "median_cycles": 1})"),
       "c.json: database.measurements[0].minimum_cycles: expected a whole number from 0 to "
       "4294967295"},
      {"cycles beyond 32 bits",
       file_with(R"({"key": {"kernel": "k"}, "samples": 1, "minimum_cycles": 0,
                    "median_cycles": 0, "p95_cycles": 4294967296, "maximum_cycles": 0})"),
       "c.json: database.measurements[0].p95_cycles: expected a whole number from 0 to "
       "4294967295"},
  };
  // ASSERT_FALSE stops the loop at the first case that parses, since read.error() would be invalid
  // for it.
  for (const BadFile& c : cases) {
    const auto read = parse_calibration(c.text, "c.json");
    ASSERT_FALSE(read) << c.why;
    EXPECT_EQ(read.error().message, c.message) << c.why;
  }
}

TEST(CalibrationFile, ReadsAFileAndRefusesWhatCannotBeRead) {
  const fs::path directory = fs::path(testing::TempDir()) / "calibration_file_test";
  fs::create_directories(directory);
  const fs::path file = directory / "c.json";
  // The temporary ofstream is destroyed at the end of the statement, flushing the file before it
  // is read.
  std::ofstream(file) << file_with(measurement("k", "8"));
  const auto read = read_calibration_file(file.string());
  ASSERT_TRUE(read) << read.error().message;
  // The input name only affects error messages, so a parse under another name must give an equal
  // database.
  EXPECT_EQ(read.value(), parse_calibration(file_with(measurement("k", "8")), "x").value());

  // Covers both refusal routes: a path that cannot be opened and a directory.
  for (const fs::path& unreadable : {directory / "missing.json", directory}) {
    const auto refused = read_calibration_file(unreadable.string());
    ASSERT_FALSE(refused) << unreadable;
    EXPECT_EQ(refused.error().message, unreadable.string() + ": cannot be read");
  }
  // This runs only when every assertion passes, because a failing ASSERT returns early and leaves
  // the directory behind.
  fs::remove_all(directory);
}

}  // namespace
}  // namespace zerin_io

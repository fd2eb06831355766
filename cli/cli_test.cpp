// End-to-end tests: run zerin-profile as a user would and check what it
// prints against the library's own results on the same profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/compact_profile.h"
#include "io/calibration_file.h"
#include "io/profile_file.h"
#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "profile/time_base.h"
#include "report/catalogue.h"

namespace zerin_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A test fixture path; failing here fails the test run.
// NOLINTNEXTLINE(cert-err58-cpp,bugprone-throwing-static-initialization)
const fs::path kExample = fs::path(ZERIN_SOURCE_DIR) / "examples" / "small-profile.json";

// The result of one run of the program: its exit status, -1 when the shell reports that it did not
// exit normally (killed by a signal, for instance), and the complete text it wrote to standard
// output and standard error, read back from files in the scratch directory.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the text quoted for the shell.
std::string quoted(const std::string& text) {
  // Single quotes make the shell take every character literally, so names with spaces, dollar
  // signs or control characters reach the program as written. An empty text becomes '', which is
  // still one empty argument, as the tests of -o "" need.
  std::string result = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so each one closes the quoted run, adds an
    // escaped quote and opens a new run: it's becomes 'it'\''s'.
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

// Binary mode keeps every byte, NUL and carriage return included, since several tests compare text
// byte for byte. A file that does not exist reads as an empty string rather than failing, which is
// what run gives for standard output when that output was sent elsewhere.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The runs the comparison tests compare, in a test's scratch directory: a
// profile of kernels a and b, a copy with a 30% slower, a copy and a 40%
// faster copy with inactive calls, the calibration of that copy, and a
// calibration file without its database.
struct ComparedRuns {
  // Each member is a path in the test's scratch directory. The tests unpack the struct with a
  // structured binding of six names, which take the members in this order.
  std::string base;
  std::string slower;
  std::string inactive;
  std::string inactive_faster;
  std::string calibration;
  std::string garbage;
};

// A scratch directory per test, removed afterwards.
class Cli : public testing::Test {
 protected:
  // The directory's name joins the test's name and the process id, so two runs of the suite at
  // once, or tests run in separate processes, never write into each other's files.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("zerin-cli-") + info->name() + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Removes the directory with everything the test and the program wrote into it, including run's
  // stdout and stderr files.
  void TearDown() override { fs::remove_all(dir_); }

  // path("") gives the directory itself with a trailing separator, which the write-failure test
  // uses to stand for the directory.
  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with the arguments (quoted for the shell) and captures
  // its status and both output streams. Standard output goes to `out_to`
  // instead when given (then `out` stays empty); `shell` runs before the
  // program in the same shell (to set limits, or to pipe into it); standard
  // input comes from `in_from`, or from `shell` when that is empty.
  Outcome run(const std::vector<std::string>& arguments, const std::string& out_to = "",
              const std::string& shell = "", const std::string& in_from = "/dev/null") const {
    // The shell prefix goes in unquoted, as shell text (a pipe, ulimit, timeout, mkfifo). The
    // program's path, set at build time, is quoted like any argument.
    std::string command = shell + "'" + std::string(ZERIN_PROFILE_EXE) + "'";
    for (const std::string& argument : arguments) {
      command += " " + quoted(argument);
    }
    const fs::path out = path("stdout");
    const fs::path err = path("stderr");
    // Removing the last run's output first means that when out_to sends standard output elsewhere,
    // reading this file gives an empty string rather than a previous run's text.
    fs::remove(out);
    // Standard input is redirected only when in_from is not empty. Otherwise a redirection here
    // would override the pipe that a shell prefix such as "cat FILE | " sets up.
    command += " >" + quoted(out_to.empty() ? out.string() : out_to) + " 2>" +
               quoted(err.string()) + (in_from.empty() ? "" : " <" + quoted(in_from));
    // std::system runs the command through /bin/sh and returns a wait status, which the macros
    // below decode instead of using it as an exit code.
    const int raw = std::system(command.c_str());  // NOLINT(cert-env33-c): the test runs the tool
    Outcome result;
    // WEXITSTATUS has meaning only after a normal exit. -1 can never equal an exit status from 0
    // to 255, so a crash fails every status check.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  // Runs the program and returns its standard output parsed as JSON.
  json run_json(const std::vector<std::string>& arguments) const {
    // EXPECT rather than ASSERT, so a failed run is reported together with its standard error.
    // json::parse then throws on the empty or partial output, which ends the test with that
    // exception.
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  }

  // Returns the names of the files in the scratch directory.
  std::vector<std::string> entries() const {
    // Directory iteration order is unspecified, so the names are sorted before the tests compare
    // them with ElementsAre or with an earlier listing.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes the runs the comparison tests compare; fails the test on a fault.
  ComparedRuns write_compared_runs() const;

  // Loads the example file afresh on each call and converts it to the library's report form, which
  // the analyses here take. Every expected value therefore comes from the library on the same
  // profile the program reads.
  static zerin_package::profile::ProfileReport example() {
    return zerin_profile::profile_report(zerin_io::load_profile(kExample).value());
  }

 private:
  fs::path dir_;
};

// The example has 8 tiles of 64 samples. One of its 512 samples is dropped by the crop (the axis
// test below requires the example to keep it), so 511 match the empty filter.
TEST_F(Cli, QueryTableShowsTheProfileAndItsGroups) {
  const Outcome result = run({"query", kExample.string(), "-n", "3"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("8 tiles, 512 samples, 511 matched"));
  EXPECT_THAT(result.out, HasSubstr("group"));
  EXPECT_THAT(result.out, HasSubstr("longest samples"));
  EXPECT_EQ(result.err, "");  // no progress on a pipe
}

// Each command-line option here has a field in the library's query, set below to the same value.
// Every figure of the JSON is then compared with the library's report.
TEST_F(Cli, QueryJsonIsTheCompleteReport) {
  const Outcome result =
      run({"query", kExample.string(), "--group-by", "phase", "--sort-by", "name", "--kind",
           "compute", "--limit", "4", "--samples", "2", "--format", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json parsed = json::parse(result.out);

  zerin_profile::Query query;
  query.group_by = zerin_profile::GroupBy::Phase;
  query.sort_by = zerin_profile::SortBy::Name;
  query.kind = zerin_profile::StepKind::Compute;
  query.limit = 4;
  query.sample_limit = 2;
  const zerin_profile::QueryReport expected = zerin_profile::query(example(), query);

  EXPECT_EQ(parsed["matched_sample_count"], expected.matched_sample_count);
  EXPECT_EQ(parsed["profile_span_cycles"], expected.profile_span_cycles);
  // No --at was given, and JSON writes the missing offset as null rather than leaving the member
  // out.
  EXPECT_TRUE(parsed["at_offset"].is_null());
  ASSERT_EQ(parsed["groups"].size(), expected.groups.size());
  for (std::size_t i = 0; i < expected.groups.size(); ++i) {
    const json& group = parsed["groups"][i];
    EXPECT_EQ(group["name"], expected.groups[i].name);
    EXPECT_EQ(group["dimensions"]["phase"], expected.groups[i].dimensions.at("phase"));
    EXPECT_EQ(group["phase_cycles"], expected.groups[i].phase_cycles);
    // Compared as exact doubles, so the JSON must carry the library's value to its last bit, not a
    // rounded one.
    EXPECT_EQ(group["average_active_tiles"].get<double>(), expected.groups[i].average_active_tiles);
  }
  ASSERT_EQ(parsed["samples"].size(), 2U);
  EXPECT_EQ(parsed["samples"][0]["duration"], expected.samples[0].duration);
  EXPECT_EQ(parsed["samples"][0]["kind"], "compute");
}

// "--metadata rows", without "=", asks for the key with no value given, which the library receives
// as std::nullopt. Both --metadata options are kept, in order.
TEST_F(Cli, QueryFiltersReachTheLibrary) {
  const Outcome result =
      run({"query", kExample.string(), "--tile", "3", "--phase", "2", "--metadata", "dtype=half",
           "--metadata", "rows", "--format", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  zerin_profile::Query query;
  query.tiles = {3};
  query.phases = {2};
  query.metadata = {{"dtype", "half"}, {"rows", std::nullopt}};
  EXPECT_EQ(json::parse(result.out)["matched_sample_count"],
            zerin_profile::query(example(), query).matched_sample_count);
}

TEST_F(Cli, QueryCsvHasOneRowPerGroup) {
  const Outcome result = run({"query", kExample.string(), "--format", "csv"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto groups = zerin_profile::query(example(), {}).groups.size();
  // Every CSV line, the last included, ends with a newline, so counting newlines counts the header
  // plus one line per group. A cell holding a newline would throw the count off, and the example
  // has none.
  const auto lines =
      static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
  EXPECT_EQ(lines, groups + 1);
  EXPECT_THAT(result.out, testing::StartsWith("name,sample_count,tile_count,"));
}

// The expected values come straight from the library on the same profile, so the test checks how
// the command writes them, not how they are computed.
TEST_F(Cli, ExchangesListsBarriersAndTheSummary) {
  const auto profile = example();
  const auto barriers = zerin_profile::exchange_boundaries(profile);
  const auto summary = zerin_profile::exchange_activity_summary(profile);

  // The table's heading states the number of barriers, from the library's count.
  const Outcome table = run({"exchanges", kExample.string()});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr(std::to_string(barriers.size()) + " exchange barriers"));
  EXPECT_THAT(table.out, HasSubstr("arrival spread, summed"));

  const Outcome result = run({"exchanges", kExample.string(), "--format", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json parsed = json::parse(result.out);
  ASSERT_EQ(parsed["barriers"].size(), barriers.size());
  // By default the JSON gives barriers on the cropped axis. The library's first barrier is
  // therefore moved onto that axis with the crop of time_axis(profile, false) before the
  // comparison; false is the default, not the shared clock.
  const auto crop = zerin_profile::time_axis(profile, false).crop;
  const auto first = zerin_profile::crop_boundary(barriers[0], crop);
  EXPECT_EQ(parsed["barriers"][0]["last_arriving_tile"], first.last_arriving_tile);
  EXPECT_EQ(parsed["barriers"][0]["first_entry"], first.first_entry);
  EXPECT_EQ(parsed["barriers"][0]["arrival_spread_cycles"], first.arrival_spread_cycles);
  // The summary's JSON names differ from the library's: arrival_spread_cycles is
  // arrival_wait_cycles, after_last_arrival_cycles is measured_phase_cycles, and overrun_cycles is
  // phase_boundary_cycles. These lines pin that mapping.
  EXPECT_EQ(parsed["summary"]["arrival_spread_cycles"], summary.arrival_wait_cycles);
  EXPECT_EQ(parsed["summary"]["after_last_arrival_cycles"], summary.measured_phase_cycles);
  EXPECT_EQ(parsed["summary"]["overrun_cycles"], summary.phase_boundary_cycles);
  EXPECT_EQ(parsed["summary"]["scheduled_barriers"], summary.scheduled_barriers);
  EXPECT_EQ(parsed["summary"]["estimated_send_work_cycles"], summary.estimated_send_work_cycles);
  EXPECT_EQ(parsed["summary"]["described_samples"], summary.described_samples);

  // The CSV's default section is the barrier list: a header plus one line per barrier.
  const Outcome csv = run({"exchanges", kExample.string(), "--format", "csv"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(csv.out.begin(), csv.out.end(), '\n')),
            barriers.size() + 1);
}

TEST_F(Cli, PhasesReportsEveryRecordWithItsKernels) {
  // Each pass sets the library's shared-clock flag and passes --shared-clock to the program when
  // it is true, so both axes get the same comparisons.
  for (const bool shared_clock : {false, true}) {
    const auto phases = zerin_profile::phases::phase_work(example(), shared_clock);
    std::vector<std::string> arguments{"phases", kExample.string(), "--format", "json"};
    if (shared_clock) {
      arguments.emplace_back("--shared-clock");
    }
    const Outcome result = run(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    const json parsed = json::parse(result.out)["phases"];
    ASSERT_EQ(parsed.size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
      EXPECT_EQ(parsed[i]["start"], phases[i].start);
      EXPECT_EQ(parsed[i]["work_cycles"], phases[i].work_cycles);
      EXPECT_EQ(parsed[i]["kernels"].size(), phases[i].kernels.size());
      // The JSON member is null exactly when the library's optional is empty.
      EXPECT_EQ(parsed[i]["next_exchange_phase"].is_null(), !phases[i].next_exchange_phase);
    }
  }
  const Outcome table = run({"phases", kExample.string()});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("kernels"));
}

TEST_F(Cli, CalibrateWritesTheDatabase) {
  const fs::path out = path("calibration.json");
  // The same file twice gives twice the samples of each kernel. The expected database below is
  // made from two copies of the example in the same way.
  const Outcome result = run({"calibrate", kExample.string(), kExample.string(), "--target",
                              "zerin21", "--build-id", "b1", "-o", out.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The file holds the envelope, with the database under its "database" member.
  const json parsed = json::parse(read_file(out))["database"];
  const std::vector profiles{example(), example()};
  const auto expected = zerin_profile::calibrate_profiles(profiles, "zerin21", "b1").value();
  EXPECT_EQ(parsed["schema_version"], 1);
  EXPECT_EQ(parsed["target"], "zerin21");
  EXPECT_EQ(parsed["build_id"], "b1");
  ASSERT_EQ(parsed["measurements"].size(), expected.measurements.size());
  EXPECT_EQ(parsed["measurements"][0]["key"]["kernel"], expected.measurements[0].key.kernel);
  EXPECT_EQ(parsed["measurements"][0]["samples"], expected.measurements[0].samples);
  EXPECT_EQ(parsed["measurements"][0]["median_cycles"], expected.measurements[0].median_cycles);
  // The file reads back as the database it was written from.
  const auto read_back = zerin_io::read_calibration_file(out.string());
  ASSERT_TRUE(read_back) << read_back.error().message;
  // The written file must read back equal to the library's whole database, not merely to the
  // fields checked above.
  EXPECT_EQ(read_back.value(), expected);
}

TEST_F(Cli, CalibrateReportsAnalysisErrorsAsTheyStand) {
  const fs::path other = path("other-clock.json");
  // A second profile with a clock of 1,000 Hz, unlike the example's, makes the calibration fail
  // after both files load.
  ASSERT_EQ(run({"generate", "-o", other.string(), "--tiles", "2", "--samples", "8", "--clock-hz",
                 "1000"})
                .status,
            0);
  const Outcome result =
      run({"calibrate", kExample.string(), other.string(), "--target", "t", "--build-id", "b"});
  // Status 1 marks a failed analysis. Status 2, in the tests below, marks bad usage or an
  // unreadable input.
  EXPECT_EQ(result.status, 1);
  // The library's words, then which file has which clock.
  EXPECT_EQ(result.err,
            "zerin-profile: calibrate: profile clock frequencies differ: " + other.string() +
                " has 1,000 Hz, the first profile " + kExample.string() + " 1,330,000,000 Hz\n");
  // Nothing is written to standard output when the analysis fails.
  EXPECT_EQ(result.out, "");
}

TEST_F(Cli, GenerateIsDeterministicAndReadsBackCompressed) {
  const fs::path plain = path("plain.json");
  const fs::path packed = path("packed.zst");
  ASSERT_EQ(run({"generate", "-o", plain.string(), "--tiles", "8", "--samples", "64", "--kernels",
                 "4", "--seed", "7"})
                .status,
            0);
  EXPECT_EQ(read_file(plain), read_file(kExample));  // the example is what generate makes
  // --zstd writes the same profile compressed, which the query below must read as it reads the
  // plain file.
  ASSERT_EQ(run({"generate", "-o", packed.string(), "--tiles", "8", "--samples", "64", "--kernels",
                 "4", "--seed", "7", "--zstd"})
                .status,
            0);
  // Compression must shrink the file, which shows the second file is zstd and not a copy of the
  // first.
  EXPECT_LT(fs::file_size(packed), fs::file_size(plain));
  json from_plain = run_json({"query", plain.string(), "--format", "json"});
  json from_packed = run_json({"query", packed.string(), "--format", "json"});
  // Only the input's file name may differ.
  from_plain["input"].erase("files");
  from_packed["input"].erase("files");
  // Apart from the file names, the JSON reports must be equal, so the compressed file loads as the
  // same profile.
  EXPECT_EQ(from_packed, from_plain);
}

// Each case generates the profile again with scale options and compares every compute sample's
// length with the base run's, computed by the rule the help states.
TEST_F(Cli, GenerateScalesAKernelOrATileForAKnownRegression) {
  using zerin_profile::CompactProfile;
  // The lambda fails the test, without stopping it, if generate exits with any status but 0. It
  // returns the profile read back through the library; -q keeps the note off standard error.
  const auto generate = [this](const std::string& name, const std::vector<std::string>& change) {
    std::vector<std::string> arguments{
        "generate", "-o", path(name).string(), "--tiles", "12", "--samples", "300", "-q"};
    arguments.insert(arguments.end(), change.begin(), change.end());
    EXPECT_EQ(run(arguments).status, 0) << name;
    return zerin_io::load_profile(path(name)).value();
  };
  // The base run has no scale option, so each case's run differs from it only by its options.
  const CompactProfile base = generate("base.json", {});
  zerin_profile::Query compute;
  compute.kind = zerin_profile::StepKind::Compute;
  // The first group of a compute-only query names the kernel to scale. It must not be
  // repeat-remainder, which the second case scales by name.
  const std::string kernel = zerin_profile::query(base, compute).groups.at(0).name;
  ASSERT_NE(kernel, "repeat-remainder");
  // Expected durations as the help says: round(length x F), half up.
  struct Case {
    const char* why;
    std::vector<std::string> change;
    std::function<std::uint32_t(std::uint32_t tile, const std::string& kernel, std::uint32_t)>
        length;
  };
  const std::vector<Case> cases = {
      {"a kernel 40% slower",
       {"--scale-kernel", kernel + "=1.4"},
       [&](std::uint32_t, const std::string& name, std::uint32_t length) {
         // (length x 14 + 5) / 10 is length x 1.4 rounded half up in whole numbers. For example, 7
         // cycles give (98 + 5) / 10 = 10, as 9.8 rounds to 10.
         return name == kernel ? (length * 14 + 5) / 10 : length;
       }},
      {"a tile twice as fast, and a kernel on it too",
       {"--scale-tile", "5=0.5", "--scale-kernel", "repeat-remainder=3"},
       [](std::uint32_t tile, const std::string& name, std::uint32_t length) {
         // The kernel factor applies first and the tile's halving to its result. A
         // repeat-remainder sample of 7 cycles on tile 5 becomes 21, then (21 + 1) / 2 = 11, as
         // 10.5 rounds up.
         const std::uint32_t kernel_scaled = name == "repeat-remainder" ? length * 3 : length;
         return tile == 5 ? (kernel_scaled + 1) / 2 : kernel_scaled;
       }},
  };
  for (const Case& c : cases) {
    // Each case writes scaled.json over the previous case's file.
    const CompactProfile scaled = generate("scaled.json", c.change);
    ASSERT_EQ(scaled.tiles().size(), base.tiles().size()) << c.why;
    for (std::size_t t = 0; t < base.tiles().size(); ++t) {
      const zerin_profile::TileColumns& before = base.tiles()[t];
      const zerin_profile::TileColumns& after = scaled.tiles()[t];
      // Scaling changes lengths only; the steps and their order on each tile stay those of the
      // seed.
      ASSERT_TRUE(std::ranges::equal(after.steps, before.steps))
          << c.why << ": the same steps in the same order";
      for (std::size_t i = 0; i < after.size(); ++i) {
        const zerin_profile::ProfileStep& step = scaled.step(after.steps[i]);
        // Cycle counters are 32-bit, and unsigned subtraction gives the length even when a counter
        // has wrapped past 2^32.
        const std::uint32_t length = after.end_cycles[i] - after.start_cycles[i];
        // Only compute samples carry the kernels the factors name. Exchange and other samples are
        // checked only for overlap below.
        if (step.kind == zerin_profile::StepKind::Compute) {
          EXPECT_EQ(length, c.length(after.physical_tile, step.kernel,
                                     before.end_cycles[i] - before.start_cycles[i]))
              << c.why << ": tile " << t << " sample " << i;
        }
        // A lengthened sample must still end by the next one's start: the samples after it move
        // rather than overlap.
        if (i + 1 < after.size()) {
          EXPECT_LE(length, after.start_cycles[i + 1] - after.start_cycles[i])
              << c.why << ": the samples after it moved: tile " << t << " sample " << i;
        }
      }
    }
  }
  // A factor of 1 changes nothing: the draws are those of the seed.
  generate("one.json", {"--scale-kernel", kernel + "=1", "--scale-tile", "0=1.000"});
  // The files are equal byte for byte: a factor of 1, written as "1" and as "1.000", changes no
  // draw.
  EXPECT_EQ(read_file(path("one.json")), read_file(path("base.json")));

  // The regression it makes is the one diff finds.
  generate("slower.json", {"--scale-kernel", kernel + "=1.4"});
  // The kernel made 40% slower must be the only group diff calls slower and significant. Every
  // other group, scaled by nothing, must be unchanged.
  const json diff = run_json({"diff", path("base.json").string(), path("slower.json").string(),
                              "--by", "kernel", "--format", "json"});
  for (const json& group : diff["groups"]) {
    const bool scaled = group["kernel"] == kernel;
    EXPECT_EQ(group["change"], scaled ? "slower" : "unchanged") << group["kernel"];
    EXPECT_EQ(group["significant"], scaled) << group["kernel"];
  }
}

// Each case runs a command that must fail before any analysis: exit status 2, a message naming the
// problem, and nothing on standard output.
TEST_F(Cli, UnreadableInputAndBadUsageExitWithTwo) {
  struct Case {
    const char* why;
    std::string contents;  // written to input.json; empty means no file
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string input = path("input.json").string();
  const std::vector<Case> cases = {
      {"missing file", "", {"query", path("absent.json").string()}, "absent.json"},
      {"truncated JSON",
       R"({"format": "zerin-profile", "version": "1.0")",
       {"query", input},
       "input.json"},
      {"unknown major version",
       R"({"format": "zerin-profile", "version": "2.0", "clock_hz": 1, "steps": [], "tiles": []})",
       {"exchanges", input},
       "version"},
      {"counter out of range",
       R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 1,
           "steps": [{"phase": 0, "epoch": 0, "kind": "compute"}],
           "tiles": [{"physical_tile": 0, "samples": [[0, 4294967296, 1]]}]})",
       {"phases", input},
       "tiles[0].samples[0][1]"},
      {"unknown subcommand", "", {"frobnicate"}, "frobnicate"},
      {"unknown option", "", {"query", kExample.string(), "--bogus"}, "--bogus"},
      {"bad choice", "", {"query", kExample.string(), "--group-by", "colour"}, "colour"},
      {"calibrate without target",
       "",
       {"calibrate", kExample.string(), "--build-id", "b"},
       "--target"},
      {"calibrate with an empty target",
       "",
       {"calibrate", kExample.string(), "--target", "", "--build-id", "b"},
       "--target: must not be empty"},
      {"calibrate with an empty build id",
       "",
       {"calibrate", kExample.string(), "--target", "t", "--build-id", ""},
       "--build-id: must not be empty"},
      {"metadata groups without the metadata's name, which put everything in one group",
       "",
       {"query", kExample.string(), "--group-by", "metadata"},
       "--group-by metadata needs --metadata-key NAME"},
  };
  // Cases with empty contents need no file: they name an absent file or fail on their options
  // first. input.json may still hold an earlier case's text, which they do not read.
  for (const Case& c : cases) {
    if (!c.contents.empty()) {
      // trunc makes each case's text the whole file, with no tail left from a longer earlier case.
      std::ofstream(input, std::ios::binary | std::ios::trunc) << c.contents;
    }
    // Every case runs with standard input from /dev/null, run's default.
    const Outcome result = run(c.arguments);
    EXPECT_EQ(result.status, 2) << c.why;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.why;
    EXPECT_EQ(result.out, "") << c.why;
  }
}

TEST_F(Cli, ReadsStandardInputPipesAndFifosWithinTheLimits) {
  const std::string example = kExample.string();
  const std::string compressed = path("example.zst").string();
  // A zstd copy of the example, for the case of a compressed stream on a pipe.
  ASSERT_TRUE(zerin_io::save_profile(compressed, zerin_io::load_profile(kExample).value(),
                                     zerin_io::Compression::Zstd));
  const std::string fifo = path("fifo").string();
  struct Case {
    const char* why;
    std::string shell;    // runs before the program
    std::string in_from;  // standard input; empty: from `shell`
    std::vector<std::string> arguments;
  };
  // The shell prefix either pipes into the program, leaving in_from empty, or, for the FIFO,
  // starts a writer in the background before the program opens the FIFO.
  const std::vector<Case> cases = {
      {"\"-\" on a pipe", "cat " + quoted(example) + " | ", "", {"query", "-"}},
      {"\"-\" on a pipe of zstd", "cat " + quoted(compressed) + " | ", "", {"phases", "-"}},
      {"\"-\" on a file", "", example, {"exchanges", "-"}},
      {"\"-\" for waits", "", example, {"waits", "-"}},
      {"\"-\" for critical-path", "cat " + quoted(example) + " | ", "", {"critical-path", "-"}},
      {"\"-\" for what-if", "", example, {"what-if", "-", "--balance"}},
      {"/dev/stdin on a pipe", "cat " + quoted(example) + " | ", "", {"query", "/dev/stdin"}},
      {"a FIFO, which info must not open again",
       "mkfifo " + quoted(fifo) + " && { cat " + quoted(example) + " > " + quoted(fifo) +
           " & } && ",
       "/dev/null",
       {"info", fifo}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--format", "json"});
    // An empty in_from leaves standard input to the shell prefix, so "cat FILE |" feeds the
    // program.
    const Outcome result = run(arguments, "", c.shell, c.in_from);
    ASSERT_EQ(result.status, 0) << c.why << ": " << result.err;
    json loaded = json::parse(result.out);
    std::vector<std::string> from_file = c.arguments;
    // The same command with the example's name in place of "-", "/dev/stdin" or the FIFO. Its
    // output is the answer the other source must give.
    from_file[1] = example;
    from_file.insert(from_file.end(), {"--format", "json"});
    json expected = run_json(from_file);
    // The input member names "-" or the FIFO rather than the example, so it is left out of the
    // comparison.
    loaded.erase("input");
    expected.erase("input");
    if (c.arguments[0] == "info") {
      expected["format_version"] = nullptr;  // read apart from the load, from files only
    }
    EXPECT_EQ(loaded, expected) << c.why;
  }
  // trace and report write their output to a file, not to standard output, so only their status is
  // checked for input from "-".
  for (const char* command : {"trace", "report"}) {
    const Outcome written = run(
        {command, "-", "-o", path(std::string(command) + ".out").string(), "-q"}, "", "", example);
    EXPECT_EQ(written.status, 0) << command << " from \"-\": " << written.err;
  }

  // Each option with a value that is refused, and the expected message. The first names the
  // example's 47,886 bytes against a 1 KiB limit.
  const struct {
    std::vector<std::string> options;
    std::string message;
  } limits[] = {
      {{"--max-input-size", "1K"},
       "zerin-profile: " + example +
           ": the file is 47886 bytes (46.7 KiB), more than 1024 bytes (1 KiB), the limit on the "
           "size of a profile's text; --max-input-size raises it\n"},
      {{"--max-input-size", "-1"},
       "--max-input-size: expected a size in bytes, or with K, M, G or T (such as 500M or 32G), "
       "found \"-1\""},
      {{"--max-input-size", "16E"}, "--max-input-size: expected a size in bytes"},
      {{"--max-zstd-window-log", "32"},
       "--max-zstd-window-log: expected a whole number from 10 to 31, found \"32\""},
  };
  for (const auto& c : limits) {
    std::vector<std::string> arguments{"query", example};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
  }
  // The limits are inclusive: a maximum of exactly the file's 47,886 bytes and the smallest window
  // log, 10, both let the run proceed.
  EXPECT_EQ(
      run({"query", example, "--max-input-size", "47886", "--max-zstd-window-log", "10"}).status, 0)
      << "the limits' own values pass";
}

// Checks the top-level help, each subcommand's help under both "CMD --help" and "help CMD", and
// the version line.
TEST_F(Cli, HelpAndVersion) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // "help" with no subcommand prints the same text as --help.
  EXPECT_EQ(run({"help"}).out, help.out);
  for (const char* command :
       {"query", "exchanges", "phases", "waits", "critical-path", "what-if", "calibrate",
        "generate", "convert", "info", "trace", "report", "diff", "check"}) {
    EXPECT_THAT(help.out, HasSubstr(command));
    // Each subcommand's help shows its usage line and points to the glossary of metrics.
    const Outcome sub = run({command, "--help"});
    EXPECT_EQ(sub.status, 0) << command;
    EXPECT_THAT(sub.out, HasSubstr("Usage: zerin-profile " + std::string(command))) << command;
    EXPECT_THAT(sub.out, HasSubstr("docs/metrics.md")) << command << ": points to the glossary";
    const Outcome via_help = run({"help", command});
    EXPECT_EQ(via_help.status, 0) << command;
    // Both spellings must print the same text, byte for byte.
    EXPECT_EQ(via_help.out, sub.out) << command;
  }
  const Outcome unknown = run({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("frobnicate"));
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version comes from the build's ZERIN_PROJECT_VERSION, joined to the name by the
  // preprocessor's string literal concatenation.
  EXPECT_EQ(version.out, "zerin-profile " ZERIN_PROJECT_VERSION "\n");
}

// A profile of one tile whose compute samples run the given kernels, the
// i-th from cycle 100 i for 10 + i cycles, so each kernel is its own group.
zerin_package::profile::ProfileReport with_kernels(const std::vector<std::string>& kernels) {
  // The clock is 1,000 Hz and every step is in phase 1 with operation "op", so only the kernel
  // name differs between samples.
  zerin_package::profile::ProfileReport report;
  report.clock_hz = 1000;
  zerin_package::profile::TileProfile tile;
  for (std::uint32_t i = 0; i < kernels.size(); ++i) {
    zerin_package::profile::CycleSample sample;
    sample.step.kind = zerin_package::profile::StepKind::Compute;
    sample.step.phase = 1;
    sample.step.operation = "op";
    sample.step.kernel = kernels[i];
    // Samples start 100 cycles apart and last 10 + i cycles, so with fewer than 90 kernels none
    // overlaps the next. Kernel 2, for example, runs from 200 to 212.
    sample.start_cycle = 100 * i;
    sample.end_cycle = 100 * i + 10 + i;
    tile.samples.push_back(sample);
  }
  report.tiles.push_back(tile);
  return report;
}

// Splits on newlines. A trailing newline gives no empty last line, so a CSV of a header and three
// rows has four lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every case's write fails. The exit status must be 2, the message must give the system's reason,
// and no "wrote" note may claim success.
TEST_F(Cli, WriteFailuresExitWithTheReason) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;  // "@dir" stands for the scratch directory
    std::string out_to;                  // where standard output goes; empty: a file
    std::string reason;
  };
  const std::string example = kExample.string();
  // /dev/full accepts the open but fails every write with ENOSPC ("No space left on device"),
  // standing for a full disk.
  const std::vector<Case> cases = {
      {"JSON to a full standard output",
       {"query", example, "--format", "json"},
       "/dev/full",
       "standard output: cannot write: No space left on device"},
      {"a table to a full standard output",
       {"phases", example},
       "/dev/full",
       "standard output: cannot write: No space left on device"},
      {"calibrate -o a full device",
       {"calibrate", example, "--target", "t", "--build-id", "b", "-o", "/dev/full"},
       "",
       "/dev/full: cannot write: No space left on device"},
      {"CSV -o a full device",
       {"exchanges", example, "--format", "csv", "-o", "/dev/full"},
       "",
       "/dev/full: cannot write: No space left on device"},
      {"generate -o a full device",
       {"generate", "-o", "/dev/full", "--tiles", "2"},
       "",
       "/dev/full: cannot write: No space left on device"},
      {"-o into a missing directory",
       {"info", example, "-o", "@dir/missing/info.json"},
       "",
       "No such file or directory"},
      {"-o a directory", {"query", example, "-o", "@dir"}, "", "Is a directory"},
      {"help to a full standard output", {"help", "query"}, "/dev/full", "No space left on device"},
      {"trace -o a full device",
       {"trace", example, "-o", "/dev/full"},
       "",
       "/dev/full: cannot write: No space left on device"},
      {"report -o a full device",
       {"report", example, "-o", "/dev/full"},
       "",
       "/dev/full: cannot write: No space left on device"},
      {"--help to a full standard output", {"--help"}, "/dev/full", "No space left on device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      if (argument.starts_with("@dir")) {
        // path("") ends with a separator, so "@dir" becomes the directory.
        // "@dir/missing/info.json" becomes a path under it with a doubled slash, which POSIX reads
        // as one.
        argument = path("").string() + argument.substr(4);
      }
    }
    // An out_to of "/dev/full" sends standard output there; an empty out_to keeps the scratch
    // file.
    const Outcome result = run(arguments, c.out_to);
    EXPECT_EQ(result.status, 2) << c.why;
    EXPECT_THAT(result.err, HasSubstr(c.reason)) << c.why;
    EXPECT_THAT(result.err, Not(HasSubstr("wrote"))) << c.why;
  }
  // Had a command written its output to a temporary file and renamed it over /dev/full, the device
  // would now be a regular file.
  EXPECT_TRUE(fs::is_character_file("/dev/full")) << "a device must never be replaced";
}

// Each case writes -o over a file holding "old contents". Whatever fails, the file must keep its
// contents, and no temporary file may remain beside it.
TEST_F(Cli, AFailedWriteLeavesTheOldFileWhole) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;  // the output file is appended as -o FILE
    std::string shell;                   // run before the program
    int status;
    std::string reason;
  };
  // A 512-byte file size limit fails writes as a full disk would.
  const std::string full_disk = "ulimit -f 1; trap '' XFSZ; ";
  const std::string example = kExample.string();
  const fs::path other_clock = path("other-clock.json");
  // The second profile is made before any case, while no file-size limit applies.
  ASSERT_EQ(run({"generate", "-o", other_clock.string(), "--tiles", "2", "--samples", "8",
                 "--clock-hz", "1000"})
                .status,
            0);
  // A fault in the last tile, which a streamed convert meets after writing
  // the others.
  const fs::path damaged = path("damaged.json");
  std::string text = read_file(kExample);
  // Inserts an "x" just after the last "[" of the text, which opens the last sample of the last
  // tile. The error names it as tiles[7].samples[63][0].
  text.insert(text.rfind('[') + 1, "x");
  std::ofstream(damaged, std::ios::binary) << text;
  // Under the full_disk prefix, ulimit -f 1 caps any file the program writes at one 512-byte
  // block. trap '' XFSZ ignores the signal the cap raises, so a write past the cap fails with
  // EFBIG, "File too large", instead of killing the program.
  const std::vector<Case> cases = {
      {"convert to .zpc on a full disk",
       {"convert", example, "--format", "zpc"},
       full_disk,
       2,
       "File too large"},
      {"convert of a profile damaged in its last tile",
       {"convert", damaged.string(), "--format", "zpc"},
       "",
       2,
       "damaged.json: tiles[7].samples[63][0]: malformed JSON"},
      {"calibrate on a full disk",
       {"calibrate", example, "--target", "t", "--build-id", "b"},
       full_disk,
       2,
       "File too large"},
      {"query on a full disk",
       {"query", example, "--format", "json"},
       full_disk,
       2,
       "File too large"},
      {"generate on a full disk", {"generate", "--tiles", "4"}, full_disk, 2, "File too large"},
      {"a failed calibration",
       {"calibrate", example, other_clock.string(), "--target", "t", "--build-id", "b"},
       "",
       1,
       "profile clock frequencies differ"},
      {"an unreadable input", {"exchanges", path("absent.json").string()}, "", 2, "absent.json"},
  };
  const fs::path target = path("old.json");
  for (const Case& c : cases) {
    // The old contents are written again before each case, so each case is judged on its own.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "old contents";
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"-o", target.string()});
    // The output file follows the case's own arguments as -o FILE.
    const Outcome result = run(arguments, "", c.shell);
    EXPECT_EQ(result.status, c.status) << c.why;
    EXPECT_THAT(result.err, HasSubstr(c.reason)) << c.why;
    // The file must be unchanged for every kind of failure, including those found before any
    // output was made.
    EXPECT_EQ(read_file(target), "old contents") << c.why;
    // Only the files the test made and run's two capture files may exist: a failed write must
    // remove any temporary file it created.
    EXPECT_THAT(entries(),
                ElementsAre("damaged.json", "old.json", "other-clock.json", "stderr", "stdout"))
        << c.why << ": no temporary file left";
  }
}

// Each case names as its output a file it also reads, through a different path, a link, standard
// input or a FIFO. The program must refuse with status 2 before it reads or writes anything.
TEST_F(Cli, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsReadOrWritten) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string example = kExample.string();
  const std::string in = path("in.json").string();
  const std::string other = path("other.json").string();
  const std::string hard = path("hard.json").string();
  const std::string link = path("link.json").string();
  const std::string database = path("calibration.json").string();
  const std::string fifo = path("fifo").string();
  const std::string same = "is the same file as the input ";
  // Two copies of the example, a hard link and a symbolic link to one of them, and a FIFO give the
  // different ways an output can name an input.
  fs::copy_file(kExample, in);
  fs::copy_file(kExample, other);
  fs::create_hard_link(in, hard);
  fs::create_symlink(in, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A calibration database for the cases whose output would overwrite it.
  ASSERT_EQ(
      run({"calibrate", example, "--target", "t", "--build-id", "b", "-o", database, "-q"}).status,
      0);
  const std::vector<Case> cases = {
      {"query over its input", {"query", in, "-o", in}, "--output " + in + " " + same + in},
      {"another spelling of the path",
       {"exchanges", in, "-o", path(".").string() + "/in.json"},
       same + in},
      {"a hard link to the input", {"phases", in, "-o", hard}, same + in},
      {"a symbolic link to the input", {"waits", link, "-o", in}, same + link},
      {"critical-path", {"critical-path", in, "-o", link}, same + in},
      {"what-if", {"what-if", in, "--balance", "-o", in}, same + in},
      {"check", {"check", in, "-o", in}, same + in},
      {"info", {"info", in, "-o", in}, same + in},
      {"trace", {"trace", in, "-o", in}, same + in},
      {"report", {"report", in, "-o", hard}, same + in},
      {"report's --vs run", {"report", other, "--vs", in, "-o", in}, same + "--vs " + in},
      {"report's base calibration",
       {"report", other, "--vs", other, "--base-calibration", database, "-o", database},
       same + "--base-calibration " + database},
      {"calibrate's second profile",
       {"calibrate", other, in, "--target", "t", "--build-id", "b", "-o", in},
       same + in},
      {"diff's new run", {"diff", other, in, "-o", in}, same + in},
      {"diff's base run, one of several", {"diff", other, in, "--vs", other, "-o", in}, same + in},
      {"diff's --vs run", {"diff", other, "--vs", in, "-o", in}, same + "--vs " + in},
      {"diff's base calibration",
       {"diff", other, other, "--base-calibration", database, "-o", database},
       same + "--base-calibration " + database},
      {"standard input (in.json) as the input",
       {"query", "-", "-o", in},
       "is the same file as standard input"},
      {"a FIFO both ways, which would wait for ever", {"query", fifo, "-o", fifo}, same + fifo},
      {"-o with no name, which would write to standard output",
       {"query", in, "-o", ""},
       "--output: the file name is empty: name a file, or leave -o out"},
      {"trace -o with no name", {"trace", in, "-o", ""}, "--output: the file name is empty"},
  };
  // A listing, and the database's bytes, taken before the cases to show afterwards that no case
  // wrote anything.
  const std::vector<std::string> before = entries();
  const std::string calibration = read_file(database);
  for (const Case& c : cases) {
    // Standard input is in.json; a command that waits is stopped.
    const Outcome result = run(c.arguments, "", "timeout 20 ", in);
    // timeout exits with 124 when it has to stop a command, so a case that waited fails this check
    // instead of hanging the suite.
    EXPECT_EQ(result.status, 2) << c.why;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.why;
    EXPECT_EQ(result.out, "") << c.why;
    EXPECT_EQ(read_file(in), read_file(kExample)) << c.why;
    EXPECT_EQ(read_file(database), calibration) << c.why;
    EXPECT_EQ(entries(), before) << c.why << ": nothing written beside the inputs";
  }
  // The same names, where the output is not an input, are written.
  EXPECT_EQ(run({"query", in, "-o", path("new.json").string(), "-q"}).status, 0);
  // Here the output is a new file and standard input is in.json, so nothing is refused.
  EXPECT_EQ(run({"query", "-", "-o", path("new.json").string(), "-q"}, "", "", in).status, 0);
  // "-o -" is standard output, which is not standard input...
  EXPECT_EQ(run({"query", "-", "-o", "-", "-q"}, path("new.json").string(), "", in).status, 0);
  // ...unless the shell opened both on one file (1<> keeps its contents).
  const std::string both = "'" + std::string(ZERIN_PROFILE_EXE) + "' query - -o - <" + quoted(in) +
                           " 1<>" + quoted(in) + " 2>/dev/null";
  const int raw = std::system(both.c_str());  // NOLINT(cert-env33-c): the test runs the tool
  // Standard error goes to /dev/null above; only the status and the untouched file are checked.
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2);
  EXPECT_EQ(read_file(in), read_file(kExample));
}

// Each kernel name is stored raw in the profile. The table must show it escaped, while CSV and
// JSON give back its exact bytes.
TEST_F(Cli, TablesShowControlCharactersEscapedAndCsvAndJsonKeepThemExact) {
  struct Case {
    std::string kernel;  // as stored in the profile
    std::string shown;   // as the table shows it
    std::string csv;     // the kernel's CSV cell
  };
  const std::vector<Case> cases = {
      {"clear\x1b[2Jscreen", "clear\\x1b[2Jscreen", "clear\x1b[2Jscreen"},
      {"line\nbreak", "line\\nbreak", "\"line\nbreak\""},
      {"tab\there", "tab\\there", "tab\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte", std::string("nul\0byte", 8)},
      {"del\x7f", "del\\x7f", "del\x7f"},
      {"c1\xc2\x9bx", "c1\\u009bx", "c1\xc2\x9bx"},  // U+009B, the one-byte CSI
      // U+202E, which would show "rtllog".
      // NOLINTNEXTLINE(misc-misleading-bidirectional): the override is the case
      {"rtl\xe2\x80\xaegol", "rtl\\u202egol", "rtl\xe2\x80\xaegol"},
      {"back\\slash", "back\\slash", "back\\slash"},
  };
  std::vector<std::string> kernels;
  kernels.reserve(cases.size());
  for (const Case& c : cases) {
    kernels.push_back(c.kernel);
  }
  const fs::path input = path("names.json");
  // save_profile takes the report form directly, so the names reach the file without passing
  // through the command line.
  ASSERT_TRUE(zerin_io::save_profile(input, with_kernels(kernels)));

  // -n 10 lists all eight samples, so each name also appears in the samples table.
  const Outcome table = run({"query", input.string(), "-n", "10"});
  ASSERT_EQ(table.status, 0) << table.err;
  // NOLINTNEXTLINE(misc-misleading-bidirectional): U+202E must not be shown raw
  for (const char* raw : {"\x1b", "\x7f", "\xc2\x9b", "\t", "\xe2\x80\xae"}) {
    EXPECT_THAT(table.out, Not(HasSubstr(raw))) << "raw control character in the table";
  }
  // Checked on its own, since a C string in the list above cannot hold the NUL.
  EXPECT_EQ(table.out.find('\0'), std::string::npos);
  // CSV gives the groups by default, one row per kernel.
  const std::string csv = run({"query", input.string(), "--format", "csv"}).out;
  const json parsed = run_json({"query", input.string(), "--format", "json", "-n", "10"});
  std::vector<std::string> json_kernels;
  for (const json& sample : parsed["samples"]) {
    json_kernels.push_back(sample["kernel"]);
  }
  for (const Case& c : cases) {
    // A group row starts with the name and a blank; a sample row ends with the name.
    EXPECT_THAT(table.out, HasSubstr("\n" + c.shown + " ")) << c.shown << ": groups";
    EXPECT_THAT(table.out, HasSubstr(" " + c.shown + "\n")) << c.shown << ": samples";
    // Each name is its own group, with one sample on one tile. CSV quotes only the cell that holds
    // a newline, which it needs to keep the row whole.
    EXPECT_THAT(csv, HasSubstr("\n" + c.csv + ",1,1,")) << c.shown;
    EXPECT_THAT(json_kernels, Contains(c.kernel)) << c.shown;
  }
}

// Widths must be counted in terminal columns, so rows line up under their headers whatever the
// script of the names.
TEST_F(Cli, TableColumnsCountTerminalColumnsNotBytes) {
  // "行列積" is three wide characters (9 bytes, 6 columns); "éé" is two
  // letters with combining accents (6 bytes, 2 columns).
  const fs::path input = path("wide.json");
  // with_kernels gives each kernel a different length, and --sort-by name fixes the row order of
  // the table.
  ASSERT_TRUE(zerin_io::save_profile(input, with_kernels({"ascii", "行列積", "e\u0301e\u0301"})));
  const Outcome result = run({"query", input.string(), "--sort-by", "name"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The kernel column is 6 columns wide (its header and the widest name),
  // then two blanks and the right-aligned 7-column "samples".
  EXPECT_THAT(lines_of(result.out),
              testing::IsSupersetOf({testing::StartsWith("kernel  samples  "),
                                     testing::StartsWith("ascii         1  "),
                                     testing::StartsWith("e\u0301e\u0301            1  "),
                                     testing::StartsWith("行列積        1  ")}));
}

// A file name is shown escaped in the table's input line. In JSON, bytes that are not UTF-8 become
// U+FFFD, so the output stays valid JSON text.
TEST_F(Cli, FileNamesAreEscapedInTablesAndReplacedInJsonWhenNotUtf8) {
  struct Case {
    std::string name;
    std::string shown;      // in the table's input line
    std::string json_name;  // in the JSON input's files
  };
  const std::vector<Case> cases = {
      {"esc\x1b[2J.json", "esc\\x1b[2J.json", "esc\x1b[2J.json"},
      {"latin\xff.json", "latin\\xff.json", "latin\xef\xbf\xbd.json"},  // U+FFFD
  };
  for (const Case& c : cases) {
    const fs::path input = path(c.name);
    // The example is copied under each odd name, so only the name differs from a normal run.
    fs::copy_file(kExample, input);
    const Outcome table = run({"info", input.string()});
    ASSERT_EQ(table.status, 0) << c.shown << ": " << table.err;
    EXPECT_THAT(table.out, HasSubstr("input: " + path(c.shown).string() + "\n"));
    const json parsed = run_json({"info", input.string(), "--format", "json"});
    EXPECT_EQ(parsed["input"]["files"][0], path(c.json_name).string()) << c.shown;
  }
}

// Every numeric option must refuse a sign, a value past its type's range, and junk before or after
// the digits, naming the option, its range and the text found.
TEST_F(Cli, NumericOptionsRefuseSignsOverflowAndJunk) {
  struct Case {
    std::vector<std::string> arguments;  // after the subcommand and, for query, the example
    std::string message;
  };
  // The two ranges are those of 64-bit and 32-bit unsigned integers.
  const std::string u64 = "from 0 to 18446744073709551615";
  const std::string u32 = "from 0 to 4294967295";
  // 18446744073709551616 and 4294967296 are each one past the largest value of their type. "1e3",
  // "+5", " 5" and "" show that only plain digits are read.
  const std::vector<Case> query_cases = {
      {{"--samples", "-1"}, "--samples: expected a whole number " + u64 + ", found \"-1\""},
      {{"-n", "18446744073709551616"}, "--samples: expected a whole number " + u64},
      {{"--limit", "-1"}, "--limit: expected a whole number " + u64},
      {{"--at", "-1"}, "--at: expected a whole number " + u64},
      {{"--at", "1e3"}, "--at: expected a whole number " + u64 + ", found \"1e3\""},
      {{"--tile", "-3"}, "--tile: expected a whole number " + u32 + ", found \"-3\""},
      {{"--tile", "4294967296"}, "--tile: expected a whole number " + u32},
      {{"--phase", "x"}, "--phase: expected a whole number " + u32},
      {{"--samples", "12abc"}, "--samples: expected a whole number"},
      {{"--samples", "+5"}, "--samples: expected a whole number"},
      {{"--samples", " 5"}, "--samples: expected a whole number"},
      {{"--samples", ""}, "--samples: expected a whole number"},
  };
  // The factor range of generate's scale options, with at most six decimals.
  const std::string factor = "expected a number from 0.01 to 100 with at most 6 decimals";
  const std::vector<Case> generate_cases = {
      {{"--clock-hz", "0"}, "--clock-hz: expected a whole number from 1 to 18446744073709551615"},
      {{"--scale-kernel", "repeat-remainder=0"},
       "--scale-kernel repeat-remainder=0: " + factor + ", found \"0\""},
      {{"--scale-kernel", "repeat-remainder=100.5"}, factor + ", found \"100.5\""},
      {{"--scale-kernel", "repeat-remainder=0.0099"}, factor + ", found \"0.0099\""},
      {{"--scale-kernel", "repeat-remainder=1.0000001"}, factor + ", found \"1.0000001\""},
      {{"--scale-kernel", "repeat-remainder=-2"}, factor + ", found \"-2\""},
      {{"--scale-kernel", "repeat-remainder"}, "--scale-kernel: expected NAME=F"},
      {{"--scale-kernel", "nosuch=2"},
       "--scale-kernel nosuch=2: no compute sample runs kernel \"nosuch\"; this profile runs "},
      {{"--scale-kernel", "repeat-remainder=2", "--scale-kernel", "repeat-remainder=3"},
       "kernel \"repeat-remainder\" is scaled twice"},
      {{"--scale-tile", "16=2"}, "--scale-tile 16=2: no tile 16: the tiles are 0 to 15"},
      {{"--scale-tile", "x=2"}, "--scale-tile x=2: the tile: expected a whole number"},
      {{"--scale-tile", "1=2", "--scale-tile", "1=3"}, "tile 1 is scaled twice"},
      {{"--seed", "-5"}, "--seed: expected a whole number " + u64},
      {{"--tiles", "0"}, "--tiles: expected a whole number from 1 to 1048576"},
      {{"--samples", "16777217"}, "--samples: expected a whole number from 1 to 16777216"},
      {{"--kernels", "0x10"}, "--kernels: expected a whole number from 1 to 65536"},
  };
  // Every refusal exits 2 with the expected message and writes nothing to standard output.
  const auto check = [this](const std::vector<std::string>& arguments, const std::string& message) {
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_THAT(result.err, HasSubstr(message));
    EXPECT_EQ(result.out, "") << message;
  };
  for (const Case& c : query_cases) {
    std::vector<std::string> arguments{"query", kExample.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    check(arguments, c.message);
  }
  for (const Case& c : generate_cases) {
    // Each generate case names an output file, which must not exist afterwards.
    std::vector<std::string> arguments{"generate", "-o", path("never.json").string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    check(arguments, c.message);
    // A refused generate must not leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(path("never.json"))) << c.message;
  }
  // The ends of the ranges are values.
  const json edge = run_json({"query", kExample.string(), "--format", "json", "--at",
                              "18446744073709551615", "--samples", "0", "--tile", "4294967295"});
  // The largest 64-bit value is taken as it is, and with those filters no sample matches.
  EXPECT_EQ(edge["at_offset"], 18446744073709551615U);
  EXPECT_EQ(edge["matched_sample_count"], 0);
}

// Every command's JSON must carry the same input envelope on both axes. Barriers shown by both
// exchanges and phases must match member for member.
TEST_F(Cli, EveryReportIsOnOneAxisAndSaysWhatTheCropDid) {
  const auto profile = example();
  for (const bool shared_clock : {false, true}) {
    const auto axis = zerin_profile::time_axis(profile, shared_clock);
    const auto effect = zerin_profile::crop_effect(profile, axis);
    std::vector<std::string> options{"--format", "json"};
    if (shared_clock) {
      options.emplace_back("--shared-clock");
    }
    const auto report = [&](const char* command) {
      std::vector<std::string> arguments{command, kExample.string()};
      arguments.insert(arguments.end(), options.begin(), options.end());
      return run_json(arguments);
    };
    // The envelope names the axis, its origin and crop, and how many samples the crop dropped or
    // cut short, all from the library's axis for this pass.
    const json expected_input = {{"files", json::array({kExample.string()})},
                                 {"axis", shared_clock ? "shared_clock" : "cropped"},
                                 {"origin", axis.origin},
                                 {"crop_cycles", axis.crop},
                                 {"dropped_samples", effect.dropped_samples},
                                 {"cut_samples", effect.cut_samples}};
    // Each report's JSON is taken with the same options.
    const json exchanges = report("exchanges");
    const json phases = report("phases");
    const json query = report("query");
    const json info = report("info");
    const json waits = report("waits");
    const json path = report("critical-path");
    const json what_if = report("what-if");
    for (const json* output : {&exchanges, &phases, &query, &info, &waits, &path, &what_if}) {
      EXPECT_EQ((*output)["input"], expected_input) << "shared clock " << shared_clock;
    }
    // The same barrier has the same offsets in exchanges and in phases.
    std::size_t compared = 0;
    // A phase ends in a barrier when its exchange member is not null. That barrier is the one with
    // the phase's epoch and its next exchange phase.
    for (const json& phase : phases["phases"]) {
      if (phase["exchange"].is_null()) {
        continue;
      }
      for (const json& barrier : exchanges["barriers"]) {
        if (barrier["epoch"] == phase["epoch"] &&
            barrier["phase"] == phase["next_exchange_phase"]) {
          EXPECT_EQ(barrier, phase["exchange"]) << "shared clock " << shared_clock;
          ++compared;
        }
      }
    }
    // Every barrier of exchanges must be matched by some phase, so no barrier is missing from
    // phases.
    EXPECT_EQ(compared, exchanges["barriers"].size());
  }
  // The example must keep one dropped and seven cut samples; otherwise the envelope comparisons
  // above would pass with zeros.
  EXPECT_EQ(zerin_profile::crop_effect(profile, zerin_profile::time_axis(profile, false)),
            (zerin_profile::CropEffect{1, 7}))
      << "the example must keep a dropped and a cut sample for these checks";

  const Outcome query = run({"query", kExample.string()});
  // The table's header states the same axis in words, with the crop in cycles and its effect.
  EXPECT_THAT(query.out, HasSubstr("time axis: cropped, from counter cycle 4294903250; crop "
                                   "1,894 cycles (1 sample dropped, 7 cut)\n"));
  EXPECT_THAT(query.out, HasSubstr("512 samples, 511 matched; 1 dropped by the crop;"));
  // On the shared clock nothing is cropped.
  const Outcome shared = run({"exchanges", kExample.string(), "--shared-clock"});
  EXPECT_THAT(shared.out,
              HasSubstr("time axis: shared clock, from counter cycle 4294903250; no crop\n"));
}

// Every table that lists barriers writes them as epoch/phase in one column. phases shows the word
// "open" in the phase's place for one of its rows.
TEST_F(Cli, ABarrierIsWrittenEpochSlashPhaseEverywhere) {
  struct Case {
    std::vector<std::string> arguments;
    std::string header;  // the start of the table's header line
    std::string row;     // the start of a row
  };
  const std::string example = kExample.string();
  const std::vector<Case> cases = {
      {{"exchanges", example}, "epoch/phase  first entry", "0/1          "},
      {{"phases", example}, "epoch/phase    start", "0/open         "},
      {{"phases", example, "--section", "kernels"}, "epoch/phase  operation", "0/open       "},
      {{"waits", example, "--section", "barriers"}, "epoch/phase  tiles", "0/3          "},
      {{"what-if", example, "--section", "barriers"}, "epoch/phase  last arrival", "0/3   "},
      {{"query", example, "--group-by", "phase", "--sort-by", "name"},
       "epoch/phase  samples",
       "0/1          "},
  };
  // Each table must hold a header line and a row that start as given.
  for (const Case& c : cases) {
    const Outcome result = run(c.arguments);
    ASSERT_EQ(result.status, 0) << c.header << ": " << result.err;
    EXPECT_THAT(lines_of(result.out), Contains(testing::StartsWith(c.header))) << c.header;
    EXPECT_THAT(lines_of(result.out), Contains(testing::StartsWith(c.row))) << c.header;
  }
  const Outcome samples = run({"query", example, "-n", "1", "--section", "samples"});
  EXPECT_THAT(samples.out, HasSubstr("epoch/phase  kind"));
  EXPECT_THAT(samples.out, HasSubstr("  2/3          exchange"));  // epoch 2, phase 3
  // JSON keeps the library's group name beside its dimensions.
  const json groups = run_json({"query", example, "--group-by", "phase", "--format", "json"});
  // The library's group name puts the phase before the epoch, the reverse of the tables' column.
  // JSON keeps that name unchanged, next to its dimensions, which are strings.
  EXPECT_EQ(groups["groups"][0]["name"],
            "phase " + groups["groups"][0]["dimensions"]["phase"].get<std::string>() + "/" +
                groups["groups"][0]["dimensions"]["epoch"].get<std::string>());
}

// Each command's JSON is one object whose members are the three of the envelope followed by the
// results given for that command.
TEST_F(Cli, EveryJsonOutputIsAnObjectInOneEnvelope) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> results;  // the members after the envelope
  };
  const std::string example = kExample.string();
  const std::vector<Case> cases = {
      {{"query", example},
       {"clock_hz", "tile_count", "sample_count", "matched_sample_count", "profile_span_cycles",
        "profile_span_ms", "at_offset", "groups", "samples"}},
      {{"exchanges", example}, {"clock_hz", "barriers", "summary"}},
      {{"phases", example}, {"clock_hz", "phases"}},
      {{"calibrate", example, "--target", "t", "--build-id", "b"}, {"database"}},
      {{"info", example},
       {"format_version", "clock_hz", "tile_count", "empty_tile_count", "sample_count",
        "distinct_steps", "span_cycles", "span_ms", "first_sample_spread_cycles"}},
      {{"waits", example},
       {"clock_hz", "participations", "participating_tiles", "wait_tile_cycles", "wait_tile_ms",
        "mean_wait_cycles", "barriers", "tiles", "kernels"}},
      {{"critical-path", example},
       {"clock_hz", "start", "end", "path_span_cycles", "path_span_ms", "after_path_cycles",
        "after_path_ms", "profile_span_cycles", "barriers", "segment_count", "kernels", "kinds",
        "segments"}},
      {{"what-if", example}, {"clock_hz", "changes", "summary", "barriers"}},
      {{"check", example}, {"errors", "warnings", "notes", "findings"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--format", "json"});
    // run_json fails the case if the status is not 0.
    const json parsed = run_json(arguments);
    std::vector<std::string> members;
    for (const auto& [key, value] : parsed.items()) {
      members.push_back(key);
    }
    // The envelope's three members, which every command writes, are joined to the command's own
    // and sorted to match the parsed object's order.
    std::vector<std::string> expected{"input", "schema_version", "tool"};
    expected.insert(expected.end(), c.results.begin(), c.results.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members, expected) << c.arguments[0];  // nlohmann::json sorts its keys
    EXPECT_EQ(parsed["schema_version"], 2) << c.arguments[0];
    // The tool member names the program and the version it was built with.
    EXPECT_EQ(parsed["tool"], (json{{"name", "zerin-profile"}, {"version", ZERIN_PROJECT_VERSION}}))
        << c.arguments[0];
    EXPECT_EQ(parsed["input"]["files"], json::array({example})) << c.arguments[0];
  }
}

// The columns of every section are the report catalogue's: the CSV header
// lists its CSV fields in order, and each JSON record holds its JSON fields.
TEST_F(Cli, EverySectionsColumnsAreTheCatalogues) {
  struct Case {
    std::vector<std::string> arguments;  // the command and its section
    std::vector<std::string> layouts;    // the catalogue's layouts, joined
    std::string json_list;               // the JSON member that holds the records
  };
  const std::string example = kExample.string();
  // Several ids are joined in order: diff's group columns follow the key columns of its grouping.
  const std::vector<Case> cases = {
      {{"query", example}, {"query.groups"}, "groups"},
      {{"query", example, "-n", "3", "--section", "samples"}, {"query.samples"}, "samples"},
      {{"exchanges", example, "--section", "barriers"}, {"exchanges.barriers"}, "barriers"},
      {{"phases", example}, {"phases.phases"}, "phases"},
      {{"calibrate", example, "--target", "t", "--build-id", "b"}, {"calibrate.measurements"}, ""},
      {{"waits", example}, {"waits.barriers"}, "barriers"},
      {{"waits", example, "--section", "tiles"}, {"waits.tiles"}, "tiles"},
      {{"waits", example, "--section", "kernels"}, {"waits.kernels"}, "kernels"},
      {{"critical-path", example}, {"critical-path.kernels"}, "kernels"},
      {{"critical-path", example, "--section", "kinds"}, {"critical-path.kinds"}, "kinds"},
      {{"critical-path", example, "--section", "segments"}, {"critical-path.segments"}, "segments"},
      {{"what-if", example, "--section", "barriers"}, {"what-if.barriers"}, "barriers"},
      {{"check", example}, {"check.findings"}, "findings"},
      {{"diff", example, example}, {"diff.key.operation-kernel", "diff.groups"}, "groups"},
      {{"diff", example, example, "--section", "barriers"}, {"diff.barriers"}, "barriers"},
      {{"diff", example, example, "--section", "tiles"}, {"diff.tiles"}, "tiles"},
  };
  for (const Case& c : cases) {
    // For each case the expected CSV header and JSON member names are built from the catalogue,
    // then compared with what the program writes.
    std::string header;
    std::vector<std::string> json_names;
    for (const std::string& id : c.layouts) {
      const zerin_report::Layout* layout = zerin_report::find_layout(id);
      // find_layout returns null for an id the catalogue does not hold, and this assertion stops
      // the test there.
      ASSERT_NE(layout, nullptr) << id;
      for (const zerin_report::FieldInfo& field : layout->fields) {
        // A field without a name is neither a CSV column nor a JSON member, so it is skipped.
        if (field.name.empty()) {
          continue;
        }
        // A field may appear in CSV, in JSON, or in both, as its views say. The header keeps the
        // catalogue's order.
        if (field.views.csv) {
          header += (header.empty() ? "" : ",") + field.name;
        }
        if (field.views.json) {
          json_names.push_back(field.name);
        }
      }
    }
    std::vector<std::string> csv_arguments = c.arguments;
    csv_arguments.insert(csv_arguments.end(), {"--format", "csv"});
    const Outcome csv = run(csv_arguments);
    ASSERT_EQ(csv.status, 0) << c.layouts.back() << ": " << csv.err;
    EXPECT_EQ(lines_of(csv.out).at(0), header) << c.layouts.back();
    // calibrate's records are not a top-level list of its output (they sit inside the database),
    // so its JSON is not compared here.
    if (c.json_list.empty()) {
      continue;
    }
    std::vector<std::string> json_arguments = c.arguments;
    json_arguments.insert(json_arguments.end(), {"--format", "json"});
    const json records = run_json(json_arguments)[c.json_list];
    // There must be a first record, since its members are what is compared.
    ASSERT_FALSE(records.empty()) << c.layouts.back();
    std::vector<std::string> members;
    for (const auto& [key, value] : records.front().items()) {
      members.push_back(key);
    }
    std::sort(json_names.begin(), json_names.end());  // nlohmann::json sorts its keys
    EXPECT_EQ(members, json_names) << c.layouts.back();
  }
}

// Each CSV section starts with its header and holds one line per record: either the library's own
// list or a fixed count for the small example.
TEST_F(Cli, CsvSectionsAreNamedAndSelectable) {
  struct Case {
    std::vector<std::string> arguments;
    std::string header;  // the start of the CSV header
    std::size_t rows;    // after the header
  };
  const auto profile = example();
  const auto phases = zerin_profile::phases::phase_work(profile, false);
  // The kernels section lists each phase's kernels, so its rows are the sum over phases.
  std::size_t kernel_rows = 0;
  for (const auto& phase : phases) {
    kernel_rows += phase.kernels.size();
  }
  const std::string example = kExample.string();
  // The fixed counts are the example's: 8 calibration measurements, 1 check finding (the crop's
  // note), 9 diff groups by operation and kernel, 8 tiles, and one row for each summary section.
  const std::vector<Case> cases = {
      {{"query", example, "-n", "3"},
       "name,sample_count,",
       zerin_profile::query(profile, {}).groups.size()},
      {{"query", example, "-n", "3", "--section", "samples"},
       "physical_tile,offset,duration,duration_ms,epoch,phase,kind,operation,kernel\n",
       3},
      {{"exchanges", example, "--section", "barriers"},
       "epoch,phase,first_entry,",
       zerin_profile::exchange_boundaries(profile).size()},
      {{"exchanges", example, "--section", "summary"}, "exchange_samples,described_samples,", 1},
      {{"phases", example}, "epoch,next_exchange_phase,start,", phases.size()},
      {{"phases", example, "--section", "kernels"},
       "epoch,next_exchange_phase,operation,kernel,samples,",
       kernel_rows},
      {{"calibrate", example, "--target", "t", "--build-id", "b"}, "kernel,dimensions,samples,", 8},
      {{"waits", example},
       "epoch,phase,participants,first_arrival,",
       zerin_profile::exchange_boundaries(profile).size()},
      {{"waits", example, "--section", "tiles", "--limit", "3"}, "physical_tile,barriers,", 3},
      {{"waits", example, "--section", "kernels"},
       "operation,kernel,blamed_wait_tile_cycles,blamed_wait_tile_ms,share_of_wait,"
       "barriers_blamed\n",
       zerin_profile::phases::waits(profile, false).kernels.size()},
      {{"critical-path", example},
       "operation,kernel,on_path_cycles,on_path_ms,share_of_path,imbalance_cycles\n",
       zerin_profile::phases::critical_path(profile, false).value().kernels.size()},
      {{"critical-path", example, "--section", "kinds"}, "kind,on_path_cycles,", 3},
      {{"critical-path", example, "--section", "segments", "--segments", "4"},
       "kind,epoch,phase,tile,start,end,length_cycles,length_ms\n",
       4},
      {{"what-if", example, "--balance"}, "measured_span_cycles,measured_span_ms,", 1},
      {{"what-if", example, "--section", "barriers"},
       "epoch,phase,last_arrival,predicted_last_arrival,moved_cycles,gain_cycles\n",
       10},
      {{"check", example}, "severity,code,count,places,explanation\n", 1},
      {{"diff", example, example}, "operation,kernel,change,significant,", 9},
      {{"diff", example, example, "--section", "barriers"},
       "epoch,phase,sides,",
       zerin_profile::exchange_boundaries(profile).size()},
      {{"diff", example, example, "--section", "tiles"}, "physical_tile,sides,", 8},
      {{"diff", example, example, "--section", "run"}, "base_runs,new_runs,", 1},
      {{"info", example}, "format_version,clock_hz,", 1},
  };
  // Each case's CSV must start with its header and have one line per expected row plus the header.
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--format", "csv"});
    const Outcome result = run(arguments);
    ASSERT_EQ(result.status, 0) << c.header << ": " << result.err;
    EXPECT_THAT(result.out, testing::StartsWith(c.header));
    EXPECT_EQ(lines_of(result.out).size(), c.rows + 1) << c.header;
  }
  // Sections belong to commands: query has no barriers section, so asking for it is a usage error.
  const Outcome unknown = run({"query", example, "--format", "csv", "--section", "barriers"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("barriers"));
  // An -o file ending in .csv is CSV, in .json JSON, without --format.
  const fs::path csv = path("phases.csv");
  const fs::path js = path("phases.json");
  ASSERT_EQ(run({"phases", example, "-o", csv.string()}).status, 0);
  ASSERT_EQ(run({"phases", example, "-o", js.string()}).status, 0);
  EXPECT_THAT(read_file(csv), testing::StartsWith("epoch,next_exchange_phase,start,"));
  EXPECT_EQ(json::parse(read_file(js))["phases"].size(), phases.size());
  // info too, which once wrote its table into a .csv file; CSV has no
  // envelope, so its row states the axis.
  const fs::path info = path("info.csv");
  // info's CSV file must be exactly what --format csv prints to standard output.
  ASSERT_EQ(run({"info", example, "-o", info.string()}).status, 0);
  EXPECT_EQ(read_file(info), run({"info", example, "--format", "csv"}).out);
  // The row ends with the axis in columns: "cropped", the origin 4294903250 and the crop figures
  // with the dropped and cut counts, as the table header states them.
  EXPECT_THAT(read_file(info), HasSubstr(",cropped,4294903250,1894,1894,1,7\n"));
}

// Without --quiet, each command writes a note of what it wrote to standard error. With --quiet,
// standard error stays empty when nothing fails.
TEST_F(Cli, QuietLeavesStandardErrorToErrors) {
  struct Case {
    std::vector<std::string> arguments;  // -o FILE and, when quiet, --quiet are appended
    std::string note;
  };
  const std::string example = kExample.string();
  const std::vector<Case> cases = {
      {{"calibrate", example, "--target", "t", "--build-id", "b"}, "wrote 8 measurements to "},
      {{"generate", "--tiles", "2", "--samples", "4"}, "wrote 2 tiles x 4 samples"},
      {{"query", example}, "wrote "},
      {{"trace", example}, "wrote 511 slices on 8 tile tracks"},
      {{"report", example}, "wrote the report of 8 tiles"},
  };
  for (const Case& c : cases) {
    for (const bool quiet : {false, true}) {
      std::vector<std::string> arguments = c.arguments;
      // Every case writes to out.json in the scratch directory, so the note is the only text left
      // on standard error.
      arguments.insert(arguments.end(), {"-o", path("out.json").string()});
      if (quiet) {
        arguments.emplace_back("--quiet");
      }
      const Outcome result = run(arguments);
      EXPECT_EQ(result.status, 0) << c.note << ": " << result.err;
      if (quiet) {
        EXPECT_EQ(result.err, "") << c.note;
      } else {
        EXPECT_THAT(result.err, HasSubstr(c.note));
      }
    }
  }
}

// info's JSON figures are compared with the library's on the same profile; the table's lines are
// checked as they stand.
TEST_F(Cli, InfoDescribesTheProfile) {
  const auto profile = example();
  const auto axis = zerin_profile::time_axis(profile, false);
  const json parsed = run_json({"info", kExample.string(), "--format", "json"});
  const auto query = zerin_profile::query(profile, {});
  EXPECT_EQ(parsed["format_version"], "1.0");
  EXPECT_EQ(parsed["clock_hz"], profile.clock_hz);
  EXPECT_EQ(parsed["tile_count"], 8);
  EXPECT_EQ(parsed["empty_tile_count"], 0);
  EXPECT_EQ(parsed["sample_count"], 512);
  // distinct_steps is the size of the compact form's step table.
  EXPECT_EQ(parsed["distinct_steps"], zerin_profile::compact_profile(profile).steps().size());
  EXPECT_EQ(parsed["span_cycles"], query.profile_span_cycles);
  EXPECT_EQ(parsed["first_sample_spread_cycles"],
            zerin_profile::initial_sample_entry_span(profile, axis.origin));
  // A compressed file declares its version too.
  const fs::path packed = path("packed.zst");
  // No --samples is given, so the default count is used; only the version is checked.
  ASSERT_EQ(run({"generate", "-o", packed.string(), "--tiles", "2", "--zstd"}).status, 0);
  EXPECT_EQ(run_json({"info", packed.string(), "--format", "json"})["format_version"], "1.0");

  const Outcome table = run({"info", kExample.string()});
  ASSERT_EQ(table.status, 0) << table.err;
  // The label column is 29 characters wide, so the values line up.
  EXPECT_THAT(
      lines_of(table.out),
      testing::IsSupersetOf({"format version               1.0", "samples                      512",
                             "crop                         1,894 cycles (0.001 ms)",
                             "samples dropped by the crop  1"}));
}

TEST_F(Cli, TraceWritesEitherFormatWithEverySampleOnTheAxis) {
  const auto profile = example();
  // Every sample of non-zero length on the axis: what a query matches.
  const std::size_t slices = zerin_profile::query(profile, {}).matched_sample_count;
  const fs::path perfetto = path("small.perfetto-trace");
  const Outcome binary = run({"trace", kExample.string(), "-o", perfetto.string()});
  ASSERT_EQ(binary.status, 0) << binary.err;
  EXPECT_THAT(binary.err,
              HasSubstr("wrote " + std::to_string(slices) + " slices on 8 tile tracks"));
  // Twenty bytes per slice is a floor, not a measure: a trace much smaller than that could not
  // hold every slice.
  EXPECT_GT(fs::file_size(perfetto), slices * 20);

  // JSON from the extension; the same slices, as complete events.
  const fs::path js = path("small.json");
  // The .json extension chooses the JSON trace.
  const Outcome text = run({"trace", kExample.string(), "-o", js.string(), "--threads", "1"});
  ASSERT_EQ(text.status, 0) << text.err;
  const json parsed = json::parse(read_file(js));
  std::size_t complete = 0;
  for (const json& event : parsed["traceEvents"]) {
    // Complete events have phase "X". Barrier events are left out, so the count covers sample
    // slices alone.
    complete += event["ph"] == "X" && event["cat"] != "barrier" ? 1U : 0U;
  }
  EXPECT_EQ(complete, slices);
  EXPECT_THAT(text.err, Not(HasSubstr("warning"))) << "far below the JSON viewers' limit";

  // --format wins over the extension; a cut-down trace holds less.
  const Outcome cut = run({"trace", kExample.string(), "-o", js.string(), "--format", "perfetto",
                           "--tiles", "0-1,5", "--epoch", "1", "--from", "1000", "--to", "30000"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("on 3 tile tracks"));
  // The binary format cannot start with "{" as the JSON trace does.
  EXPECT_NE(read_file(js).front(), '{');
}

// Each bad selection exits 2 with its message, and no trace file is created.
TEST_F(Cli, TraceRefusesBadSelectionsAndWritesNothing) {
  struct Case {
    std::vector<std::string> arguments;  // after "trace PROFILE -o FILE"
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--tiles", "3-1"}, "--tiles: the range \"3-1\" ends before it starts"},
      {{"--tiles", "1,x"}, "--tiles: expected a whole number"},
      {{"--tiles", ""}, "--tiles: expected a whole number"},
      {{"--tiles", "0-4294967295"}, "--tiles: more than"},
      {{"--tiles", "2,99"}, "tile 99 is not in the profile (8 tiles)"},
      {{"--epoch", "99"}, "epoch 99 is not in the profile (its epochs are 0 to 3)"},
      {{"--from", "10", "--to", "10"}, "from cycle 10 is not below to cycle 10"},
      {{"--from", "-1"}, "--from"},
      {{"--format", "xml"}, "xml"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"trace", kExample.string(), "-o",
                                       path("never.perfetto-trace").string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(path("never.perfetto-trace"))) << c.message;
  }
}

// The whole report is one HTML page, and the figures inside it carry the input's file name as the
// title.
TEST_F(Cli, ReportIsOneHtmlFile) {
  const fs::path page = path("report.html");
  const Outcome result = run({"report", kExample.string(), "-o", page.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string html = read_file(page);
  EXPECT_THAT(html, testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(html, HasSubstr(R"("title":"small-profile.json")"));
  EXPECT_THAT(result.err, HasSubstr("wrote the report of 8 tiles and 512 samples"));
}

// The example twice as base and once as new makes a before-and-after page of 2 base runs and 1 new
// run.
TEST_F(Cli, ReportWithVsWritesTheBeforeAndAfterPage) {
  const std::string example = kExample.string();
  const fs::path page = path("diff.html");
  const Outcome written = run({"report", example, example, "--vs", example, "-o", page.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_THAT(read_file(page), HasSubstr(R"("page":"diff")"));
  EXPECT_THAT(written.err, HasSubstr("wrote the before/after page of 2 base and 1 new runs"));
  // Two profiles without --vs say neither one page nor the other.
  const Outcome refused = run({"report", example, example, "-o", path("no.html").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("report: expected one profile, or BASE... --vs NEW...; found "
                                     "2 files and no --vs"));
  EXPECT_FALSE(fs::exists(path("no.html")));
}

// Returns a blame share's kernel as the command line writes it.
std::string blamed_kernel(const std::optional<std::string>& kernel) {
  return kernel ? *kernel : "(other)";
}

// Every figure of waits' JSON, on both axes, must equal the library's report, lists included. The
// test then checks --limit and the table header.
TEST_F(Cli, WaitsReportsEveryBarrierTileAndKernel) {
  for (const bool shared_clock : {false, true}) {
    SCOPED_TRACE(testing::Message() << "shared clock " << shared_clock);
    // SCOPED_TRACE adds the axis to every failure inside the loop.
    const auto report = zerin_profile::phases::waits(example(), shared_clock);
    std::vector<std::string> arguments{"waits", kExample.string(), "--format", "json"};
    if (shared_clock) {
      arguments.emplace_back("--shared-clock");
    }
    const json parsed = run_json(arguments);
    EXPECT_EQ(parsed["wait_tile_cycles"], report.wait_tile_cycles);
    EXPECT_EQ(parsed["participations"], report.participations);
    EXPECT_EQ(parsed["participating_tiles"], report.tiles.size());
    // The mean is the wait divided by the number of tiles that took part, computed here as the
    // command must compute it.
    EXPECT_DOUBLE_EQ(
        parsed["mean_wait_cycles"].get<double>(),
        static_cast<double>(report.wait_tile_cycles) / static_cast<double>(report.tiles.size()));
    ASSERT_EQ(parsed["barriers"].size(), report.barriers.size());
    for (std::size_t i = 0; i < report.barriers.size(); ++i) {
      const auto& barrier = report.barriers[i];
      const json& row = parsed["barriers"][i];
      EXPECT_EQ(row["epoch"], barrier.epoch);
      EXPECT_EQ(row["phase"], barrier.phase);
      EXPECT_EQ(row["last_arriving_tile"], barrier.last_arriving_tile);
      EXPECT_EQ(row["slack_cycles"], barrier.slack_cycles);
      EXPECT_EQ(row["lateness_cycles"], barrier.lateness_cycles);
      EXPECT_EQ(row["last_arrival"], barrier.last_arrival);
      EXPECT_EQ(row["wait_tile_cycles"], barrier.wait_tile_cycles);
      // Per barrier, the mean is taken over its participants.
      EXPECT_DOUBLE_EQ(row["mean_wait_cycles"].get<double>(),
                       static_cast<double>(barrier.wait_tile_cycles) /
                           static_cast<double>(barrier.participants));
      ASSERT_EQ(row["blame"].size(), barrier.blame.size());
      for (std::size_t b = 0; b < barrier.blame.size(); ++b) {
        EXPECT_EQ(row["blame"][b]["kernel"], blamed_kernel(barrier.blame[b].kernel));
        // A blame share without an operation gives null in JSON.
        EXPECT_EQ(row["blame"][b]["operation"].is_null(), !barrier.blame[b].operation);
        EXPECT_EQ(row["blame"][b]["blamed_wait_tile_cycles"],
                  barrier.blame[b].blamed_wait_tile_cycles);
      }
    }
    ASSERT_EQ(parsed["tiles"].size(), report.tiles.size());
    for (std::size_t i = 0; i < report.tiles.size(); ++i) {
      EXPECT_EQ(parsed["tiles"][i]["physical_tile"], report.tiles[i].physical_tile);
      EXPECT_EQ(parsed["tiles"][i]["wait_imposed_tile_cycles"],
                report.tiles[i].wait_imposed_tile_cycles);
      EXPECT_EQ(parsed["tiles"][i]["wait_endured_cycles"], report.tiles[i].wait_endured_cycles);
    }
    ASSERT_EQ(parsed["kernels"].size(), report.kernels.size());
    for (std::size_t i = 0; i < report.kernels.size(); ++i) {
      EXPECT_EQ(parsed["kernels"][i]["kernel"], blamed_kernel(report.kernels[i].kernel));
      EXPECT_EQ(parsed["kernels"][i]["blamed_wait_tile_cycles"],
                report.kernels[i].blamed_wait_tile_cycles);
    }
  }

  // --limit keeps the first rows of every list, and the header counts them all.
  const auto report = zerin_profile::phases::waits(example(), false);
  // --limit 2 cuts all three lists.
  const json limited = run_json({"waits", kExample.string(), "--format", "json", "--limit", "2"});
  EXPECT_EQ(limited["barriers"].size(), 2U);
  EXPECT_EQ(limited["tiles"].size(), 2U);
  EXPECT_EQ(limited["kernels"].size(), 2U);
  // --limit keeps the first rows in the library's order, so the second barrier of the JSON is the
  // library's second.
  EXPECT_EQ(limited["barriers"][1]["wait_tile_cycles"], report.barriers[1].wait_tile_cycles);
  const Outcome table = run({"waits", kExample.string(), "--limit", "2"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The header still counts all barriers, participations and tiles.
  EXPECT_THAT(table.out, HasSubstr(std::to_string(report.barriers.size()) + " barriers, " +
                                   std::to_string(report.participations) + " participations of " +
                                   std::to_string(report.tiles.size()) + " tiles; wait "));
  EXPECT_THAT(table.out, HasSubstr(" tile-cycles ("));
  EXPECT_THAT(table.out,
              HasSubstr("2 of " + std::to_string(report.barriers.size()) + " barriers by wait"));
  EXPECT_THAT(table.out, HasSubstr("wait (tile-cycles)"));
  EXPECT_THAT(table.out, HasSubstr("most blamed"));
}

// Two tiles over barriers 0/1 and 0/2. Tile 0 reaches 0/1 through a marked
// synchronization step at 10 and starts its exchange step at 50; tile 1
// arrives at 30. The exchanges' last tile of 0/1 is tile 0 (the latest start
// of any sample), its last tile by arrival tile 1. At 0/2 tile 1 is last
// either way (75 against 70).
constexpr const char* kLateBySyncStep =
    R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 1000, "steps": [
    {"phase": 1, "epoch": 0, "kind": "compute", "kernel": "k"},
    {"phase": 1, "epoch": 0, "kind": "synchronization", "metadata": [["reason", "ExchangeBarrier"]]},
    {"phase": 1, "epoch": 0, "kind": "exchange"},
    {"phase": 2, "epoch": 0, "kind": "exchange"}], "tiles": [
    {"physical_tile": 0, "samples": [[0, 0, 10], [1, 10, 50], [2, 50, 60], [0, 60, 70], [3, 70, 80]]},
    {"physical_tile": 1, "samples": [[0, 0, 30], [2, 30, 60], [0, 60, 75], [3, 75, 80]]}]})";

// Returns the element of `list` whose `epoch` and `phase` members (or those
// of its `args`) are 0 and `phase`.
json barrier_of(const json& list, std::uint32_t phase) {
  // Trace events carry epoch and phase under "args", the other outputs at the top level. A missing
  // key reads as 99, so an item without the keys never matches.
  for (const json& item : list) {
    const json& keys = item.contains("args") ? item["args"] : item;
    if (keys.value("epoch", 99U) == 0U && keys.value("phase", 99U) == phase) {
      return item;
    }
  }
  // ADD_FAILURE records the missing barrier without stopping the test, and an empty object is
  // returned for the caller to read.
  ADD_FAILURE() << "no barrier 0/" << phase << " in " << list.dump();
  return json::object();
}

// Each output that names the last tile of barrier 0/1 must name tile 1, the last by arrival.
// exchanges, whose own last tile is tile 0, marks the barrier where the two readings differ.
TEST_F(Cli, EveryOutputNamesOneLastTileAndTheExchangeTablesMarkWhereTheirsDiffers) {
  const fs::path profile = path("late.json");
  std::ofstream(profile, std::ios::binary | std::ios::trunc) << kLateBySyncStep;
  const std::string file = profile.string();

  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // JSON to standard output, or to `written`
    std::string written;                 // the file the command writes; empty: standard output
    // Returns the last tile the output names for barrier 0/1.
    std::function<json(const json&)> last_tile;
  };
  // Each case gives the command, where its JSON lands, and how to find barrier 0/1's last tile in
  // it.
  const std::vector<Case> cases = {
      {"waits",
       {"waits", file, "--format", "json"},
       "",
       [](const json& out) { return barrier_of(out["barriers"], 1)["last_arriving_tile"]; }},
      {"the critical path's late tile",
       {"critical-path", file, "--format", "json"},
       "",
       [](const json& out) {
         // The segment of kind tile in phase 1 names the tile the path follows to barrier 0/1.
         for (const json& segment : out["segments"]) {
           if (segment["kind"] == "tile" && segment["phase"] == 1) {
             return segment["tile"];
           }
         }
         return json();
       }},
      {"diff",
       {"diff", file, file, "--format", "json"},
       "",
       [](const json& out) { return barrier_of(out["barriers"], 1)["base_last_arriving_tile"]; }},
      {"the trace's barrier slice",
       {"trace", file, "--format", "json", "-o", path("trace.json").string()},
       path("trace.json").string(),
       [](const json& out) {
         // Only barrier slices, of category "barrier", hold last_arriving_tile in their args.
         json slices = json::array();
         for (const json& event : out["traceEvents"]) {
           if (event.value("cat", "") == "barrier") {
             slices.push_back(event);
           }
         }
         return barrier_of(slices, 1)["args"]["last_arriving_tile"];
       }},
      {"the report's barriers",
       {"report", file, "-o", path("report.html").string()},
       path("report.html").string(),
       [](const json& out) {
         // A table of rows in column order; barrier 0/1's last tile.
         const json& table = out["barriers"]["table"];
         // Finds which column holds last_arriving_tile. The table's rows are arrays in column
         // order, with [epoch, phase] first.
         std::size_t tile = 0;
         for (std::size_t c = 0; c < table["columns"].size(); ++c) {
           tile = table["columns"][c]["key"] == "last_arriving_tile" ? c : tile;
         }
         for (const json& row : table["rows"]) {
           if (row[0] == json::array({0, 1})) {
             return row[tile];
           }
         }
         return json();
       }},
      {"the exchanges' mark",
       {"exchanges", file, "--format", "json"},
       "",
       [](const json& out) { return barrier_of(out["barriers"], 1)["last_tile_by_arrival"]; }},
      {"the phases' mark",
       {"phases", file, "--format", "json"},
       "",
       [](const json& out) {
         for (const json& phase : out["phases"]) {
           if (phase["next_exchange_phase"] == 1) {
             return phase["exchange"]["last_tile_by_arrival"];
           }
         }
         return json();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::string text = c.written.empty() ? outcome.out : read_file(c.written);
    // The report's figures are the JSON in its report-data element, cut out between that element's
    // opening tag and the next </script>.
    if (c.arguments[0] == "report") {
      // The page's figures are the JSON inside its data element.
      const std::string open = R"(id="report-data">)";
      const std::size_t begin = text.find(open) + open.size();
      text = text.substr(begin, text.find("</script>", begin) - begin);
    }
    // Every output, once parsed, must name tile 1.
    EXPECT_EQ(c.last_tile(json::parse(text)), 1);
  }

  // The exchanges keep their own last tile and mark only the barrier where
  // the two differ; the table says why above it.
  const json exchanges = run_json({"exchanges", file, "--format", "json"});
  // The exchanges' own last tile of 0/1 is tile 0, whose exchange step starts at 50, later than
  // tile 1's at 30.
  EXPECT_EQ(barrier_of(exchanges["barriers"], 1)["last_arriving_tile"], 0);
  EXPECT_EQ(barrier_of(exchanges["barriers"], 1)["last_entry"], 50);
  // At 0/2 the two readings agree (tile 1 either way), so there is no mark.
  EXPECT_TRUE(barrier_of(exchanges["barriers"], 2)["last_tile_by_arrival"].is_null());
  for (const char* command : {"exchanges", "phases"}) {
    const Outcome table = run({command, file});
    ASSERT_EQ(table.status, 0) << table.err;
    // One of the two barriers differs, and the table says so above its rows.
    EXPECT_THAT(table.out, HasSubstr("1 of 2 barriers are marked in \"last by arrival\""))
        << command;
    const Outcome csv = run({command, file, "--format", "csv"});
    EXPECT_THAT(csv.out, HasSubstr("last_arriving_tile,last_tile_by_arrival,")) << command;
  }
}

// Tables stop at 20 rows of a list, or at --limit, and must then say how many rows they left out.
// JSON and CSV give every row unless --limit is given.
TEST_F(Cli, LongListsSayHowManyRowsTheyLeaveOut) {
  const std::string example = kExample.string();
  const std::string big = path("big.json").string();
  // 24 tiles give more barriers and tiles than a table shows.
  ASSERT_EQ(run({"generate", "-o", big, "--tiles", "24", "--samples", "120", "-q"}).status, 0);
  const auto waits = zerin_profile::phases::waits(zerin_io::load_profile(big).value(), false);
  const std::size_t barriers = waits.barriers.size();
  const std::size_t diff_barriers =
      run_json({"diff", big, big, "--format", "json"})["barriers"].size();
  ASSERT_GT(barriers, 20U) << "the profile must have more barriers than a table shows";
  ASSERT_GT(diff_barriers, 20U);
  // The line that follows a cut list: "... N more, left out by --limit".
  const auto more = [](std::size_t count) {
    return "\n... " + std::to_string(count) + " more, left out by --limit\n";
  };
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    std::vector<std::string> shown;   // substrings of the table
    std::vector<std::string> absent;  // what it must not say
  };
  // The example has 6 query groups, 15 barriers and 8 tiles. --limit 0 shows none of them and says
  // so, rather than claiming nothing matched.
  const std::vector<Case> cases = {
      {"query --limit 0, which said no group matched",
       {"query", example, "--limit", "0"},
       {"\n0 of 6 groups\n6 left out by --limit\n"},
       {"no group matched"}},
      {"query --limit 2", {"query", example, "--limit", "2"}, {"\n2 of 6 groups\n", more(4)}, {}},
      {"waits --limit 0, which said there were no barriers",
       {"waits", example, "--limit", "0"},
       {"\n0 of 15 barriers by wait\n15 left out by --limit\n",
        "\n0 of 8 tiles by wait imposed\n8 left out by --limit\n"},
       {"no barriers"}},
      {"waits shows 20 rows of a list in a table",
       {"waits", big},
       {"\n20 of " + std::to_string(barriers) + " barriers by wait\n", more(barriers - 20),
        "\n20 of 24 tiles by wait imposed\n", more(4)},
       {}},
      {"a short list is whole", {"waits", example}, {"\n15 barriers by wait\n"}, {"more,"}},
      {"diff shows 20 rows of a list in a table",
       {"diff", big, big},
       {"\n20 of " + std::to_string(diff_barriers) +
            " barriers, largest change of duration first\n",
        more(diff_barriers - 20), "\n20 of 24 tiles, largest change of end first\n", more(4)},
       {}},
      {"diff --limit",
       {"diff", big, big, "--limit", "1", "--by", "kind"},
       {"\n1 of 4 groups by kind, largest impact on the span first\n", more(3),
        "\n1 of " + std::to_string(diff_barriers) + " barriers", more(diff_barriers - 1)},
       {}},
  };
  // Each case's table must hold every shown text and none of the absent ones.
  for (const Case& c : cases) {
    const Outcome result = run(c.arguments);
    ASSERT_EQ(result.status, 0) << c.why << ": " << result.err;
    for (const std::string& text : c.shown) {
      EXPECT_THAT(result.out, HasSubstr(text)) << c.why;
    }
    for (const std::string& text : c.absent) {
      EXPECT_THAT(result.out, Not(HasSubstr(text))) << c.why;
    }
  }
  // JSON and CSV give every row unless --limit says otherwise.
  EXPECT_EQ(run_json({"waits", big, "--format", "json"})["barriers"].size(), barriers);
  EXPECT_EQ(run_json({"waits", big, "--format", "json", "--limit", "3"})["barriers"].size(), 3U);
  // 24 tiles plus the header make 25 lines.
  EXPECT_EQ(lines_of(run({"diff", big, big, "--format", "csv", "--section", "tiles"}).out).size(),
            25U);
  EXPECT_EQ(run_json({"diff", big, big, "--format", "json", "--limit", "2"})["tiles"].size(), 2U);
}

// Every figure of the critical path's JSON must be the library's, and its segment list holds the
// ten longest by default.
TEST_F(Cli, CriticalPathReportsTheSpanAndTheLongestSegments) {
  const auto path = zerin_profile::phases::critical_path(example(), false).value();
  const json parsed = run_json({"critical-path", kExample.string(), "--format", "json"});
  EXPECT_EQ(parsed["start"], path.start);
  EXPECT_EQ(parsed["end"], path.end);
  EXPECT_EQ(parsed["path_span_cycles"], path.path_span_cycles);
  EXPECT_EQ(parsed["after_path_cycles"], path.after_path_cycles);
  EXPECT_EQ(parsed["profile_span_cycles"], path.profile_span_cycles);
  EXPECT_EQ(parsed["barriers"], path.barriers);
  EXPECT_EQ(parsed["segment_count"], path.segments.size());
  ASSERT_EQ(parsed["kernels"].size(), path.kernels.size());
  EXPECT_EQ(parsed["kernels"][0]["kernel"], path.kernels[0].kernel);
  EXPECT_EQ(parsed["kernels"][0]["on_path_cycles"], path.kernels[0].on_path_cycles);
  EXPECT_EQ(parsed["kernels"][0]["imbalance_cycles"], path.kernels[0].imbalance_cycles);
  ASSERT_EQ(parsed["kinds"].size(), path.kinds.size());
  EXPECT_EQ(parsed["kinds"][0]["kind"], path.kinds[0].kind);

  // The longest segments, longest first; ten unless --segments says.
  std::vector<std::uint64_t> lengths;
  lengths.reserve(path.segments.size());
  for (const auto& segment : path.segments) {
    lengths.push_back(segment.length_cycles);
  }
  // The library's segment lengths, longest first, are what the listed segments must show, in
  // order.
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  ASSERT_GE(lengths.size(), 10U) << "the example's path must be longer than the default list";
  const json& segments = parsed["segments"];
  // Ten segments by default, since the example's path has at least ten.
  ASSERT_EQ(segments.size(), 10U);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i]["length_cycles"], lengths[i]);
  }
  const json three =
      run_json({"critical-path", kExample.string(), "--format", "json", "--segments", "3"});
  EXPECT_EQ(three["segments"].size(), 3U);
  const Outcome table = run({"critical-path", kExample.string()});
  ASSERT_EQ(table.status, 0) << table.err;
  // The table counts the barriers and every segment, though it lists only ten.
  EXPECT_THAT(table.out, HasSubstr("through " + std::to_string(path.barriers) + " barriers in " +
                                   std::to_string(path.segments.size()) + " segments"));
  EXPECT_THAT(table.out,
              HasSubstr("the 10 longest of " + std::to_string(path.segments.size()) + " segments"));
}

// Each case runs what-if with its options and compares the JSON summary and first barrier with the
// library given the same changes, then checks the table's description of them.
TEST_F(Cli, WhatIfPredictsTheSpanOfTheChanges) {
  using zerin_profile::phases::WhatIfChanges;
  struct Case {
    std::vector<std::string> options;
    WhatIfChanges changes;
    std::string line;  // the first line after the axis
  };
  // A factor is a fraction {numerator, denominator}: x2 is {2, 1}, x1.5 is {3, 2} and tile 3 x0.25
  // is {1, 4}. The last member turns balancing on.
  const std::vector<Case> cases = {
      {{}, {}, "no change: the model gives the measured run back"},
      {{"--balance"}, {{}, {}, true}, "changes: compute balanced over each barrier's tiles"},
      {{"--speedup", "matmul_0=2"},
       {{{"matmul_0", {2, 1}}}, {}, false},
       "changes: kernel matmul_0 x2"},
      {{"--speedup", "block2/matmul:matmul_0=1.5", "--tile", "3=0.25", "--balance"},
       {{{"block2/matmul:matmul_0", {3, 2}}}, {{3, {1, 4}}}, true},
       "changes: kernel block2/matmul:matmul_0 x1.5, tile 3 x0.25, compute balanced over each "
       "barrier's tiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The library must accept every change set here before the outputs are compared.
    const auto expected = zerin_profile::phases::what_if(example(), false, c.changes);
    ASSERT_TRUE(expected.has_value()) << expected.error().message;
    const auto& answer = expected.value();
    std::vector<std::string> arguments{"what-if", kExample.string(), "--format", "json"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const json parsed = run_json(arguments);
    const json& summary = parsed["summary"];
    EXPECT_EQ(summary["measured_span_cycles"], answer.measured_span_cycles);
    EXPECT_EQ(summary["predicted_span_cycles"], answer.predicted_span_cycles);
    EXPECT_EQ(summary["gain_cycles"], answer.gain_cycles);
    EXPECT_EQ(summary["model_violations"], answer.model_violations);
    EXPECT_EQ(parsed["changes"]["balance"], c.changes.balance);
    EXPECT_EQ(parsed["changes"]["speedups"].size(), c.changes.kernels.size());
    // JSON lists at most ten barriers by default.
    ASSERT_EQ(parsed["barriers"].size(), std::min<std::size_t>(10, answer.barriers.size()));
    EXPECT_EQ(parsed["barriers"][0]["gain_cycles"], answer.barriers[0].gain_cycles);
    EXPECT_EQ(parsed["barriers"][0]["predicted_last_arrival"],
              answer.barriers[0].predicted_last_arrival);

    std::vector<std::string> table_arguments{"what-if", kExample.string()};
    table_arguments.insert(table_arguments.end(), c.options.begin(), c.options.end());
    const Outcome table = run(table_arguments);
    ASSERT_EQ(table.status, 0) << table.err;
    // Two lines come before it, so index 2 is the line that states the changes.
    EXPECT_EQ(lines_of(table.out).at(2), c.line);
  }
  // Without a change the model gives the measured run back.
  const json identity = run_json({"what-if", kExample.string(), "--format", "json"});
  EXPECT_EQ(identity["summary"]["gain_cycles"], 0);
  EXPECT_EQ(identity["summary"]["predicted_span_cycles"],
            identity["summary"]["measured_span_cycles"]);
}

// Malformed or out-of-range factors, unknown kernels and tiles, and factor products too large to
// hold are refused with status 2. The accepted edge values must give status 0.
TEST_F(Cli, WhatIfRefusesChangesItCannotApply) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string message;  // in standard error; empty: none
  };
  const std::string range = "expected a number from 0.000001 to 1000000 with at most 12 decimals";
  // Builds the expected message. The text after the last "=" is the value found, so "matmul_0=0"
  // reports found "0".
  const auto factor = [&range](const std::string& option, const std::string& text) {
    return option + ": the factor of \"" + text + "\": " + range + ", found \"" +
           text.substr(text.rfind('=') + 1) + "\"";
  };
  // The value is read as an exact decimal, and leading and trailing zeros do not count.
  // 0.0000010000000000000000 is exactly the minimum and 000001000000.000 the maximum;
  // 1.000000000001 has 12 decimals and passes, while 1.0000000000001 has 13 and is refused.
  const std::vector<Case> cases = {
      {{"--speedup", "matmul_0"},
       2,
       "--speedup: expected KERNEL=F such as KERNEL=2 or KERNEL=1.5, found \"matmul_0\""},
      {{"--speedup", "=2"}, 2, "--speedup: expected KERNEL=F"},
      {{"--speedup", "matmul_0=0"}, 2, factor("--speedup", "matmul_0=0")},
      {{"--speedup", "matmul_0=-1"}, 2, factor("--speedup", "matmul_0=-1")},
      {{"--speedup", "matmul_0=1e3"}, 2, factor("--speedup", "matmul_0=1e3")},
      {{"--speedup", "matmul_0=inf"}, 2, factor("--speedup", "matmul_0=inf")},
      {{"--speedup", "matmul_0=2."}, 2, factor("--speedup", "matmul_0=2.")},
      {{"--speedup", "matmul_0=1e-30"}, 2, factor("--speedup", "matmul_0=1e-30")},
      // The range holds for the exact value, however it is written.
      {{"--speedup", "matmul_0=0.00000000000000000001"},
       2,
       factor("--speedup", "matmul_0=0.00000000000000000001")},
      {{"--speedup", "matmul_0=0.0000009999999"},
       2,
       factor("--speedup", "matmul_0=0.0000009999999")},
      {{"--speedup", "matmul_0=1000000.000001"}, 2, factor("--speedup", "matmul_0=1000000.000001")},
      {{"--tile", "3=0.000000000000001"}, 2, factor("--tile", "3=0.000000000000001")},
      {{"--speedup", "matmul_0=0.0000010000000000000000"}, 0, ""},
      {{"--speedup", "matmul_0=000001000000.000"}, 0, ""},
      {{"--speedup", "matmul_0=1.000000000001"}, 0, ""},
      {{"--speedup", "matmul_0=1.0000000000001"},
       2,
       factor("--speedup", "matmul_0=1.0000000000001")},
      {{"--speedup", "nosuch=2"},
       2,
       "--speedup nosuch=2: no counted compute step runs kernel \"nosuch\""},
      {{"--tile", "x=2"}, 2, "--tile: the tile of \"x=2\": expected a whole number"},
      {{"--tile", "3"}, 2, "--tile: expected TILE=F"},
      {{"--tile", "99=2"}, 2, "--tile 99=2: no tile has physical number 99"},
      // Each alone fits; their product needs more than 64 bits.
      {{"--speedup", "matmul_0=999999.999989", "--speedup", "matmul_0=999999.999989"},
       2,
       "the speed factors of kernel \"block0/matmul:matmul_0\" multiply to a fraction whose "
       "terms do not fit in 64 bits"},
      // A million times slower twice over is still a prediction.
      {{"--speedup", "matmul_0=0.000001", "--tile", "3=0.000001"}, 0, ""},
  };
  // --quiet keeps notes off standard error, so a refusal's message is what stands there.
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"what-if", kExample.string(), "--quiet"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, c.status) << c.options.back() << ": " << result.err;
    if (c.status != 0) {
      EXPECT_THAT(result.err, HasSubstr(c.message));
      // A refusal writes nothing to standard output.
      EXPECT_EQ(result.out, "") << c.message;
    }
  }
}

// Returns a profile of two tiles: tile `first` meets barriers 0/1 and 0/2 in
// that order, the other tile in the opposite order.
zerin_package::profile::ProfileReport crossed_barriers() {
  // Sample i of each tile runs from 10 i to 10 i + 10. Tile 0 meets phases 1 then 2; tile 1 (phase
  // 2 - i) meets 2 then 1.
  zerin_package::profile::ProfileReport report;
  report.clock_hz = 1000;
  for (std::uint32_t t = 0; t < 2; ++t) {
    zerin_package::profile::TileProfile tile{t, {}};
    for (std::uint32_t i = 0; i < 2; ++i) {
      zerin_package::profile::CycleSample sample;
      sample.step.kind = zerin_package::profile::StepKind::Exchange;
      sample.step.phase = t == 0 ? i + 1 : 2 - i;
      sample.start_cycle = 10 * i;
      sample.end_cycle = 10 * i + 10;
      tile.samples.push_back(sample);
    }
    report.tiles.push_back(tile);
  }
  return report;
}

// Returns a profile whose tile 1 starts 100 cycles after tile 0, so that the
// crop drops tile 0's first sample, its only one of barrier 0/5; then both
// compute and meet at 0/2.
zerin_package::profile::ProfileReport dropped_barrier() {
  using zerin_package::profile::StepKind;
  // Makes a sample of one step, with kernel "k" for compute and no kernel otherwise.
  const auto sample = [](StepKind kind, std::uint32_t phase, std::uint32_t start,
                         std::uint32_t end) {
    zerin_package::profile::CycleSample made;
    made.step.kind = kind;
    made.step.phase = phase;
    made.step.kernel = kind == StepKind::Compute ? "k" : "";
    made.start_cycle = start;
    made.end_cycle = end;
    return made;
  };
  zerin_package::profile::ProfileReport report;
  report.clock_hz = 1000;
  // Tile 1's first sample starts at 100, so the crop starts the axis there. Tile 0's 0/5 exchange,
  // which ends at 10, is dropped, and the 0/2 arrivals at 230 and 220 become 130 and 120 on the
  // axis.
  report.tiles = {
      {0,
       {sample(StepKind::Exchange, 5, 0, 10), sample(StepKind::Compute, 1, 150, 230),
        sample(StepKind::Exchange, 2, 230, 250)}},
      {1, {sample(StepKind::Compute, 1, 100, 220), sample(StepKind::Exchange, 2, 220, 250)}}};
  return report;
}

// When the crop drops a barrier, every command must behave as if it never existed. When tiles meet
// barriers in contradicting orders, critical-path and what-if must refuse, while waits and check
// still answer.
TEST_F(Cli, WaitsCriticalPathAndWhatIfAnswerOnlyWhatTheProfileSays) {
  const std::string crossed = path("crossed.json").string();
  const std::string dropped = path("dropped.json").string();
  ASSERT_TRUE(zerin_io::save_profile(crossed, crossed_barriers()));
  ASSERT_TRUE(zerin_io::save_profile(dropped, dropped_barrier()));
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    int status;
    std::string out;      // a line of standard output; empty: none at all
    std::string not_out;  // text standard output must not hold
    std::string err;      // a substring of standard error
  };
  // The shared start of both refusals; each command then adds which model needs the single order.
  const std::string order =
      "the tiles meet the barriers in no single order: tile 1 meets 0/1 after 0/2, and other "
      "tiles lead from 0/1 back to 0/2; ";
  const std::vector<Case> cases = {
      {"the dropped sample of 0/5 makes no barrier; tile 0 arrives at 0/2 at 130, tile 1 at 120",
       {"waits", dropped, "--format", "csv"},
       0,
       "0,2,2,120,130,150,0,10,10,10,10,10,5,,(other),10",
       "\n0,5,",
       ""},
      {"the path starts where tile 0's first kept sample does",
       {"critical-path", dropped, "--format", "csv", "--section", "segments"},
       0,
       "tile,0,2,0,50,130,80,80",
       "",
       ""},
      {"what-if lists no barrier 0/5",
       {"what-if", dropped, "--format", "csv", "--section", "barriers"},
       0,
       "0,2,130,130,0,0",
       "\n0,5,",
       ""},
      {"no tile misses a barrier that has no samples left",
       {"check", dropped, "--format", "csv"},
       0,
       "",
       "barrier-missing-tiles",
       ""},
      {"critical-path refuses contradicting orders",
       {"critical-path", crossed},
       1,
       "",
       "",
       order + "the critical path needs one order"},
      {"what-if refuses them the same way",
       {"what-if", crossed},
       1,
       "",
       "",
       order + "the what-if model needs one order"},
      {"check finds them as an error",
       {"check", crossed, "--format", "csv"},
       1,
       "error,contradicting-barrier-order,2,\"tile 1 at 0/1, tile 0 at 0/2\",\"2 barriers are met "
       "by the tiles in contradicting orders (tile 1 meets 0/1 after 0/2, and other tiles lead "
       "from 0/1 back to 0/2), which true barriers cannot allow: critical-path and what-if have "
       "no answer, and the waits measured there are not to be trusted.\"",
       "",
       ""},
      {"waits need no order",
       {"waits", crossed, "--format", "csv"},
       0,
       "0,1,2,0,10,20,1,10,10,10,10,10,5,,(other),10",
       "",
       ""},
  };
  // --quiet is added to every case.
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.emplace_back("--quiet");
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, c.status) << c.why << ": " << result.err;
    if (c.out.empty()) {
      // For a case without an expected line, there is output exactly when the run succeeds.
      EXPECT_EQ(result.status == 0, !result.out.empty()) << c.why;
    } else {
      EXPECT_THAT(lines_of(result.out), Contains(c.out)) << c.why << "\n" << result.out;
    }
    if (!c.not_out.empty()) {
      EXPECT_THAT(result.out, Not(HasSubstr(c.not_out))) << c.why;
    }
    // An empty err matches any standard error, since every text contains the empty string.
    EXPECT_THAT(result.err, HasSubstr(c.err)) << c.why;
  }

  // Factors are exact: 1.5 and 0.8 make 1.2, as 1.2 written once does.
  const auto summary = [this](const std::vector<std::string>& options) {
    // --limit 1000 lifts the default of ten listed barriers, so the predictions are compared
    // whole.
    std::vector<std::string> arguments{"what-if", kExample.string(), "--format", "json",
                                       "--quiet", "--limit",         "1000"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    json parsed = run_json(arguments);
    // The summary and every barrier, so the two option sets must give identical predictions.
    return json{parsed["summary"], parsed["barriers"]};
  };
  // 1.5 x 0.8 is 3/2 x 4/5 = 12/10 = 6/5, exactly the fraction that 1.2 reads as.
  EXPECT_EQ(summary({"--speedup", "matmul_0=1.2"}),
            summary({"--speedup", "matmul_0=1.5", "--speedup", "matmul_0=0.8"}));
  // Tile factors multiply the same way: 1/2 x 4 = 2.
  EXPECT_EQ(summary({"--tile", "3=0.5", "--tile", "3=4"}), summary({"--tile", "3=2"}));
}

// A profile of one tile that runs kernels "a" and "b" in turn, 60 samples
// each, 1000 cycles apart; kernel a's samples last `a_length` plus a little
// noise (0 to 6 cycles), b's 200 plus the same noise: the median of a is
// a_length + 3.
zerin_package::profile::ProfileReport two_kernels(std::uint32_t a_length) {
  // Kernel a's 60 samples last a_length plus 0 to 6 cycles. The noise (i / 2) % 7 over pairs 0 to
  // 59 gives 0 to 3 nine times each and 4 to 6 eight times, so the 30th and 31st shortest both
  // last a_length + 3.
  zerin_package::profile::ProfileReport report;
  report.clock_hz = 1000;
  zerin_package::profile::TileProfile tile;
  for (std::uint32_t i = 0; i < 120; ++i) {
    zerin_package::profile::CycleSample sample;
    sample.step.kind = zerin_package::profile::StepKind::Compute;
    sample.step.operation = "op";
    sample.step.kernel = i % 2 == 0 ? "a" : "b";
    sample.start_cycle = 1000 * i;
    // Both kernels of a pair share the noise, since it depends on i / 2.
    sample.end_cycle = sample.start_cycle + (i % 2 == 0 ? a_length : 200) + (i / 2) % 7;
    tile.samples.push_back(sample);
  }
  report.tiles.push_back(tile);
  return report;
}

// The profile with every fifth sample of kernel "a" an inactive call: 8
// cycles, in a geometry of its own ("active" = "false").
zerin_package::profile::ProfileReport with_inactive_calls(
    zerin_package::profile::ProfileReport report) {
  // Steps of ten through all samples land only on even indices, which all run kernel a: samples 0,
  // 10, 20 and so on, 12 of a's 60.
  auto& samples = report.tiles[0].samples;
  for (std::size_t i = 0; i < samples.size(); i += 10) {
    // The metadata marks these calls as a geometry of their own, and each is cut to 8 cycles.
    samples[i].step.metadata = {{"active", "false"}};
    samples[i].end_cycle = samples[i].start_cycle + 8;
  }
  return report;
}

// Writes the six files, five through the library and the calibration through the program. Failures
// are recorded with EXPECT, so callers check HasFailure before using the files.
ComparedRuns Cli::write_compared_runs() const {
  const ComparedRuns runs{path("base.json").string(),        path("slower.json").string(),
                          path("inactive.json").string(),    path("inactive-faster.json").string(),
                          path("calibration.json").string(), path("garbage.json").string()};
  // Kernel a at 100 cycles is the base, and 130 is 30% slower. The inactive pair has a at 100 and
  // at 60, which is 40% faster.
  EXPECT_TRUE(zerin_io::save_profile(runs.base, two_kernels(100)));
  EXPECT_TRUE(zerin_io::save_profile(runs.slower, two_kernels(130)));
  EXPECT_TRUE(zerin_io::save_profile(runs.inactive, with_inactive_calls(two_kernels(100))));
  EXPECT_TRUE(zerin_io::save_profile(runs.inactive_faster, with_inactive_calls(two_kernels(60))));
  EXPECT_EQ(
      run({"calibrate", runs.inactive, "--target", "t", "--build-id", "b", "-o", runs.calibration})
          .status,
      0);
  // The database member is an array where an object belongs.
  std::ofstream(runs.garbage) << "{\"database\": []}";
  return runs;
}

// Statuses and messages of check and diff: 0 on success, 1 for errors, 2 for usage, and 3 for a
// regression beyond --fail-on-regression, each message on a single line.
TEST_F(Cli, DiffAndCheckExitStatusesAndMessages) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> out;  // substrings of standard output
    std::string err;               // a substring of standard error; empty: nothing at all
  };
  const std::string example = kExample.string();
  const auto [base, slower, inactive, inactive_faster, calibration, garbage] =
      write_compared_runs();
  // Stops here if writing the runs failed, since every case reads them.
  ASSERT_FALSE(HasFailure());
  const std::string overlap = path("overlap.json").string();
  const std::string backwards = path("backwards.json").string();
  const std::string twice = path("twice.json").string();
  auto faulty = two_kernels(100);
  // Sample 1 normally starts at 1000; at 50 it begins inside sample 0, which runs from 0 to 100.
  faulty.tiles[0].samples[1].start_cycle = 50;  // inside sample 0
  ASSERT_TRUE(zerin_io::save_profile(overlap, faulty));
  auto reversed = two_kernels(100);
  // The last sample, 119, starts at 119000 and now ends 500 cycles earlier. As 32-bit counters,
  // its length reads 2^32 - 500 = 4294966796 cycles.
  reversed.tiles[0].samples.back().end_cycle = reversed.tiles[0].samples.back().start_cycle - 500;
  ASSERT_TRUE(zerin_io::save_profile(backwards, reversed));
  auto repeated = two_kernels(100);
  // The same physical tile twice is a warning, not an error.
  repeated.tiles.push_back(repeated.tiles[0]);  // the same physical tile again
  ASSERT_TRUE(zerin_io::save_profile(twice, repeated));
  const std::string other_clock = path("other-clock.json").string();
  auto clocked = two_kernels(100);
  // A clock twice that of the base runs.
  clocked.clock_hz = 2000;
  ASSERT_TRUE(zerin_io::save_profile(other_clock, clocked));

  // The slowdown's +29.1% is kernel a's median going from 103 to 133 cycles (133 / 103 = 1.291).
  // The band 100-106 is the calibrated active calls' 100 cycles plus 0 to 6 of noise.
  const std::vector<Case> cases = {
      {"notes alone: status 0, and no line on load",
       {"check", example},
       0,
       {"1 note", "crop-drops-samples"},
       ""},
      {"an error: status 1", {"check", overlap}, 1, {"1 error", "overlap-on-tile"}, ""},
      {"a sample that ends before it starts reads as nearly 2^32 cycles: an error",
       {"check", backwards},
       1,
       {"1 error", "end-before-start", "tile 0 sample 119", "(the longest 4294966796)"},
       ""},
      {"other subcommands say in one line that a profile has warnings",
       {"query", twice},
       0,
       {"2 tiles"},
       twice + ": 1 warning in this profile; run zerin-profile check " + twice + "\n"},
      {"... and errors", {"exchanges", overlap}, 0, {}, "1 error in this profile"},
      {"... never under --quiet", {"query", twice, "--quiet"}, 0, {"2 tiles"}, ""},
      {"a run against itself changes nothing",
       {"diff", base, base},
       0,
       {"0 slower, 0 faster, 0 added, 0 removed, 2 unchanged"},
       ""},
      {"a kernel 30% slower is flagged, the other is not",
       {"diff", base, slower, "--by", "kernel"},
       0,
       {"1 slower, 0 faster, 0 added, 0 removed, 1 unchanged"},
       ""},
      {"a slowdown beyond --fail-on-regression: status 3, naming the kernel",
       {"diff", base, slower, "--fail-on-regression", "20"},
       3,
       {"slower"},
       "diff: 1 significant slowdown beyond 20%: a (op) (+29.1%)"},
      {"a slowdown within --fail-on-regression: status 0",
       {"diff", base, slower, "--fail-on-regression", "40"},
       0,
       {"slower"},
       ""},
      {"several runs per side", {"diff", base, base, "--vs", slower, slower}, 0, {"1 slower"}, ""},
      {"a kernel 40% faster beside the base calibration: its inactive calls' 8 cycles do not "
       "stretch the band its new median is judged by",
       {"diff", inactive, inactive_faster, "--base-calibration", calibration},
       0,
       {"0 slower, 1 faster, 0 added, 0 removed, 1 unchanged", "100-106"},
       ""},
      {"runs of different clocks: which has which",
       {"diff", base, base, "--vs", other_clock},
       0,
       {"the clocks differ (base " + base + " 1,000 Hz, base " + base + " 1,000 Hz, new " +
        other_clock + " 2,000 Hz): cycles are compared as they are"},
       ""},
      {"one file without --vs", {"diff", base}, 2, {}, "expected BASE NEW"},
      {"three files without --vs", {"diff", base, base, base}, 2, {}, "found 3 files"},
      {"a calibration file without its database",
       {"diff", base, slower, "--base-calibration", garbage},
       2,
       {},
       garbage + ": database: expected an object"},
  };
  for (const Case& c : cases) {
    const Outcome result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.why << ": " << result.err;
    for (const std::string& text : c.out) {
      EXPECT_THAT(result.out, HasSubstr(text)) << c.why;
    }
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "") << c.why;
    } else {
      EXPECT_THAT(result.err, HasSubstr(c.err)) << c.why;
      // Every message on standard error, warning or error, is one line.
      EXPECT_EQ(lines_of(result.err).size(), 1U) << c.why << ": " << result.err;
    }
  }
}

// Returns the figures a page of `report` holds.
json page_data(const std::string& html) {
  const std::string open = R"(<script type="application/json" id="report-data">)";
  const std::size_t start = html.find(open);
  if (start == std::string::npos) {
    return {};
  }
  // The figures run from the end of the opening tag to the next </script>.
  const std::size_t from = start + open.size();
  return json::parse(html.substr(from, html.find("</script>", from) - from));
}

// Returns the column `key` of every row of a page table.
std::vector<json> page_column(const json& table, const std::string& key) {
  // Finds the column with the requested key. When none has it, the index ends past every row and
  // each value is null.
  std::size_t index = 0;
  while (index < table["columns"].size() && table["columns"][index]["key"] != key) {
    ++index;
  }
  std::vector<json> values;
  for (const json& row : table["rows"]) {
    values.push_back(index < row.size() ? row[index] : json());
  }
  return values;
}

// report --vs compares as diff does, with diff's options and diff's errors.
TEST_F(Cli, ReportVsTakesDiffsOptions) {
  const auto [base, slower, inactive, inactive_faster, calibration, garbage] =
      write_compared_runs();
  ASSERT_FALSE(HasFailure());
  const std::string page = path("page.html").string();

  struct Accepted {
    const char* why;
    std::vector<std::string> runs;  // BASE... --vs NEW...
    std::vector<std::string> options;
    const char* grouping;
    std::optional<std::size_t> slower;  // groups the options make slower
  };
  // Each accepted case runs diff for JSON and report for a page, with the same runs and options;
  // the page's rule and group figures must be diff's.
  const std::vector<Accepted> accepted = {
      {"by operation and kernel, 2%", {base, "--vs", slower}, {}, "operation-kernel", 1},
      {"--by kernel", {base, "--vs", slower}, {"--by", "kernel"}, "kernel", 1},
      {"--by kind", {base, base, "--vs", slower}, {"--by", "kind"}, "kind", std::nullopt},
      {"--by phase", {base, "--vs", slower}, {"--by", "phase"}, "phase", std::nullopt},
      {"a 30% slowdown within --threshold 50",
       {base, "--vs", slower},
       {"--threshold", "50"},
       "operation-kernel",
       0},
      {"--base-calibration: a new median inside its band is judged by it",
       {inactive, "--vs", inactive_faster},
       {"--base-calibration", calibration},
       "operation-kernel",
       0},
  };
  for (const Accepted& c : accepted) {
    std::vector<std::string> diff_arguments{"diff"};
    std::vector<std::string> report_arguments{"report"};
    for (auto* arguments : {&diff_arguments, &report_arguments}) {
      arguments->insert(arguments->end(), c.runs.begin(), c.runs.end());
      arguments->insert(arguments->end(), c.options.begin(), c.options.end());
    }
    diff_arguments.insert(diff_arguments.end(), {"--format", "json"});
    report_arguments.insert(report_arguments.end(), {"-o", page, "-q"});
    const json diff = run_json(diff_arguments);
    // Removing the last page first means a failed run cannot pass on a page from a previous case.
    fs::remove(page);
    const Outcome written = run(report_arguments);
    ASSERT_EQ(written.status, 0) << c.why << ": " << written.err;
    // The page's figures, or null if the page has no data element.
    const json data = page_data(read_file(page));
    ASSERT_TRUE(data.is_object()) << c.why;
    EXPECT_EQ(data["rule"]["grouping"], c.grouping) << c.why;
    EXPECT_EQ(data["rule"]["grouping"], diff["grouping"]) << c.why;
    EXPECT_EQ(data["rule"]["threshold"], diff["threshold"]) << c.why;
    // The page marks itself calibrated only when --base-calibration was given.
    EXPECT_EQ(data["rule"]["calibrated"],
              !c.options.empty() && c.options[0] == "--base-calibration")
        << c.why;
    // Group for group, the page's figures are diff's, in diff's order.
    std::vector<json> changes;
    std::vector<json> medians;
    std::vector<json> p_values;
    std::size_t slower_groups = 0;
    for (const json& group : diff["groups"]) {
      changes.push_back(group["change"]);
      medians.push_back(group["median_change_cycles"]);
      p_values.push_back(group["p_value"]);
      slower_groups += group["change"] == "slower" ? 1U : 0U;
    }
    EXPECT_EQ(page_column(data["groups"], "change"), changes) << c.why;
    EXPECT_EQ(page_column(data["groups"], "median_change_cycles"), medians) << c.why;
    EXPECT_EQ(page_column(data["groups"], "p_value"), p_values) << c.why;
    EXPECT_EQ(data["counts"]["slower"], slower_groups) << c.why;
    // Where the case states how many groups are slower, diff's count must match it.
    if (c.slower) {
      EXPECT_EQ(slower_groups, *c.slower) << c.why;
    }
  }
  // The calibration case finds the faster kernel that diff's own test does.
  EXPECT_EQ(page_data(read_file(page))["counts"]["faster"], 1);

  // Bad values are refused with diff's words, and no page is written.
  const std::vector<std::vector<std::string>> refused = {
      {"--by", "operation"},           {"--threshold", "1001"},
      {"--threshold", "2.5"},          {"--base-calibration", path("missing.json").string()},
      {"--base-calibration", garbage},
  };
  // diff and report must refuse each bad value with the same status and the same message, and
  // report must write no page.
  for (const std::vector<std::string>& options : refused) {
    std::vector<std::string> diff_arguments{"diff", base, slower};
    std::vector<std::string> report_arguments{"report", base, "--vs", slower, "-o", page};
    diff_arguments.insert(diff_arguments.end(), options.begin(), options.end());
    report_arguments.insert(report_arguments.end(), options.begin(), options.end());
    fs::remove(page);
    const Outcome diff = run(diff_arguments);
    const Outcome report = run(report_arguments);
    EXPECT_EQ(diff.status, 2) << options[0] << " " << options[1];
    EXPECT_EQ(report.status, diff.status) << options[0] << " " << options[1];
    EXPECT_FALSE(diff.err.empty()) << options[0] << " " << options[1];
    EXPECT_EQ(report.err, diff.err) << options[0] << " " << options[1];
    EXPECT_FALSE(fs::exists(page)) << options[0] << " " << options[1];
  }
  // Without --vs there are no runs to compare.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--by", "kernel"},
                                                  {"--threshold", "5"},
                                                  {"--base-calibration", calibration}}) {
    // diff's options without --vs are refused, since there is no comparison to apply them to.
    std::vector<std::string> arguments{"report", base, "-o", page};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 2) << options[0];
    EXPECT_THAT(result.err, HasSubstr(options[0] + " requires --vs")) << options[0];
  }
}

// Every subcommand reads a .zpc file as it reads the JSON file it came from:
// the same output, byte for byte, but for the input's name.
TEST_F(Cli, ConvertedFilesGiveEverySubcommandTheSameAnswers) {
  const std::string json_file = kExample.string();
  const fs::path raw = path("example.zpc");
  const fs::path packed = path("example-zstd.zpc");
  ASSERT_EQ(run({"convert", json_file, "-o", raw.string()}).status, 0);
  ASSERT_EQ(run({"convert", json_file, "-o", packed.string(), "--zstd"}).status, 0);
  // Both .zpc files start with the format's four-byte magic, and the zstd encoding must be smaller
  // than the raw one.
  EXPECT_EQ(read_file(raw).substr(0, 4), "\x89ZPC");
  EXPECT_LT(fs::file_size(packed), fs::file_size(raw));

  const std::vector<std::vector<std::string>> commands = {
      {"query", "--format", "json"},
      {"exchanges", "--format", "json"},
      {"phases", "--format", "json"},
      {"waits", "--format", "json"},
      {"critical-path", "--format", "json"},
      {"what-if", "--balance", "--format", "json"},
      {"check", "--format", "json"},
      {"info", "--format", "json"},
      {"calibrate", "--target", "t", "--build-id", "b", "--format", "json"},
  };
  // Runs one command on one file and returns its JSON without the file name.
  const auto answer = [&](const std::vector<std::string>& command, const std::string& file) {
    std::vector<std::string> arguments{command.front(), file};
    arguments.insert(arguments.end(), command.begin() + 1, command.end());
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 0) << command.front() << ": " << result.err;
    json parsed = json::parse(result.out);
    // The input's file name is the one member allowed to differ.
    parsed["input"].erase("files");
    if (command.front() == "info") {
      // The format's own version: the JSON file's, or the .zpc file's.
      EXPECT_EQ(parsed["format_version"], file == json_file ? "1.0" : "1.1");
      parsed.erase("format_version");
    }
    return parsed;
  };
  for (const auto& command : commands) {
    const json expected = answer(command, json_file);
    EXPECT_EQ(answer(command, raw.string()), expected) << command.front();
    EXPECT_EQ(answer(command, packed.string()), expected) << command.front();
  }
  // The trace and the report name the file: a .zpc under the JSON file's
  // name (read by its magic) gives the same bytes.
  fs::create_directories(path("zpc"));
  // The .zpc file takes the JSON file's name in another directory. The trace and the report, which
  // write the file's name into their output, must then give the same bytes, with the format found
  // from the file's magic rather than its name.
  const fs::path same_name = path("zpc") / kExample.filename();
  ASSERT_EQ(
      run({"convert", json_file, "-o", same_name.string(), "--format", "zpc", "--zstd"}).status, 0);
  for (const char* kind : {"trace", "report"}) {
    const fs::path from_json = path(std::string(kind) + "-json.out");
    const fs::path from_zpc = path(std::string(kind) + "-zpc.out");
    ASSERT_EQ(run({kind, json_file, "-o", from_json.string()}).status, 0);
    ASSERT_EQ(run({kind, same_name.string(), "-o", from_zpc.string()}).status, 0);
    // EXPECT_TRUE over the comparison keeps a mismatch from printing both whole outputs.
    EXPECT_TRUE(read_file(from_zpc) == read_file(from_json)) << kind;
  }
  // diff accepts a JSON run against a .zpc run.
  const Outcome diff = run({"diff", json_file, raw.string(), "--format", "json"});
  EXPECT_EQ(diff.status, 0) << diff.err;

  // And back: the JSON text written from either is the example's own.
  for (const fs::path& zpc : {raw, packed}) {
    const fs::path back = path("back.json");
    ASSERT_EQ(run({"convert", zpc.string(), "-o", back.string()}).status, 0);
    // Converting back gives the example's exact JSON text, from either encoding.
    EXPECT_EQ(read_file(back), read_file(kExample));
  }
  // Standard input and output, and the format named rather than implied.
  const Outcome piped = run({"convert", "-", "-o", "-", "--format", "zpc", "--encoding", "zstd"},
                            path("piped.zpc").string(), "", packed.string());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(read_file(path("piped.zpc")), read_file(packed));
}

// Options that contradict the output's format are refused with status 2 and no out.* file is made.
// Then generate's .zpc output is checked against its JSON.
TEST_F(Cli, ConvertAndGenerateRefuseFormatOptionsThatDisagree) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"convert", kExample.string(), "-o", "out.json", "--encoding", "raw"},
       "--encoding applies to .zpc files; a JSON file is compressed with --zstd"},
      {{"convert", kExample.string(), "-o", "out.zpc", "--format", "json", "--encoding", "zstd"},
       "--encoding applies to .zpc files; a JSON file is compressed with --zstd"},
      {{"generate", "-o", "out.zpc", "--encoding", "raw", "--zstd"},
       "--encoding raw and --zstd disagree"},
      {{"convert", kExample.string(), "-o", "out.zpc", "--format", "xml"}, "--format"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      // Output names starting with "out." are moved into the scratch directory, where the absence
      // check looks.
      if (argument.starts_with("out.")) {
        argument = path(argument).string();
      }
    }
    const Outcome result = run(arguments);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(entries(), Not(Contains(testing::StartsWith("out.")))) << c.message;
  }
  // generate writes a .zpc by its name, and the same profile as its JSON; a
  // zstd one as the run makes it, its tiles' blocks interleaved, and info
  // answers from its index as from the JSON file.
  const fs::path zpc = path("gen.zpc");
  const fs::path packed = path("gen-zstd.zpc");
  const fs::path text = path("gen.json");
  for (const fs::path& file : {zpc, packed, text}) {
    std::vector<std::string> arguments{"generate", "-o",        file.string(), "--tiles",
                                       "2",        "--samples", "70000"};
    if (file == packed) {
      arguments.emplace_back("--zstd");
    }
    ASSERT_EQ(run(arguments).status, 0);
  }
  // info's figures without the file's name and the format version, which differ between JSON and
  // .zpc.
  const auto info = [&](const fs::path& file) {
    json figures = run_json({"info", file.string(), "--format", "json"});
    figures["input"].erase("files");
    figures.erase("format_version");
    return figures;
  };
  for (const fs::path& file : {zpc, packed}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(read_file(file).substr(0, 4), "\x89ZPC");
    const fs::path back = path("back.json");
    ASSERT_EQ(run({"convert", file.string(), "-o", back.string()}).status, 0);
    // Converted back to JSON, each .zpc must give the text that generate wrote as JSON with the
    // same options.
    EXPECT_EQ(read_file(back), read_file(text));
    EXPECT_EQ(run_json({"info", file.string(), "--format", "json"})["format_version"], "1.1");
    EXPECT_EQ(info(file), info(text));
  }
}

// info takes a .zpc file's figures from its summary when the summary can tell,
// reading no sample (so a damaged block goes unseen, as it does for the
// index), and from its samples when it cannot: the same answers either way.
// Tile 1 starts recording 400 cycles after tile 0, whose first 40 samples the
// crop then drops, more than the summary lists; on a shared clock nothing is
// cropped and the summary tells.
TEST_F(Cli, InfoOnAZpcFileReadsItsSummaryOrElseItsSamples) {
  // Builds a profile of two tiles, each of 60 samples of 9 cycles set 10 cycles apart. Tile 1
  // starts at 400, so tile 0's samples that end before it, s from 0 to 39 (10 s + 9 < 400), are
  // the 40 the crop drops.
  std::string text = R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 1000,
    "steps": [{"phase": 1, "epoch": 0, "kind": "compute", "kernel": "k"}], "tiles": [)";
  for (const std::uint32_t first : {0U, 400U}) {
    text += first == 0 ? R"({"physical_tile": 0, "samples": [)"
                       : R"(, {"physical_tile": 1, "samples": [)";
    for (std::uint32_t s = 0; s < 60; ++s) {
      text += (s == 0 ? "" : ", ") + ("[0, " + std::to_string(first + (s * 10)) + ", " +
                                      std::to_string(first + (s * 10) + 9) + "]");
    }
    text += "]}";
  }
  text += "]}";
  const fs::path json_file = path("crowded.json");
  std::ofstream(json_file, std::ios::binary | std::ios::trunc) << text;
  const fs::path zpc = path("crowded.zpc");
  ASSERT_EQ(run({"convert", json_file.string(), "-o", zpc.string()}).status, 0);
  std::string damaged = read_file(zpc);
  // Flipping one bit of byte 40 spoils tile 0's block without touching the index or the summary.
  damaged[40] = static_cast<char>(damaged[40] ^ 1);  // in tile 0's only block
  const fs::path bad = path("bad.zpc");
  std::ofstream(bad, std::ios::binary | std::ios::trunc) << damaged;

  for (const bool shared_clock : {false, true}) {
    SCOPED_TRACE(shared_clock);
    // Runs info on a file, on this pass's axis.
    const auto info = [&](const fs::path& file) {
      std::vector<std::string> arguments{"info", file.string(), "--format", "json"};
      if (shared_clock) {
        arguments.emplace_back("--shared-clock");
      }
      return run(arguments);
    };
    const auto figures = [](const Outcome& result) {
      json parsed = json::parse(result.out);
      parsed["input"].erase("files");
      parsed.erase("format_version");
      return parsed;
    };
    const Outcome from_json = info(json_file);
    ASSERT_EQ(from_json.status, 0) << from_json.err;
    // 40 samples dropped on the cropped axis, none on the shared clock.
    EXPECT_EQ(json::parse(from_json.out)["input"]["dropped_samples"], shared_clock ? 0 : 40);
    const Outcome from_zpc = info(zpc);
    ASSERT_EQ(from_zpc.status, 0) << from_zpc.err;
    EXPECT_EQ(figures(from_zpc), figures(from_json));

    const Outcome from_bad = info(bad);
    // On the shared clock the summary answers alone, so the damaged block is never read.
    if (shared_clock) {
      ASSERT_EQ(from_bad.status, 0) << from_bad.err;
      EXPECT_EQ(figures(from_bad), figures(from_json));
    } else {
      // On the cropped axis info must read samples, and the block's checksum fails.
      EXPECT_EQ(from_bad.status, 2);
      EXPECT_THAT(from_bad.err, HasSubstr("the checksum does not match; the block is damaged"));
    }
  }
}

// Returns a copy of a .zpc file with a byte flipped in the middle of the first
// block of each of its tiles at `tiles` (in the index's order).
std::string damaged_blocks(std::string file, const std::set<std::size_t>& tiles) {
  // Reads a 64-bit value at a byte offset of the file in the machine's byte order; u32 below reads
  // 32 bits the same way.
  const auto u64 = [&file](std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
  };
  const auto u32 = [&file](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
  };
  // As the code reads the file, its last 32 bytes start with the index's offset, and the index
  // starts with the tile count. The index's 32-byte tile entries begin 56 bytes in, followed by
  // the table of blocks at 40 bytes each.
  const std::size_t index = u64(file.size() - 32);
  const std::size_t tile_count = u64(index);
  const std::size_t blocks = index + 56 + (32 * tile_count);
  std::size_t first_block = 0;
  for (std::size_t t = 0; t < tile_count; ++t) {
    if (tiles.contains(t)) {
      const std::size_t at = blocks + (40 * first_block);
      // A block entry starts with the block's offset, then its length. The byte at the block's
      // middle is XORed with 0x5a, which changes it whatever its value.
      char& byte = file[u64(at) + (u64(at + 8) / 2)];
      byte = static_cast<char>(byte ^ 0x5a);
    }
    // The 32-bit count 4 bytes into a tile's entry is its number of blocks, so the running sum
    // gives the next tile's first block in the table.
    first_block += u32(index + 56 + (32 * t) + 4);
  }
  return file;
}

// Returns a copy of a .zpc file without its summary: the sections between the
// step table and the index are cut out, and the trailer points to the index
// where it now lies (the index's own bytes do not change).
std::string without_summary(const std::string& file) {
  const auto u64 = [&file](std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
  };
  // The index's offset, read from the trailer as in damaged_blocks.
  const std::size_t index = u64(file.size() - 32);
  // Two 64-bit values, 24 and 32 bytes into the index, add up to the end of the step table,
  // rounded up to a multiple of 8: a sum of 1,001 gives 1,008.
  const std::size_t sections = (u64(index + 24) + u64(index + 32) + 7) / 8 * 8;
  // Keeps the bytes up to that point, then the index and trailer, dropping what lay between.
  std::string cut = file.substr(0, sections) + file.substr(index);
  const std::uint64_t moved = sections;
  // The trailer's first value becomes the index's new offset, which is where the cut was made.
  std::memcpy(cut.data() + cut.size() - 32, &moved, sizeof moved);
  return cut;
}

// query --tile on a .zpc file with a summary, quiet, reads the blocks of the
// selected tiles alone, and a quiet query, phases or exchanges of a zstd file
// streams it; the output is that of the whole load (which a command that is
// not quiet makes, for the health line) byte for byte, with any threads. The
// profile repeats physical tile 0 and has an empty tile 9, raw and zstd;
// without a summary the whole file is read. A damaged block in a tile left
// out goes unseen; one in a selected tile, or met while streaming, is
// refused with the whole load's message and status.
TEST_F(Cli, QuietAnalysesOfAZpcFileReadWhatTheyScanWithTheWholeLoadsOutput) {
  // A generated profile of 6 tiles, changed below to repeat tile 0 and add an empty tile 9, is the
  // source of every .zpc file here.
  const fs::path generated = path("gen.json");
  ASSERT_EQ(run({"generate", "-q", "-o", generated.string(), "--tiles", "6", "--samples", "150",
                 "--kernels", "4", "--seed", "11"})
                .status,
            0);
  json profile = json::parse(read_file(generated));
  // The copy of tile 0 keeps physical number 0, so that tile appears twice.
  profile["tiles"].push_back(profile["tiles"][0]);
  profile["tiles"].push_back(json{{"physical_tile", 9}, {"samples", json::array()}});
  const fs::path source = path("run.json");
  std::ofstream(source, std::ios::binary | std::ios::trunc) << profile.dump();

  struct File {
    std::string name;
    std::vector<std::string> convert;  // how it is made from the JSON file
  };
  const std::vector<File> files = {
      {"raw.zpc", {"--encoding", "raw"}},
      {"zstd.zpc", {"--encoding", "zstd"}},
  };
  std::vector<fs::path> inputs;
  for (const File& file : files) {
    inputs.push_back(path(file.name));
    std::vector<std::string> arguments{"convert", "-q", source.string(), "-o",
                                       inputs.back().string()};
    arguments.insert(arguments.end(), file.convert.begin(), file.convert.end());
    ASSERT_EQ(run(arguments).status, 0);
  }
  // A third file: the zstd one without its summary, which is read whole.
  inputs.push_back(path("plain.zpc"));
  std::ofstream(inputs.back(), std::ios::binary | std::ios::trunc)
      << without_summary(read_file(path("zstd.zpc")));

  // The subcommand, then its options.
  const std::vector<std::vector<std::string>> selections = {
      {"query", "--tile", "2"},
      {"query", "--tile", "1", "--tile", "4", "--format", "json"},
      {"query", "--tile", "0", "-g", "tile", "-n", "4"},   // physical tile 0 twice
      {"query", "--tile", "77"},                           // no such tile
      {"query", "--tile", "9", "--format", "json"},        // an empty tile
      {"query", "--tile", "9", "--tile", "5", "-n", "3"},  // with the empty tile
      {"query", "--tile", "0", "--tile", "3", "-g", "tile", "--format", "csv"},
      {"query", "--tile", "3", "--at", "3000", "-n", "2"},  // the samples running then
      {"query", "--tile", "1", "--tile", "5", "--shared-clock", "-g", "phase"},
      // Every tile: a zstd file is streamed.
      {"query", "--format", "json", "-n", "5"},
      {"query", "-g", "phase", "--shared-clock"},
      {"query", "-g", "tile", "--format", "csv"},
      {"phases", "--format", "json"},
      {"phases", "--shared-clock"},
      {"exchanges", "--format", "json"},
      {"exchanges", "--shared-clock"},
      {"waits", "--format", "json"},
      {"critical-path", "--shared-clock"},
  };
  // Every selection runs on every input file.
  for (const fs::path& input : inputs) {
    for (const std::vector<std::string>& selection : selections) {
      std::vector<std::string> arguments{selection.front(), input.string()};
      arguments.insert(arguments.end(), selection.begin() + 1, selection.end());
      // Without -q, the command loads the whole file for its health line, and that output is the
      // reference.
      const Outcome whole = run(arguments);
      ASSERT_EQ(whole.status, 0) << whole.err;
      for (const char* threads : {"1", "2"}) {
        std::vector<std::string> quiet = arguments;
        // With -q the same command may read less, but must print exactly the same, with no
        // message, on one thread and on two.
        quiet.insert(quiet.end(), {"-q", "--threads", threads});
        SCOPED_TRACE(testing::PrintToString(quiet));
        const Outcome part = run(quiet);
        EXPECT_EQ(part.status, 0);
        EXPECT_EQ(part.err, "");
        EXPECT_EQ(part.out, whole.out);
      }
    }
  }

  // Tile 3 (index 3) is damaged. Selecting tiles 1 and 5 reads only theirs,
  // but a file without a summary is read whole.
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    // plain.zpc is the file without a summary.
    const bool summarized = input.filename() != "plain.zpc";
    const fs::path bad = path("bad-" + input.filename().string());
    // A copy of each file with the first block of tile 3, in the index's order, damaged.
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << damaged_blocks(read_file(input), {3});
    const auto quiet_query = [&](const fs::path& file, std::vector<std::string> selection) {
      std::vector<std::string> arguments{"query", file.string(), "-q", "--format", "json"};
      arguments.insert(arguments.end(), selection.begin(), selection.end());
      return run(arguments);
    };
    const Outcome whole = quiet_query(bad, {});
    EXPECT_EQ(whole.status, 2);
    // The message names the tile by its index and its physical number, and names the block.
    EXPECT_THAT(whole.err, HasSubstr("tile 3 (physical 3), block 0"));
    EXPECT_EQ(whole.out, "");
    // Streamed or not, each analysis refuses the file as the load for the
    // health line does.
    for (const char* analysis : {"query", "phases", "exchanges"}) {
      // Not quiet: the whole load for the health line meets the damaged block.
      const Outcome loaded = run({analysis, bad.string(), "--format", "json"});
      EXPECT_EQ(loaded.status, 2) << analysis;
      EXPECT_EQ(loaded.err, whole.err) << analysis;
      for (const char* threads : {"1", "2"}) {
        const Outcome quiet = run({analysis, bad.string(), "-q", "--threads", threads});
        EXPECT_EQ(quiet.status, 2) << analysis;
        EXPECT_EQ(quiet.err, whole.err) << analysis;
        EXPECT_EQ(quiet.out, "") << analysis;
      }
    }

    // Tiles 1 and 5 exclude the damaged tile. A file with a summary reads only their blocks and
    // answers as the undamaged file does; a file without one is read whole and fails as the whole
    // load does.
    const Outcome unseen = quiet_query(bad, {"--tile", "1", "--tile", "5"});
    if (summarized) {
      ASSERT_EQ(unseen.status, 0) << unseen.err;
      json read = json::parse(unseen.out);
      json expected = json::parse(quiet_query(input, {"--tile", "1", "--tile", "5"}).out);
      read["input"].erase("files");
      expected["input"].erase("files");
      EXPECT_EQ(read, expected);
    } else {
      EXPECT_EQ(unseen.status, whole.status);
      EXPECT_EQ(unseen.err, whole.err);
    }
    for (const std::vector<std::string>& selection :
         std::vector<std::vector<std::string>>{{"--tile", "3"}, {"--tile", "1", "--tile", "3"}}) {
      // Any selection that includes tile 3 meets the damaged block and fails with the whole load's
      // status and message.
      const Outcome refused = quiet_query(bad, selection);
      EXPECT_EQ(refused.status, whole.status);
      EXPECT_EQ(refused.err, whole.err);
      EXPECT_EQ(refused.out, "");
    }
  }
}

}  // namespace
}  // namespace zerin_cli

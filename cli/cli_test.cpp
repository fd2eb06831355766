// End-to-end tests: run zerin-profile as a user would and check what it
// prints against the library's own results on the same profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/profile_file.h"
#include "profile/calibration.h"
#include "profile/exchange.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"

namespace zerin_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// NOLINTNEXTLINE(cert-err58-cpp): a test fixture path; failing here fails the test run
const fs::path kExample = fs::path(ZERIN_SOURCE_DIR) / "examples" / "small-profile.json";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory per test, removed afterwards.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("zerin-cli-") + info->name() + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with the arguments (quoted for the shell) and captures
  // its status and both output streams.
  Outcome run(const std::vector<std::string>& arguments) const {
    std::string command = "'" + std::string(ZERIN_PROFILE_EXE) + "'";
    for (const std::string& argument : arguments) {
      std::string quoted;
      for (char c : argument) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      }
      command += " '" + quoted + "'";
    }
    const fs::path out = path("stdout");
    const fs::path err = path("stderr");
    command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int raw = std::system(command.c_str());  // NOLINT(cert-env33-c): the test runs the tool
    Outcome result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  static zerin_package::profile::ProfileReport example() {
    return zerin_io::load_profile(kExample).value();
  }

 private:
  fs::path dir_;
};

TEST_F(Cli, QueryTableShowsTheProfileAndItsGroups) {
  const Outcome result = run({"query", kExample.string(), "-n", "3"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("8 tiles, 512 samples, 511 matched"));
  EXPECT_THAT(result.out, HasSubstr("group"));
  EXPECT_THAT(result.out, HasSubstr("longest samples"));
  EXPECT_EQ(result.err, "");  // no progress on a pipe
}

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
  EXPECT_TRUE(parsed["at_offset"].is_null());
  ASSERT_EQ(parsed["groups"].size(), expected.groups.size());
  for (std::size_t i = 0; i < expected.groups.size(); ++i) {
    const json& group = parsed["groups"][i];
    EXPECT_EQ(group["name"], expected.groups[i].name);
    EXPECT_EQ(group["dimensions"]["phase"], expected.groups[i].dimensions.at("phase"));
    EXPECT_EQ(group["phase_cycles"], expected.groups[i].phase_cycles);
    EXPECT_EQ(group["average_active_tiles"].get<double>(), expected.groups[i].average_active_tiles);
  }
  ASSERT_EQ(parsed["samples"].size(), 2U);
  EXPECT_EQ(parsed["samples"][0]["duration"], expected.samples[0].duration);
  EXPECT_EQ(parsed["samples"][0]["kind"], "compute");
}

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
  const auto lines =
      static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
  EXPECT_EQ(lines, groups + 1);
  EXPECT_THAT(result.out, testing::StartsWith("name,sample_count,tile_count,"));
}

TEST_F(Cli, ExchangesListsBarriersAndTheSummary) {
  const auto profile = example();
  const auto barriers = zerin_profile::exchange_boundaries(profile);
  const auto summary = zerin_profile::exchange_activity_summary(profile);

  const Outcome table = run({"exchanges", kExample.string()});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr(std::to_string(barriers.size()) + " exchange barriers"));
  EXPECT_THAT(table.out, HasSubstr("arrival wait"));

  const Outcome result = run({"exchanges", kExample.string(), "--format", "json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json parsed = json::parse(result.out);
  ASSERT_EQ(parsed["barriers"].size(), barriers.size());
  EXPECT_EQ(parsed["barriers"][0]["last_arriving_tile"], barriers[0].last_arriving_tile);
  EXPECT_EQ(parsed["barriers"][0]["arrival_spread_cycles"], barriers[0].arrival_spread_cycles);
  EXPECT_EQ(parsed["summary"]["arrival_wait_cycles"], summary.arrival_wait_cycles);
  EXPECT_EQ(parsed["summary"]["estimated_send_work_cycles"], summary.estimated_send_work_cycles);
  EXPECT_EQ(parsed["summary"]["described_samples"], summary.described_samples);

  const Outcome csv = run({"exchanges", kExample.string(), "--format", "csv"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(csv.out.begin(), csv.out.end(), '\n')),
            barriers.size() + 1);
}

TEST_F(Cli, PhasesReportsEveryRecordWithItsKernels) {
  for (const bool shared_clock : {false, true}) {
    const auto phases = zerin_profile::phases::phase_work(example(), shared_clock);
    std::vector<std::string> arguments{"phases", kExample.string(), "--format", "json"};
    if (shared_clock) {
      arguments.emplace_back("--shared-clock");
    }
    const Outcome result = run(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    const json parsed = json::parse(result.out);
    ASSERT_EQ(parsed.size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
      EXPECT_EQ(parsed[i]["start"], phases[i].start);
      EXPECT_EQ(parsed[i]["work_cycles"], phases[i].work_cycles);
      EXPECT_EQ(parsed[i]["kernels"].size(), phases[i].kernels.size());
      EXPECT_EQ(parsed[i]["next_exchange_phase"].is_null(), !phases[i].next_exchange_phase);
    }
  }
  const Outcome table = run({"phases", kExample.string()});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("kernels"));
}

TEST_F(Cli, CalibrateWritesTheDatabase) {
  const fs::path out = path("calibration.json");
  const Outcome result = run({"calibrate", kExample.string(), kExample.string(), "--target",
                              "zerin21", "--build-id", "b1", "-o", out.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const json parsed = json::parse(read_file(out));
  const std::vector profiles{example(), example()};
  const auto expected = zerin_profile::calibrate_profiles(profiles, "zerin21", "b1").value();
  EXPECT_EQ(parsed["schema_version"], 1);
  EXPECT_EQ(parsed["target"], "zerin21");
  EXPECT_EQ(parsed["build_id"], "b1");
  ASSERT_EQ(parsed["measurements"].size(), expected.measurements.size());
  EXPECT_EQ(parsed["measurements"][0]["key"]["kernel"], expected.measurements[0].key.kernel);
  EXPECT_EQ(parsed["measurements"][0]["samples"], expected.measurements[0].samples);
  EXPECT_EQ(parsed["measurements"][0]["median_cycles"], expected.measurements[0].median_cycles);
}

TEST_F(Cli, CalibrateReportsAnalysisErrorsAsTheyStand) {
  const fs::path other = path("other-clock.json");
  ASSERT_EQ(run({"generate", "-o", other.string(), "--tiles", "2", "--samples", "8", "--clock-hz",
                 "1000"})
                .status,
            0);
  const Outcome result =
      run({"calibrate", kExample.string(), other.string(), "--target", "t", "--build-id", "b"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("profile clock frequencies differ"));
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
  ASSERT_EQ(run({"generate", "-o", packed.string(), "--tiles", "8", "--samples", "64", "--kernels",
                 "4", "--seed", "7", "--zstd"})
                .status,
            0);
  EXPECT_LT(fs::file_size(packed), fs::file_size(plain));
  const Outcome from_plain = run({"query", plain.string(), "--format", "json"});
  const Outcome from_packed = run({"query", packed.string(), "--format", "json"});
  ASSERT_EQ(from_packed.status, 0) << from_packed.err;
  EXPECT_EQ(from_packed.out, from_plain.out);
}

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
  };
  for (const Case& c : cases) {
    if (!c.contents.empty()) {
      std::ofstream(input, std::ios::binary | std::ios::trunc) << c.contents;
    }
    const Outcome result = run(c.arguments);
    EXPECT_EQ(result.status, 2) << c.why;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.why;
    EXPECT_EQ(result.out, "") << c.why;
  }
}

TEST_F(Cli, HelpAndVersion) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"query", "exchanges", "phases", "calibrate", "generate"}) {
    EXPECT_THAT(help.out, HasSubstr(command));
    const Outcome sub = run({command, "--help"});
    EXPECT_EQ(sub.status, 0) << command;
    EXPECT_THAT(sub.out, HasSubstr("Usage:")) << command;
  }
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("zerin-profile"));
}

}  // namespace
}  // namespace zerin_cli

/*
 * Parses the written trace back and checks several things: the track names, the sample and barrier
 * events with their times and args, the escaping of awkward texts, and that one thread and two
 * give the same bytes.
 */
#include "export/chrome_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/trace_test_profile.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_export {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::Pair;
using namespace testing_profile;  // NOLINT(google-build-using-namespace)

json chrome_trace(const CompactProfile& profile, const TraceOptions& options = {},
                  Threads threads = {}) {
  std::ostringstream out;
  const auto written = write_chrome_trace(out, profile, options, threads);
  // A failed write marks the test failed but carries on, and the output is parsed either way.
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message);
  return json::parse(out.str());
}

// Returns the names that "M" events give: "pid" for processes and "pid/tid"
// for threads.
std::map<std::string, std::string> track_names(const json& trace) {
  // String keys sort as text, so the map orders "1", "1/1", "2", "2/1", "2/2" just as the
  // expectation below lists them.
  std::map<std::string, std::string> names;
  for (const json& event : trace["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "process_name") {
      names[std::to_string(event["pid"].get<int>())] = event["args"]["name"];
    } else if (event["ph"] == "M" && event["name"] == "thread_name") {
      names[std::to_string(event["pid"].get<int>()) + "/" +
            std::to_string(event["tid"].get<int>())] = event["args"]["name"];
    }
  }
  return names;
}

TEST(ChromeTrace, TracksAreProcessesAndThreadsWithUniqueNames) {
  TraceOptions options;
  options.title = "two.json";
  const json trace = chrome_trace(compact_profile(two_tiles()), options);
  EXPECT_EQ(trace["displayTimeUnit"], "ns");
  // The expected names put both of two_tiles' tiles, 3 and 7, in one group: pid 2, "tiles 3-7",
  // with tids 1 and 2.
  EXPECT_THAT(track_names(trace),
              ElementsAre(Pair("1", "two.json"), Pair("1/1", "barriers"), Pair("2", "tiles 3-7"),
                          Pair("2/1", "tile 3"), Pair("2/2", "tile 7")));
}

TEST(ChromeTrace, SamplesAreCompleteEventsInMicrosecondsWithTheirArgs) {
  const json trace = chrome_trace(compact_profile(two_tiles()));
  std::vector<json> on_tile_7;
  for (const json& event : trace["traceEvents"]) {
    // Matching on tid 2 alone picks tile 7's track, since barriers sit on tid 1 and there is only
    // one group.
    if (event["ph"] == "X" && event["tid"] == 2) {
      on_tile_7.push_back(event);
    }
  }
  ASSERT_EQ(on_tile_7.size(), 4U);
  // The relu runs over cycles [70, 130) of the axis: 140 ns for 120 ns.
  EXPECT_EQ(on_tile_7[2]["name"], "relu");
  EXPECT_EQ(on_tile_7[2]["cat"], "compute");
  // put_microseconds wrote "0.140" and "0.120", which are read back here as doubles.
  EXPECT_DOUBLE_EQ(on_tile_7[2]["ts"].get<double>(), 0.14);
  EXPECT_DOUBLE_EQ(on_tile_7[2]["dur"].get<double>(), 0.12);
  EXPECT_EQ(on_tile_7[0]["args"], (json{{"kind", "compute"},
                                        {"operation", "mm"},
                                        {"kernel", "matmul"},
                                        {"epoch/phase", "0/1"},
                                        {"metadata", {{"dtype", "half"}, {"rows", "4"}}}}));
  std::size_t barriers = 0;
  std::vector<double> counter;
  for (const json& event : trace["traceEvents"]) {
    barriers += event["ph"] == "X" && event["cat"] == "barrier" ? 1U : 0U;
    if (event["ph"] == "C") {
      counter.push_back(event["args"]["tiles"]);
    }
  }
  EXPECT_EQ(barriers, 2U);
  EXPECT_THAT(counter, ElementsAre(2.0, 1.0, 0.0, 2.0, 1.0, 0.0));
}

TEST(ChromeTrace, TextsStayValidJsonWhateverTheyHold) {
  ProfileReport report = two_tiles();
  // The kernel gets a quote, a backslash, a newline and a byte that is not UTF-8, and a second
  // dtype entry repeats a metadata name.
  report.tiles[0].samples[0].step.kernel = "quote\" back\\ nl\n bad\xff";
  report.tiles[0].samples[0].step.metadata.push_back({"dtype", "again"});
  const json trace = chrome_trace(compact_profile(report));
  for (const json& event : trace["traceEvents"]) {
    if (event["ph"] == "X" && event["args"].contains("metadata") && event["tid"] == 2) {
      // The escapes come back unchanged, and the bad byte comes back as U+FFFD in UTF-8.
      EXPECT_EQ(event["name"], "quote\" back\\ nl\n bad\xEF\xBF\xBD");
      EXPECT_EQ(event["args"]["metadata"]["dtype (2)"], "again");
    }
  }
}

TEST(ChromeTrace, TheBytesAreTheSameWithAnyNumberOfThreads) {
  // 80 tiles of 200 samples make 16,000 samples. tile_chunks cuts them into 8 chunks of 10 tiles
  // each, so there is work for both threads.
  const auto profile = zerin_synthetic::generate({.tiles = 80, .samples_per_tile = 200});
  std::ostringstream one;
  std::ostringstream two;
  ASSERT_TRUE(write_chrome_trace(one, profile, {}, Threads{1}).has_value());
  ASSERT_TRUE(write_chrome_trace(two, profile, {}, Threads{2}).has_value());
  EXPECT_EQ(one.str(), two.str());
  // With no events at all, the equality above would hold trivially.
  EXPECT_FALSE(json::parse(one.str())["traceEvents"].empty());
}

}  // namespace
}  // namespace zerin_export

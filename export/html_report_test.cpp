#include "export/html_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "export/trace_test_profile.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_export {
namespace {

using nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using namespace testing_profile;  // NOLINT(google-build-using-namespace)

// The two tiles and a third, 5, that computes for only 4 cycles at the start.
zerin_profile::CompactProfile three_tiles() {
  ProfileReport report = two_tiles();
  report.tiles.push_back({5, {sample(StepKind::Compute, "mm", "matmul", 0, 1, 100, 104)}});
  return compact_profile(report);
}

ReportOptions fourteen_bins() {
  ReportOptions options;
  options.heatmap_bins = 14;
  return options;
}

TEST(HtmlReport, TheHeatmapShowsWhatCoversMostOfEachBinPerTileInTileOrder) {
  const ordered_json data = report_data(three_tiles(), fourteen_bins());
  const ordered_json& heatmap = data["heatmap"];
  EXPECT_EQ(heatmap["bins"], 14);
  EXPECT_EQ(heatmap["bin_cycles"], 10);  // 140 cycles
  EXPECT_EQ(heatmap["tiles"], ordered_json({3, 5, 7}));
  // 1 exchange, 2 compute, 4 idle; tile 5's 4 cycles of compute lose to the
  // gap ('0') of their bin.
  EXPECT_EQ(heatmap["rows"], ordered_json({"22222212224411", "00000000000000", "22222112222221"}));
  EXPECT_EQ(heatmap["releases"], ordered_json({70, 140}));
}

TEST(HtmlReport, TheFiguresComeFromTheAnalyses) {
  const ordered_json data = report_data(three_tiles(), fourteen_bins());
  const ordered_json& profile = data["profile"];
  EXPECT_EQ(profile["tiles"], 3);
  EXPECT_EQ(profile["samples"], 10);
  EXPECT_EQ(profile["span_cycles"], 140);
  EXPECT_EQ(profile["clock_hz"], 500'000'000);
  EXPECT_EQ(profile["warnings"], ordered_json::array());
  std::vector<std::string> kernels;
  for (const auto& kernel : data["kernels"]) {
    kernels.push_back(kernel["name"]);
  }
  // Both run for 60 cycles of the axis: the earlier first.
  EXPECT_THAT(kernels, ElementsAre("matmul", "(no kernel)"));
  EXPECT_EQ(data["barriers"]["list"].size(), 2U);
  EXPECT_EQ(data["barriers"]["last_arriving_tiles"],
            ordered_json({{{"tile", 3}, {"barriers", 1}}, {{"tile", 7}, {"barriers", 1}}}));
  EXPECT_EQ(data["phases"].size(), 2U);
  EXPECT_EQ(data["samples"][0]["duration"], 60);
  EXPECT_EQ(data["samples"][0]["metadata"], "dtype=half rows=4");
}

TEST(HtmlReport, DataQualityProblemsBecomeWarnings) {
  ProfileReport report = two_tiles();
  report.clock_hz = 0;
  report.tiles.push_back({9, {}});
  report.tiles[0].samples[1].end_cycle = report.tiles[0].samples[1].start_cycle;
  report.tiles[1].samples[3].step.kind = static_cast<StepKind>(42);
  const ordered_json data = report_data(compact_profile(report), {});
  EXPECT_EQ(data["profile"]["warnings"],
            ordered_json({"the clock is 0 Hz: times are in cycles only", "1 tile has no samples",
                          "1 sample has zero length",
                          "1 sample has a step kind outside the four known ones"}));
}

TEST(HtmlReport, ThePageIsOneFileWhoseTextsCannotEndItsScript) {
  ProfileReport report = two_tiles();
  report.tiles[0].samples[0].step.kernel = "</script><img src=x onerror=alert(1)>";
  ReportOptions options;
  options.title = "<b>title</b>";
  std::ostringstream page;
  write_html_report(page, report_data(compact_profile(report), options));
  const std::string html = page.str();
  EXPECT_THAT(html, testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("<b>title")));
  EXPECT_THAT(html, HasSubstr("\\u003c/script>\\u003cimg"));
  // Nothing is fetched: no source, link or URL outside the page.
  EXPECT_THAT(html, Not(HasSubstr("src=\"")));
  EXPECT_THAT(html, Not(HasSubstr("<link")));
  EXPECT_THAT(html, Not(HasSubstr("https:")));
  std::size_t scripts = 0;
  for (std::size_t at = html.find("</script>"); at != std::string::npos;
       at = html.find("</script>", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 2U);
}

TEST(HtmlReport, TheDataAreTheSameWithAnyNumberOfThreads) {
  const auto profile = zerin_synthetic::generate({.tiles = 70, .samples_per_tile = 300});
  const ordered_json one = report_data(profile, {}, zerin_profile::Threads{1});
  EXPECT_EQ(report_data(profile, {}, zerin_profile::Threads{2}), one);
  EXPECT_EQ(one["heatmap"]["rows"].size(), 70U);
  EXPECT_EQ(one["heatmap"]["rows"][0].get<std::string>().size(), one["heatmap"]["bins"]);
}

}  // namespace
}  // namespace zerin_export

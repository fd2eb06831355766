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

TEST(HtmlReport, TheHeatmapShowsWhatCoversMostOfEachBinPerRowOfTilesInTileOrder) {
  struct Case {
    const char* why;
    std::size_t rows;  // heatmap_rows
    std::size_t tiles_per_row;
    ordered_json first_tiles;
    ordered_json last_tiles;
    ordered_json cells;
  };
  const std::vector<Case> cases = {
      // 1 exchange, 2 compute, 4 idle; tile 5's 4 cycles of compute lose to
      // the gap ('0') of their bin.
      {"a row per tile",
       3,
       1,
       {3, 5, 7},
       {3, 5, 7},
       {"22222212224411", "00000000000000", "22222112222221"}},
      // Tiles 3 and 5 share a row of 20 tile-cycles a bin: only the first bin
      // has more compute (10 + 4) than gap; elsewhere tile 3's kind ties with
      // tile 5's gap, and the gap, the lowest code, wins.
      {"two rows for three tiles", 2, 2, {3, 7}, {5, 7}, {"20000000000000", "22222112222221"}},
      // 30 tile-cycles a bin: two tiles' compute or exchange is most; where
      // tiles 3 and 7 run different kinds, each ties with tile 5's gap.
      {"one row for all", 1, 3, {3}, {7}, {"22222012220001"}},
  };
  for (const Case& c : cases) {
    ReportOptions options = fourteen_bins();
    options.heatmap_rows = c.rows;
    const ordered_json heatmap = report_data(three_tiles(), options)["heatmap"];
    EXPECT_EQ(heatmap["bins"], 14) << c.why;
    EXPECT_EQ(heatmap["bin_cycles"], 10) << c.why;  // 140 cycles
    EXPECT_EQ(heatmap["tile_count"], 3) << c.why;
    EXPECT_EQ(heatmap["tiles_per_row"], c.tiles_per_row) << c.why;
    EXPECT_EQ(heatmap["tiles"], c.first_tiles) << c.why;
    EXPECT_EQ(heatmap["last_tiles"], c.last_tiles) << c.why;
    EXPECT_EQ(heatmap["rows"], c.cells) << c.why;
    // The releases at 70 and 140 cycles, in bins 7 and 13 (the last).
    EXPECT_EQ(heatmap["release_bins"], ordered_json({7, 13})) << c.why;
  }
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
  for (const auto& kernel : data["kernels"]["list"]) {
    kernels.push_back(kernel["name"]);
  }
  // Both run for 60 cycles of the axis: the earlier first.
  EXPECT_THAT(kernels, ElementsAre("matmul", "(no kernel)"));
  EXPECT_EQ(data["kernels"]["count"], 2);
  EXPECT_EQ(data["barriers"]["count"], 2);
  EXPECT_EQ(data["barriers"]["list"].size(), 2U);
  EXPECT_EQ(data["barriers"]["last_arriving_tiles"],
            ordered_json({{{"tile", 3}, {"barriers", 1}}, {{"tile", 7}, {"barriers", 1}}}));
  EXPECT_EQ(data["phases"]["count"], 2);
  EXPECT_EQ(data["phases"]["list"].size(), 2U);
  EXPECT_EQ(data["samples"]["count"], 10);
  EXPECT_EQ(data["samples"]["list"][0]["duration"], 60);
  EXPECT_EQ(data["samples"]["list"][0]["metadata"], "dtype=half rows=4");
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

// 200,000 tiles, of which one holds the samples: 40 kernels with names of
// 100 kB, a step with 100 kB of metadata, and 20,000 barriers.
zerin_profile::CompactProfile hostile() {
  constexpr std::uint32_t kTiles = 200'000;
  constexpr std::uint32_t kBarriers = 20'000;
  const std::string long_text(100'000, 'x');
  zerin_package::profile::TileProfile busy{0, {}};
  std::uint32_t now = 0;
  for (std::uint32_t k = 0; k < 40; ++k) {
    CycleSample compute = sample(StepKind::Compute, "op", (std::to_string(k) + long_text).c_str(),
                                 0, 0, now, now + 10);
    compute.step.metadata = {{"note", k == 0 ? long_text : "short"}};
    busy.samples.push_back(compute);
    now += 10;
  }
  for (std::uint32_t b = 0; b < kBarriers; ++b) {
    busy.samples.push_back(sample(StepKind::Exchange, "exch", "", 0, b + 1, now, now + 5));
    now += 5;
  }
  ProfileReport report{1'000'000'000, {busy}};
  for (std::uint32_t t = 1; t < kTiles; ++t) {
    report.tiles.push_back({t, {}});
  }
  return compact_profile(report);
}

TEST(HtmlReport, ThePageStaysSmallForAnyProfileAndSaysWhatItLeavesOut) {
  ReportOptions options;
  options.title = std::string(100'000, 't');
  const ordered_json data = report_data(hostile(), options);
  std::ostringstream page;
  write_html_report(page, data);
  EXPECT_LE(page.str().size(), 5'000'000U);

  const ordered_json& heatmap = data["heatmap"];
  EXPECT_EQ(heatmap["tile_count"], 200'000);
  EXPECT_LE(heatmap["rows"].size(), options.heatmap_rows);
  EXPECT_LE(heatmap["release_bins"].size(), options.heatmap_bins);
  EXPECT_EQ(data["barriers"]["count"], 20'000);
  EXPECT_LE(data["barriers"]["list"].size(), options.chart_points);
  EXPECT_EQ(data["phases"]["count"], 20'000);
  EXPECT_LE(data["phases"]["list"].size(), options.chart_points);
  EXPECT_EQ(data["kernels"]["count"], 40);
  EXPECT_EQ(data["kernels"]["list"].size(), options.top_groups);
  EXPECT_EQ(data["groups"]["count"], 41);  // the kernels and "(no kernel)"
  EXPECT_EQ(data["samples"]["list"].size(), options.longest_samples);
  const std::string name = data["kernels"]["list"][0]["name"];
  EXPECT_EQ(name, "0" + std::string(kTextBytes - 1, 'x') + "\u2026");
  EXPECT_EQ(data["profile"]["title"], std::string(kTextBytes, 't') + "\u2026");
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

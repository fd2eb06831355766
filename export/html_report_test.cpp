/*
 * Tests the report's figures, its page, the catalogue of page tables and the before/after page.
 * Most tests build a small profile from the two_tiles fixture (three_tiles adds a third tile), a
 * very large one (hostile) or a synthetic one, call report_data and compare its JSON with the
 * analyses run directly (check_profile, critical_path, what_if) or with counts worked out by hand.
 * records() turns a page table, which holds "columns" and "rows" arrays, into one object per row
 * keyed by column, so tests read cells by name. The PageTables tests check each catalogue column
 * against the page's script and the Markdown docs, read from the source tree.
 */
#include "export/html_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "export/trace_test_profile.h"
#include "profile/check.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/what_if.h"
#include "report/page_tables.h"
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
  // The sample is added before compact_profile runs, so every analysis sees three tiles, with tile
  // 5 at no barrier.
  report.tiles.push_back({5, {sample(StepKind::Compute, "mm", "matmul", 0, 1, 100, 104)}});
  return compact_profile(report);
}

// The rows of a page table as records by column key.
std::vector<ordered_json> records(const ordered_json& table) {
  // Cell c of each row is paired with the key of column c, so lookups by name keep working if the
  // catalogue reorders its columns.
  std::vector<ordered_json> rows;
  for (const auto& row : table["rows"]) {
    ordered_json record = ordered_json::object();
    for (std::size_t c = 0; c < table["columns"].size(); ++c) {
      record[table["columns"][c]["key"].get<std::string>()] = row[c];
    }
    rows.push_back(std::move(record));
  }
  return rows;
}

ReportOptions fourteen_bins() {
  // The three-tile profile spans 140 cycles, so 14 bins make each bin 10 cycles, which the
  // heatmap's expected strings depend on.
  ReportOptions options;
  options.heatmap_bins = 14;
  return options;
}

TEST(HtmlReport, TheHeatmapShowsWhatCoversMostOfEachBinPerRowOfTilesInTileOrder) {
  // With 3, 2 and 1 rows allowed for 3 tiles, a row holds 1, 2 and 3 tiles; "tiles" and
  // "last_tiles" give each row's first and last physical tile, and each string in "cells" has one
  // code per bin.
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
    // Each case asks for a fresh report with only the row limit changed, so the bins, the tile
    // count and the release bins must match in all three.
    ReportOptions options = fourteen_bins();
    options.heatmap_rows = c.rows;
    const ordered_json heatmap = report_data(three_tiles(), options)["heatmap"];
    EXPECT_EQ(heatmap["bins"], 14) << c.why;
    // 140 cycles over 14 bins gives 10 cycles a bin.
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
  // The default ReportOptions except for 14 bins, so every other limit is far above what this
  // profile has.
  const ordered_json data = report_data(three_tiles(), fourteen_bins());
  const ordered_json& profile = data["profile"];
  EXPECT_EQ(profile["tiles"], 3);
  EXPECT_EQ(profile["samples"], 10);
  EXPECT_EQ(profile["span_cycles"], 140);
  EXPECT_EQ(profile["clock_hz"], 500'000'000);
  EXPECT_EQ(profile["warnings"], ordered_json::array());
  std::vector<std::string> kernels;
  for (const auto& kernel : records(data["kernels"])) {
    kernels.push_back(kernel["name"]);
  }
  // Both run for 60 cycles of the axis: the earlier first.
  EXPECT_THAT(kernels, ElementsAre("matmul", "(no kernel)"));
  EXPECT_EQ(data["kernels"]["count"], 2);
  EXPECT_EQ(data["barriers"]["table"]["count"], 2);
  EXPECT_EQ(data["barriers"]["table"]["rows"].size(), 2U);
  // Each tile is counted once per barrier it reached last: tiles 3 and 7 were each last once, and
  // tile 5, at no barrier, is not listed.
  EXPECT_EQ(data["barriers"]["last_arriving_tiles"],
            ordered_json({{{"tile", 3}, {"barriers", 1}}, {{"tile", 7}, {"barriers", 1}}}));
  EXPECT_EQ(data["phases"]["count"], 2);
  EXPECT_EQ(data["phases"]["list"].size(), 2U);
  EXPECT_EQ(data["samples"]["count"], 10);
  // The first sample row lasts 60 cycles, and its step's metadata reaches the page as one text.
  EXPECT_EQ(records(data["samples"])[0]["duration"], 60);
  EXPECT_EQ(records(data["samples"])[0]["metadata"], "dtype=half rows=4");
}

TEST(HtmlReport, DataQualityProblemsBecomeWarnings) {
  // Four faults in one profile: a 0 Hz clock, tile 9 with no samples, a sample whose end equals
  // its start, and kind 42, outside the enum.
  ProfileReport report = two_tiles();
  report.clock_hz = 0;
  report.tiles.push_back({9, {}});
  report.tiles[0].samples[1].end_cycle = report.tiles[0].samples[1].start_cycle;
  report.tiles[1].samples[3].step.kind = static_cast<StepKind>(42);
  const ordered_json data = report_data(compact_profile(report), {});
  // One warning per fault, in this order, each with its count and the singular wording used for a
  // count of 1.
  EXPECT_EQ(data["profile"]["warnings"],
            ordered_json({"the clock is 0 Hz: times are in cycles only", "1 tile has no samples",
                          "1 sample has zero length",
                          "1 sample has a step kind outside the four known ones"}));
}

TEST(HtmlReport, ThePageIsOneFileWhoseTextsCannotEndItsScript) {
  // The kernel name would close the script and add an element if it were written unescaped, and
  // the title carries markup too.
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
  // The page has two script elements, the inline figures and the inline drawing script, so exactly
  // two closing tags show that no text added a third.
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
  // One busy tile 0 and 199,999 empty tiles; the busy one has 40 compute samples of 10 cycles,
  // then 20,000 exchanges of 5 cycles, each at its own barrier 0/(b + 1).
  constexpr std::uint32_t kTiles = 200'000;
  constexpr std::uint32_t kBarriers = 20'000;
  const std::string long_text(100'000, 'x');
  zerin_package::profile::TileProfile busy{0, {}};
  std::uint32_t now = 0;
  for (std::uint32_t k = 0; k < 40; ++k) {
    // The number in front of the 100,000 x's keeps the 40 kernel names distinct, so each is its
    // own kernel and its own group.
    CycleSample compute = sample(StepKind::Compute, "op", (std::to_string(k) + long_text).c_str(),
                                 0, 0, now, now + 10);
    // Only kernel 0's step carries 100 kB of metadata, so one sample exercises the cut of long
    // metadata.
    compute.step.metadata = {{"note", k == 0 ? long_text : "short"}};
    busy.samples.push_back(compute);
    now += 10;
  }
  for (std::uint32_t b = 0; b < kBarriers; ++b) {
    busy.samples.push_back(sample(StepKind::Exchange, "exch", "", 0, b + 1, now, now + 5));
    now += 5;
  }
  // 1 GHz, so times also appear in seconds.
  ProfileReport report{1'000'000'000, {busy}};
  for (std::uint32_t t = 1; t < kTiles; ++t) {
    report.tiles.push_back({t, {}});
  }
  return compact_profile(report);
}

TEST(HtmlReport, ThePageStaysSmallForAnyProfileAndSaysWhatItLeavesOut) {
  // A 100,000-byte title checks that the option text is cut like texts from the profile.
  ReportOptions options;
  options.title = std::string(100'000, 't');
  const ordered_json data = report_data(hostile(), options);
  std::ostringstream page;
  write_html_report(page, data);
  // 5 MB bounds the written page, far below the texts, tiles and barriers that went in.
  EXPECT_LE(page.str().size(), 5'000'000U);

  const ordered_json& heatmap = data["heatmap"];
  EXPECT_EQ(heatmap["tile_count"], 200'000);
  EXPECT_LE(heatmap["rows"].size(), options.heatmap_rows);
  EXPECT_LE(heatmap["release_bins"].size(), options.heatmap_bins);
  EXPECT_EQ(data["barriers"]["table"]["count"], 20'000);
  // The barrier table shares the scatter charts' limit, chart_points, rather than table_rows.
  EXPECT_LE(data["barriers"]["table"]["rows"].size(), options.chart_points);
  EXPECT_EQ(data["phases"]["count"], 20'000);
  EXPECT_LE(data["phases"]["list"].size(), options.chart_points);
  EXPECT_EQ(data["kernels"]["count"], 40);
  EXPECT_EQ(data["kernels"]["rows"].size(), options.top_groups);
  EXPECT_EQ(data["kernels"]["detail"].size(), options.top_groups);
  // 41 groups: the 40 kernels and the exchanges grouped as "(no kernel)".
  EXPECT_EQ(data["groups"]["count"], 41);  // the kernels and "(no kernel)"
  EXPECT_EQ(data["samples"]["rows"].size(), options.longest_samples);
  // The reasons keep their first rows, and an opened barrier its points.
  const ordered_json& waits = data["waits"];
  EXPECT_EQ(waits["barriers"]["count"], 20'000);
  EXPECT_EQ(waits["barriers"]["rows"].size(), options.table_rows);
  EXPECT_LE(waits["opened"].size(), options.opened_barriers);
  EXPECT_EQ(data["critical_path"]["segments"]["rows"].size(), options.table_rows);
  const std::string name = records(data["kernels"])[0]["name"];
  // A cut text keeps its first kTextBytes bytes, here the digit and kTextBytes - 1 x's, and ends
  // in an ellipsis.
  EXPECT_EQ(name, "0" + std::string(kTextBytes - 1, 'x') + "\u2026");
  EXPECT_EQ(data["profile"]["title"], std::string(kTextBytes, 't') + "\u2026");
}

TEST(HtmlReport, TheDataAreTheSameWithAnyNumberOfThreads) {
  // 70 tiles of 300 samples each, enough for the work to be split between threads.
  const auto profile = zerin_synthetic::generate({.tiles = 70, .samples_per_tile = 300});
  const ordered_json one = report_data(profile, {}, zerin_profile::Threads{1});
  // The whole JSON is compared, so both order and values must be the same with one thread or two.
  EXPECT_EQ(report_data(profile, {}, zerin_profile::Threads{2}), one);
  // 70 tiles fit under the default 512 rows, so each tile has a row of its own.
  EXPECT_EQ(one["heatmap"]["rows"].size(), 70U);
  EXPECT_EQ(one["heatmap"]["rows"][0].get<std::string>().size(), one["heatmap"]["bins"]);
}

TEST(HtmlReport, TheReasonsComeFromTheAnalyses) {
  const zerin_profile::CompactProfile profile = three_tiles();
  // Two threads here, so the figures checked below against single calls also hold when the work is
  // split.
  const ordered_json data = report_data(profile, fourteen_bins(), zerin_profile::Threads{2});
  EXPECT_EQ(data["page"], "profile");
  EXPECT_EQ(data["check"]["findings"]["count"],
            zerin_profile::check_profile(profile, false).size());

  // Tile 3 arrives 10 cycles after tile 7 at 0/1, tile 7 10 cycles after
  // tile 3 at 1/2; tile 5 takes part in neither.
  const ordered_json& waits = data["waits"];
  // Each of the two barriers has one 10-cycle wait: 10 + 10 = 20 tile-cycles.
  EXPECT_EQ(waits["wait_tile_cycles"], 20);
  EXPECT_EQ(waits["participating_tiles"], 2);
  std::vector<std::pair<ordered_json, ordered_json>> barriers;
  for (const auto& barrier : records(waits["barriers"])) {
    barriers.emplace_back(barrier["barrier"], barrier["last_arriving_tile"]);
  }
  EXPECT_THAT(barriers, ElementsAre(std::pair(ordered_json({0, 1}), ordered_json(3)),
                                    std::pair(ordered_json({1, 2}), ordered_json(7))));
  ASSERT_EQ(waits["opened"].size(), 2U);
  std::vector<std::vector<int>> arrivals;  // rank, tile, wait
  for (const auto& arrival : records(waits["opened"][0]["arrivals"])) {
    arrivals.push_back({arrival["rank"], arrival["physical_tile"], arrival["wait_cycles"]});
  }
  // At 0/1 tile 7 arrives first (rank 1) and waits the 10 cycles until tile 3, the last, arrives
  // with no wait.
  EXPECT_THAT(arrivals, ElementsAre(std::vector{1, 7, 10}, std::vector{2, 3, 0}));

  const auto path = zerin_profile::phases::critical_path(profile, false).value();
  EXPECT_EQ(data["critical_path"]["span_cycles"], path.path_span_cycles);
  EXPECT_EQ(data["critical_path"]["kinds"]["count"], path.kinds.size());
  EXPECT_EQ(data["critical_path"]["kernels"]["count"], path.kernels.size());

  // Balance, then each kernel of the path twice as fast.
  const std::vector<ordered_json> answers = records(data["what_if"]["answers"]);
  // One balance answer, then one per path kernel up to what_if_kernels, whose default is 3.
  ASSERT_EQ(answers.size(), 1 + std::min<std::size_t>(3, path.kernels.size()));
  EXPECT_EQ(answers[0]["gain_cycles"],
            zerin_profile::phases::what_if(profile, false, {{}, {}, true}).value().gain_cycles);
  const auto& top = path.kernels.front();
  // The path's top kernel is scaled by {2, 1} under its "operation:kernel" key, with balance off,
  // the question the page's second answer must match.
  const auto faster = zerin_profile::phases::what_if(
      profile, false, {{{top.operation + ":" + top.kernel, {2, 1}}}, {}, false});
  EXPECT_EQ(answers[1]["predicted_span_cycles"], faster.value().predicted_span_cycles);

  // matmul ran 50, 60 and 4 cycles on tiles 7, 3 and 5.
  const ordered_json& matmul = data["kernels"]["detail"][0];
  EXPECT_EQ(matmul["name"], "matmul");
  EXPECT_EQ(matmul["samples"], 3);
  EXPECT_EQ(matmul["tile_count"], 3);
  // One bar per tile that ran matmul, in tile order, with its cycles: 60, 4 and 50.
  EXPECT_EQ(matmul["tile_bars"], ordered_json({{3, 3, 60.0}, {5, 5, 4.0}, {7, 7, 50.0}}));
  std::uint64_t on_path = 0;
  // Every path entry named matmul is added, whatever its operation, to match the kernel's single
  // detail.
  for (const auto& kernel : path.kernels) {
    on_path += kernel.kernel == "matmul" ? kernel.on_path_cycles : 0;
  }
  EXPECT_EQ(matmul["path"]["on_path_cycles"], on_path);
}

TEST(HtmlReport, WithoutACriticalPathThePageSaysWhy) {
  // Tile 0 meets 0/1, then 0/2; tile 1 the other way round.
  ProfileReport report{1000, {{0, {}}, {1, {}}}};
  report.tiles[0].samples = {sample(StepKind::Exchange, "x", "", 0, 1, 0, 5),
                             sample(StepKind::Exchange, "x", "", 0, 2, 5, 10)};
  report.tiles[1].samples = {sample(StepKind::Exchange, "x", "", 0, 2, 0, 5),
                             sample(StepKind::Exchange, "x", "", 0, 1, 5, 10)};
  const ordered_json data = report_data(compact_profile(report), {});
  EXPECT_THAT(data["critical_path"]["error"].get<std::string>(), HasSubstr("no single order"));
  // what_if needs the critical path, so its figures carry the same error.
  EXPECT_EQ(data["what_if"]["error"], data["critical_path"]["error"]);
  // The check also reports the conflicting order, as one error.
  EXPECT_EQ(data["check"]["errors"], 1);
}

TEST(HtmlReport, AnOpenedBarrierKeepsEveryKthTileAndTheLastTen) {
  // 300 tiles arrive at barrier 0/1 one cycle apart, the last at 299.
  ProfileReport report{1000, {}};
  for (std::uint32_t t = 0; t < 300; ++t) {
    // Tile t computes until cycle t + 1 and then waits at 0/1 until 400, so tiles arrive in tile
    // order, one cycle apart.
    report.tiles.push_back({t,
                            {sample(StepKind::Compute, "c", "k", 0, 1, 0, t + 1),
                             sample(StepKind::Exchange, "x", "", 0, 1, t + 1, 400)}});
  }
  ReportOptions options;
  // shared_clock keeps the uncropped axis, so the arrival cycles are used as written.
  options.shared_clock = true;
  // 40 points with the last 10 kept leaves 30 for the other 290 tiles; taking every 10th of them
  // gives 29 ranks, 39 rows in all.
  options.arrival_points = 40;
  const ordered_json opened = report_data(compact_profile(report), options)["waits"]["opened"][0];
  EXPECT_EQ(opened["arrivals"]["count"], 300);
  std::vector<int> ranks;
  for (const auto& arrival : records(opened["arrivals"])) {
    ranks.push_back(arrival["rank"]);
  }
  // 290 tiles before the last ten, every 10th of them: ranks 1, 11, ..., 281.
  std::vector<int> expected;
  for (int rank = 1; rank <= 290; rank += 10) {
    expected.push_back(rank);
  }
  for (int rank = 291; rank <= 300; ++rank) {
    expected.push_back(rank);
  }
  EXPECT_EQ(ranks, expected);
}

std::string source_file(const std::string& path) {
  // Paths are relative to ZERIN_SOURCE_DIR; a file that cannot be read yields an empty string,
  // which the tests treat as missing.
  std::ifstream in(std::string(ZERIN_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the anchors of the Markdown file's headings: lower case, spaces as
// hyphens, other punctuation left out.
std::set<std::string> anchors(const std::string& markdown) {
  std::set<std::string> found;
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that begin with '#' are headings; the rest of the text is ignored.
    if (line.empty() || line[0] != '#') {
      continue;
    }
    std::string anchor;
    // The heading text starts after its '#' marks; the space after them is dropped because nothing
    // has been kept yet, so "## Wait times" gives "wait-times".
    for (const char c : line.substr(line.find_first_not_of('#'))) {
      const auto byte = static_cast<unsigned char>(c);
      // Letters, digits, '-' and '_' are kept in lower case; any other punctuation is left out.
      if (std::isalnum(byte) != 0 || c == '-' || c == '_') {
        anchor += static_cast<char>(std::tolower(byte));
      } else if (c == ' ' && !anchor.empty()) {
        anchor += '-';
      }
    }
    found.insert(anchor);
  }
  return found;
}

TEST(PageTables, EveryColumnIsNamedDescribedFormattedAndDefinedInTheDocs) {
  // The page's shared script, where every unit the catalogue uses must have its own case label.
  const std::string script = source_file("export/page/common.js");
  ASSERT_FALSE(script.empty());
  for (const zerin_report::PageTableInfo& table : zerin_report::page_tables()) {
    std::set<std::string> keys;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      const zerin_report::FieldInfo& column = table.columns[c];
      const std::string where = table.table + " column " + column.name;
      // Keys must be unique within a table, since records() and the page both look up cells by
      // key.
      EXPECT_TRUE(keys.insert(column.name).second) << where << ": a second column of that key";
      EXPECT_FALSE(column.name.empty()) << table.table << ": a column without a key";
      EXPECT_FALSE(column.header.empty()) << where;
      EXPECT_FALSE(column.meaning.empty()) << where;
      // The page's script formats every unit by name.
      const std::string unit(zerin_report::unit_name(column.unit));
      EXPECT_THAT(script, HasSubstr("case \"" + unit + "\":")) << where << ": unit " << unit;
      // Each links to a section (or file) of docs/ that exists.
      const std::string& doc = table.docs[c];
      const std::size_t hash = doc.find('#');
      // Without a '#' the whole link is a file name, since substr up to npos keeps all of it.
      const std::string file = source_file("docs/" + doc.substr(0, hash));
      EXPECT_FALSE(file.empty()) << where << ": no docs/" << doc;
      if (hash != std::string::npos) {
        // With a '#' the part after it must match a heading's anchor as anchors() builds it.
        EXPECT_TRUE(anchors(file).contains(doc.substr(hash + 1))) << where << ": no " << doc;
      }
    }
  }
}

TEST(PageTables, ATableCarriesTheCataloguesColumnsAndCutsLongTexts) {
  // A blame share of a kernel with a long name, and the unexplained part.
  using zerin_profile::phases::WaitBlame;
  // The second share has neither operation nor kernel, the part of the wait blamed on no kernel.
  const std::vector<WaitBlame> shares{{"op", std::string(300, 'k'), 12.5},
                                      {std::nullopt, std::nullopt, 2.0}};
  // A row limit of 1 keeps the first share, while "count" still says 2.
  const ordered_json table = table_json(zerin_report::page_blame_table(), shares, 1);
  EXPECT_EQ(table["count"], 2);
  ASSERT_EQ(table["rows"].size(), 1U);
  const ordered_json& wait = table["columns"][2];
  EXPECT_EQ(wait["key"], "blamed_wait_tile_cycles");
  EXPECT_EQ(wait["unit"], "tile-cycles");
  EXPECT_EQ(wait["signed"], false);
  EXPECT_EQ(wait["doc"], "metrics.md#waits");
  // The 300-byte kernel name is cut to kTextBytes bytes and an ellipsis.
  EXPECT_EQ(records(table)[0]["kernel"], std::string(kTextBytes, 'k') + "\u2026");
  EXPECT_EQ(records(table)[0]["blamed_wait_tile_cycles"], 12.5);
  EXPECT_EQ(records(table_json(zerin_report::page_blame_table(), shares, 2))[1]["kernel"],
            "(other)");
}

TEST(DiffReport, ShowsAKnownRegressionAndBothPaths) {
  zerin_synthetic::SyntheticOptions options{.tiles = 16, .samples_per_tile = 200};
  const auto base = zerin_synthetic::generate(options);
  // The same generator options with conv_1 alone scaled by {3, 2}, so only conv_1 should change.
  options.kernel_scales = {{"conv_1", {3, 2}}};
  const auto slower = zerin_synthetic::generate(options);
  DiffReportOptions page;
  page.grouping = zerin_profile::DiffGrouping::Kernel;
  // The base side holds the same profile twice, with only the first keeping its critical path;
  // "runs" then counts 3 files and the base side 2 runs.
  const std::vector<RunFacts> before = {run_facts(base, "base.json", page, true),
                                        run_facts(base, "again.json", page, false)};
  const std::vector<RunFacts> after = {run_facts(slower, "new.json", page, true)};
  const auto data = diff_report_data(before, after, page);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  const ordered_json& diff = data.value();
  EXPECT_EQ(diff["page"], "diff");
  EXPECT_EQ(diff["runs"].size(), 3U);
  EXPECT_EQ(diff["run"]["base"]["runs"], 2);
  bool found = false;
  for (const auto& group : records(diff["groups"])) {
    if (group["group"] == "conv_1") {
      found = true;
      EXPECT_EQ(group["change"], "slower");
      EXPECT_EQ(group["significant"], true);
      EXPECT_GT(group["median_change_low_cycles"].get<double>(), 0.0);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(diff["paths"]["base"]["file"], "base.json");
  // The paths come from the first run of each side, the two that kept theirs.
  EXPECT_EQ(diff["paths"]["new"]["file"], "new.json");
  EXPECT_LT(diff["paths"]["base"]["span_cycles"], diff["paths"]["new"]["span_cycles"]);

  // diff_runs' refusals come back as they are.
  EXPECT_FALSE(diff_report_data({}, after, page).has_value());
}

}  // namespace
}  // namespace zerin_export

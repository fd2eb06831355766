// Self-contained HTML pages of profiles: the report of one profile, read top
// to bottom, and a before/after page of two sets of runs.
//
// The report of one profile: the profile in one paragraph; the check's
// findings; the reasons for the run's length (the waits per barrier, per tile
// and the blame by kernel, the critical path's composition by kind and
// kernel, what-if answers for balanced compute and for the path's top kernels
// twice as fast); an overview of tiles x time; the kernels, the barriers, the
// phases; the top groups and longest samples. A kernel opens to its duration
// histogram, its tiles and its share of the critical path; a barrier of the
// waits table opens to its tiles' arrival order and waits.
//
// The page needs nothing but itself: the figures are one JSON object inline
// in the page, and an inline script draws the charts from it (SVG, and a
// canvas for the overview) with axes, units and legends in a palette that
// colour-blind readers can tell apart, and makes the tables sortable and
// filterable. It works from a file:// URL without network access.
//
// Every figure comes from the analyses (query, exchange summary, barrier
// arrivals, phase work, check, waits, critical path, what-if, kernel spread,
// diff) on one time axis. The overview is binned: each cell shows the step
// kind (or the gap) that covers most of the tile's cycles in that bin, one
// row per tile, with a line where each barrier released its tiles; the page
// zooms into it by re-binning those cells.
//
// The page's size is bounded whatever the profile: the overview keeps at most
// heatmap_rows rows (more tiles share a row, in physical order, and a cell
// then shows what covers most of the row's tile-cycles) of heatmap_bins
// cells, barrier lines are kept per column, the charts keep at most
// chart_points points (every k-th in order), the tables their first
// table_rows rows, the opened kernels and barriers their first few, each
// with a bounded number of points, and texts from the profile at most
// kTextBytes bytes; every list says how many it had in all.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "export/report_tables.h"
#include "profile/diff.h"
#include "profile/phases/critical_path.h"

namespace zerin_export {

struct ReportOptions {
  bool shared_clock = false;  // no crop, as in every analysis
  std::string title = "profile";
  // Cells of the overview: time bins at the embedded resolution (the page
  // shows 1,200 columns at a time, so up to 3.4x zoom shows every bin) and
  // rows at most.
  std::size_t heatmap_bins = 4096;
  std::size_t heatmap_rows = 512;
  std::size_t top_groups = 15;  // rows of the groups table and bars of the kernel charts
  std::size_t longest_samples = 20;
  std::size_t chart_points = 1500;     // barriers and phases the scatter charts show at most
  std::size_t table_rows = 200;        // rows of the waits, path and barrier tables
  std::size_t opened_barriers = 25;    // barriers of the waits table that open, the largest wait
  std::size_t arrival_points = 160;    // tiles of an opened barrier at most (the last 10 always)
  std::size_t duration_bins = 40;      // bins of a kernel's duration histogram
  std::size_t kernel_tile_bars = 128;  // bars of a kernel's tiles at most
  std::size_t what_if_kernels = 3;     // the path's top kernels asked about, each twice as fast
};

// The heatmap's cell codes, one character per cell.
inline constexpr char kGapCell = '0';  // no sample covers most of the bin
// A step kind's cell is '1' + its enumerator value; unknown kinds get '5'.
inline constexpr char kUnknownKindCell = '5';

// Returns the figures of the report as the JSON object the page draws from:
// "page" ("profile"), "profile" (the paragraph's facts and warnings),
// "check", "waits", "critical_path", "what_if", "heatmap", "kernels",
// "barriers", "phases", "groups" and "samples"; every list beside a count of
// all its items. The same for any number of threads.
nlohmann::ordered_json report_data(const zerin_profile::CompactProfile& profile,
                                   const ReportOptions& options,
                                   zerin_profile::Threads threads = {});

// The before/after page.
struct DiffReportOptions {
  bool shared_clock = false;
  zerin_profile::DiffGrouping grouping = zerin_profile::DiffGrouping::OperationKernel;
  zerin_profile::DiffOptions diff;
  std::size_t table_rows = 200;  // rows of the groups, barriers and tiles tables
  std::size_t chart_rows = 20;   // groups, barriers and tiles in the charts
  std::size_t path_rows = 12;    // kernels of each critical path
};

// What the page keeps of one run, so that a front end holds one profile in
// memory at a time.
struct RunFacts {
  std::string file;  // as the command line names it
  std::uint64_t clock_hz = 0;
  zerin_profile::RunSummary summary;
  // The critical path, for the first run of each side; absent for the others.
  std::optional<zerin_profile::Result<zerin_profile::phases::CriticalPath>> path;
};

// Returns the facts of one run; with its critical path when `with_path`.
RunFacts run_facts(const zerin_profile::CompactProfile& profile, std::string file,
                   const DiffReportOptions& options, bool with_path,
                   zerin_profile::Threads threads = {});

// Returns the figures of the before/after page ("page": "diff", "runs",
// "rule", "run", "groups", "barriers", "tiles", "paths"), or why the runs
// cannot be compared (diff_runs' errors).
zerin_profile::Result<nlohmann::ordered_json> diff_report_data(std::span<const RunFacts> base,
                                                               std::span<const RunFacts> next,
                                                               const DiffReportOptions& options,
                                                               zerin_profile::Threads threads = {});

// Writes the page of the figures (either kind) to `out`. Texts from the
// profile reach the page only as JSON string values, with '<' escaped, so none
// can end the script or add markup; bytes that are not UTF-8 become U+FFFD.
void write_html_report(std::ostream& out, const nlohmann::ordered_json& data);

}  // namespace zerin_export

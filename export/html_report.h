// A self-contained HTML report of a profile, read top to bottom: the profile
// in one paragraph, a tile x time heatmap, the kernels, the barriers, the
// phases and the top groups and longest samples as tables.
//
// The page needs nothing but itself: the figures are one JSON object inline
// in the page, and an inline script draws the charts from it (SVG, and a
// canvas for the heatmap) with axes, units and legends in a palette that
// colour-blind readers can tell apart. It works from a file:// URL without
// network access.
//
// Every figure comes from the analyses (query, exchange summary, barrier
// arrivals, phase work) on one time axis; the heatmap is binned to the
// picture's width: each cell shows the step kind (or the gap) that covers most
// of the tile's cycles in that bin, one row per tile, with a line where each
// barrier released its tiles.
//
// The page's size is bounded whatever the profile: the heatmap keeps at most
// heatmap_rows rows (more tiles share a row, in physical order, and a cell
// then shows what covers most of the row's tile-cycles), barrier lines are
// kept per column, the charts keep at most chart_points points (every k-th
// in order), the tables their top rows, and texts from the profile at most
// kTextBytes bytes; every list says how many it had in all.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/compact_profile.h"
#include "core/parallel.h"

namespace zerin_export {

struct ReportOptions {
  bool shared_clock = false;  // no crop, as in every analysis
  std::string title = "profile";
  std::size_t heatmap_bins = 1200;  // columns of the heatmap: the picture's width in pixels
  std::size_t heatmap_rows = 520;   // rows of the heatmap at most: the picture's height
  std::size_t top_groups = 15;      // rows of the groups table and bars of the kernel charts
  std::size_t longest_samples = 20;
  std::size_t chart_points = 1500;  // barriers and phases the scatter charts show at most
};

// Texts from the profile (names, metadata) and the title are cut to this many
// bytes, at a character's start, with "…" added.
inline constexpr std::size_t kTextBytes = 200;

// The heatmap's cell codes, one character per cell.
inline constexpr char kGapCell = '0';  // no sample covers most of the bin
// A step kind's cell is '1' + its enumerator value; unknown kinds get '5'.
inline constexpr char kUnknownKindCell = '5';

// Returns the figures of the report as the JSON object the page draws from:
// "profile" (the paragraph's facts and warnings), "heatmap", "kernels",
// "barriers", "phases", "groups" and "samples", each list beside a count of
// all its items. The same for any number of threads.
nlohmann::ordered_json report_data(const zerin_profile::CompactProfile& profile,
                                   const ReportOptions& options,
                                   zerin_profile::Threads threads = {});

// Writes the page of the figures to `out`. Texts from the profile reach the
// page only as JSON string values, with '<' escaped, so none can end the
// script or add markup; bytes that are not UTF-8 become U+FFFD.
void write_html_report(std::ostream& out, const nlohmann::ordered_json& data);

}  // namespace zerin_export

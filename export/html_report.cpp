/*
 * Builds the JSON data that the HTML pages render. report_data runs the profile analyses, with one
 * barrier measurement shared by arrivals, waits, the critical path and the what-if answers. It
 * shapes each result into a page section and thins long series so that charts stay within a set
 * number of points. run_facts summarises one run, and diff_report_data compares the summaries of a
 * base side and a new side into the diff page's data. Tables go through table_json with the column
 * sets from zerin_report, and free texts are clipped before they enter the JSON.
 */
#include "export/html_report.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/kinds.h"
#include "export/report_tables.h"
#include "profile/check.h"
#include "profile/exchange.h"
#include "profile/kernel_spread.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/critical_path.h"
#include "profile/phases/measured_barriers.h"
#include "profile/phases/phase_work.h"
#include "profile/phases/waits.h"
#include "profile/phases/what_if.h"
#include "profile/query.h"
#include "profile/time_base.h"
#include "profile/top_k.h"
#include "report/page_tables.h"

namespace zerin_export {
namespace {

using zerin_profile::CompactProfile;
using zerin_profile::Interval;
using zerin_profile::StepKind;
using zerin_profile::Threads;
using zerin_profile::TileColumns;

// Cell codes: the gap, then the four kinds, then unknown kinds.
constexpr std::size_t kCellCodes = 6;

// Named kinds take value + 1 so the gap keeps code 0, and every other value collapses to the last
// code; kind 2 gives code 3.
std::size_t cell_code(StepKind kind) {
  const auto value = static_cast<std::size_t>(kind);
  return value < zerin_profile::kStepKindNames.size() ? value + 1 : kCellCodes - 1;
}

// Returns the step that keeps at most `limit` of `count` items when every
// step-th is kept, from the first.
std::size_t thinning(std::size_t count, std::size_t limit) {
  // A limit of 0 acts as 1, and the step is ceil(count / limit), at least 1. For example, 1,000
  // items with a limit of 300 give step 4, which keeps items 0, 4, ..., 996: 250 of them.
  limit = std::max<std::size_t>(limit, 1);
  return std::max<std::size_t>(1, (count + limit - 1) / limit);
}

// Returns the number with thousands separators: 1469 -> "1,469".
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  // Commas go in from the right, every three digits, so "1469" gets one at position 1; the loop
  // stops before position 0, so there is never a leading comma.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

// The profile's facts for the opening paragraph, and its data-quality
// warnings.
Json profile_facts(const CompactProfile& profile, const ReportOptions& options,
                   const zerin_profile::TimeAxis& axis, std::uint64_t span) {
  // crop_effect counts the samples that the axis's crop drops or cuts, and those counts feed both
  // the facts and the warnings.
  const auto effect = zerin_profile::crop_effect(profile, axis);
  std::size_t empty_tiles = 0;
  std::size_t zero_length = 0;
  std::size_t unknown_kind = 0;
  for (const TileColumns& tile : profile.tiles()) {
    empty_tiles += tile.size() == 0 ? 1U : 0U;
    for (std::size_t s = 0; s < tile.size(); ++s) {
      zero_length += tile.start_cycles[s] == tile.end_cycles[s] ? 1U : 0U;
    }
  }
  // Each distinct step's kind is looked up once, then counted per sample through the step ids.
  std::vector<bool> unknown_step(profile.steps().size());
  for (std::size_t id = 0; id < unknown_step.size(); ++id) {
    unknown_step[id] = cell_code(profile.steps()[id].kind) == kCellCodes - 1;
  }
  for (const TileColumns& tile : profile.tiles()) {
    for (const auto id : tile.steps) {
      unknown_kind += unknown_step[id] ? 1U : 0U;
    }
  }
  Json warnings = Json::array();
  // A warning is added only for a nonzero count, with the count grouped and the matching sentence:
  // 1469 zero-length samples read "1,469 samples have zero length".
  const auto warn = [&warnings](std::size_t count, const char* one, const char* many) {
    if (count > 0) {
      warnings.push_back(grouped(count) + " " + (count == 1 ? one : many));
    }
  };
  if (profile.clock_hz() == 0) {
    warnings.push_back("the clock is 0 Hz: times are in cycles only");
  }
  warn(effect.dropped_samples, "sample lies wholly inside the cropped span and is left out",
       "samples lie wholly inside the cropped span and are left out");
  warn(effect.cut_samples, "sample straddles the crop's edge and keeps only its later part",
       "samples straddle the crop's edge and keep only their later part");
  warn(empty_tiles, "tile has no samples", "tiles have no samples");
  warn(zero_length, "sample has zero length", "samples have zero length");
  warn(unknown_kind, "sample has a step kind outside the four known ones",
       "samples have a step kind outside the four known ones");
  // span_ms converts the same span on the profile's clock; "axis" names which of the two time axes
  // the cycle values use.
  return Json{{"title", clipped(options.title)},
              {"tiles", profile.tiles().size()},
              {"samples", profile.sample_count()},
              {"distinct_steps", profile.steps().size()},
              {"clock_hz", profile.clock_hz()},
              {"span_cycles", span},
              {"span_ms", zerin_profile::cycles_to_ms(span, profile.clock_hz())},
              {"axis", options.shared_clock ? "shared_clock" : "cropped"},
              {"origin", axis.origin},
              {"crop_cycles", axis.crop},
              {"dropped_samples", effect.dropped_samples},
              {"cut_samples", effect.cut_samples},
              {"warnings", std::move(warnings)}};
}

// Returns the heatmap: tile entries in physical order, `per_row` to a row so
// that at most `max_rows` rows remain; a character per bin, the code that
// covers most of the row's tile-cycles in the bin (the gap included; the
// lowest code on a tie); and the bins in which some barrier released.
Json heatmap(const CompactProfile& profile, const zerin_profile::TimeAxis& axis, std::uint64_t span,
             std::size_t bins, std::size_t max_rows,
             const std::vector<zerin_profile::phases::BarrierArrival>& barriers, Threads threads) {
  const std::span<const TileColumns> tiles = profile.tiles();
  // Bins are clamped to [1, span], with span taken as at least 1, so no bin is narrower than one
  // cycle, and the width is ceil(span / bins). For example, span 1000 with 100 bins gives width
  // 10, and cycle 995 lands in bin 99; asking for 5000 bins gives 1000 bins of width 1.
  bins = std::max<std::size_t>(1, std::min<std::uint64_t>(bins, std::max<std::uint64_t>(span, 1)));
  const std::uint64_t width = std::max<std::uint64_t>(1, (span + bins - 1) / bins);
  std::vector<std::size_t> codes(profile.steps().size());
  for (std::size_t id = 0; id < codes.size(); ++id) {
    codes[id] = cell_code(profile.steps()[id].kind);
  }
  // stable_sort keeps profile order among tiles that share a physical number.
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tiles[a].physical_tile < tiles[b].physical_tile;
  });
  const std::size_t most_rows = std::max<std::size_t>(max_rows, 1);
  // For example, 1,000 tiles with at most 300 rows give 4 tiles per row and 250 rows; the last row
  // can hold fewer tiles.
  const std::size_t per_row = std::max<std::size_t>(1, (order.size() + most_rows - 1) / most_rows);
  const std::size_t row_count = (order.size() + per_row - 1) / per_row;
  // Each row is summed by one worker in a scratch of its own, the size of
  // one row (integer sums, whichever worker took the row), and turned into
  // its codes at once: the cells of every row are never held together.
  using Cell = std::array<std::uint64_t, kCellCodes>;
  std::vector<std::string> rows(row_count);
  std::atomic<std::size_t> next_row{0};
  // One task runs per worker, not per row. Each task pulls rows from the shared atomic counter
  // until none are left, so its cell scratch is allocated once.
  zerin_profile::parallel_for(
      threads, std::min(zerin_profile::thread_count(threads), row_count), [&](std::size_t) {
        std::vector<Cell> cells(bins);
        for (std::size_t r = next_row++; r < row_count; r = next_row++) {
          std::fill(cells.begin(), cells.end(), Cell{});
          const std::size_t first = r * per_row;
          const std::size_t last = std::min(order.size(), first + per_row);
          for (std::size_t i = first; i < last; ++i) {
            const TileColumns& tile = tiles[order[i]];
            for (std::size_t s = 0; s < tile.size(); ++s) {
              const Interval placed =
                  zerin_profile::place(axis, tile.start_cycles[s], tile.end_cycles[s]);
              const std::size_t code = codes[tile.steps[s]];
              // A placed interval is split at bin edges, and each piece's cycles go to its bin
              // under the step's code. The last bin also takes everything past its start, so
              // cycles beyond bins * width still count.
              for (std::uint64_t at = placed.start; at < placed.end;) {
                const std::uint64_t bin = std::min<std::uint64_t>(at / width, bins - 1);
                const std::uint64_t bin_end = bin + 1 == bins ? placed.end : (bin + 1) * width;
                const std::uint64_t until = std::min(placed.end, bin_end);
                cells[bin][code] += until - at;
                at = until;
              }
            }
          }
          // Capacity is the row's tile-cycles in one bin: the width times the number of tiles in
          // this row, which is smaller for a short last row.
          const std::uint64_t capacity = width * (last - first);
          std::string& row = rows[r];
          row.resize(bins);
          for (std::size_t b = 0; b < bins; ++b) {
            Cell& cell = cells[b];
            std::uint64_t covered = 0;
            for (std::size_t k = 1; k < kCellCodes; ++k) {
              covered += cell[k];
            }
            // The gap is the capacity that the codes leave uncovered, floored at 0 when the
            // covered cycles exceed the capacity.
            cell[0] = covered < capacity ? capacity - covered : 0;
            // max_element returns the first maximum, so a tie goes to the lowest code, with the
            // gap first.
            const auto* const best = std::max_element(cell.begin(), cell.end());
            // Codes become characters counted up from kGapCell, one character per bin.
            row[b] = static_cast<char>(kGapCell + (best - cell.begin()));
          }
        }
      });
  Json first_tiles = Json::array();
  Json last_tiles = Json::array();
  // Each row lists its first and last physical tile; the end index is clamped to the tile count
  // for a short last row.
  for (std::size_t r = 0; r < row_count; ++r) {
    first_tiles.push_back(tiles[order[r * per_row]].physical_tile);
    last_tiles.push_back(tiles[order[std::min(order.size(), (r + 1) * per_row) - 1]].physical_tile);
  }
  // The barriers come in completion order, so their bins ascend.
  std::vector<std::uint64_t> released;
  for (const auto& barrier : barriers) {
    // Exits beyond the axis fall into the last bin. Skipping only consecutive repeats removes
    // every duplicate because the bins ascend.
    const std::uint64_t bin = std::min<std::uint64_t>(barrier.last_exit / width, bins - 1);
    if (released.empty() || released.back() != bin) {
      released.push_back(bin);
    }
  }
  return Json{{"bins", bins},
              {"bin_cycles", width},
              {"tile_count", tiles.size()},
              {"tiles_per_row", per_row},
              {"tiles", std::move(first_tiles)},
              {"last_tiles", std::move(last_tiles)},
              {"rows", std::move(rows)},
              {"release_bins", std::move(released)}};
}

// The barriers for the charts, every k-th in completion order so that at most
// `points` remain; the last-arriving tiles counted over all of them.
Json barriers_json(const std::vector<zerin_profile::phases::BarrierArrival>& barriers,
                   const zerin_profile::ExchangeActivitySummary& summary, std::size_t top,
                   std::size_t points) {
  std::vector<zerin_profile::phases::BarrierArrival> kept;
  std::map<std::uint32_t, std::size_t> last_counts;
  // For example, 2,500 barriers with 1,000 points give step 3, which keeps barriers 0, 3, ...,
  // 2,499: 834 rows.
  const std::size_t step = thinning(barriers.size(), points);
  for (std::size_t b = 0; b < barriers.size(); ++b) {
    ++last_counts[barriers[b].last_arriving_tile];
    if (b % step == 0) {
      kept.push_back(barriers[b]);
    }
  }
  Json table = table_json(zerin_report::page_barrier_table(), kept, kept.size());
  // The count is every barrier, not just the kept rows.
  table["count"] = barriers.size();
  const std::size_t last_tile_count = last_counts.size();
  // Most often first, then the smaller tile.
  const std::vector<std::pair<std::uint32_t, std::size_t>> counts = zerin_profile::top_k(
      std::vector<std::pair<std::uint32_t, std::size_t>>(last_counts.begin(), last_counts.end()),
      top, [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
  Json last_tiles = Json::array();
  for (const auto& [tile, count] : counts) {
    last_tiles.push_back(Json{{"tile", tile}, {"barriers", count}});
  }
  // The simultaneous work is taken out of both the send total and the receive total to get the
  // send-only and receive-only parts. Since the values are unsigned, neither total may be smaller
  // than the simultaneous work.
  const Json roles{{"send_only", summary.estimated_send_work_cycles -
                                     summary.estimated_simultaneous_work_cycles},
                   {"receive_only", summary.estimated_receive_work_cycles -
                                        summary.estimated_simultaneous_work_cycles},
                   {"simultaneous", summary.estimated_simultaneous_work_cycles},
                   {"partner_busy", summary.estimated_partner_busy_work_cycles},
                   {"idle", summary.estimated_idle_work_cycles}};
  return Json{{"table", std::move(table)},
              {"last_arriving_tile_count", last_tile_count},
              {"last_arriving_tiles", std::move(last_tiles)},
              {"roles", roles},
              {"described_samples", summary.described_samples}};
}

// The phases that close at a barrier (open ones close at none), every k-th so
// that at most `points` remain.
Json phases_json(const std::vector<zerin_profile::phases::PhaseWork>& phases, std::size_t points) {
  std::vector<const zerin_profile::phases::PhaseWork*> closed;
  for (const auto& phase : phases) {
    // A closed phase is listed under the number of the exchange phase that closes it.
    if (phase.next_exchange_phase) {
      closed.push_back(&phase);
    }
  }
  Json list = Json::array();
  const std::size_t step = thinning(closed.size(), points);
  for (std::size_t p = 0; p < closed.size(); p += step) {
    const auto& phase = *closed[p];
    list.push_back(Json{{"epoch", phase.epoch},
                        {"phase", *phase.next_exchange_phase},
                        {"start", phase.start},
                        {"end", phase.end},
                        {"work_cycles", phase.work_cycles},
                        {"active_tiles", phase.active_tiles},
                        {"occupancy", phase.occupancy}});
  }
  // The count covers every closed phase, while the list holds only the thinned subset.
  return Json{{"count", closed.size()}, {"list", std::move(list)}};
}

// The check's findings, errors first.
Json check_json(const std::vector<zerin_profile::Finding>& findings) {
  const zerin_profile::FindingTally counts = zerin_profile::tally(findings);
  return Json{{"errors", counts.errors},
              {"warnings", counts.warnings},
              {"notes", counts.notes},
              {"findings", table_json(zerin_report::page_finding_table(), findings, findings.size(),
                                      kSentenceBytes)}};
}

// The tiles of a barrier in arrival order, every k-th from the first and the
// last ten, so that at most `points` remain.
Json arrivals_json(const zerin_profile::phases::BarrierTiles& barrier, std::size_t points) {
  // For example, 500 tiles and 110 points keep the last 10 and thin the other 490 with step
  // ceil(490 / 100) = 5, giving tiles 0, 5, ..., 485: 98 rows plus 10. With points of 10 or fewer,
  // only the first tile and the tail remain.
  constexpr std::size_t kLastTiles = 10;
  const std::size_t count = barrier.tiles.size();
  const std::size_t tail = std::min(count, kLastTiles);
  const std::size_t step =
      thinning(count - tail, points > kLastTiles ? points - kLastTiles : std::size_t{1});
  std::vector<zerin_report::ArrivalRow> rows;
  for (std::size_t t = 0; t < count; ++t) {
    if (t >= count - tail || t % step == 0) {
      // Rows carry 1-based arrival ranks.
      rows.push_back({t + 1, barrier.tiles[t]});
    }
  }
  // The column set is built once and reused by later calls.
  static const auto columns = zerin_report::page_arrival_table();
  Json table = table_json(columns, rows, rows.size());
  table["count"] = count;
  return table;
}

// The wait states: the summary, the three tables, and the barriers of the
// largest wait opened to their tiles.
Json waits_json(const CompactProfile& profile, const ReportOptions& options,
                const zerin_profile::phases::MeasuredBarriers& measured) {
  const zerin_profile::phases::WaitReport report = zerin_profile::phases::waits(profile, measured);
  std::vector<zerin_profile::phases::BarrierName> opened;
  // The first opened_barriers barriers of the wait report, in its order, are named for opening.
  for (std::size_t b = 0; b < std::min(report.barriers.size(), options.opened_barriers); ++b) {
    opened.push_back({report.barriers[b].epoch, report.barriers[b].phase});
  }
  const std::vector<zerin_profile::phases::BarrierTiles> tiles =
      zerin_profile::phases::barrier_tiles(profile, measured, opened);
  Json details = Json::array();
  // tiles[b] is paired with report.barriers[b] by position, so barrier_tiles must return one entry
  // per opened name, in the order given.
  for (std::size_t b = 0; b < tiles.size(); ++b) {
    static const auto blame = zerin_report::page_blame_table();
    // Each opened barrier shows at most 8 blame rows.
    details.push_back(Json{{"barrier", barrier_json(tiles[b].epoch, tiles[b].phase)},
                           {"blame", table_json(blame, report.barriers[b].blame, 8)},
                           {"arrivals", arrivals_json(tiles[b], options.arrival_points)}});
  }
  const std::size_t tile_count = report.tiles.size();
  return Json{
      {"participations", report.participations},
      {"participating_tiles", tile_count},
      {"wait_tile_cycles", report.wait_tile_cycles},
      {"mean_wait_cycles", tile_count == 0 ? 0.0
                                           : static_cast<double>(report.wait_tile_cycles) /
                                                 static_cast<double>(tile_count)},
      {"barriers",
       table_json(zerin_report::page_barrier_wait_table(), report.barriers, options.table_rows)},
      {"tiles", table_json(zerin_report::page_tile_wait_table(), report.tiles, options.table_rows)},
      {"kernels",
       table_json(zerin_report::page_kernel_wait_table(), report.kernels, options.table_rows)},
      {"opened", std::move(details)}};
}

Json path_json(const zerin_profile::Result<zerin_profile::phases::CriticalPath>& found,
               std::size_t rows) {
  // A failed path search becomes a section that holds only its clipped error message.
  if (!found) {
    return Json{{"error", clipped(found.error().message, kSentenceBytes)}};
  }
  const zerin_profile::phases::CriticalPath& path = found.value();
  // The segments are sorted longest first for the table. stable_sort keeps path order among equal
  // lengths, and segment_count still reports all of them.
  std::vector<zerin_profile::phases::PathSegment> longest = path.segments;
  std::stable_sort(longest.begin(), longest.end(), [](const auto& left, const auto& right) {
    return left.length_cycles > right.length_cycles;
  });
  return Json{{"start", path.start},
              {"end", path.end},
              {"span_cycles", path.path_span_cycles},
              {"profile_span_cycles", path.profile_span_cycles},
              {"after_path_cycles", path.after_path_cycles},
              {"barriers", path.barriers},
              {"segment_count", path.segments.size()},
              {"kinds", table_json(zerin_report::page_path_kind_table(path.path_span_cycles),
                                   path.kinds, path.kinds.size())},
              {"kernels", table_json(zerin_report::page_path_kernel_table(path.path_span_cycles),
                                     path.kernels, rows)},
              {"segments", table_json(zerin_report::page_path_segment_table(), longest, rows)}};
}

// What-if answers for balanced compute and for the path's top kernels twice
// as fast; none when there is no path (the model needs the same one order).
Json what_if_json(const CompactProfile& profile, const ReportOptions& options,
                  const zerin_profile::Result<zerin_profile::phases::CriticalPath>& path,
                  const zerin_profile::phases::MeasuredBarriers& measured) {
  using zerin_profile::phases::WhatIfChanges;
  // Without a path, the what-if section carries the path's error instead of answers.
  if (!path) {
    return Json{{"error", clipped(path.error().message, kSentenceBytes)}};
  }
  std::vector<WhatIfChanges> changes;
  std::vector<std::string> questions;
  // The balanced-compute change comes first, so question q pairs with answers[q] by position.
  changes.push_back({{}, {}, true});
  questions.emplace_back("the compute balanced over each barrier's tiles (--balance)");
  for (const auto& kernel : path.value().kernels) {
    // The loop stops once what_if_kernels kernel questions follow the balance question, taking
    // kernels in the path's order.
    if (questions.size() > options.what_if_kernels) {
      break;
    }
    // Each change is keyed as "operation:kernel", which matches the path's (operation, kernel)
    // pairs.
    changes.push_back({{{kernel.operation + ":" + kernel.kernel, {2, 1}}}, {}, false});
    questions.push_back(clipped(kernel.kernel) + " (" + clipped(kernel.operation) +
                        ") twice as fast");
  }
  // All changes are answered against the one shared measurement, and each answer is matched to its
  // question by index.
  const auto answers = zerin_profile::phases::what_ifs(profile, measured, changes);
  std::vector<zerin_report::WhatIfRow> rows;
  Json refused = Json::array();
  for (std::size_t q = 0; q < answers.size(); ++q) {
    // A refused answer keeps its question text, so the page can say which change failed.
    if (answers[q]) {
      rows.push_back({questions[q], answers[q].value()});
    } else {
      refused.push_back(Json{{"question", questions[q]},
                             {"error", clipped(answers[q].error().message, kSentenceBytes)}});
    }
  }
  return Json{{"answers", table_json(zerin_report::page_what_if_table(), rows, rows.size())},
              {"refused", std::move(refused)}};
}

// Each listed kernel opened: its duration histogram, its tiles (in physical
// order, binned to at most `bars` bars of mean work per tile, and the ten
// with the most work) and its time on the critical path.
Json kernel_details(const CompactProfile& profile, const ReportOptions& options,
                    const std::vector<zerin_profile::GroupSummary>& kernels,
                    const zerin_profile::Result<zerin_profile::phases::CriticalPath>& path,
                    Threads threads) {
  std::vector<std::string> names;
  // Only the first top_groups kernels of the compute query are opened.
  for (std::size_t k = 0; k < std::min(kernels.size(), options.top_groups); ++k) {
    names.push_back(kernels[k].name);
  }
  const std::vector<zerin_profile::KernelSpread> spreads = zerin_profile::kernel_spreads(
      profile, options.shared_clock, names, options.duration_bins, threads);
  const auto kernel_tiles = zerin_report::page_kernel_tile_table();
  Json details = Json::array();
  for (const zerin_profile::KernelSpread& spread : spreads) {
    Json durations = Json::array();
    for (const auto& bin : spread.durations) {
      durations.push_back(Json::array({bin.low, bin.high, bin.samples}));
    }
    std::vector<zerin_profile::KernelTile> tiles = spread.tiles;
    std::stable_sort(tiles.begin(), tiles.end(), [](const auto& left, const auto& right) {
      return left.physical_tile < right.physical_tile;
    });
    // Bars average work over per_bar adjacent tiles in physical order. For example, 1,000 tiles at
    // 300 bars give 4 tiles to a bar and 250 bars, each labelled with its first and last physical
    // tile.
    const std::size_t per_bar = thinning(tiles.size(), options.kernel_tile_bars);
    Json bars = Json::array();
    for (std::size_t first = 0; first < tiles.size(); first += per_bar) {
      const std::size_t last = std::min(tiles.size(), first + per_bar);
      std::uint64_t work = 0;
      for (std::size_t t = first; t < last; ++t) {
        work += tiles[t].work_cycles;
      }
      // The mean divides by the bar's own tile count, so a short last bar is not understated.
      bars.push_back(Json::array({tiles[first].physical_tile, tiles[last - 1].physical_tile,
                                  static_cast<double>(work) / static_cast<double>(last - first)}));
    }
    constexpr std::size_t kBusiestTiles = 10;
    std::vector<zerin_profile::KernelTile> busiest = spread.tiles;
    // Busiest first; stable_sort keeps spread order among equal work, and only the first ten reach
    // the table.
    std::stable_sort(busiest.begin(), busiest.end(), [](const auto& left, const auto& right) {
      return left.work_cycles > right.work_cycles;
    });
    Json on_path = nullptr;
    if (path) {
      // The path lists (operation, kernel) pairs; the kernel's group is
      // every pair of its name, and steps without one are "(no kernel)".
      std::uint64_t cycles = 0;
      // For example, path pairs (mm, matmul) at 30 cycles and (conv, matmul) at 20 give matmul 50
      // on-path cycles; a pair with an empty kernel counts toward "(no kernel)".
      for (const auto& pair : path.value().kernels) {
        const std::string& name = pair.kernel.empty() ? "(no kernel)" : pair.kernel;
        cycles += name == spread.kernel ? pair.on_path_cycles : 0;
      }
      const std::uint64_t span = path.value().path_span_cycles;
      on_path = Json{{"on_path_cycles", cycles},
                     {"share_of_path",
                      span == 0 ? Json(nullptr)
                                : Json(static_cast<double>(cycles) / static_cast<double>(span))}};
    }
    details.push_back(Json{{"name", clipped(spread.kernel)},
                           {"samples", spread.samples},
                           {"durations", std::move(durations)},
                           {"tile_count", spread.tiles.size()},
                           {"tiles_per_bar", per_bar},
                           {"tile_bars", std::move(bars)},
                           {"busiest", table_json(kernel_tiles, busiest, kBusiestTiles)},
                           {"path", std::move(on_path)}});
  }
  return details;
}

}  // namespace

nlohmann::ordered_json report_data(const CompactProfile& profile, const ReportOptions& options,
                                   Threads threads) {
  // One time axis, cropped or on the shared clock as the options choose, places both the facts and
  // the heatmap.
  const zerin_profile::TimeAxis axis = zerin_profile::time_axis(profile, options.shared_clock);

  // Every group, so that the page can say how many it leaves out: the query
  // summarises them all before any limit anyway.
  zerin_profile::Query overall;
  overall.shared_clock = options.shared_clock;
  // Only this query keeps samples, which fill the sample table.
  overall.sample_limit = options.longest_samples;
  const zerin_profile::QueryReport report = zerin_profile::query(profile, overall, threads);

  zerin_profile::Query compute = overall;
  compute.kind = StepKind::Compute;
  // The compute query keeps no samples, since it feeds only the kernel table and its details.
  compute.sample_limit = 0;
  const zerin_profile::QueryReport kernels = zerin_profile::query(profile, compute, threads);

  // The arrivals, waits, critical path and what-if answers read one
  // measurement of the barriers.
  const zerin_profile::phases::MeasuredBarriers measured =
      zerin_profile::phases::measure_barriers(profile, options.shared_clock, threads);
  std::vector<zerin_profile::phases::BarrierArrival> barriers =
      zerin_profile::phases::barrier_arrivals(profile, measured);
  // In completion order (of release), as the exchanges list them.
  std::sort(barriers.begin(), barriers.end(), [](const auto& left, const auto& right) {
    // Ties on exit cycle break by epoch and then phase, so the order is fixed. The heatmap's
    // release bins and the barrier thinning both rely on this order.
    return std::tie(left.last_exit, left.epoch, left.phase) <
           std::tie(right.last_exit, right.epoch, right.phase);
  });
  const auto activity = zerin_profile::exchange_activity_summary(profile, threads);
  const auto phases = zerin_profile::phases::phase_work(profile, options.shared_clock, threads);

  const auto findings = zerin_profile::check_profile(profile, options.shared_clock, threads);
  // The path result, value or error, feeds the kernel details, the path section and the what-ifs.
  const auto path = zerin_profile::phases::critical_path(profile, measured);
  Json samples =
      table_json(zerin_report::page_sample_table(), report.samples, report.samples.size());
  // The count is every matching sample, while the rows hold only the samples the query kept.
  samples["count"] = report.matched_sample_count;
  Json kernel_table = table_json(zerin_report::page_group_table(compute.group_by), kernels.groups,
                                 options.top_groups);
  kernel_table["detail"] = kernel_details(profile, options, kernels.groups, path, threads);
  // The overall query's span sizes both the facts and the heatmap's bins.
  const std::uint64_t span = report.profile_span_cycles;
  return Json{
      {"page", "profile"},
      {"profile", profile_facts(profile, options, axis, span)},
      {"check", check_json(findings)},
      {"waits", waits_json(profile, options, measured)},
      {"critical_path", path_json(path, options.table_rows)},
      {"what_if", what_if_json(profile, options, path, measured)},
      {"heatmap",
       heatmap(profile, axis, span, options.heatmap_bins, options.heatmap_rows, barriers, threads)},
      {"kernels", std::move(kernel_table)},
      {"barriers", barriers_json(barriers, activity, options.top_groups, options.chart_points)},
      {"phases", phases_json(phases, options.chart_points)},
      {"groups", table_json(zerin_report::page_group_table(overall.group_by), report.groups,
                            options.top_groups)},
      {"samples", std::move(samples)},
  };
}

// The critical path is computed only on request; the diff page shows it for the first run of each
// side only.
RunFacts run_facts(const CompactProfile& profile, std::string file,
                   const DiffReportOptions& options, bool with_path, Threads threads) {
  RunFacts facts;
  facts.file = std::move(file);
  facts.clock_hz = profile.clock_hz();
  facts.summary =
      zerin_profile::summarize_run(profile, options.grouping, options.shared_clock, threads);
  if (with_path) {
    facts.path = zerin_profile::phases::critical_path(profile, options.shared_clock, threads);
  }
  return facts;
}

namespace {

Json run_side_json(const zerin_profile::RunSide& side) {
  return Json{{"runs", side.runs},
              {"clock_hz", side.clock_hz},
              {"samples", side.samples},
              {"span_cycles", side.span_cycles},
              {"span_low_cycles", side.span_low_cycles},
              {"span_high_cycles", side.span_high_cycles},
              {"total_spread_cycles", side.total_spread_cycles},
              {"exchange_share", side.exchange_share}};
}

}  // namespace

zerin_profile::Result<nlohmann::ordered_json> diff_report_data(std::span<const RunFacts> base,
                                                               std::span<const RunFacts> next,
                                                               const DiffReportOptions& options,
                                                               Threads threads) {
  std::vector<zerin_profile::RunSummary> base_runs;
  std::vector<zerin_profile::RunSummary> next_runs;
  Json runs = Json::array();
  // Both sides run through one loop of side name, run facts and the summary list to fill, so the
  // runs list base files first.
  for (const auto& [side, facts, summaries] :
       {std::tuple{"base", base, &base_runs}, std::tuple{"new", next, &next_runs}}) {
    for (const RunFacts& run : facts) {
      summaries->push_back(run.summary);
      runs.push_back(Json{{"side", side}, {"file", clipped(run.file)}, {"clock_hz", run.clock_hz}});
    }
  }
  auto compared = zerin_profile::diff_runs(base_runs, next_runs, options.diff, threads);
  if (!compared) {
    // A failed comparison returns its error before any page data is built.
    return compared.error();
  }
  const zerin_profile::ProfileDiff& diff = compared.value();
  std::array<std::size_t, 5> counts{};  // by Change
  std::vector<zerin_report::GroupDiffRow> groups;
  groups.reserve(diff.groups.size());
  for (const zerin_profile::GroupDiff& group : diff.groups) {
    // counts is indexed by the Change value, so at() throws for any value past 4.
    ++counts.at(static_cast<std::size_t>(group.change));
    // Each row holds the clipped key text and a pointer into diff.groups, which stays alive
    // through the table_json call below.
    groups.push_back({clipped(zerin_profile::key_text(options.grouping, group.key)), &group});
  }
  using zerin_profile::Change;
  const auto count_of = [&counts](Change change) {
    return counts.at(static_cast<std::size_t>(change));
  };
  const auto side_path = [&options](std::span<const RunFacts> side) {
    Json path = nullptr;
    // A side's path is shown only when its first run has one; otherwise it is null.
    if (!side.empty() && side.front().path) {
      path = path_json(*side.front().path, options.path_rows);
      path["file"] = clipped(side.front().file);
    }
    return path;
  };
  const zerin_profile::RunDiff& run = diff.run;
  return Json{
      {"page", "diff"},
      {"runs", std::move(runs)},
      {"rule", Json{{"grouping", zerin_profile::grouping_name(options.grouping)},
                    {"axis", options.shared_clock ? "shared_clock" : "cropped"},
                    {"significance", zerin_profile::kSignificance},
                    {"threshold", options.diff.threshold},
                    {"calibrated", options.diff.base_calibration.has_value()}}},
      {"run", Json{{"base", run_side_json(run.base)},
                   {"new", run_side_json(run.next)},
                   {"span_change_cycles", run.span_change_cycles},
                   {"span_change", run.span_change ? Json(*run.span_change) : Json(nullptr)},
                   {"total_spread_change_cycles", run.total_spread_change_cycles},
                   {"exchange_share_change", run.exchange_share_change}}},
      {"counts", Json{{"slower", count_of(Change::Slower)},
                      {"faster", count_of(Change::Faster)},
                      {"added", count_of(Change::Added)},
                      {"removed", count_of(Change::Removed)},
                      {"unchanged", count_of(Change::Unchanged)}}},
      {"groups", table_json(zerin_report::page_group_diff_table(), groups, options.table_rows)},
      {"barriers",
       table_json(zerin_report::page_barrier_diff_table(), diff.barriers, options.table_rows)},
      {"tiles", table_json(zerin_report::page_tile_diff_table(), diff.tiles, options.table_rows)},
      {"chart_rows", options.chart_rows},
      {"paths", Json{{"base", side_path(base)}, {"new", side_path(next)}}},
  };
}
}  // namespace zerin_export

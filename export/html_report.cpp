#include "export/html_report.h"

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/chunk_loop.h"
#include "core/kinds.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/phases/phase_work.h"
#include "profile/query.h"
#include "profile/time_base.h"
#include "profile/top_k.h"

namespace zerin_export {
namespace {

using Json = nlohmann::ordered_json;
using zerin_profile::Chunk;
using zerin_profile::CompactProfile;
using zerin_profile::Interval;
using zerin_profile::StepKind;
using zerin_profile::Threads;
using zerin_profile::TileColumns;

// Cell codes: the gap, then the four kinds, then unknown kinds.
constexpr std::size_t kCellCodes = 6;

std::size_t cell_code(StepKind kind) {
  const auto value = static_cast<std::size_t>(kind);
  return value < zerin_profile::kStepKindNames.size() ? value + 1 : kCellCodes - 1;
}

// Returns the text cut to kTextBytes bytes at the start of a UTF-8 character,
// with "…" added; shorter texts as they are.
std::string clipped(std::string_view text) {
  if (text.size() <= kTextBytes) {
    return std::string(text);
  }
  std::size_t end = kTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;  // a continuation byte: the character starts earlier
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

// Returns the step that keeps at most `limit` of `count` items when every
// step-th is kept, from the first.
std::size_t thinning(std::size_t count, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  return std::max<std::size_t>(1, (count + limit - 1) / limit);
}

// Returns the number with thousands separators: 1469 -> "1,469".
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

// The profile's facts for the opening paragraph, and its data-quality
// warnings.
Json profile_facts(const CompactProfile& profile, const ReportOptions& options,
                   const zerin_profile::TimeAxis& axis, std::uint64_t span) {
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
  bins = std::max<std::size_t>(1, std::min<std::uint64_t>(bins, std::max<std::uint64_t>(span, 1)));
  const std::uint64_t width = std::max<std::uint64_t>(1, (span + bins - 1) / bins);
  std::vector<std::size_t> codes(profile.steps().size());
  for (std::size_t id = 0; id < codes.size(); ++id) {
    codes[id] = cell_code(profile.steps()[id].kind);
  }
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tiles[a].physical_tile < tiles[b].physical_tile;
  });
  const std::size_t most_rows = std::max<std::size_t>(max_rows, 1);
  const std::size_t per_row = std::max<std::size_t>(1, (order.size() + most_rows - 1) / most_rows);
  const std::size_t row_count = (order.size() + per_row - 1) / per_row;
  std::vector<std::size_t> row_of(tiles.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    row_of[order[i]] = i / per_row;
  }
  // The tile-cycles of each code, by row and bin; summed per worker, then
  // over the workers (integer sums, whichever worker took which chunk).
  using Cells = std::vector<std::array<std::uint64_t, kCellCodes>>;
  Cells cycles(row_count * bins);
  zerin_profile::for_each_chunk(
      profile, threads, [&] { return Cells(row_count * bins); },
      [&](const Chunk& chunk, Cells& cells) {
        for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
          const TileColumns& tile = chunk.tiles[i];
          const std::span<std::array<std::uint64_t, kCellCodes>> row =
              std::span(cells).subspan(row_of[chunk.first_tile + i] * bins, bins);
          for (std::size_t s = 0; s < tile.size(); ++s) {
            const Interval placed =
                zerin_profile::place(axis, tile.start_cycles[s], tile.end_cycles[s]);
            const std::size_t code = codes[tile.steps[s]];
            for (std::uint64_t at = placed.start; at < placed.end;) {
              const std::uint64_t bin = std::min<std::uint64_t>(at / width, bins - 1);
              const std::uint64_t bin_end = bin + 1 == bins ? placed.end : (bin + 1) * width;
              const std::uint64_t until = std::min(placed.end, bin_end);
              row[bin][code] += until - at;
              at = until;
            }
          }
        }
      },
      [&cycles](const Cells& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
          for (std::size_t k = 0; k < kCellCodes; ++k) {
            cycles[c][k] += cells[c][k];
          }
        }
      });
  std::vector<std::string> rows(row_count);
  for (std::size_t r = 0; r < row_count; ++r) {
    const std::size_t first = r * per_row;
    const std::size_t last = std::min(order.size(), first + per_row);
    const std::uint64_t capacity = width * (last - first);
    std::string& row = rows[r];
    row.resize(bins);
    for (std::size_t b = 0; b < bins; ++b) {
      std::array<std::uint64_t, kCellCodes>& cell = cycles[r * bins + b];
      std::uint64_t covered = 0;
      for (std::size_t k = 1; k < kCellCodes; ++k) {
        covered += cell[k];
      }
      cell[0] = covered < capacity ? capacity - covered : 0;
      const auto* const best = std::max_element(cell.begin(), cell.end());
      row[b] = static_cast<char>(kGapCell + (best - cell.begin()));
    }
  }
  Json first_tiles = Json::array();
  Json last_tiles = Json::array();
  for (std::size_t r = 0; r < row_count; ++r) {
    first_tiles.push_back(tiles[order[r * per_row]].physical_tile);
    last_tiles.push_back(tiles[order[std::min(order.size(), (r + 1) * per_row) - 1]].physical_tile);
  }
  // The barriers come in completion order, so their bins ascend.
  std::vector<std::uint64_t> released;
  for (const auto& barrier : barriers) {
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

Json group_json(const zerin_profile::GroupSummary& group) {
  return Json{
      {"name", clipped(group.name)},      {"samples", group.sample_count},
      {"tiles", group.tile_count},        {"phase_cycles", group.phase_cycles},
      {"work_cycles", group.work_cycles}, {"average_active_tiles", group.average_active_tiles},
      {"mean_cycles", group.mean_cycles}, {"p50_cycles", group.p50_cycles},
      {"p95_cycles", group.p95_cycles},   {"maximum_cycles", group.maximum_cycles}};
}

Json sample_json(const zerin_profile::SampleRecord& sample) {
  std::string metadata;
  for (const auto& entry : sample.metadata) {
    if (metadata.size() > kTextBytes) {
      break;  // enough for what is shown
    }
    metadata += (metadata.empty() ? "" : " ") + entry.name + "=" + entry.value;
  }
  return Json{{"tile", sample.physical_tile},
              {"offset", sample.offset},
              {"duration", sample.duration},
              {"epoch", sample.epoch},
              {"phase", sample.phase},
              {"kind", clipped(sample.kind)},
              {"operation", clipped(sample.operation)},
              {"kernel", clipped(sample.kernel)},
              {"metadata", clipped(metadata)}};
}

// The barriers for the charts, every k-th in completion order so that at most
// `points` remain; the last-arriving tiles counted over all of them.
Json barriers_json(const std::vector<zerin_profile::phases::BarrierArrival>& barriers,
                   const zerin_profile::ExchangeActivitySummary& summary, std::size_t top,
                   std::size_t points) {
  Json list = Json::array();
  std::map<std::uint32_t, std::size_t> last_counts;
  const std::size_t step = thinning(barriers.size(), points);
  for (std::size_t b = 0; b < barriers.size(); ++b) {
    const auto& barrier = barriers[b];
    ++last_counts[barrier.last_arriving_tile];
    if (b % step != 0) {
      continue;
    }
    list.push_back(Json{{"epoch", barrier.epoch},
                        {"phase", barrier.phase},
                        {"participants", barrier.participants},
                        {"first_arrival", barrier.first_arrival},
                        {"last_arrival", barrier.last_arrival},
                        {"last_exit", barrier.last_exit},
                        {"last_arriving_tile", barrier.last_arriving_tile},
                        {"spread_cycles", barrier.spread_cycles},
                        {"after_last_arrival_cycles", barrier.after_last_arrival_cycles}});
  }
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
  const Json roles{{"send_only", summary.estimated_send_work_cycles -
                                     summary.estimated_simultaneous_work_cycles},
                   {"receive_only", summary.estimated_receive_work_cycles -
                                        summary.estimated_simultaneous_work_cycles},
                   {"simultaneous", summary.estimated_simultaneous_work_cycles},
                   {"partner_busy", summary.estimated_partner_busy_work_cycles},
                   {"idle", summary.estimated_idle_work_cycles}};
  return Json{{"count", barriers.size()},
              {"list", std::move(list)},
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
  return Json{{"count", closed.size()}, {"list", std::move(list)}};
}

// The first `top` groups, with how many there are.
Json groups_json(const std::vector<zerin_profile::GroupSummary>& groups, std::size_t top) {
  Json list = Json::array();
  for (std::size_t g = 0; g < std::min(groups.size(), top); ++g) {
    list.push_back(group_json(groups[g]));
  }
  return Json{{"count", groups.size()}, {"list", std::move(list)}};
}

}  // namespace

nlohmann::ordered_json report_data(const CompactProfile& profile, const ReportOptions& options,
                                   Threads threads) {
  const zerin_profile::TimeAxis axis = zerin_profile::time_axis(profile, options.shared_clock);

  // Every group, so that the page can say how many it leaves out: the query
  // summarises them all before any limit anyway.
  zerin_profile::Query overall;
  overall.shared_clock = options.shared_clock;
  overall.sample_limit = options.longest_samples;
  const zerin_profile::QueryReport report = zerin_profile::query(profile, overall, threads);

  zerin_profile::Query compute = overall;
  compute.kind = StepKind::Compute;
  compute.sample_limit = 0;
  const zerin_profile::QueryReport kernels = zerin_profile::query(profile, compute, threads);

  std::vector<zerin_profile::phases::BarrierArrival> barriers =
      zerin_profile::phases::barrier_arrivals(profile, options.shared_clock, threads);
  // In completion order (of release), as the exchanges list them.
  std::sort(barriers.begin(), barriers.end(), [](const auto& left, const auto& right) {
    return std::tie(left.last_exit, left.epoch, left.phase) <
           std::tie(right.last_exit, right.epoch, right.phase);
  });
  const auto activity = zerin_profile::exchange_activity_summary(profile, threads);
  const auto phases = zerin_profile::phases::phase_work(profile, options.shared_clock, threads);

  Json samples = Json::array();
  for (const auto& sample : report.samples) {
    samples.push_back(sample_json(sample));
  }
  const std::uint64_t span = report.profile_span_cycles;
  return Json{
      {"profile", profile_facts(profile, options, axis, span)},
      {"heatmap",
       heatmap(profile, axis, span, options.heatmap_bins, options.heatmap_rows, barriers, threads)},
      {"kernels", groups_json(kernels.groups, options.top_groups)},
      {"barriers", barriers_json(barriers, activity, options.top_groups, options.chart_points)},
      {"phases", phases_json(phases, options.chart_points)},
      {"groups", groups_json(report.groups, options.top_groups)},
      {"samples", Json{{"count", report.matched_sample_count}, {"list", std::move(samples)}}},
  };
}

}  // namespace zerin_export

/*
 * Works out a trace's content in passes over the compact profile. First come the facts of each
 * step. Then the tiles are selected and ordered by physical number, and a parallel survey of each
 * tile counts its traced samples and assigns lanes where they overlap. Tracks and groups are built
 * in that order. Barrier arrivals inside the epoch and window get their scheduled exchange length
 * and lanes of their own. A last parallel pass bins compute-active cycles up to the last traced
 * end. traced_interval reads content's steps, axis, from and to, so these are filled before any
 * survey or binning. write_tile_chunks lets a caller encode chunks in parallel but write them in
 * order.
 */
#include "export/trace_content.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <numeric>
#include <queue>
#include <utility>

#include <fmt/format.h>

#include "core/kinds.h"
#include "profile/metadata.h"

namespace zerin_export {
namespace {

using zerin_profile::ProfileStep;
using zerin_profile::StepKind;

// 128-bit products keep cycles * 10^9 exact for every 64-bit cycle count.
__extension__ typedef unsigned __int128 Wide;  // NOLINT(modernize-use-using)

StepFacts step_facts(const ProfileStep& step, const std::optional<std::uint32_t>& epoch) {
  StepFacts facts;
  if (!step.kernel.empty()) {
    facts.name = step.kernel;
  } else if (!step.operation.empty()) {
    facts.name = step.operation;
  } else {
    facts.name = zerin_profile::step_kind_name(step.kind);
  }
  // An absent epoch option selects every step.
  facts.selected = !epoch || step.epoch == *epoch;
  facts.compute = step.kind == StepKind::Compute &&
                  !zerin_profile::has_metadata(step, zerin_profile::metadata::kActive,
                                               zerin_profile::metadata::kFalse) &&
                  step.kernel != zerin_profile::kRepeatRemainder;
  return facts;
}

// Returns the lane of every interval: the lowest lane whose last interval ends
// at or before its start, taking intervals by start (then by position).
std::vector<std::uint32_t> assign_lanes(const std::vector<Interval>& intervals,
                                        std::uint32_t& lane_count) {
  std::vector<std::size_t> order(intervals.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return intervals[a].start < intervals[b].start;
  });
  using Busy = std::pair<std::uint64_t, std::uint32_t>;  // (end, lane)
  // busy holds (end, lane) of the lanes in use, with the smallest end on top. free holds released
  // lanes, with the lowest on top, so a released lane is reused before a new one is opened.
  std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy;
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free;
  std::vector<std::uint32_t> lanes(intervals.size(), 0);
  // Reset here, it ends as the number of distinct lanes handed out; no intervals give 0.
  lane_count = 0;
  for (const std::size_t i : order) {
    // Releases each lane whose interval ends at or before this start, so touching intervals share
    // a lane. For example, [0,10), [5,8), [8,12) get lanes 0, 1, 1 and lane_count 2.
    while (!busy.empty() && busy.top().first <= intervals[i].start) {
      free.push(busy.top().second);
      busy.pop();
    }
    std::uint32_t lane = lane_count;
    if (!free.empty()) {
      lane = free.top();
      free.pop();
    } else {
      ++lane_count;
    }
    lanes[i] = lane;
    busy.emplace(intervals[i].end, lane);
  }
  return lanes;
}

// What the first pass learns of one selected tile.
struct TileSurvey {
  TileLanes lanes;  // empty: every sample on lane 0
  // 1 when the traced samples never overlap, so a tile with no traced samples still gets one
  // track.
  std::uint32_t lane_count = 1;
  // Traced samples of the tile; trace_content adds them to content.slices.
  std::size_t slices = 0;
  // Greatest end among the tile's traced samples; the largest over all tiles bounds the counter's
  // window.
  std::uint64_t last_end = 0;
};

// Scans first for the common case, where each traced sample starts at or after the previous traced
// one's end. Only when that fails are lanes assigned.
TileSurvey survey_tile(const TraceContent& content, const TileColumns& tile) {
  TileSurvey survey;
  bool ordered = true;
  std::uint64_t previous_end = 0;
  for (std::size_t s = 0; s < tile.size(); ++s) {
    const auto placed = traced_interval(content, tile, s);
    // Untraced samples neither break the order nor count.
    if (!placed) {
      continue;
    }
    ordered = ordered && placed->start >= previous_end;
    previous_end = placed->end;
    survey.last_end = std::max(survey.last_end, placed->end);
    ++survey.slices;
  }
  if (ordered) {
    return survey;
  }
  // Samples that are not in the trace stay on lane 0 and take no lane's time.
  std::vector<std::size_t> traced;
  std::vector<Interval> intervals;
  for (std::size_t s = 0; s < tile.size(); ++s) {
    if (const auto placed = traced_interval(content, tile, s)) {
      traced.push_back(s);
      intervals.push_back(*placed);
    }
  }
  // The lanes come back by position in traced and are spread back to sample indices.
  const std::vector<std::uint32_t> lanes = assign_lanes(intervals, survey.lane_count);
  survey.lanes.lane.assign(tile.size(), 0);
  for (std::size_t i = 0; i < traced.size(); ++i) {
    survey.lanes.lane[traced[i]] = lanes[i];
  }
  // Lists traced sample indices by placed start, with ties in profile order, so a lane-split tile
  // can be written sorted by start. Untraced samples are left out.
  std::vector<std::size_t> by_start(traced.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    return intervals[a].start < intervals[b].start;
  });
  survey.lanes.order.reserve(traced.size());
  for (const std::size_t i : by_start) {
    survey.lanes.order.push_back(traced[i]);
  }
  return survey;
}

// Adds the part of [start, end) inside the bins to `active` (partial bins)
// and `whole` (a difference array of bins covered entirely).
void add_to_bins(const CounterBins& bins, std::uint64_t start, std::uint64_t end,
                 std::vector<std::uint64_t>& active, std::vector<std::int64_t>& whole) {
  // Clamps the interval to the bins. The first and last bins it touches get their exact cycles;
  // bins strictly between get +1/-1 in the difference array. For example, with lower 0 and width
  // 10, [5,37) gives active[0] += 5, active[3] += 7, and whole marks bins 1–2 for 10 each: 32 in
  // all.
  const std::uint64_t lower = bins.start;
  const std::uint64_t upper = bins.start + bins.width * bins.active_cycles.size();
  start = std::max(start, lower);
  end = std::min(end, upper);
  if (start >= end) {
    return;
  }
  const std::uint64_t first = (start - lower) / bins.width;
  // end - 1 because end is exclusive: [5,30) ends in bin 2, not bin 3.
  const std::uint64_t last = (end - 1 - lower) / bins.width;
  if (first == last) {
    active[first] += end - start;
    return;
  }
  active[first] += lower + (first + 1) * bins.width - start;
  active[last] += end - (lower + last * bins.width);
  if (last > first + 1) {
    whole[first + 1] += 1;
    whole[last] -= 1;
  }
}

// Splits [from, window_end) into at most kCounterBins bins of one whole-cycle width.
// Compute-active traced cycles are summed per bin over all selected tiles, one chunk of tiles per
// task.
CounterBins counter_bins(const CompactProfile& profile, const TraceContent& content,
                         std::uint64_t window_end, Threads threads) {
  CounterBins bins;
  bins.start = content.from;
  // A window ending at or before from gives no bins, and counter_points then gives no points.
  const std::uint64_t length = window_end > content.from ? window_end - content.from : 0;
  if (length == 0) {
    return bins;
  }
  // Width is the length divided by the bin limit, rounded up. For example, length 10000 gives
  // width 3 and 3334 bins, whose last bin reaches cycle 10002, past window_end.
  bins.width = std::max<std::uint64_t>(1, (length + kCounterBins - 1) / kCounterBins);
  bins.active_cycles.assign((length + bins.width - 1) / bins.width, 0);

  struct Partial {
    std::vector<std::uint64_t> active;
    std::vector<std::int64_t> whole;
  };
  const std::size_t count = bins.active_cycles.size();
  // Integer sums: the order of the chunks cannot change them.
  Partial total{std::vector<std::uint64_t>(count), std::vector<std::int64_t>(count + 1)};
  zerin_profile::run_chunks(
      profile, threads,
      [&](const Chunk& chunk) {
        Partial partial{std::vector<std::uint64_t>(count), std::vector<std::int64_t>(count + 1)};
        for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
          // first_track is already filled when this runs, so its presence marks a selected tile.
          if (!content.first_track[chunk.first_tile + i]) {
            continue;
          }
          const TileColumns& tile = chunk.tiles[i];
          for (std::size_t s = 0; s < tile.size(); ++s) {
            // Only steps whose facts mark them as compute feed the counter.
            if (!content.steps[tile.steps[s]].compute) {
              continue;
            }
            if (const auto placed = traced_interval(content, tile, s)) {
              add_to_bins(bins, placed->start, placed->end, partial.active, partial.whole);
            }
          }
        }
        return partial;
      },
      [&total](Partial&& partial) {
        for (std::size_t b = 0; b < partial.active.size(); ++b) {
          total.active[b] += partial.active[b];
          total.whole[b] += partial.whole[b];
        }
      });
  // The prefix sum of the difference array gives how many samples cover each bin entirely, and
  // each adds a full width. covering never goes below 0, since every -1 sits after its +1.
  std::int64_t covering = 0;
  for (std::size_t b = 0; b < count; ++b) {
    covering += total.whole[b];
    bins.active_cycles[b] = total.active[b] + static_cast<std::uint64_t>(covering) * bins.width;
  }
  return bins;
}

// Checks the clock, the window, the tiles and the epoch in that order, and returns the first
// failure.
std::optional<Error> check_options(const CompactProfile& profile, const TraceOptions& options) {
  if (profile.clock_hz() == 0) {
    return Error{
        "the profile's clock is 0 Hz, so its cycles cannot be placed in time: a trace needs "
        "the clock frequency"};
  }
  if (options.from && options.to && *options.from >= *options.to) {
    return Error{fmt::format("the window is empty: from cycle {} is not below to cycle {}",
                             *options.from, *options.to)};
  }
  // Erasing every physical number in the profile leaves the requested tiles it lacks.
  std::set<std::uint32_t> missing = options.tiles;
  for (const TileColumns& tile : profile.tiles()) {
    missing.erase(tile.physical_tile);
  }
  if (!missing.empty()) {
    std::string list;
    std::size_t listed = 0;
    for (const std::uint32_t tile : missing) {
      // Names at most 8 tiles, ascending in set order. For example, tiles 1 and 2 missing from 10
      // give "tiles 1, 2 are not in the profile (10 tiles)".
      if (listed++ == 8) {
        list += ", ...";
        break;
      }
      list += (list.empty() ? "" : ", ") + std::to_string(tile);
    }
    return Error{fmt::format("tile{} {} {} not in the profile ({} tiles)",
                             missing.size() == 1 ? "" : "s", list,
                             missing.size() == 1 ? "is" : "are", profile.tiles().size())};
  }
  if (options.epoch) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> epochs;  // the least and greatest
    for (const ProfileStep& step : profile.steps()) {
      // Returns at the first step of the epoch. Reaching the end means every step was scanned, so
      // the range of epochs present can be named.
      if (step.epoch == *options.epoch) {
        return std::nullopt;
      }
      epochs = epochs ? std::pair{std::min(epochs->first, step.epoch),
                                  std::max(epochs->second, step.epoch)}
                      : std::pair{step.epoch, step.epoch};
    }
    return Error{
        epochs ? fmt::format("epoch {} is not in the profile (its epochs are {} to {})",
                             *options.epoch, epochs->first, epochs->second)
               : fmt::format("epoch {} is not in the profile (it has no steps)", *options.epoch)};
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz) {
  // For example, 3 cycles at 500 MHz give 3e9 / 5e8 = 6 ns, and 1 cycle at 3 GHz gives floor(1e9 /
  // 3e9) = 0.
  return static_cast<std::uint64_t>(Wide{cycles} * 1'000'000'000U / clock_hz);
}

Result<TraceContent> trace_content(const CompactProfile& profile, const TraceOptions& options,
                                   Threads threads) {
  if (auto failure = check_options(profile, options)) {
    return std::move(*failure);
  }
  TraceContent content;
  content.axis = zerin_profile::time_axis(profile, options.shared_clock);
  content.clock_hz = profile.clock_hz();
  content.from = options.from.value_or(0);
  content.to = options.to;
  content.steps.reserve(profile.steps().size());
  for (const ProfileStep& step : profile.steps()) {
    content.steps.push_back(step_facts(step, options.epoch));
  }

  const std::span<const TileColumns> tiles = profile.tiles();
  // Tracks by physical number, repeats in profile order.
  std::vector<std::size_t> order;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (options.tiles.empty() || options.tiles.contains(tiles[t].physical_tile)) {
      order.push_back(t);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tiles[a].physical_tile < tiles[b].physical_tile;
  });
  // first_track serves as the selection mask during the survey. Here 0 only marks a selected tile;
  // its real track index replaces it below.
  content.first_track.assign(tiles.size(), std::nullopt);
  for (const std::size_t t : order) {
    content.first_track[t] = 0;  // selected; placed below
  }

  std::vector<TileSurvey> surveys(tiles.size());
  // Each call writes the survey entries of its own chunk's tiles.
  zerin_profile::for_each_chunk(profile, threads, [&](const Chunk& chunk) {
    for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
      const std::size_t t = chunk.first_tile + i;
      if (content.first_track[t]) {
        surveys[t] = survey_tile(content, chunk.tiles[i]);
      }
    }
  });

  std::uint64_t last_end = 0;
  content.lanes.resize(tiles.size());
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::size_t t = order[position];
    const std::uint32_t physical = tiles[t].physical_tile;
    std::size_t repeat = 1;
    // Counts earlier tiles in order with the same physical number, which the stable sort kept
    // adjacent. For example, the second tile 5 becomes "tile 5 (2)".
    for (std::size_t p = position; p > 0 && tiles[order[p - 1]].physical_tile == physical; --p) {
      ++repeat;
    }
    const std::string name = repeat == 1 ? fmt::format("tile {}", physical)
                                         : fmt::format("tile {} ({})", physical, repeat);
    // A group opens every kTilesPerGroup positions of order and is named by its first and last
    // tiles' physical numbers. The last group may hold fewer.
    if (position % kTilesPerGroup == 0) {
      const std::size_t last = std::min(order.size(), position + kTilesPerGroup) - 1;
      content.groups.push_back(
          {fmt::format("tiles {}-{}", physical, tiles[order[last]].physical_tile),
           content.tracks.size(), content.tracks.size()});
    }
    content.first_track[t] = content.tracks.size();
    TileSurvey& survey = surveys[t];
    // A tile's lanes are consecutive tracks, so lane L is tracks[first_track + L].
    for (std::uint32_t lane = 0; lane < survey.lane_count; ++lane) {
      content.tracks.push_back(
          {t, lane, lane == 0 ? name : fmt::format("{} lane {}", name, lane + 1)});
    }
    // Extended after each tile so the open group always ends past its latest track.
    content.groups.back().last_track = content.tracks.size();
    content.lanes[t] = std::move(survey.lanes);
    content.slices += survey.slices;
    last_end = std::max(last_end, survey.last_end);
  }

  // Only the schedule comes from the exchanges' barriers: every time of a
  // slice is the arrivals'.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> schedules;
  // Keyed by (epoch, phase). emplace keeps the first schedule when a key repeats.
  for (const zerin_profile::ExchangeBoundary& exchange :
       zerin_profile::exchange_boundaries(profile, threads)) {
    if (exchange.scheduled_event_cycles) {
      schedules.emplace(std::pair(exchange.epoch, exchange.phase),
                        *exchange.scheduled_event_cycles);
    }
  }
  for (const BarrierArrival& barrier :
       zerin_profile::phases::barrier_arrivals(profile, options.shared_clock, threads)) {
    const bool in_epoch = !options.epoch || barrier.epoch == *options.epoch;
    // For example, with from = 100, a barrier from 90 to 100 is dropped and one from 90 to 101 is
    // kept. A first arrival at or past to drops it.
    const bool in_window =
        (barrier.last_exit > content.from || barrier.first_arrival >= content.from) &&
        (!content.to || barrier.first_arrival < *content.to);
    if (in_epoch && in_window) {
      const auto schedule = schedules.find(std::pair(barrier.epoch, barrier.phase));
      content.barriers.push_back(
          {barrier, schedule == schedules.end() ? std::nullopt : std::optional(schedule->second),
           0});
    }
  }
  // Sorted by first arrival, with last exit, epoch and phase breaking ties. assign_lanes then
  // takes the spans in this order.
  std::sort(content.barriers.begin(), content.barriers.end(),
            [](const BarrierSlice& a, const BarrierSlice& b) {
              return std::tie(a.barrier.first_arrival, a.barrier.last_exit, a.barrier.epoch,
                              a.barrier.phase) < std::tie(b.barrier.first_arrival,
                                                          b.barrier.last_exit, b.barrier.epoch,
                                                          b.barrier.phase);
            });
  std::vector<Interval> spans;
  spans.reserve(content.barriers.size());
  for (const BarrierSlice& slice : content.barriers) {
    spans.push_back({slice.barrier.first_arrival, slice.barrier.last_exit});
  }
  // Barriers get lanes of their own, counted in barrier_lanes. For example, [0,10) and [5,8) need
  // 2, and no barriers give 0.
  const auto lanes = assign_lanes(spans, content.barrier_lanes);
  for (std::size_t b = 0; b < lanes.size(); ++b) {
    content.barriers[b].lane = lanes[b];
  }

  // The counter stops at the last traced end, or at to when that is earlier. With no traced
  // samples last_end is 0, so there are no bins.
  const std::uint64_t window_end = content.to ? std::min(*content.to, last_end) : last_end;
  content.counter = counter_bins(profile, content, window_end, threads);
  return content;
}

std::vector<CounterPoint> counter_points(const CounterBins& bins) {
  std::vector<CounterPoint> points;
  // Runs one past the last bin to add a closing 0. Bins that repeat the previous mean merge into
  // one point. For example, start 10, width 2 and active {4, 4, 1} give (10, 2), (14, 0.5), (16,
  // 0).
  for (std::size_t b = 0; b <= bins.active_cycles.size() && !bins.active_cycles.empty(); ++b) {
    const double tiles =
        b < bins.active_cycles.size()
            ? static_cast<double>(bins.active_cycles[b]) / static_cast<double>(bins.width)
            : 0.0;
    if (points.empty() || points.back().tiles != tiles) {
      points.push_back({bins.start + b * bins.width, tiles});
    }
  }
  return points;
}

void write_tile_chunks(std::ostream& out, const CompactProfile& profile, Threads threads,
                       const std::function<void(const Chunk&, std::string&)>& encode) {
  // Once the stream fails, later chunks are neither encoded nor written.
  std::atomic<bool> failed = !out;
  zerin_profile::run_chunks(
      profile, threads,
      [&](const Chunk& chunk) {
        std::string buffer;
        // Encoding is skipped once the stream has failed, so an empty buffer goes to the writer,
        // which skips it too.
        if (!failed.load()) {
          encode(chunk, buffer);
        }
        return buffer;
      },
      [&](std::string&& buffer) {
        if (!failed.load()) {
          out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          // The stream is checked after each write, so one failed write stops every later one.
          failed = !out;
        }
      });
}

}  // namespace zerin_export

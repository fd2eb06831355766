// What a trace of a profile shows, shared by the two trace formats: which
// samples are in it, the tracks they go on, the barrier slices, the counter of
// compute-active tiles, and the facts worked out once per step.
//
// Samples are placed on the query engine's time axis (time_base.h: cropped
// unless the tiles share one clock). A sample is in the trace when its tile
// and epoch are selected, its placed length is not 0 (a sample dropped by the
// crop, or of zero length, is in no analysis either) and it overlaps the
// window [from, to); it keeps its whole extent, so a slice may reach past the
// window's edges. Barriers are selected by epoch and window alike; a barrier
// is drawn as its tiles arrived at it (phases/arrivals.h), from its first
// arrival to its last exit.
//
// Tracks: one per physical tile, named "tile N" (a physical number that
// repeats gives "tile N (2)"), ordered by physical number and grouped 64 at a
// time under "tiles A-B". Viewers draw the slices of one track as a stack, so
// a tile whose samples overlap on the axis (a producer's fault, or a counter
// that wrapped more than once) gets extra lanes "tile N lane 2", ...; each
// sample goes to the lowest lane free at its start. Barriers that overlap get
// lanes the same way. Every track name is unique: viewers merge siblings of
// equal names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/chunk_loop.h"
#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/exchange.h"
#include "profile/phases/arrivals.h"
#include "profile/time_base.h"

namespace zerin_export {

using zerin_profile::Chunk;
using zerin_profile::CompactProfile;
using zerin_profile::Error;
using zerin_profile::Interval;
using zerin_profile::Result;
using zerin_profile::Threads;
using zerin_profile::TileColumns;
using zerin_profile::TimeAxis;
using zerin_profile::phases::BarrierArrival;

// What to put in a trace.
struct TraceOptions {
  bool shared_clock = false;           // no crop, as in every analysis
  std::optional<std::uint64_t> from;   // cycles on the axis; absent: from 0
  std::optional<std::uint64_t> to;     // cycles on the axis; absent: to the last end
  std::set<std::uint32_t> tiles;       // physical tiles; empty: every tile
  std::optional<std::uint32_t> epoch;  // only steps and barriers of this epoch
  std::string title = "profile";       // name of the trace's top track or process
};

// Tiles per track group.
inline constexpr std::size_t kTilesPerGroup = 64;

// Most bins of the compute-active counter; a bin is a whole number of cycles.
inline constexpr std::size_t kCounterBins = 4096;

// Returns floor(cycles * 10^9 / clock_hz), exact for every input; clock_hz
// must not be 0.
std::uint64_t cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz);

// The facts of one step that a trace needs.
struct StepFacts {
  std::string name;       // the kernel, else the operation, else the kind's text
  bool selected = false;  // of the selected epoch (any step without --epoch)
  bool compute = false;   // compute that counts: not "active" = "false", not a repeat remainder
};

// One track of samples: one lane of one tile.
struct SampleTrack {
  std::size_t tile = 0;    // index into the profile's tiles
  std::uint32_t lane = 0;  // 0: the tile's own track
  std::string name;
};

// A group of consecutive sample tracks, [first_track, last_track).
struct TrackGroup {
  std::string name;
  std::size_t first_track = 0;
  std::size_t last_track = 0;
};

// Where the samples of a tile with overlapping samples go.
struct TileLanes {
  std::vector<std::uint32_t> lane;  // by sample
  std::vector<std::size_t> order;   // the samples by start, to write them in
};

// A barrier occurrence on the axis and the lane it is drawn on.
struct BarrierSlice {
  BarrierArrival barrier;
  // The exchange's length as scheduled (ExchangeBoundary); absent when unknown.
  std::optional<std::uint64_t> scheduled_event_cycles;
  std::uint32_t lane = 0;
};

// Compute-active cycles summed per bin of [start, start + width * bins).
struct CounterBins {
  std::uint64_t start = 0;
  std::uint64_t width = 1;
  std::vector<std::uint64_t> active_cycles;

  bool operator==(const CounterBins&) const = default;
};

struct TraceContent {
  TimeAxis axis;
  std::uint64_t clock_hz = 0;
  std::uint64_t from = 0;           // the window, on the axis
  std::optional<std::uint64_t> to;  // absent: open
  std::vector<StepFacts> steps;     // by step id
  std::vector<SampleTrack> tracks;
  std::vector<TrackGroup> groups;
  // By tile index: the index of the tile's lane 0 in `tracks`; absent for a
  // tile that is not selected.
  std::vector<std::optional<std::size_t>> first_track;
  // By tile index: the lanes of a tile whose samples overlap; empty for the
  // others, whose samples are all on lane 0 in profile order.
  std::vector<TileLanes> lanes;
  std::vector<BarrierSlice> barriers;  // by first arrival
  std::uint32_t barrier_lanes = 0;
  CounterBins counter;
  std::size_t slices = 0;  // samples in the trace
};

// What a written trace holds.
struct TraceSummary {
  std::size_t tile_tracks = 0;  // tracks of samples, lanes included
  std::size_t slices = 0;       // sample slices
  std::size_t barrier_slices = 0;
  std::size_t counter_points = 0;

  // Slices, barriers and counter points: the events of the trace.
  std::size_t events() const { return slices + barrier_slices + counter_points; }

  bool operator==(const TraceSummary&) const = default;
};

// One value of the compute-active counter, held until the next point.
struct CounterPoint {
  std::uint64_t cycle = 0;  // on the axis
  double tiles = 0.0;       // mean number of compute-active tiles in the bin

  bool operator==(const CounterPoint&) const = default;
};

// Returns the counter's points: one at the start of every bin whose mean
// differs from the previous bin's, and a last one at 0 where the bins end.
// Empty for no bins.
std::vector<CounterPoint> counter_points(const CounterBins& bins);

// Returns what the trace of the profile shows, or an error when the clock is
// 0 (cycles cannot be placed in time), the window is empty, or a selected
// tile or epoch is not in the profile (no step has the epoch). Identical for
// any number of threads.
Result<TraceContent> trace_content(const CompactProfile& profile, const TraceOptions& options,
                                   Threads threads = {});

// Returns the placed interval of sample `sample` of a selected tile when the
// sample is in the trace.
inline std::optional<Interval> traced_interval(const TraceContent& content, const TileColumns& tile,
                                               std::size_t sample) {
  if (!content.steps[tile.steps[sample]].selected) {
    return std::nullopt;
  }
  const Interval placed =
      zerin_profile::place(content.axis, tile.start_cycles[sample], tile.end_cycles[sample]);
  if (placed.end <= placed.start || placed.end <= content.from ||
      (content.to && placed.start >= *content.to)) {
    return std::nullopt;
  }
  return placed;
}

// Calls encode(chunk, buffer) for every chunk of tiles (chunk_loop.h) on up
// to `threads` threads and writes the buffers to `out` in chunk order, so the
// output is the same with any number of threads and only a few chunks'
// buffers are ever held in memory. Stops early when the stream fails.
void write_tile_chunks(std::ostream& out, const CompactProfile& profile, Threads threads,
                       const std::function<void(const Chunk&, std::string&)>& encode);

}  // namespace zerin_export

// The summary of a .zpc tile (docs/zpc-format.md, "Summary"): what lets a
// reader place the tile on the time axis from the index alone, without a
// sample. The axis is only known once every tile's first start is (its origin
// is the earliest, its crop the spread), so the summary holds what serves any
// axis: every sample's start relative to the tile's first start, modulo 2^32,
// for the samples nearest that first start on the counter's circle (the
// `edges`: those with the smallest relative starts, and those with the
// largest, which a wrap puts before it), and for the rest only their range of
// relative starts and their latest relative end.
//
// With the tile's distance d from the origin, a sample at relative start r
// lies at (r + d) mod 2^32 on the axis. The rest neither wraps nor meets the
// crop when d + its largest relative start stays below 2^32 and d + its least
// relative start is at or past the crop; then the edges, placed one by one,
// give the span and the crop's dropped and cut samples exactly. Otherwise the
// summary cannot say, and a reader counts over the samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "io/zpc_format.h"

namespace zerin_io {

// One sample of a tile's summary: its start relative to the tile's first
// start and its duration, both modulo 2^32.
struct ZpcEdge {
  std::uint32_t relative_start = 0;
  std::uint32_t duration = 0;

  bool operator==(const ZpcEdge&) const = default;
};

struct ZpcTileSummary {
  // The samples nearest the first start, by relative start (then duration).
  std::vector<ZpcEdge> edges;
  // The tile's other samples: how many, their least and largest relative
  // start and their latest relative end (relative start + duration); the
  // three are 0 when there are none.
  std::uint64_t rest_count = 0;
  std::uint32_t rest_least_start = 0;
  std::uint32_t rest_most_start = 0;
  std::uint64_t rest_latest_end = 0;

  bool operator==(const ZpcTileSummary&) const = default;
};

// Builds the summary of one tile from its samples, given in order in pieces
// of any size; finish() returns it and starts over. Each sample costs a
// comparison or two, and a step of a small heap while it is among the
// edges.
class ZpcSummaryBuilder {
 public:
  // Edges kept on either side of the first start: the least relative
  // starts, and the largest of those in the upper half of the circle.
  static constexpr std::size_t kEdgesPerSide = 16;

  void add(const zpc::Columns& samples);
  ZpcTileSummary finish();

 private:
  void add_one(std::uint32_t relative_start, std::uint32_t duration);
  void add_high(ZpcEdge edge);
  void add_rest(ZpcEdge edge);

  std::optional<std::uint32_t> first_start_;
  // A max-heap of the least relative starts, and a min-heap of the largest.
  std::array<ZpcEdge, kEdgesPerSide> low_{};
  std::size_t low_size_ = 0;
  std::array<ZpcEdge, kEdgesPerSide> high_{};
  std::size_t high_size_ = 0;
  ZpcTileSummary rest_;
};

}  // namespace zerin_io

// The summary of a .zpc tile, and the axis figures a reader takes from it;
// see zpc_summary.h.
#include "io/zpc_summary.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "io/zpc_reader.h"

namespace zerin_io {
namespace {

// Relative starts from here on are kept among the high edges: only they can
// wrap to before the first start of a tile less than 2^31 cycles from the
// origin, as tiles are (time_base.h). A sample of the rest that wraps all the
// same makes the summary unable to say, never wrong.
constexpr std::uint32_t kUpperHalf = std::uint32_t{1} << 31U;

// Orders the low side as a max-heap on relative start, so its top (index 0) is its latest start,
// the first to be pushed out by an earlier edge.
bool starts_before(const ZpcEdge& a, const ZpcEdge& b) {
  return a.relative_start < b.relative_start;
}
// Orders the high side as a min-heap, so its top is its earliest start, the first to leave for the
// rest when a later one comes.
bool starts_after(const ZpcEdge& a, const ZpcEdge& b) {
  return a.relative_start > b.relative_start;
}

}  // namespace

// Starts are measured from the first start the builder has seen, which is kept across calls until
// finish(); so blocks must be added in sample order, and an empty block changes nothing.
void ZpcSummaryBuilder::add(const zpc::Columns& samples) {
  const std::size_t count = samples.start_cycles.size();
  if (count == 0) {
    return;
  }
  if (!first_start_) {
    first_start_ = samples.start_cycles[0];
  }
  const std::uint32_t first = *first_start_;
  for (std::size_t s = 0; s < count; ++s) {
    // Unsigned subtraction wraps modulo 2^32, as the counter does.
    add_one(static_cast<std::uint32_t>(samples.start_cycles[s] - first),
            static_cast<std::uint32_t>(samples.end_cycles[s] - samples.start_cycles[s]));
  }
}

// Keeps the kEdgesPerSide smallest relative starts on the low side; a larger edge, or one it
// displaces, goes on to add_high, so every sample ends up counted somewhere.
void ZpcSummaryBuilder::add_one(std::uint32_t relative_start, std::uint32_t duration) {
  const ZpcEdge edge{relative_start, duration};
  if (low_size_ < kEdgesPerSide) {
    low_[low_size_++] = edge;
    std::push_heap(low_.begin(), low_.begin() + static_cast<std::ptrdiff_t>(low_size_),
                   starts_before);
    return;
  }
  // A start equal to the low side's largest also goes on, leaving the low side as it is.
  if (relative_start >= low_[0].relative_start) {
    add_high(edge);
    return;
  }
  // The edge takes the place of the low side's largest, which moves on.
  std::pop_heap(low_.begin(), low_.end(), starts_before);
  const ZpcEdge moved = low_.back();
  low_.back() = edge;
  std::push_heap(low_.begin(), low_.end(), starts_before);
  add_high(moved);
}

void ZpcSummaryBuilder::add_high(ZpcEdge edge) {
  // Only starts of 2^31 or more may be kept as high edges; a smaller one goes straight into the
  // rest.
  if (edge.relative_start < kUpperHalf) {
    add_rest(edge);
    return;
  }
  if (high_size_ < kEdgesPerSide) {
    high_[high_size_++] = edge;
    std::push_heap(high_.begin(), high_.begin() + static_cast<std::ptrdiff_t>(high_size_),
                   starts_after);
    return;
  }
  // When full, the high side keeps the kEdgesPerSide latest starts; one no later than its earliest
  // joins the rest.
  if (edge.relative_start <= high_[0].relative_start) {
    add_rest(edge);
    return;
  }
  std::pop_heap(high_.begin(), high_.end(), starts_after);
  const ZpcEdge moved = high_.back();
  high_.back() = edge;
  std::push_heap(high_.begin(), high_.end(), starts_after);
  add_rest(moved);
}

void ZpcSummaryBuilder::add_rest(ZpcEdge edge) {
  // Widened to 64 bits so a start near 2^32 plus a long duration cannot wrap: start 0xFFFFFF00
  // lasting 0x200 ends at 0x100000100.
  const std::uint64_t end = std::uint64_t{edge.relative_start} + edge.duration;
  // The first edge in the rest sets all three bounds, since there is nothing yet to compare them
  // with.
  if (rest_.rest_count == 0) {
    rest_.rest_least_start = edge.relative_start;
    rest_.rest_most_start = edge.relative_start;
    rest_.rest_latest_end = end;
  } else {
    rest_.rest_least_start = std::min(rest_.rest_least_start, edge.relative_start);
    rest_.rest_most_start = std::max(rest_.rest_most_start, edge.relative_start);
    rest_.rest_latest_end = std::max(rest_.rest_latest_end, end);
  }
  ++rest_.rest_count;
}

// Edges come out sorted by start, then by duration, whatever their heap order; the builder is then
// reset, first start included, so the next tile starts afresh.
ZpcTileSummary ZpcSummaryBuilder::finish() {
  ZpcTileSummary summary = rest_;
  summary.edges.assign(low_.begin(), low_.begin() + static_cast<std::ptrdiff_t>(low_size_));
  summary.edges.insert(summary.edges.end(), high_.begin(),
                       high_.begin() + static_cast<std::ptrdiff_t>(high_size_));
  std::sort(summary.edges.begin(), summary.edges.end(), [](const ZpcEdge& a, const ZpcEdge& b) {
    return a.relative_start != b.relative_start ? a.relative_start < b.relative_start
                                                : a.duration < b.duration;
  });
  *this = ZpcSummaryBuilder();
  return summary;
}

std::optional<ZpcAxisFigures> summary_figures(const ZpcIndex& index, bool shared_clock) {
  // A summary list whose length differs from the tile count is treated as missing.
  if (!index.summaries || index.summaries->size() != index.tiles.size()) {
    return std::nullopt;
  }
  std::vector<std::optional<std::uint32_t>> first_starts(index.tiles.size());
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    first_starts[t] = first_start(index, t);
  }
  ZpcAxisFigures figures;
  figures.axis = zerin_profile::time_axis(first_starts, shared_clock);
  // The entry span is the crop of the per-tile axis, whatever shared_clock is.
  figures.entry_span_cycles = zerin_profile::time_axis(first_starts, false).crop;
  const std::uint64_t crop = figures.axis.crop;
  std::uint64_t latest = 0;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    if (!first_starts[t]) {
      continue;
    }
    const ZpcTileSummary& summary = (*index.summaries)[t];
    const auto distance = static_cast<std::uint32_t>(*first_starts[t] - figures.axis.origin);
    if (summary.rest_count != 0) {
      // Example: a most start of 0xFFFFFFF0 with a distance of 0x20 passes 2^32 - 1, so a rest
      // sample may have wrapped.
      const bool wraps =
          summary.rest_most_start > std::numeric_limits<std::uint32_t>::max() - distance;
      // A rest sample starting before the crop may be dropped or cut, and the rest keeps no
      // per-sample ends that could tell which.
      const bool cropped = std::uint64_t{summary.rest_least_start} + distance < crop;
      if (wraps || cropped) {
        return std::nullopt;  // only the samples can say
      }
      latest = std::max(latest, summary.rest_latest_end + distance);
    }
    for (const ZpcEdge& edge : summary.edges) {
      // Shifted modulo 2^32 as the counter wraps. With a crop of 100, an edge at 90 lasting 5 ends
      // at 95 and is dropped; one lasting 20 ends at 110 and is cut. A zero-duration edge counts
      // as neither.
      const std::uint64_t start = static_cast<std::uint32_t>(edge.relative_start + distance);
      const std::uint64_t end = start + edge.duration;
      latest = std::max(latest, end);
      if (edge.duration != 0 && start < crop) {
        ++(end <= crop ? figures.effect.dropped_samples : figures.effect.cut_samples);
      }
    }
  }
  // The span is measured from the crop, and is zero when every sample ends by it.
  figures.span_cycles = latest > crop ? latest - crop : 0;
  return figures;
}

}  // namespace zerin_io

// The common time axis of a profile, and the small measures the analyses share.
//
// Every tile stamps its samples with its own free-running 32-bit counter, which
// wraps and is not aligned with the other tiles. Samples are placed on one axis:
//
//   origin      the earliest first-sample start over all tiles (cycle_origin),
//               found with signed 32-bit deltas so a wrap between tiles is fine;
//   raw offset  (start_cycle - origin) mod 2^32, widened to 64 bits;
//   raw end     raw offset + duration, never wrapped back (at most 2^33 - 2);
//   crop        when tiles do not share one clock, the initial sample entry
//               span is cut from the front: offset and end each lose the crop,
//               floored at 0. A sample wholly inside the cropped span becomes
//               [0, 0); one that straddles its edge keeps only its later part.
//
// Intervals are half-open: [start, end) covers start but not end.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/compact_profile.h"
#include "profile/metadata.h"

namespace zerin_profile {

// A half-open span of cycles on the time axis; start <= end.
struct Interval {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  auto operator<=>(const Interval&) const = default;  // NOLINT(modernize-use-nullptr)
};

// Where the axis starts and how much of its front is cut away.
struct TimeAxis {
  std::uint32_t origin = 0;
  std::uint64_t crop = 0;

  bool operator==(const TimeAxis&) const = default;
};

// Returns end_cycle - start_cycle modulo 2^32; 0 when they are equal.
std::uint32_t duration(const CycleSample& sample);

// Returns the earliest first-sample start of all tiles; 0 when no tile has a
// sample. Only first samples count. Assumes all first samples start within
// 2^31 - 1 cycles of the earliest; a tile 2^31 or more after the reference
// (the first non-empty tile) is read as lying before it.
std::uint32_t cycle_origin(const ProfileReport& report);

// Returns the largest (first-sample start - shared_base) mod 2^32 over the
// tiles that have samples; 0 when none has. With the origin as base, this is
// the time from the first tile to start recording to the last.
std::uint64_t initial_sample_entry_span(const ProfileReport& report, std::uint32_t shared_base);

// The same two over a compact profile.
std::uint32_t cycle_origin(const CompactProfile& profile);
std::uint64_t initial_sample_entry_span(const CompactProfile& profile, std::uint32_t shared_base);

// Returns the axis of a profile: its origin, and the initial sample entry span
// as crop unless the tiles share one clock (then the crop is 0).
TimeAxis time_axis(const ProfileReport& report, bool shared_clock);
TimeAxis time_axis(const CompactProfile& profile, bool shared_clock);

// The same from each tile's first-sample start in profile order (absent for a
// tile without samples), for a reader that knows them without the samples.
TimeAxis time_axis(std::span<const std::optional<std::uint32_t>> first_starts, bool shared_clock);

// Returns [raw offset, raw end) of a sample from the origin, without crop.
// Inline, with crop_interval and place: every pass over the samples calls them.
Interval raw_interval(const CycleSample& sample, std::uint32_t origin);
inline Interval raw_interval(std::uint32_t start_cycle, std::uint32_t end_cycle,
                             std::uint32_t origin) {
  // Unsigned subtraction wraps modulo 2^32, which is the counter's own wrap;
  // the casts say so where the result widens.
  // NOLINTBEGIN(readability-redundant-casting)
  const std::uint64_t raw_offset = static_cast<std::uint32_t>(start_cycle - origin);
  return Interval{raw_offset, raw_offset + static_cast<std::uint32_t>(end_cycle - start_cycle)};
  // NOLINTEND(readability-redundant-casting)
}

// Returns the interval with `crop` cut from the front, each end floored at 0.
inline Interval crop_interval(Interval raw, std::uint64_t crop) {
  const auto floored = [crop](std::uint64_t value) { return value > crop ? value - crop : 0; };
  return Interval{floored(raw.start), floored(raw.end)};
}

// Returns the sample's cropped [offset, end) on the axis.
Interval place(const TimeAxis& axis, const CycleSample& sample);
inline Interval place(const TimeAxis& axis, std::uint32_t start_cycle, std::uint32_t end_cycle) {
  return crop_interval(raw_interval(start_cycle, end_cycle, axis.origin), axis.crop);
}

// What the crop of an axis did to a profile's samples, so that a report can say
// how much of the profile it left out. Zero-length samples are neither: they
// have nothing to lose.
struct CropEffect {
  std::size_t dropped_samples = 0;  // wholly inside the cropped span: placed at [0, 0)
  std::size_t cut_samples = 0;      // straddling its edge: only the later part is kept

  bool operator==(const CropEffect&) const = default;
};

// Returns how many samples the axis's crop dropped and cut; both 0 without a
// crop.
CropEffect crop_effect(const CompactProfile& profile, const TimeAxis& axis);
CropEffect crop_effect(const ProfileReport& report, const TimeAxis& axis);

// Returns cycles * 1000 / clock_hz in 64-bit floats; 0.0 when clock_hz is 0.
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);

}  // namespace zerin_profile

/*
 * Places samples from tiles whose free-running 32-bit counters wrap and are not aligned onto one
 * axis. origin_of and entry_span_of work only on each tile's first-sample start, which the
 * first_starts overloads gather from a ProfileReport or a CompactProfile. That lets the two
 * profile forms and a bare list of starts build the same TimeAxis. place and crop_effect then
 * apply an axis to single samples, and origin must be found before the crop because the entry span
 * is measured from it.
 */
#include "profile/time_base.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace zerin_profile {

std::uint32_t duration(const CycleSample& sample) {
  // Unsigned subtraction wraps modulo 2^32, which is the counter's own wrap.
  return static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
}

namespace {

// The origin and entry span of any profile, from each tile's first-sample
// start (absent for a tile without samples), in profile order.
std::uint32_t origin_of(std::span<const std::optional<std::uint32_t>> first_starts) {
  // The reference is the first non-empty tile's start. minimum_delta starts at 0, so the reference
  // counts as a candidate. With starts 5 then kBeforeWrap, the second delta is -25 and the origin
  // wraps back to kBeforeWrap.
  std::optional<std::uint32_t> reference;
  std::int32_t minimum_delta = 0;
  for (const std::optional<std::uint32_t> start : first_starts) {
    if (!start) {
      continue;
    }
    if (!reference) {
      reference = start;
    }
    // The wrapped difference read as two's complement places the tile up to
    // 2^31 - 1 cycles after or 2^31 cycles before the reference.
    const auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(*start - *reference));
    minimum_delta = std::min(minimum_delta, delta);
  }
  if (!reference) {
    return 0;
  }
  // Adding the negative delta as an unsigned value gives reference + minimum_delta modulo 2^32.
  return static_cast<std::uint32_t>(*reference + static_cast<std::uint32_t>(minimum_delta));
}

std::uint64_t entry_span_of(std::span<const std::optional<std::uint32_t>> first_starts,
                            std::uint32_t shared_base) {
  std::uint64_t span = 0;
  for (const std::optional<std::uint32_t> start : first_starts) {
    if (start) {
      // Each offset from the base is taken modulo 2^32 and then widened, so none is negative.
      // Origin 2^32 - 20 and start 5 give 25.
      span = std::max<std::uint64_t>(span, static_cast<std::uint32_t>(*start - shared_base));
    }
  }
  return span;
}

// Each tile's first-sample start, absent for a tile without samples.
std::vector<std::optional<std::uint32_t>> first_starts(const ProfileReport& report) {
  std::vector<std::optional<std::uint32_t>> starts;
  starts.reserve(report.tiles.size());
  for (const TileProfile& tile : report.tiles) {
    // Only the front sample counts, so a later sample of a tile that starts earlier never moves
    // the origin.
    starts.push_back(tile.samples.empty() ? std::nullopt
                                          : std::optional(tile.samples.front().start_cycle));
  }
  return starts;
}

std::vector<std::optional<std::uint32_t>> first_starts(const CompactProfile& profile) {
  std::vector<std::optional<std::uint32_t>> starts;
  starts.reserve(profile.tiles().size());
  for (std::size_t t = 0; t < profile.tiles().size(); ++t) {
    starts.push_back(profile.tile_extent(t).first_start);
  }
  return starts;
}

}  // namespace

std::uint32_t cycle_origin(const ProfileReport& report) { return origin_of(first_starts(report)); }

std::uint32_t cycle_origin(const CompactProfile& profile) {
  return origin_of(first_starts(profile));
}

std::uint64_t initial_sample_entry_span(const ProfileReport& report, std::uint32_t shared_base) {
  return entry_span_of(first_starts(report), shared_base);
}

std::uint64_t initial_sample_entry_span(const CompactProfile& profile, std::uint32_t shared_base) {
  return entry_span_of(first_starts(profile), shared_base);
}

TimeAxis time_axis(const ProfileReport& report, bool shared_clock) {
  TimeAxis axis;
  axis.origin = cycle_origin(report);
  // A shared clock needs no crop; otherwise the crop is the entry span measured from the origin
  // just found.
  axis.crop = shared_clock ? 0 : initial_sample_entry_span(report, axis.origin);
  return axis;
}

TimeAxis time_axis(const CompactProfile& profile, bool shared_clock) {
  TimeAxis axis;
  axis.origin = cycle_origin(profile);
  axis.crop = shared_clock ? 0 : initial_sample_entry_span(profile, axis.origin);
  return axis;
}

TimeAxis time_axis(std::span<const std::optional<std::uint32_t>> first_starts, bool shared_clock) {
  TimeAxis axis;
  axis.origin = origin_of(first_starts);
  axis.crop = shared_clock ? 0 : entry_span_of(first_starts, axis.origin);
  return axis;
}

Interval raw_interval(const CycleSample& sample, std::uint32_t origin) {
  return raw_interval(sample.start_cycle, sample.end_cycle, origin);
}

Interval place(const TimeAxis& axis, const CycleSample& sample) {
  return crop_interval(raw_interval(sample, axis.origin), axis.crop);
}

CropEffect crop_effect(const CompactProfile& profile, const TimeAxis& axis) {
  CropEffect effect;
  if (axis.crop == 0) {
    return effect;
  }
  // In debug builds, a partial profile is rejected here before its samples are read.
  ZERIN_DCHECK(!profile.partial());  // it reads every sample
  for (const TileColumns& tile : profile.tiles()) {
    for (std::size_t s = 0; s < tile.size(); ++s) {
      const Interval raw = raw_interval(tile.start_cycles[s], tile.end_cycles[s], axis.origin);
      // Zero-length samples have nothing to lose, and a sample starting at or past the crop keeps
      // all of it.
      if (raw.start == raw.end || raw.start >= axis.crop) {
        continue;
      }
      // With origin 100 and crop 10, a sample at 100 to 110 has raw [0, 10) and is dropped, while
      // one at 105 to 111 has raw [5, 11) and is cut.
      if (raw.end <= axis.crop) {
        ++effect.dropped_samples;
      } else {
        ++effect.cut_samples;
      }
    }
  }
  return effect;
}

CropEffect crop_effect(const ProfileReport& report, const TimeAxis& axis) {
  // The report is first turned into a compact profile, so both overloads count samples the same
  // way.
  return crop_effect(compact_profile(report), axis);
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  // A zero clock gives 0.0 instead of dividing by zero.
  if (clock_hz == 0) {
    return 0.0;
  }
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

}  // namespace zerin_profile

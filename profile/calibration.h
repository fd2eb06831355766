// Kernel calibration: per-kernel cycle measurements from profiles of one build.
//
// Only compute samples with a kernel are measured. A sample's geometry is its
// metadata less seven names that describe the graph, the merged invocations
// or the work: "reason", "value", "invocations", "uniformInvocations",
// "usefulCycles", "physicalWorkCycles" and "workEstimateBasis". When a name
// repeats, its last entry gives the value. Samples of one kernel and one
// geometry share a key. A sample that merges several invocations counts once,
// with its duration divided by the invocation count (rounded up), and only
// when it is flagged "uniformInvocations" = "true"; otherwise the invocations
// may differ in geometry and the sample is left out.
//
// Profiles are calibrated one at a time into a CalibrationAccumulator, so that
// a front end holds one profile in memory at a time and partial results made
// in parallel fold together; calibration_database() then summarises. A
// profile's steps are examined once per step-table entry, never per sample:
// each measured step is resolved to its key up front, and the chunks of the
// sample columns are read twice, once to count each key's samples and once
// to write their cycles straight into place in the key's list.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/archive.h"
#include "core/compact_profile.h"
#include "core/parallel.h"
#include "core/result.h"
#include "profile/metadata.h"

namespace zerin_profile {

// What a measurement is about: a kernel and the geometry it ran in.
//
// Keys order by kernel, then by dimensions as a sequence of (name, value)
// pairs in ascending name order, compared pair by pair, name before value;
// all texts compare byte-wise as unsigned bytes, and a sequence that is a
// prefix of another sorts first (no dimensions before any dimensions).
struct CalibrationKey {
  std::string kernel;  // never empty
  std::map<std::string, std::string> dimensions;

  auto operator<=>(const CalibrationKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

// The per-invocation cycle counts of one key.
struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;  // contributing samples, at least 1
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;  // lower nearest rank (rank_select.h)
  std::uint32_t p95_cycles = 0;     // lower nearest rank (rank_select.h)
  std::uint32_t maximum_cycles = 0;

  bool operator==(const CalibrationMeasurement&) const = default;
};

// The calibration of one build on one target.
struct CalibrationDatabase {
  std::uint32_t schema_version = 1;
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;                        // shared by all calibrated profiles
  std::vector<CalibrationMeasurement> measurements;  // one per key, ascending key order

  bool operator==(const CalibrationDatabase&) const = default;
};

// The running state of a calibration: what the profiles added so far have
// measured. Start from a default-constructed accumulator (no profiles), add
// profiles with add_profile(), fold accumulators with merge(), and summarise
// with calibration_database(). The lists hold the same numbers whatever the
// order of the profiles, though not in the same order, and the database does
// not depend on that order.
struct CalibrationAccumulator {
  std::uint64_t profiles = 0;             // profiles added, over all merged accumulators
  std::optional<std::uint64_t> clock_hz;  // of the first profile; absent while profiles == 0
  bool clocks_differ = false;             // a merge joined profiles of different clocks
  // The per-invocation cycles of every sample measured so far, by key; every
  // list holds at least one number (an empty one, set by hand, is ignored).
  std::map<CalibrationKey, std::vector<std::uint32_t>> cycles;

  bool operator==(const CalibrationAccumulator&) const = default;
};

// Returns what calibration divides a sample's duration of this step by: the
// step's invocation count (the first "invocations" entry; 1 when it is
// missing, unreadable or 0). Absent when the step merges several invocations
// without "uniformInvocations" = "true": they may differ in geometry, so the
// sample measures none of them.
std::optional<std::uint32_t> invocation_divisor(const ProfileStep& step);

// Returns ceil(cycles / count) for count >= 1, never more than `cycles`.
std::uint32_t per_invocation_cycles(std::uint32_t cycles, std::uint32_t count);

// Returns the key calibration measures the step's samples under; absent for a
// step it does not measure: not compute, without a kernel, or without an
// invocation_divisor().
std::optional<CalibrationKey> calibration_key(const ProfileStep& step);

// Adds the profile's measurements to the accumulator, on up to `threads`
// threads; the lists come out the same with any thread count. Returns the
// error "profile clock frequencies differ", leaving the accumulator as it was,
// when the profile's clock differs from the first added profile's or the
// accumulator already joins different clocks; both are checked before any
// sample is looked at. A profile without qualifying samples is still counted
// and still fixes the clock. Steps of the table that no sample uses add
// nothing.
[[nodiscard]] std::optional<Error> add_profile(CalibrationAccumulator& accumulator,
                                               const CompactProfile& profile, Threads threads = {});

// Returns the accumulator of the profiles of both: `left`'s clock (or
// `right`'s when `left` has no profiles), the profile counts summed, each
// key's list `left`'s numbers followed by `right`'s. Differing clocks are not
// refused here but remembered, and calibration_database() reports them. The
// merge is associative, and an accumulator without profiles is its identity.
CalibrationAccumulator merge(CalibrationAccumulator left, CalibrationAccumulator right);

// A key as it travels between processes (within a partial result): read back
// equal to the one written. Reading throws ArchiveError on input it does not
// hold.
void encode_partial(ArchiveWriter& writer, const CalibrationKey& key);
CalibrationKey decode_partial(ArchiveReader& reader, std::type_identity<CalibrationKey> type);

// An accumulator as it travels between processes: read back equal to the one
// written. Reading throws ArchiveError on input it does not hold.
void encode_partial(ArchiveWriter& writer, const CalibrationAccumulator& accumulator);
CalibrationAccumulator decode_partial(ArchiveReader& reader,
                                      std::type_identity<CalibrationAccumulator> type);

// Returns the calibration database of everything the accumulator holds, or an
// error and never a partial database: "at least one profile is required" when
// no profile was added, "profile clock frequencies differ" when a merge joined
// different clocks. Keys are summarised on up to `threads` threads; the result
// is the same with any thread count.
//
// Spread over ranks (threads.distribution, more than one rank; every rank
// calls it), each rank gives the accumulator of its own profiles, and every
// rank returns the database of them all, as if their accumulators had been
// merged. The lists never travel: the ranks exchange each key's count,
// extremes and values by value bucket, then, for its median and 95th
// percentile, only the counts or the values of the bucket that holds each,
// until each is one value (rank_select.h). Exchanged figures that do not fit
// together give the error "the measurements of the ranks cannot be read",
// the same on every rank.
Result<CalibrationDatabase> calibration_database(CalibrationAccumulator accumulator,
                                                 std::string_view target, std::string_view build_id,
                                                 Threads threads = {});

// Returns the calibration database of the reports, or an error: "at least one
// profile is required" for no reports, "profile clock frequencies differ" when
// any report's clock_hz differs from the first's (checked before any sample).
//
// The invocation count is the first "invocations" entry read as one or more
// ASCII digits with an optional single leading "+", at most 4294967295; a
// missing entry, any other text, or 0 counts as 1. Durations are taken across
// the counter wrap; a zero-length sample measures 0 cycles. Reports without
// qualifying samples give a database without measurements. The result does
// not depend on the order of reports, tiles or samples. Each report is made
// compact and added to an accumulator in turn, on every core.
Result<CalibrationDatabase> calibrate_profiles(std::span<const ProfileReport> reports,
                                               std::string_view target, std::string_view build_id);

}  // namespace zerin_profile

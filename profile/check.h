// The health check of a profile: what in it the analyses would read wrongly
// or leave out without a word.
//
// Every analysis trusts its input. A profile whose samples overlap on a tile
// counts that tile twice; counters spread over 2^31 cycles or more make the
// common origin a guess; a sample whose end was written before its start
// reads, across the wrap, as nearly 2^32 cycles; a clock of 0 turns every
// time into 0 ms. The check
// names such faults as findings, each with a stable code, a severity, how
// often it occurs, the first few places and one sentence. docs/check.md says
// what each code means and what to do about it.
//
// The check reads the step table once per distinct step and the sample
// columns in one pass, in chunks of whole tiles on up to `threads` threads;
// the findings are the same with any number of threads. Places are the
// first in profile order (tiles in order, samples in order); for barriers, in
// (epoch, phase) order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/metadata.h"

namespace zerin_profile {

enum class Severity : std::uint8_t {
  Info = 0,     // worth knowing; no analysis is misled
  Warning = 1,  // some analysis leaves part of the profile out or reads it loosely
  Error = 2,    // analyses give wrong results for this profile
};

// Returns "info", "warning" or "error".
std::string_view severity_name(Severity severity);

// The codes of the findings, in the order check_profile() lists findings of
// one severity.
namespace finding {
inline constexpr std::string_view kZeroClock = "zero-clock";
inline constexpr std::string_view kOriginAmbiguous = "origin-ambiguous";
inline constexpr std::string_view kOverlapOnTile = "overlap-on-tile";
inline constexpr std::string_view kOutOfOrderOnTile = "out-of-order-on-tile";
inline constexpr std::string_view kEndBeforeStart = "end-before-start";
inline constexpr std::string_view kContradictingBarrierOrder = "contradicting-barrier-order";
inline constexpr std::string_view kCropDropsSamples = "crop-drops-samples";
inline constexpr std::string_view kDuplicateTile = "duplicate-tile";
inline constexpr std::string_view kBarrierMissingTiles = "barrier-missing-tiles";
inline constexpr std::string_view kExitBeforeLastArrival = "exit-before-last-arrival";
inline constexpr std::string_view kActivityOutsideWindow = "activity-outside-window";
inline constexpr std::string_view kActivityInverted = "activity-inverted";
inline constexpr std::string_view kUnknownKind = "unknown-kind";
inline constexpr std::string_view kUsefulExceedsPhysical = "useful-exceeds-physical";
inline constexpr std::string_view kUnparsableWork = "unparsable-work";
inline constexpr std::string_view kZeroLengthSample = "zero-length-sample";
inline constexpr std::string_view kEmptyTile = "empty-tile";

inline constexpr std::array<std::string_view, 17> kCodes{kZeroClock,
                                                         kOriginAmbiguous,
                                                         kOverlapOnTile,
                                                         kOutOfOrderOnTile,
                                                         kEndBeforeStart,
                                                         kContradictingBarrierOrder,
                                                         kCropDropsSamples,
                                                         kDuplicateTile,
                                                         kBarrierMissingTiles,
                                                         kExitBeforeLastArrival,
                                                         kActivityOutsideWindow,
                                                         kActivityInverted,
                                                         kUnknownKind,
                                                         kUsefulExceedsPhysical,
                                                         kUnparsableWork,
                                                         kZeroLengthSample,
                                                         kEmptyTile};
}  // namespace finding

// The crop is "dropping" samples (a warning rather than a note) when it drops
// at least this share of the profile's samples, in percent.
inline constexpr std::uint64_t kDroppedSamplesWarningPercent = 1;

// At most this many places are listed per finding.
inline constexpr std::size_t kFindingPlaces = 5;

// Where a finding occurs: a tile, a sample of it, a barrier, or a mix. Absent
// parts do not apply.
struct FindingPlace {
  std::optional<std::uint32_t> tile;    // physical tile number
  std::optional<std::uint64_t> sample;  // index among the tile's samples
  std::optional<std::uint32_t> epoch;   // with phase: the barrier (epoch, phase)
  std::optional<std::uint32_t> phase;

  bool operator==(const FindingPlace&) const = default;
};

struct Finding {
  std::string_view code;  // one of finding::kCodes
  Severity severity = Severity::Info;
  std::uint64_t count = 0;           // occurrences, at least 1
  std::vector<FindingPlace> places;  // the first kFindingPlaces, or fewer
  std::string explanation;           // one sentence, with the figures

  bool operator==(const Finding&) const = default;
};

// Returns the profile's findings, errors first, then warnings, then notes,
// each severity in the order of finding::kCodes; empty for a healthy profile.
// `shared_clock` says whether the analyses will run without a crop, which
// decides crop-drops-samples.
std::vector<Finding> check_profile(const CompactProfile& profile, bool shared_clock,
                                   Threads threads = {});
std::vector<Finding> check_profile(const ProfileReport& report, bool shared_clock);

// How many findings have each severity.
struct FindingTally {
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t notes = 0;

  bool operator==(const FindingTally&) const = default;
};

FindingTally tally(const std::vector<Finding>& findings);

}  // namespace zerin_profile

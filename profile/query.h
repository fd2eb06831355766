// The query engine: select samples of a profile, group them, summarise each
// group and list the longest matching samples.
//
// The engine runs over the compact profile. Whatever depends only on a step
// (the step filters, the group unless grouping by tile, the declared work, the
// (phase, epoch) pair) is worked out once per distinct step; one pass over the
// sample columns, in chunks of whole tiles, then reads those facts by step id.
// The chunks' partial results are combined in chunk order and the useful-work
// sums are taken in profile order, so a report is the same bit for bit with
// any number of threads.
//
// A query places every sample on the profile's time axis (see time_base.h),
// cropped by the initial sample entry span unless the tiles share one clock.
// All offsets in a query, its at_offset included, are on that cropped axis.
// A sample whose cropped duration is 0 (zero length, or wholly inside the
// cropped span) takes part in nothing except the profile span and the sample
// count. A sample that straddles the crop's edge is "cut": it keeps only its
// later part, and its useful work counts as unavailable.
//
// A step declares its useful work in the metadata "usefulCycles" and
// "physicalWorkCycles" (the first entry of each name); the work is available
// when both are decimal numbers (parse_work_cycles in metadata.h) and useful
// is not above physical.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/compact_profile.h"
#include "core/parallel.h"
#include "profile/metadata.h"

namespace zerin_profile {

// What names the group of a matched sample.
enum class GroupBy : std::uint8_t {
  Kind = 0,       // "exchange", "compute", "synchronization", "idle"
  Kernel = 1,     // the kernel; "(no kernel)" for an empty one
  Operation = 2,  // the operation text, possibly empty
  Phase = 3,      // "phase <phase>/<epoch>"
  Tile = 4,       // "tile <physical tile>"
  Metadata = 5,   // the first value of the metadata name `metadata_key`, or "(missing)"
};

// The order of the groups in a report; numbers sort largest first.
enum class SortBy : std::uint8_t {
  PhaseCycles = 0,
  WorkCycles = 1,
  MaximumCycles = 2,
  Samples = 3,
  Name = 4,  // ascending in byte order
};

// Met by a step with at least one metadata entry of this name and, when
// `value` is present, this value. Absent `value` accepts any value. Two
// filters may be met by different entries of one step.
struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const MetadataFilter&) const = default;
};

// The parameters of one query. Every filter is off by default.
struct Query {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<StepKind> kind;
  std::optional<std::string> kernel;              // exact; "" selects steps without a kernel
  std::optional<std::string> operation_contains;  // case-sensitive substring
  std::set<std::uint32_t> tiles;                  // physical tiles; empty selects all
  std::set<std::uint32_t> phases;                 // empty selects all; any epoch
  std::vector<MetadataFilter> metadata;           // all must be met
  std::optional<std::string> metadata_key;        // for GroupBy::Metadata; absent is ""
  std::optional<std::uint64_t> at_offset;         // only samples running at this cycle
  bool shared_clock = false;                      // true: no crop
  std::optional<std::size_t> limit;               // at most this many groups
  std::size_t sample_limit = 0;                   // at most this many listed samples

  bool operator==(const Query&) const = default;
};

// What a group is made of: dimension name to value, in ascending name order.
// Phase grouping gives "phase" and "epoch", tile grouping "physicalTile",
// metadata grouping "metadataKey" and "metadataValue"; the others none. A
// kernel literally named "(no kernel)", or a metadata value literally
// "(missing)", shares the group of the steps without one.
using Dimensions = std::map<std::string, std::string>;

// One group of matched samples in a report.
struct GroupSummary {
  std::string name;
  Dimensions dimensions;  // those of the group's first matched sample
  std::size_t sample_count = 0;
  std::size_t tile_count = 0;
  std::size_t phase_count = 0;     // distinct (phase, epoch) pairs
  std::uint64_t phase_cycles = 0;  // cycles when at least one sample was running
  double phase_ms = 0.0;
  std::uint64_t work_cycles = 0;              // sum of the samples' cropped durations
  double average_active_tiles = 0.0;          // work / phase cycles; 0.0 without phase cycles
  double useful_cycles = 0.0;                 // over uncut samples with available useful work
  std::uint64_t estimated_work_cycles = 0;    // durations of those same samples
  std::optional<double> useful_utilization;   // useful / estimated work
  std::optional<double> work_lane_occupancy;  // useful / physical work
  // useful / (phase cycles * tiles in the profile, empty tiles included)
  std::optional<double> device_useful_utilization;
  double mean_cycles = 0.0;
  std::uint32_t p50_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;  // earliest start of a sample
  std::uint64_t last_offset = 0;   // latest end of a sample

  bool operator==(const GroupSummary&) const = default;
};

// Returns how `left` orders against `right` in a report (less comes first):
// by the key of `sort_by`, then the smaller first_offset, then the smaller name.
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left,
                                    const GroupSummary& right);

// A copy of one metadata entry of a listed sample.
struct MetadataEntry {
  std::string name;
  std::string value;

  bool operator==(const MetadataEntry&) const = default;
};

// One listed sample; it owns its texts.
struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;  // cropped: shorter than the sample when the crop cut it
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;  // every entry, in the step's order

  bool operator==(const SampleRecord&) const = default;
};

// The answer to a query. Counts cover every matched sample, whatever the limits.
struct QueryReport {
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;    // tiles in the profile, empty ones included
  std::size_t sample_count = 0;  // samples in the profile, matched or not
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;  // latest cropped end of any sample
  double profile_span_ms = 0.0;
  std::optional<std::uint64_t> at_offset;  // the query's, echoed
  std::vector<GroupSummary> groups;        // in compare_groups order, at most `limit`
  // Longest first; equal lengths by smaller tile, then smaller offset, then
  // profile order. At most `sample_limit`.
  std::vector<SampleRecord> samples;

  bool operator==(const QueryReport&) const = default;
};

// Returns the report of the query over the profile, in one pass over its
// samples on up to `threads` threads; the same report for any thread count.
// Never fails: an empty profile or selection gives empty lists. Spread over
// ranks it scans only this rank's chunks, so it also runs on a partial
// profile (compact_profile.h) holding the tiles of this rank's chunks, for
// the same ranks.
//
// Every tile is read for the profile's span (the latest end of a sample on
// the axis), unless `profile_span` gives it, as a .zpc file's summary can:
// then the query reads the samples of the tiles it selects and no other, and
// starts no chunk without one, so that the profile may be partial, holding
// only those tiles (of this rank's chunks, spread over ranks). The report is
// the same either way.
QueryReport query(const CompactProfile& profile, const Query& query, Threads threads = {},
                  std::optional<std::uint64_t> profile_span = std::nullopt);

// Returns the report of the query over the records: that of their compact form.
QueryReport query(const ProfileReport& report, const Query& query);

}  // namespace zerin_profile

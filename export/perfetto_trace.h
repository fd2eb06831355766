// The trace of a profile in Perfetto's protobuf trace format, which the
// Perfetto UI opens (and converts for its other tools).
//
// The file is a Trace message written by hand, packet by packet, on one
// packet sequence:
//
//   1. one packet that clears the sequence's incremental state, interns every
//      event name and step text the samples use (so a sample refers to them
//      by small ids), and makes the sequence's own incremental clock the
//      default: every later timestamp is the nanoseconds since the packet
//      before it, a byte or two instead of four;
//   2. a track descriptor per track: the top track (the title) orders its
//      children explicitly: the barrier lanes, the counter of compute-active
//      tiles, then the tile groups, each ordering its tiles by number;
//   3. every event in time order (the earliest next event of all the tiles,
//      barrier lanes and the counter; on a tie, in that order): a sample or
//      barrier is a slice-begin and a slice-end packet on its track, the
//      counter's values (the mean number of compute-active tiles in each bin
//      of the window) are counter events.
//
// A sample's slice is named by its kernel (else its operation) and carries
// one debug annotation, "step": "kind compute; operation mm; kernel matmul;
// epoch/phase 0/1; metadata dtype=half rows=4", interned per step, so that a
// slice costs under 40 bytes. Timestamps are nanoseconds of the axis:
// cycles * 10^9 / clock, rounded down.
#pragma once

#include <cstddef>
#include <ostream>

#include "export/trace_content.h"

namespace zerin_export {

// Field numbers of the messages written, for the writer and its tests.
namespace perfetto_field {
inline constexpr std::uint32_t kTracePacket = 1;  // Trace.packet
// TracePacket
inline constexpr std::uint32_t kTimestamp = 8;
inline constexpr std::uint32_t kSequenceId = 10;  // trusted_packet_sequence_id
inline constexpr std::uint32_t kTrackEvent = 11;
inline constexpr std::uint32_t kInternedData = 12;
inline constexpr std::uint32_t kSequenceFlags = 13;
inline constexpr std::uint32_t kTrackDescriptor = 60;
inline constexpr std::uint32_t kClockSnapshot = 6;
inline constexpr std::uint32_t kPacketDefaults = 59;  // trace_packet_defaults
// TracePacketDefaults
inline constexpr std::uint32_t kDefaultsClockId = 58;  // timestamp_clock_id
// ClockSnapshot and its Clock
inline constexpr std::uint32_t kSnapshotClocks = 1;
inline constexpr std::uint32_t kClockId = 1;
inline constexpr std::uint32_t kClockTimestamp = 2;
inline constexpr std::uint32_t kClockIncremental = 3;
// TrackEvent
inline constexpr std::uint32_t kEventAnnotations = 4;
inline constexpr std::uint32_t kEventType = 9;
inline constexpr std::uint32_t kEventNameIid = 10;
inline constexpr std::uint32_t kEventTrackUuid = 11;
inline constexpr std::uint32_t kEventName = 23;
inline constexpr std::uint32_t kEventDoubleCounterValue = 44;
// TrackDescriptor
inline constexpr std::uint32_t kTrackUuid = 1;
inline constexpr std::uint32_t kTrackName = 2;
inline constexpr std::uint32_t kTrackParentUuid = 5;
inline constexpr std::uint32_t kTrackCounter = 8;
inline constexpr std::uint32_t kTrackChildOrdering = 11;
inline constexpr std::uint32_t kTrackSiblingOrderRank = 12;
// InternedData, and the iid/text fields of its entries
inline constexpr std::uint32_t kInternedEventNames = 2;
inline constexpr std::uint32_t kInternedAnnotationNames = 3;
inline constexpr std::uint32_t kInternedAnnotationStrings = 29;
inline constexpr std::uint32_t kInternedIid = 1;
inline constexpr std::uint32_t kInternedText = 2;
// DebugAnnotation
inline constexpr std::uint32_t kAnnotationNameIid = 1;
inline constexpr std::uint32_t kAnnotationUint = 3;
inline constexpr std::uint32_t kAnnotationString = 6;
inline constexpr std::uint32_t kAnnotationName = 10;
inline constexpr std::uint32_t kAnnotationStringIid = 17;
}  // namespace perfetto_field

// TrackEvent types, sequence flags and the explicit child ordering.
inline constexpr std::uint64_t kSliceBegin = 1;
inline constexpr std::uint64_t kSliceEnd = 2;
inline constexpr std::uint64_t kCounterEvent = 4;
inline constexpr std::uint64_t kIncrementalStateCleared = 1;
inline constexpr std::uint64_t kNeedsIncrementalState = 2;
inline constexpr std::uint64_t kExplicitChildOrdering = 3;
// The one packet sequence of the file.
inline constexpr std::uint64_t kSequence = 1;
// The sequence's own clock, whose packet timestamps are deltas, and the boot
// clock it is tied to.
inline constexpr std::uint64_t kIncrementalClock = 64;
inline constexpr std::uint64_t kBootClock = 6;

// Writes the trace of the profile to `out` and returns what it holds, or the
// error of trace_content (nothing is written then). Stops early when the
// stream fails; the caller checks the stream. The bytes are the same for any
// number of threads.
Result<TraceSummary> write_perfetto_trace(std::ostream& out, const CompactProfile& profile,
                                          const TraceOptions& options, Threads threads = {});

}  // namespace zerin_export

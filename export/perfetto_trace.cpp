/*
 * Writes a profile as a Perfetto protobuf trace. The head is written first: one packet that
 * interns the step names and step texts and sets the incremental clock as the default, followed by
 * the track descriptors. Then each tile's samples, each barrier lane and the counter points become
 * an EventStream. A min-heap merges these streams into one time-ordered run of slice and counter
 * events, and each event carries the nanoseconds elapsed since the one before it. Events are
 * gathered in a buffer and written in chunks of about a megabyte.
 */
#include "export/perfetto_trace.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/kinds.h"
#include "export/proto_writer.h"

namespace zerin_export {
namespace {

namespace field = perfetto_field;
using proto::put_bytes_field;
using proto::put_length_prefix;
using proto::put_varint_field;
using zerin_profile::ProfileStep;

// The one annotation of a sample's slice, interned with id 1: the step's
// facts as one labelled text, so a slice costs a single interned reference.
constexpr std::string_view kStepAnnotation = "step";
constexpr std::uint64_t kStepAnnotationIid = 1;

// Texts interned by id in first-seen order; id 0 is never used.
class Interner {
 public:
  std::uint64_t id(const std::string& text) {
    // The new id is the count before insertion plus one, so the first text gets 1, the next new
    // one 2, and so on. A repeated text keeps its first id and is not appended again, which keeps
    // texts_[i] paired with id i + 1.
    const auto [found, added] = ids_.try_emplace(text, ids_.size() + 1);
    if (added) {
      texts_.push_back(text);
    }
    return found->second;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::map<std::string, std::uint64_t> ids_;
  std::vector<std::string> texts_;
};

// Returns the facts of a step as one text: "kind compute; operation mm;
// kernel matmul; epoch/phase 0/1; metadata dtype=half rows=4" (no metadata
// part without metadata).
std::string step_text(const ProfileStep& step) {
  // Produces a text like the one shown above; the metadata part is added only when there is at
  // least one entry.
  std::string text = fmt::format("kind {}; operation {}; kernel {}; epoch/phase {}/{}",
                                 zerin_profile::step_kind_name(step.kind), step.operation,
                                 step.kernel, step.epoch, step.phase);
  if (!step.metadata.empty()) {
    text += "; metadata";
    for (const auto& entry : step.metadata) {
      text += " " + entry.name + "=" + entry.value;
    }
  }
  return text;
}

// The interned texts and, per step, the TrackEvent fields a sample's
// slice-begin event carries after its type and track: name and annotations.
struct StepEncoding {
  Interner names;
  Interner strings;
  // Empty for any step that is not selected, so such a step contributes nothing to the interned
  // data.
  std::vector<std::string> fields;  // by step id
};

StepEncoding encode_steps(const CompactProfile& profile, const TraceContent& content) {
  StepEncoding encoding;
  encoding.fields.resize(profile.steps().size());
  for (std::size_t id = 0; id < profile.steps().size(); ++id) {
    // Skipping unselected steps keeps their names and texts out of both interners, so they are
    // never written to the interning packet.
    if (!content.steps[id].selected) {
      continue;
    }
    const ProfileStep& step = profile.steps()[id];
    std::string& out = encoding.fields[id];
    put_varint_field(out, field::kEventNameIid, encoding.names.id(content.steps[id].name));
    // Steps whose texts are identical get the same string id, so each distinct text is stored only
    // once in the trace.
    const std::uint64_t value_iid = encoding.strings.id(step_text(step));
    // The length of the annotation must be written before its contents, so it is computed as the
    // sum of the two varint field sizes that follow it.
    put_length_prefix(out, field::kEventAnnotations,
                      proto::varint_field_size(field::kAnnotationNameIid, kStepAnnotationIid) +
                          proto::varint_field_size(field::kAnnotationStringIid, value_iid));
    put_varint_field(out, field::kAnnotationNameIid, kStepAnnotationIid);
    put_varint_field(out, field::kAnnotationStringIid, value_iid);
  }
  return encoding;
}

// Appends one interned entry {iid, text} as field `field_number`.
void put_interned(std::string& out, std::uint32_t field_number, std::uint64_t iid,
                  std::string_view text) {
  // The length prefix is the size of the iid field plus the text field, computed up front because
  // it comes before both of them.
  put_length_prefix(out, field_number,
                    proto::varint_field_size(field::kInternedIid, iid) +
                        proto::bytes_field_size(field::kInternedText, text.size()));
  put_varint_field(out, field::kInternedIid, iid);
  put_bytes_field(out, field::kInternedText, text);
}

// Appends a TracePacket holding `packet`.
void put_packet(std::string& out, std::string_view packet) {
  put_bytes_field(out, field::kTracePacket, packet);
}

std::string interning_packet(const StepEncoding& encoding) {
  std::string interned;
  for (std::size_t i = 0; i < encoding.names.texts().size(); ++i) {
    // Uses i + 1 because that is the id the Interner gave texts_[i]; the annotation strings below
    // follow the same rule.
    put_interned(interned, field::kInternedEventNames, i + 1, encoding.names.texts()[i]);
  }
  // Always emitted, even with no selected steps, so that the annotation name id 1 used in every
  // sample slice resolves.
  put_interned(interned, field::kInternedAnnotationNames, kStepAnnotationIid, kStepAnnotation);
  for (std::size_t i = 0; i < encoding.strings.texts().size(); ++i) {
    put_interned(interned, field::kInternedAnnotationStrings, i + 1, encoding.strings.texts()[i]);
  }
  std::string defaults;
  // With this default, every event timestamp is read on the incremental clock, as a delta from the
  // previous packet.
  put_varint_field(defaults, field::kDefaultsClockId, kIncrementalClock);
  // The incremental clock starts at 0 where the boot clock is 0, so the
  // deltas add up to nanoseconds of the axis.
  std::string incremental;
  put_varint_field(incremental, field::kClockId, kIncrementalClock);
  put_varint_field(incremental, field::kClockTimestamp, 0);
  put_varint_field(incremental, field::kClockIncremental, 1);
  std::string boot;
  put_varint_field(boot, field::kClockId, kBootClock);
  put_varint_field(boot, field::kClockTimestamp, 0);
  std::string snapshot;
  put_bytes_field(snapshot, field::kSnapshotClocks, incremental);
  put_bytes_field(snapshot, field::kSnapshotClocks, boot);

  std::string packet;
  put_varint_field(packet, field::kSequenceId, kSequence);
  // This packet starts the sequence, clearing any earlier incremental state, and sample events
  // that refer to its interned ids ask for that state.
  put_varint_field(packet, field::kSequenceFlags,
                   kIncrementalStateCleared | kNeedsIncrementalState);
  put_bytes_field(packet, field::kPacketDefaults, defaults);
  put_bytes_field(packet, field::kInternedData, interned);
  put_bytes_field(packet, field::kClockSnapshot, snapshot);
  std::string out;
  put_packet(out, packet);
  return out;
}

struct TrackFields {
  std::uint64_t uuid = 0;
  std::string_view name;
  std::uint64_t parent = 0;  // 0: none
  std::uint64_t rank = 0;
  bool ordered_children = false;
  bool counter = false;
};

// Emits one TrackDescriptor packet on the trace's sequence.
void put_track(std::string& out, const TrackFields& track) {
  std::string descriptor;
  put_varint_field(descriptor, field::kTrackUuid, track.uuid);
  put_bytes_field(descriptor, field::kTrackName, track.name);
  // A track with no parent (uuid 0) is a top track and gets no sibling rank; a child is placed
  // among its siblings by rank.
  if (track.parent != 0) {
    put_varint_field(descriptor, field::kTrackParentUuid, track.parent);
    put_varint_field(descriptor, field::kTrackSiblingOrderRank, track.rank);
  }
  if (track.counter) {
    // An empty counter submessage is enough to mark the track as a counter track.
    put_bytes_field(descriptor, field::kTrackCounter, "");
  }
  if (track.ordered_children) {
    put_varint_field(descriptor, field::kTrackChildOrdering, kExplicitChildOrdering);
  }
  std::string packet;
  put_varint_field(packet, field::kSequenceId, kSequence);
  put_bytes_field(packet, field::kTrackDescriptor, descriptor);
  put_packet(out, packet);
}

// Appends a packet of one TrackEvent of `type` on `track`, `ns` after the
// packet before it, with `fields` after the type and track, and the sequence
// flags when not 0.
void put_event(std::string& out, std::uint64_t ns, std::uint64_t type, std::uint64_t track,
               std::string_view fields, std::uint64_t flags) {
  // Both sizes are computed before anything is written because the packet and the event are each
  // length-prefixed. The event is then encoded straight into `out` instead of into a temporary
  // packet string.
  const std::size_t event_size = proto::varint_field_size(field::kEventType, type) +
                                 proto::varint_field_size(field::kEventTrackUuid, track) +
                                 fields.size();
  std::size_t packet_size = proto::varint_field_size(field::kTimestamp, ns) +
                            proto::varint_field_size(field::kSequenceId, kSequence) +
                            proto::bytes_field_size(field::kTrackEvent, event_size);
  if (flags != 0) {
    packet_size += proto::varint_field_size(field::kSequenceFlags, flags);
  }
  put_length_prefix(out, field::kTracePacket, packet_size);
  put_varint_field(out, field::kTimestamp, ns);
  put_varint_field(out, field::kSequenceId, kSequence);
  if (flags != 0) {
    put_varint_field(out, field::kSequenceFlags, flags);
  }
  put_length_prefix(out, field::kTrackEvent, event_size);
  put_varint_field(out, field::kEventType, type);
  put_varint_field(out, field::kEventTrackUuid, track);
  // `fields` is appended as already-encoded bytes, so it has to be a valid TrackEvent field
  // encoding.
  out.append(fields);
}

// Appends a debug annotation that has a literal name and an unsigned value.
void put_uint_annotation(std::string& out, std::string_view name, std::uint64_t value) {
  put_length_prefix(out, field::kEventAnnotations,
                    proto::bytes_field_size(field::kAnnotationName, name.size()) +
                        proto::varint_field_size(field::kAnnotationUint, value));
  put_bytes_field(out, field::kAnnotationName, name);
  put_varint_field(out, field::kAnnotationUint, value);
}

std::string barrier_fields(const BarrierSlice& slice) {
  const BarrierArrival& barrier = slice.barrier;
  std::string fields;
  // The barrier name and annotation names are written inline rather than interned, so barrier
  // events never depend on incremental state.
  put_bytes_field(fields, field::kEventName,
                  fmt::format("barrier {}/{}", barrier.epoch, barrier.phase));
  put_uint_annotation(fields, "epoch", barrier.epoch);
  put_uint_annotation(fields, "phase", barrier.phase);
  put_uint_annotation(fields, "participants", barrier.participants);
  put_uint_annotation(fields, "last_arriving_tile", barrier.last_arriving_tile);
  put_uint_annotation(fields, "spread_cycles", barrier.spread_cycles);
  put_uint_annotation(fields, "after_last_arrival_cycles", barrier.after_last_arrival_cycles);
  // Present only when the slice has a scheduled event cycle count.
  if (slice.scheduled_event_cycles) {
    put_uint_annotation(fields, "scheduled_event_cycles", *slice.scheduled_event_cycles);
  }
  return fields;
}

// Bytes gathered before a write to the stream.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20U;

enum class StreamKind : std::uint8_t { Tile, Barriers, Counter };

// One run of events in time order: a tile's samples (one lane of them when
// they overlap), a lane of barriers, or the counter's points. `sample` is the
// current sample, barrier or point; `ending` says whether its begin has been
// written and its end is next.
struct EventStream {
  StreamKind kind = StreamKind::Tile;
  std::size_t tile = 0;
  std::size_t track = 0;           // index among the sample tracks or barrier lanes
  std::vector<std::size_t> items;  // the samples or barriers, in order; empty: a whole tile
  std::size_t position = 0;        // next in `items` (or sample of a whole tile)
  std::size_t sample = 0;
  bool ending = false;
  // Set when a begin is fetched, so the matching end can be returned without looking up the item
  // again.
  std::uint64_t end_ns = 0;
};

// Stream order matters: the heap breaks ties on the stream index, so at equal times barrier lanes
// come first, then the counter, then tiles in tile order.
std::vector<EventStream> event_streams(const TraceContent& content, std::size_t points) {
  std::vector<EventStream> streams;
  for (std::uint32_t lane = 0; lane < content.barrier_lanes; ++lane) {
    EventStream stream{StreamKind::Barriers, 0, lane, {}, 0, 0, false, 0};
    for (std::size_t b = 0; b < content.barriers.size(); ++b) {
      if (content.barriers[b].lane == lane) {
        stream.items.push_back(b);
      }
    }
    streams.push_back(std::move(stream));
  }
  if (points > 0) {
    // The counter stream is left out when there are no points.
    streams.push_back({StreamKind::Counter, 0, 0, {}, 0, 0, false, 0});
  }
  for (std::size_t t = 0; t < content.first_track.size(); ++t) {
    if (!content.first_track[t]) {
      continue;
    }
    const TileLanes& lanes = content.lanes[t];
    // A tile with no lane assignment is one stream that walks all of its samples in index order.
    if (lanes.lane.empty()) {
      streams.push_back({StreamKind::Tile, t, *content.first_track[t], {}, 0, 0, false, 0});
      continue;
    }
    // Lanes are numbered from 0, so the count is the highest lane plus one; with lanes {0, 2, 1}
    // that gives 3.
    const std::uint32_t lane_count = *std::max_element(lanes.lane.begin(), lanes.lane.end()) + 1;
    for (std::uint32_t lane = 0; lane < lane_count; ++lane) {
      EventStream stream{StreamKind::Tile, t, *content.first_track[t] + lane, {}, 0, 0, false, 0};
      // Taking samples from `lanes.order` keeps each lane in that order; the loop assumes this is
      // time order.
      for (const std::size_t s : lanes.order) {
        if (lanes.lane[s] == lane) {
          stream.items.push_back(s);
        }
      }
      // A lane with no samples gets no stream, but its track index is still first_track + lane.
      if (!stream.items.empty()) {
        streams.push_back(std::move(stream));
      }
    }
  }
  return streams;
}

// Moves the stream to its next event and returns its time; absent when the
// stream is done.
std::optional<std::uint64_t> next_event(const CompactProfile& profile, const TraceContent& content,
                                        const std::vector<CounterPoint>& points,
                                        EventStream& stream) {
  const auto ns = [&content](std::uint64_t cycles) {
    return cycles_to_ns(cycles, content.clock_hz);
  };
  // An end is not an advance: the position is left unchanged, and the caller flips `ending` after
  // writing the event.
  if (stream.ending) {
    return stream.end_ns;
  }
  switch (stream.kind) {
    case StreamKind::Counter:
      if (stream.position == points.size()) {
        return std::nullopt;
      }
      stream.sample = stream.position++;
      return ns(points[stream.sample].cycle);
    case StreamKind::Barriers:
      if (stream.position == stream.items.size()) {
        return std::nullopt;
      }
      stream.sample = stream.items[stream.position++];
      // A barrier slice runs from its first arrival to its last exit.
      stream.end_ns = ns(content.barriers[stream.sample].barrier.last_exit);
      return ns(content.barriers[stream.sample].barrier.first_arrival);
    case StreamKind::Tile:
      break;
  }
  const TileColumns& tile = profile.tiles()[stream.tile];
  const bool whole = stream.items.empty();
  while (stream.position < (whole ? tile.size() : stream.items.size())) {
    const std::size_t s = whole ? stream.position : stream.items[stream.position];
    ++stream.position;
    // Samples for which traced_interval returns nothing are skipped, so the loop moves on until it
    // finds a sample that has an interval or runs out.
    if (const auto placed = traced_interval(content, tile, s)) {
      stream.sample = s;
      stream.end_ns = ns(placed->end);
      return ns(placed->start);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<TraceSummary> write_perfetto_trace(std::ostream& out, const CompactProfile& profile,
                                          const TraceOptions& options, Threads threads) {
  // If the trace content cannot be built, the error is returned and nothing is written to `out`.
  auto made = trace_content(profile, options, threads);
  if (!made) {
    return made.error();
  }
  const TraceContent& content = made.value();
  const StepEncoding encoding = encode_steps(profile, content);

  // Track ids: the top track, the barrier lanes, the counter, the groups, the
  // sample tracks.
  constexpr std::uint64_t kRoot = 1;
  const std::uint64_t first_barrier = kRoot + 1;
  const std::uint64_t counter = first_barrier + content.barrier_lanes;
  const std::uint64_t first_group = counter + 1;
  // Example: with 2 barrier lanes and 3 groups, the root is 1, the barrier lanes are 2 and 3, the
  // counter is 4, the groups are 5 to 7, and sample track t has uuid 8 + t.
  const std::uint64_t first_track = first_group + content.groups.size();

  std::string head = interning_packet(encoding);
  put_track(head, {kRoot, options.title, 0, 0, true, false});
  // One rank counter runs across the barrier lanes, the counter and the groups, so the root lists
  // them in that order under its explicit child ordering.
  std::uint64_t rank = 0;
  std::vector<std::string> lane_names;
  for (std::uint32_t lane = 0; lane < content.barrier_lanes; ++lane) {
    // The descriptor holds only a string_view, so the name is stored here to keep it alive while
    // put_track uses it. Lane 0 is "barriers", lane 1 is "barriers lane 2".
    lane_names.push_back(lane == 0 ? "barriers" : fmt::format("barriers lane {}", lane + 1));
    put_track(head, {first_barrier + lane, lane_names.back(), kRoot, rank++, false, false});
  }
  put_track(head, {counter, "compute-active tiles", kRoot, rank++, false, true});
  for (std::size_t g = 0; g < content.groups.size(); ++g) {
    const TrackGroup& group = content.groups[g];
    put_track(head, {first_group + g, group.name, kRoot, rank++, true, false});
    for (std::size_t t = group.first_track; t < group.last_track; ++t) {
      // A sample track's rank is its position within its group.
      put_track(head, {first_track + t, content.tracks[t].name, first_group + g,
                       t - group.first_track, false, false});
    }
  }

  out.write(head.data(), static_cast<std::streamsize>(head.size()));

  TraceSummary summary;
  summary.tile_tracks = content.tracks.size();
  summary.slices = content.slices;
  summary.barrier_slices = content.barriers.size();
  const std::vector<CounterPoint> points = counter_points(content.counter);
  summary.counter_points = points.size();

  // Each stream's events are in time order; the heap takes the earliest next
  // event of all, the first stream on a tie, so every timestamp is a delta
  // from the one before it.
  std::vector<EventStream> streams = event_streams(content, points.size());
  using Next = std::pair<std::uint64_t, std::size_t>;  // (ns, stream)
  // A min-heap keyed on (ns, stream index).
  std::priority_queue<Next, std::vector<Next>, std::greater<>> heap;
  const auto advance = [&](std::size_t i) {
    if (const auto at = next_event(profile, content, points, streams[i])) {
      heap.emplace(*at, i);
    }
  };
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Each stream has at most one pending event in the heap at a time; advance pushes the next
    // event only after the current one has been written.
    advance(i);
  }
  std::string buffer;
  std::string fields;
  std::uint64_t last_ns = 0;
  // The loop stops early once the stream fails. The summary is still returned, so the caller has
  // to check `out` to see whether the write failed.
  while (!heap.empty() && out) {
    const auto [at, i] = heap.top();
    heap.pop();
    EventStream& stream = streams[i];
    // The subtraction is unsigned, so popped times must never go backwards. This holds as long as
    // each stream yields non-decreasing times, with each end at or after its begin.
    const std::uint64_t delta = at - last_ns;
    last_ns = at;
    switch (stream.kind) {
      case StreamKind::Tile: {
        const std::uint64_t track = first_track + stream.track;
        if (stream.ending) {
          put_event(buffer, delta, kSliceEnd, track, "", 0);
        } else {
          const TileColumns& tile = profile.tiles()[stream.tile];
          // The sample's step id selects the pre-encoded name and annotation fields. These refer
          // to interned ids, so the event carries the flag that requires incremental state.
          put_event(buffer, delta, kSliceBegin, track, encoding.fields[tile.steps[stream.sample]],
                    kNeedsIncrementalState);
        }
        break;
      }
      case StreamKind::Barriers: {
        const std::uint64_t track = first_barrier + stream.track;
        if (stream.ending) {
          put_event(buffer, delta, kSliceEnd, track, "", 0);
        } else {
          put_event(buffer, delta, kSliceBegin, track,
                    barrier_fields(content.barriers[stream.sample]), 0);
        }
        break;
      }
      case StreamKind::Counter:
        fields.clear();
        // The counter value is the point's tile count, written as a double.
        proto::put_double_field(fields, field::kEventDoubleCounterValue,
                                points[stream.sample].tiles);
        put_event(buffer, delta, kCounterEvent, counter, fields, 0);
        break;
    }
    // After a slice begin, the next call to next_event returns that slice's end; after an end, the
    // stream moves to its next item. Counter points have no end.
    stream.ending = stream.kind != StreamKind::Counter && !stream.ending;
    // The buffer is written once it reaches at least kFlushBytes, so each write can go somewhat
    // past 1 MiB by up to one event.
    if (buffer.size() >= kFlushBytes) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      buffer.clear();
    }
    advance(i);
  }
  // Writes whatever is left in the buffer, which may be empty.
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  return summary;
}

}  // namespace zerin_export

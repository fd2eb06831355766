#include "export/perfetto_trace.h"

#include <map>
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

// The annotation names of a sample's slice, interned with ids 1, 2, ...
constexpr std::array<std::string_view, 5> kAnnotationNames{"kind", "operation", "kernel",
                                                           "epoch/phase", "metadata"};

// Texts interned by id in first-seen order; id 0 is never used.
class Interner {
 public:
  std::uint64_t id(const std::string& text) {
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

// Returns the metadata of a step as one text: "name=value name=value".
std::string metadata_text(const ProfileStep& step) {
  std::string text;
  for (const auto& entry : step.metadata) {
    text += (text.empty() ? "" : " ") + entry.name + "=" + entry.value;
  }
  return text;
}

// The interned texts and, per step, the TrackEvent fields a sample's
// slice-begin event carries after its type and track: name and annotations.
struct StepEncoding {
  Interner names;
  Interner strings;
  std::vector<std::string> fields;  // by step id
};

StepEncoding encode_steps(const CompactProfile& profile, const TraceContent& content) {
  StepEncoding encoding;
  encoding.fields.resize(profile.steps().size());
  for (std::size_t id = 0; id < profile.steps().size(); ++id) {
    if (!content.steps[id].selected) {
      continue;
    }
    const ProfileStep& step = profile.steps()[id];
    std::string& out = encoding.fields[id];
    put_varint_field(out, field::kEventNameIid, encoding.names.id(content.steps[id].name));
    const std::array<std::string, kAnnotationNames.size()> values{
        std::string(zerin_profile::step_kind_name(step.kind)), step.operation, step.kernel,
        fmt::format("{}/{}", step.epoch, step.phase), metadata_text(step)};
    for (std::size_t a = 0; a < values.size(); ++a) {
      if (a + 1 == values.size() && values[a].empty()) {
        continue;  // no metadata
      }
      const std::uint64_t name_iid = a + 1;
      const std::uint64_t value_iid = encoding.strings.id(values[a]);
      put_length_prefix(out, field::kEventAnnotations,
                        proto::varint_field_size(field::kAnnotationNameIid, name_iid) +
                            proto::varint_field_size(field::kAnnotationStringIid, value_iid));
      put_varint_field(out, field::kAnnotationNameIid, name_iid);
      put_varint_field(out, field::kAnnotationStringIid, value_iid);
    }
  }
  return encoding;
}

// Appends one interned entry {iid, text} as field `field_number`.
void put_interned(std::string& out, std::uint32_t field_number, std::uint64_t iid,
                  std::string_view text) {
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
    put_interned(interned, field::kInternedEventNames, i + 1, encoding.names.texts()[i]);
  }
  for (std::size_t i = 0; i < kAnnotationNames.size(); ++i) {
    put_interned(interned, field::kInternedAnnotationNames, i + 1, kAnnotationNames.at(i));
  }
  for (std::size_t i = 0; i < encoding.strings.texts().size(); ++i) {
    put_interned(interned, field::kInternedAnnotationStrings, i + 1, encoding.strings.texts()[i]);
  }
  std::string packet;
  put_varint_field(packet, field::kSequenceId, kSequence);
  put_varint_field(packet, field::kSequenceFlags,
                   kIncrementalStateCleared | kNeedsIncrementalState);
  put_bytes_field(packet, field::kInternedData, interned);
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

void put_track(std::string& out, const TrackFields& track) {
  std::string descriptor;
  put_varint_field(descriptor, field::kTrackUuid, track.uuid);
  put_bytes_field(descriptor, field::kTrackName, track.name);
  if (track.parent != 0) {
    put_varint_field(descriptor, field::kTrackParentUuid, track.parent);
    put_varint_field(descriptor, field::kTrackSiblingOrderRank, track.rank);
  }
  if (track.counter) {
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

// Appends a packet of one TrackEvent of `type` on `track` at `ns`, with
// `fields` after the type and track, and the sequence flags when not 0.
void put_event(std::string& out, std::uint64_t ns, std::uint64_t type, std::uint64_t track,
               std::string_view fields, std::uint64_t flags) {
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
  out.append(fields);
}

void put_uint_annotation(std::string& out, std::string_view name, std::uint64_t value) {
  put_length_prefix(out, field::kEventAnnotations,
                    proto::bytes_field_size(field::kAnnotationName, name.size()) +
                        proto::varint_field_size(field::kAnnotationUint, value));
  put_bytes_field(out, field::kAnnotationName, name);
  put_varint_field(out, field::kAnnotationUint, value);
}

std::string barrier_fields(const ExchangeBoundary& barrier) {
  std::string fields;
  put_bytes_field(fields, field::kEventName,
                  fmt::format("barrier {}/{}", barrier.epoch, barrier.phase));
  put_uint_annotation(fields, "epoch", barrier.epoch);
  put_uint_annotation(fields, "phase", barrier.phase);
  put_uint_annotation(fields, "last_arriving_tile", barrier.last_arriving_tile);
  put_uint_annotation(fields, "arrival_spread_cycles", barrier.arrival_spread_cycles);
  put_uint_annotation(fields, "after_last_arrival_cycles", barrier.after_last_arrival_cycles);
  if (barrier.scheduled_event_cycles) {
    put_uint_annotation(fields, "scheduled_event_cycles", *barrier.scheduled_event_cycles);
  }
  return fields;
}

}  // namespace

Result<TraceSummary> write_perfetto_trace(std::ostream& out, const CompactProfile& profile,
                                          const TraceOptions& options, Threads threads) {
  auto made = trace_content(profile, options, threads);
  if (!made) {
    return made.error();
  }
  const TraceContent& content = made.value();
  const StepEncoding encoding = encode_steps(profile, content);
  const auto ns = [&content](std::uint64_t cycles) {
    return cycles_to_ns(cycles, content.clock_hz);
  };

  // Track ids: the top track, the barrier lanes, the counter, the groups, the
  // sample tracks.
  constexpr std::uint64_t kRoot = 1;
  const std::uint64_t first_barrier = kRoot + 1;
  const std::uint64_t counter = first_barrier + content.barrier_lanes;
  const std::uint64_t first_group = counter + 1;
  const std::uint64_t first_track = first_group + content.groups.size();

  std::string head = interning_packet(encoding);
  put_track(head, {kRoot, options.title, 0, 0, true, false});
  std::uint64_t rank = 0;
  std::vector<std::string> lane_names;
  for (std::uint32_t lane = 0; lane < content.barrier_lanes; ++lane) {
    lane_names.push_back(lane == 0 ? "barriers" : fmt::format("barriers lane {}", lane + 1));
    put_track(head, {first_barrier + lane, lane_names.back(), kRoot, rank++, false, false});
  }
  put_track(head, {counter, "compute-active tiles", kRoot, rank++, false, true});
  for (std::size_t g = 0; g < content.groups.size(); ++g) {
    const TrackGroup& group = content.groups[g];
    put_track(head, {first_group + g, group.name, kRoot, rank++, true, false});
    for (std::size_t t = group.first_track; t < group.last_track; ++t) {
      put_track(head, {first_track + t, content.tracks[t].name, first_group + g,
                       t - group.first_track, false, false});
    }
  }

  TraceSummary summary;
  summary.tile_tracks = content.tracks.size();
  summary.slices = content.slices;
  summary.barrier_slices = content.barriers.size();
  for (const BarrierSlice& slice : content.barriers) {
    const std::uint64_t track = first_barrier + slice.lane;
    put_event(head, ns(slice.barrier.first_entry), kSliceBegin, track,
              barrier_fields(slice.barrier), 0);
    put_event(head, ns(slice.barrier.last_exit), kSliceEnd, track, "", 0);
  }
  for (const CounterPoint& point : counter_points(content.counter)) {
    std::string fields;
    proto::put_double_field(fields, field::kEventDoubleCounterValue, point.tiles);
    put_event(head, ns(point.cycle), kCounterEvent, counter, fields, 0);
    ++summary.counter_points;
  }
  out.write(head.data(), static_cast<std::streamsize>(head.size()));

  const auto tiles = profile.tiles();
  write_tile_chunks(
      out, profile, threads, [&](const zerin_profile::TileChunk& chunk, std::string& buffer) {
        const auto put_sample = [&](const TileColumns& tile, std::size_t s, std::uint64_t track) {
          const auto placed = traced_interval(content, tile, s);
          if (!placed) {
            return;
          }
          put_event(buffer, ns(placed->start), kSliceBegin, track, encoding.fields[tile.steps[s]],
                    kNeedsIncrementalState);
          put_event(buffer, ns(placed->end), kSliceEnd, track, "", 0);
        };
        for (std::size_t t = chunk.first_tile; t < chunk.last_tile; ++t) {
          if (!content.first_track[t]) {
            continue;
          }
          const TileColumns& tile = tiles[t];
          const std::uint64_t track = first_track + *content.first_track[t];
          const TileLanes& lanes = content.lanes[t];
          if (lanes.lane.empty()) {
            for (std::size_t s = 0; s < tile.size(); ++s) {
              put_sample(tile, s, track);
            }
          } else {
            for (const std::size_t s : lanes.order) {
              put_sample(tile, s, track + lanes.lane[s]);
            }
          }
        }
      });
  return summary;
}

}  // namespace zerin_export

/*
 * Tests write_perfetto_trace by reading its bytes back with a small wire reader of its own rather
 * than a protobuf library. fields_of splits one message into its fields, and decode walks the
 * packets in file order. Along the way decode keeps the interning tables and the running timestamp
 * and turns each event into names and absolute nanoseconds, grouped by track uuid. Each test
 * builds a profile, writes it, decodes it and compares what a viewer would show: track placement,
 * per-track timelines, barrier slices, counter values, selections, refusals and the bytes under
 * several thread counts. The last test checks the varint encoding of proto_writer directly.
 */
#include "export/perfetto_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "export/proto_writer.h"
#include "export/trace_test_profile.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_export {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using namespace testing_profile;  // NOLINT(google-build-using-namespace)
namespace field = perfetto_field;

// One field of a message as the wire holds it.
struct WireField {
  // The field number is the key shifted right by three; the low three bits are the wire type and
  // are not kept.
  std::uint32_t number = 0;
  // For wire type 1 the eight bytes are copied raw, so a counter's double arrives here as bits and
  // decode reinterprets it.
  std::uint64_t value = 0;  // varint and fixed64
  std::string bytes;        // length-delimited
};

// Returns the fields of one message; fails the test on a malformed one.
std::vector<WireField> fields_of(std::string_view message) {
  std::vector<WireField> fields;
  std::size_t at = 0;
  // Reads seven-bit groups, lowest first, until a byte without the high bit: 0xAC 0x02 gives 0x2C
  // | 2 << 7 = 300.
  const auto varint = [&]() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < message.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(message[at++]);
      value |= std::uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80U) == 0) {
        return value;
      }
    }
    // Reached only when the message ends while the last byte read still had its continuation bit
    // set; the partial value is returned so parsing can go on after the failure is recorded.
    ADD_FAILURE() << "varint runs past the message";
    return value;
  };
  // Each turn reads one key and then its payload as the wire type says, so `at` always stands at
  // the start of the next key.
  while (at < message.size()) {
    const std::uint64_t key = varint();
    WireField field;
    // For example, key 482 gives field 60 with wire type 2, a track descriptor.
    field.number = static_cast<std::uint32_t>(key >> 3U);
    switch (key & 7U) {
      case 0:
        field.value = varint();
        break;
      case 1:
        EXPECT_LE(at + 8, message.size());
        std::memcpy(&field.value, message.data() + at, 8);
        at += 8;
        break;
      // A string or a nested message alike; callers that expect a message call fields_of again on
      // these bytes.
      case 2: {
        const std::uint64_t length = varint();
        EXPECT_LE(at + length, message.size());
        field.bytes = std::string(message.substr(at, length));
        at += length;
        break;
      }
      // Wire types other than varint, fixed64 and length-delimited are never expected, so parsing
      // stops and returns the fields read so far.
      default:
        ADD_FAILURE() << "unexpected wire type " << (key & 7U);
        return fields;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// Returns the first field with the number, or null; repeated fields such as annotations, clocks
// and interned entries are looped over instead.
const WireField* find(const std::vector<WireField>& fields, std::uint32_t number) {
  for (const WireField& f : fields) {
    if (f.number == number) {
      return &f;
    }
  }
  return nullptr;
}

struct Track {
  std::string name;
  std::uint64_t parent = 0;
  // Stays 0 when the descriptor omits the rank, which cannot be told apart from an explicit rank
  // 0.
  std::uint64_t rank = 0;
  // Only the presence of the child-ordering field and the counter submessage is recorded, not
  // their contents.
  bool ordered_children = false;
  bool counter = false;
};

struct Event {
  // Absolute nanoseconds, summed from the per-packet deltas.
  std::uint64_t ns = 0;
  std::uint64_t type = 0;
  std::string name;
  // Keyed by annotation name; emplace keeps the first value if a name repeats on one event.
  std::map<std::string, std::string> annotations;  // values as text
  double counter = 0.0;
};

// A trace read back the way a viewer resolves it: interned names looked up,
// events by track in file order.
struct DecodedTrace {
  std::map<std::uint64_t, Track> tracks;
  std::map<std::uint64_t, std::vector<Event>> events;  // by track uuid
  std::size_t packets = 0;

  // Linear search by name, in uuid order; a missing track fails the test and yields 0.
  std::uint64_t uuid(const std::string& name) const {
    for (const auto& [uuid, track] : tracks) {
      if (track.name == name) {
        return uuid;
      }
    }
    ADD_FAILURE() << "no track " << name;
    return 0;
  }
  // events.at throws std::out_of_range for a track that has no events at all.
  const std::vector<Event>& on(const std::string& name) const { return events.at(uuid(name)); }
};

DecodedTrace decode(const std::string& file) {
  DecodedTrace trace;
  // One table per interned kind, each keyed by iid, because iids of different kinds may coincide.
  std::map<std::uint64_t, std::string> names;
  std::map<std::uint64_t, std::string> annotation_names;
  std::map<std::uint64_t, std::string> strings;
  // Both flags must be set before any event appears, which the check on track events below
  // enforces.
  bool cleared = false;
  bool incremental = false;  // timestamps are deltas on the sequence's clock
  // Starts at the clock snapshot's timestamp for the incremental clock; each event packet then
  // adds its own delta.
  std::uint64_t now = 0;
  for (const WireField& packet_field : fields_of(file)) {
    EXPECT_EQ(packet_field.number, field::kTracePacket);
    ++trace.packets;
    const auto packet = fields_of(packet_field.bytes);
    const WireField* sequence = find(packet, field::kSequenceId);
    // Every packet, including descriptors, must carry the file's single sequence id.
    EXPECT_TRUE(sequence != nullptr && sequence->value == kSequence) << "one sequence";
    if (const WireField* flags = find(packet, field::kSequenceFlags)) {
      // Once any packet has cleared the incremental state it stays cleared for the rest of the
      // file.
      cleared = cleared || (flags->value & kIncrementalStateCleared) != 0;
    }
    if (const WireField* defaults = find(packet, field::kPacketDefaults)) {
      // The defaults must name the incremental clock, or packet timestamps would not be deltas.
      EXPECT_EQ(find(fields_of(defaults->bytes), field::kDefaultsClockId)->value,
                kIncrementalClock);
    }
    if (const WireField* snapshot = find(packet, field::kClockSnapshot)) {
      for (const WireField& clock : fields_of(snapshot->bytes)) {
        const auto parts = fields_of(clock.bytes);
        // Only the clock with the incremental id matters here; the boot clock it is tied to is
        // ignored.
        if (find(parts, field::kClockId)->value == kIncrementalClock) {
          incremental = find(parts, field::kClockIncremental) != nullptr;
          now = find(parts, field::kClockTimestamp)->value;
        }
      }
    }
    if (const WireField* interned = find(packet, field::kInternedData)) {
      for (const WireField& entry : fields_of(interned->bytes)) {
        const auto parts = fields_of(entry.bytes);
        const std::uint64_t iid = find(parts, field::kInternedIid)->value;
        const std::string text = find(parts, field::kInternedText)->bytes;
        // Entries under field 2 go to event names and under 3 to annotation names; any other
        // field, here 29, is taken as an annotation string.
        auto& table = entry.number == field::kInternedEventNames        ? names
                      : entry.number == field::kInternedAnnotationNames ? annotation_names
                                                                        : strings;
        // The same iid interned twice within one kind fails the test.
        EXPECT_TRUE(table.emplace(iid, text).second) << "iid " << iid << " interned twice";
      }
    }
    if (const WireField* descriptor = find(packet, field::kTrackDescriptor)) {
      const auto parts = fields_of(descriptor->bytes);
      Track track;
      track.name = find(parts, field::kTrackName)->bytes;
      if (const WireField* parent = find(parts, field::kTrackParentUuid)) {
        track.parent = parent->value;
      }
      if (const WireField* rank = find(parts, field::kTrackSiblingOrderRank)) {
        track.rank = rank->value;
      }
      track.ordered_children = find(parts, field::kTrackChildOrdering) != nullptr;
      track.counter = find(parts, field::kTrackCounter) != nullptr;
      // Track uuids must be unique across all descriptors.
      EXPECT_TRUE(trace.tracks.emplace(find(parts, field::kTrackUuid)->value, track).second);
    }
    if (const WireField* event_field = find(packet, field::kTrackEvent)) {
      EXPECT_TRUE(cleared && incremental) << "an event before the interning packet";
      const auto parts = fields_of(event_field->bytes);
      Event event;
      // The delta is added before it is read, so a begin at delta 0 right after the snapshot and
      // an end 100 later decode to 0 and 100.
      now += find(packet, field::kTimestamp)->value;
      event.ns = now;
      event.type = find(parts, field::kEventType)->value;
      // Sample slices name themselves by interned iid; barrier slices carry the name literally in
      // field 23.
      if (const WireField* iid = find(parts, field::kEventNameIid)) {
        event.name = names.at(iid->value);
      } else if (const WireField* name = find(parts, field::kEventName)) {
        event.name = name->bytes;
      }
      if (const WireField* value = find(parts, field::kEventDoubleCounterValue)) {
        // Reinterprets the fixed64 bits as a double, the inverse of the bit_cast in
        // put_double_field.
        std::memcpy(&event.counter, &value->value, 8);
      }
      // Annotations are a repeated field, so every part is scanned rather than using find.
      for (const WireField& annotation : parts) {
        if (annotation.number != field::kEventAnnotations) {
          continue;
        }
        const auto entry = fields_of(annotation.bytes);
        const WireField* name_iid = find(entry, field::kAnnotationNameIid);
        const std::string name = name_iid != nullptr ? annotation_names.at(name_iid->value)
                                                     : find(entry, field::kAnnotationName)->bytes;
        std::string value;
        // A value is an interned string, a literal string, or an unsigned number shown as decimal
        // text; spread_cycles arrives as "10".
        if (const WireField* iid = find(entry, field::kAnnotationStringIid)) {
          value = strings.at(iid->value);
        } else if (const WireField* text = find(entry, field::kAnnotationString)) {
          value = text->bytes;
        } else {
          value = std::to_string(find(entry, field::kAnnotationUint)->value);
        }
        event.annotations.emplace(name, value);
      }
      trace.events[find(parts, field::kEventTrackUuid)->value].push_back(event);
    }
  }
  return trace;
}

// Records the writer's error message as a test failure but still returns whatever bytes were
// written.
std::string perfetto_trace(const CompactProfile& profile, const TraceOptions& options,
                           Threads threads = {}) {
  std::ostringstream out;
  const auto written = write_perfetto_trace(out, profile, options, threads);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message);
  return out.str();
}

// (type, ns, name) of the events on a track.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> timeline(
    const std::vector<Event>& events) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> line;
  line.reserve(events.size());
  for (const Event& event : events) {
    // End events are listed without a name, so the expectations do not depend on whether an end
    // repeats its slice's name.
    line.emplace_back(event.type, event.ns, event.type == kSliceEnd ? "" : event.name);
  }
  return line;
}

using Step = std::tuple<std::uint64_t, std::uint64_t, std::string>;

// Returns the default options changed by `change`.
TraceOptions with(const std::function<void(TraceOptions&)>& change) {
  TraceOptions options;
  change(options);
  return options;
}

TEST(PerfettoTrace, TracksAreNamedUniquelyGroupedAndOrdered) {
  TraceOptions options;
  options.title = "two.json";
  // The title names the root track, so "two.json" becomes its name.
  const DecodedTrace trace = decode(perfetto_trace(compact_profile(two_tiles()), options));
  std::map<std::string, std::size_t> seen;
  for (const auto& [uuid, track] : trace.tracks) {
    EXPECT_EQ(++seen[track.name], 1U) << track.name << " named twice";
  }
  const std::uint64_t root = trace.uuid("two.json");
  // A tile group is named by its first and last tile numbers.
  const std::uint64_t group = trace.uuid("tiles 3-7");
  EXPECT_TRUE(trace.tracks.at(root).ordered_children);
  EXPECT_TRUE(trace.tracks.at(group).ordered_children);
  // (parent, rank) of each track: barriers, counter and group under the root;
  // the tiles by number inside their group.
  const auto place = [&](const std::string& name) {
    const Track& track = trace.tracks.at(trace.uuid(name));
    return std::pair(track.parent, track.rank);
  };
  EXPECT_EQ(place("barriers"), std::pair(root, std::uint64_t{0}));
  EXPECT_EQ(place("compute-active tiles"), std::pair(root, std::uint64_t{1}));
  EXPECT_EQ(place("tiles 3-7"), std::pair(root, std::uint64_t{2}));
  EXPECT_EQ(place("tile 3"), std::pair(group, std::uint64_t{0}));
  EXPECT_EQ(place("tile 7"), std::pair(group, std::uint64_t{1}));
  EXPECT_TRUE(trace.tracks.at(trace.uuid("compute-active tiles")).counter);
  // The six tracks are the root, barriers, the counter, one group and the two tiles.
  EXPECT_EQ(trace.tracks.size(), 6U);
}

TEST(PerfettoTrace, EverySampleIsABeginEndPairInOrderWithItsNameAndTime) {
  const DecodedTrace trace = decode(perfetto_trace(compact_profile(two_tiles()), {}));
  // The axis starts at cycle 100; a cycle is 2 ns.
  EXPECT_THAT(timeline(trace.on("tile 7")),
              ElementsAre(Step{kSliceBegin, 0, "matmul"}, Step{kSliceEnd, 100, ""},
                          Step{kSliceBegin, 100, "exch"}, Step{kSliceEnd, 140, ""},
                          Step{kSliceBegin, 140, "relu"}, Step{kSliceEnd, 260, ""},
                          Step{kSliceBegin, 260, "exch"}, Step{kSliceEnd, 280, ""}));
  // Tile 3's end at 120 ns is cycle 160, since 100 + 120 / 2 = 160.
  EXPECT_THAT(timeline(trace.on("tile 3")),
              ElementsAre(Step{kSliceBegin, 0, "matmul"}, Step{kSliceEnd, 120, ""},
                          Step{kSliceBegin, 120, "exch"}, Step{kSliceEnd, 140, ""},
                          Step{kSliceBegin, 140, "relu"}, Step{kSliceEnd, 200, ""},
                          Step{kSliceBegin, 200, "wait"}, Step{kSliceEnd, 240, ""},
                          Step{kSliceBegin, 240, "exch"}, Step{kSliceEnd, 280, ""}));
  EXPECT_THAT(trace.on("tile 7")[0].annotations,
              ElementsAre(Pair("step",
                               "kind compute; operation mm; kernel matmul; epoch/phase 0/1; "
                               "metadata dtype=half rows=4")));
  // Index 6 is the fourth begin, the wait, because begins and ends alternate; an empty kernel
  // prints as "kernel ;" and a step without metadata has no metadata part.
  EXPECT_THAT(trace.on("tile 3")[6].annotations,
              ElementsAre(Pair("step", "kind idle; operation wait; kernel ; epoch/phase 1/2")));
}

TEST(PerfettoTrace, BarriersSpanFirstEntryToLastExitAndNameTheLastTile) {
  const DecodedTrace trace = decode(perfetto_trace(compact_profile(two_tiles()), {}));
  const std::vector<Event>& barriers = trace.on("barriers");
  // Barrier 0/1 opens at 100 ns, when tile 7 enters its exchange, and closes at 140 ns, when both
  // exchanges end.
  EXPECT_THAT(timeline(barriers),
              ElementsAre(Step{kSliceBegin, 100, "barrier 0/1"}, Step{kSliceEnd, 140, ""},
                          Step{kSliceBegin, 240, "barrier 1/2"}, Step{kSliceEnd, 280, ""}));
  EXPECT_EQ(barriers[0].annotations.at("last_arriving_tile"), "3");
  // Tile 3 enters 20 ns after tile 7, which is 10 cycles at 2 ns a cycle.
  EXPECT_EQ(barriers[0].annotations.at("spread_cycles"), "10");
  // Index 2 is the second barrier's begin: tile 3 enters at 240 ns and tile 7 at 260 ns, so tile 7
  // arrives last.
  EXPECT_EQ(barriers[2].annotations.at("last_arriving_tile"), "7");
}

// A barrier is drawn as every tile arrived at it, whichever tiles are traced:
// so a trace of some tiles still needs the others' barrier samples.
TEST(PerfettoTrace, ATileSelectionDrawsEveryTilesBarriers) {
  const CompactProfile profile = compact_profile(two_tiles());
  const auto barriers = [&profile](const TraceOptions& options) {
    std::vector<std::pair<std::uint64_t, std::map<std::string, std::string>>> drawn;
    const DecodedTrace trace = decode(perfetto_trace(profile, options));
    for (const Event& event : trace.on("barriers")) {
      drawn.emplace_back(event.ns, event.annotations);
    }
    return drawn;
  };
  const auto everything = barriers({});
  // The four events are the begin and end of each of the two barriers.
  ASSERT_EQ(everything.size(), 4U);
  EXPECT_EQ(everything[0].second.at("participants"), "2");
  for (const std::uint32_t tile : {3U, 7U}) {
    // Tracing either tile alone yields the same barrier times and annotations as tracing both.
    EXPECT_EQ(barriers(with([tile](auto& o) { o.tiles = {tile}; })), everything) << tile;
  }
}

TEST(PerfettoTrace, TheCounterIsTheMeanOfComputeActiveTilesPerBin) {
  const DecodedTrace trace = decode(perfetto_trace(compact_profile(two_tiles()), {}));
  // Bins of one cycle: both tiles compute over [0, 50), tile 3 alone over
  // [50, 60), neither until 70; then tile 3 until 100 and tile 7 until 130.
  std::vector<std::pair<std::uint64_t, double>> points;
  for (const Event& event : trace.on("compute-active tiles")) {
    EXPECT_EQ(event.type, kCounterEvent);
    points.emplace_back(event.ns, event.counter);
  }
  // A point appears only where the value changes: at 100 ns tile 7's matmul ends, at 120 ns tile
  // 3's does, and both relus start at 140 ns.
  EXPECT_THAT(points, ElementsAre(Pair(0, 2.0), Pair(100, 1.0), Pair(120, 0.0), Pair(140, 2.0),
                                  Pair(200, 1.0), Pair(260, 0.0)));
}

TEST(PerfettoTrace, SelectionsCutTheTraceDown) {
  struct Case {
    const char* why;
    TraceOptions options;
    std::vector<std::string> tile_tracks;
    std::size_t slices;
    std::size_t barriers;
  };
  // Slices count tile samples only. In the window case, cycles 55 to 70 overlap tile 3's matmul
  // and exchange and tile 7's exchange, so three slices remain, along with the first barrier.
  const std::vector<Case> cases = {
      {"everything", {}, {"tile 3", "tile 7"}, 9, 2},
      {"one tile", with([](auto& o) { o.tiles = {7}; }), {"tile 7"}, 4, 2},
      {"one epoch: its steps and its barrier",
       with([](auto& o) { o.epoch = 1; }),
       {"tile 3", "tile 7"},
       5,
       1},
      {"a window keeps whole samples that overlap it",
       with([](auto& o) {
         o.from = 55;
         o.to = 70;
       }),
       {"tile 3", "tile 7"},
       3,
       1},
      {"a window past the end keeps the tracks",
       with([](auto& o) { o.from = 1000; }),
       {"tile 3", "tile 7"},
       0,
       0},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    const auto written = write_perfetto_trace(out, compact_profile(two_tiles()), c.options);
    ASSERT_TRUE(written.has_value()) << c.why;
    EXPECT_EQ(written.value().slices, c.slices) << c.why;
    EXPECT_EQ(written.value().barrier_slices, c.barriers) << c.why;
    const DecodedTrace trace = decode(out.str());
    std::vector<std::string> tiles;
    std::size_t begins = 0;
    for (const auto& [uuid, track] : trace.tracks) {
      if (track.name.starts_with("tile ")) {
        tiles.push_back(track.name);
        for (const Event& event :
             trace.events.contains(uuid) ? trace.events.at(uuid) : std::vector<Event>{}) {
          begins += event.type == kSliceBegin ? 1U : 0U;
        }
      }
    }
    EXPECT_THAT(tiles, testing::UnorderedElementsAreArray(c.tile_tracks)) << c.why;
    EXPECT_EQ(begins, c.slices) << c.why;
  }
}

TEST(PerfettoTrace, RefusesWhatCannotBeTracedWithTheReason) {
  struct Case {
    const char* why;
    std::uint64_t clock_hz;
    TraceOptions options;
    std::string message;
  };
  // Each case sets the clock itself, since the no-clock case must override the profile's value.
  const std::vector<Case> cases = {
      {"no clock", 0, {}, "clock is 0 Hz"},
      {"empty window", 500, with([](auto& o) {
         o.from = 10;
         o.to = 10;
       }),
       "from cycle 10 is not below to cycle 10"},
      {"absent tiles", 500, with([](auto& o) {
         o.tiles = {3, 9, 11};
       }),
       "tiles 9, 11 are not in the profile"},
      {"an absent epoch", 500, with([](auto& o) { o.epoch = 2; }),
       "epoch 2 is not in the profile (its epochs are 0 to 1)"},
  };
  for (const Case& c : cases) {
    ProfileReport report = two_tiles();
    report.clock_hz = c.clock_hz;
    std::ostringstream out;
    const auto written = write_perfetto_trace(out, compact_profile(report), c.options);
    ASSERT_FALSE(written.has_value()) << c.why;
    EXPECT_THAT(written.error().message, HasSubstr(c.message)) << c.why;
    // A refused trace writes nothing to the stream.
    EXPECT_EQ(out.str(), "") << c.why;
  }
}

TEST(PerfettoTrace, OverlappingSamplesGoToExtraLanesAndRepeatedTilesAreNumbered) {
  ProfileReport report = two_tiles();
  // Tile 7's relu now overlaps the exchange before it; a second tile 3 follows.
  report.tiles[0].samples[2].start_cycle = 160;
  report.tiles.push_back({3, {sample(StepKind::Compute, "x", "k", 0, 9, 100, 110)}});
  const DecodedTrace trace = decode(perfetto_trace(compact_profile(report), {}));
  EXPECT_THAT(timeline(trace.on("tile 7")),
              ElementsAre(Step{kSliceBegin, 0, "matmul"}, Step{kSliceEnd, 100, ""},
                          Step{kSliceBegin, 100, "exch"}, Step{kSliceEnd, 140, ""},
                          Step{kSliceBegin, 260, "exch"}, Step{kSliceEnd, 280, ""}));
  EXPECT_THAT(timeline(trace.on("tile 7 lane 2")),
              ElementsAre(Step{kSliceBegin, 120, "relu"}, Step{kSliceEnd, 260, ""}));
  // The repeated tile 3 gets its own numbered track, and its one sample gives a begin and an end.
  EXPECT_EQ(trace.on("tile 3 (2)").size(), 2U);
  EXPECT_EQ(trace.tracks.at(trace.uuid("tile 7 lane 2")).parent, trace.uuid("tiles 3-7"));
}

TEST(PerfettoTrace, TheBytesAreTheSameWithAnyNumberOfThreads) {
  // A profile large enough that the work is split across threads.
  const auto profile = zerin_synthetic::generate({.tiles = 100, .samples_per_tile = 300});
  const std::string one = perfetto_trace(profile, {}, Threads{1});
  EXPECT_EQ(perfetto_trace(profile, {}, Threads{2}), one);
  EXPECT_EQ(perfetto_trace(profile, {}, Threads{5}), one);
  const DecodedTrace trace = decode(one);
  std::size_t groups = 0;
  for (const auto& [uuid, track] : trace.tracks) {
    groups += track.name.starts_with("tiles ") ? 1U : 0U;
  }
  // 100 tiles form two groups, the first of them holding 64 tiles.
  EXPECT_EQ(groups, 2U) << "100 tiles make groups of 64 and 36";
}

#ifdef ZERIN_PROTOC
// Built only when a protoc path is configured; protoc's raw decoding prints field numbers, not
// names.
TEST(PerfettoTrace, ProtocDecodesTheFile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("zerin-trace-" + std::to_string(::getpid()) + ".perfetto-trace");
  std::ofstream(path, std::ios::binary) << perfetto_trace(compact_profile(two_tiles()), {});
  const std::string command = std::string(ZERIN_PROTOC) + " --decode_raw < '" + path.string() +
                              "' > '" + path.string() + ".txt'";
  const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): the test runs protoc
  std::ifstream in(path.string() + ".txt");
  std::stringstream text;
  text << in.rdbuf();
  // The files are removed before the assertions, so a failed status still leaves nothing behind.
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".txt");
  ASSERT_EQ(status, 0);
  EXPECT_THAT(text.str(), HasSubstr("60 {"));           // a track descriptor
  EXPECT_THAT(text.str(), HasSubstr("2: \"tile 7\""));  // its name
  EXPECT_THAT(text.str(), HasSubstr("2: \"matmul\""));  // an interned event name
  EXPECT_THAT(text.str(), HasSubstr("23: \"barrier 0/1\""));
}
#endif

TEST(ProtoWriter, VarintsAreLittleEndianGroupsOfSevenBits) {
  // 300 is binary 10 0101100, so its low seven bits become 0xAC with the continuation bit and the
  // rest becomes 0x02; the largest value takes ten bytes.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {~std::uint64_t{0}, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& [value, bytes] : cases) {
    std::string out;
    proto::put_varint(out, value);
    EXPECT_EQ(out, bytes) << value;
    EXPECT_EQ(proto::varint_size(value), bytes.size()) << value;
  }
  std::string out;
  proto::put_bytes_field(out, 60, "ab");  // key (60 << 3 | 2) = 482: two bytes
  EXPECT_EQ(out,
            "\xe2\x03\x02"
            "ab");
  EXPECT_EQ(proto::bytes_field_size(60, 2), out.size());
}

}  // namespace
}  // namespace zerin_export

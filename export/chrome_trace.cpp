/*
 * Writes the Chrome trace JSON by assembling the event text directly. write_chrome_trace takes the
 * laid-out trace from trace_content and builds each selected step's name, category and args once.
 * It then writes a head of metadata, barrier slices and counter points, and streams sample events
 * chunk by chunk through write_tile_chunks. Every event ends with ",\n", so a final metadata event
 * closes the array without a trailing comma.
 */
#include "export/chrome_trace.h"

#include <array>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/kinds.h"

namespace zerin_export {
namespace {

using Json = nlohmann::ordered_json;
using zerin_profile::ProfileStep;

// The pid of the title's process; tile groups follow it.
constexpr std::uint64_t kTitlePid = 1;

// Returns the JSON text of a value; bytes that are not UTF-8 become U+FFFD.
std::string json_text(const Json& value) {
  // No indent, and error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing;
  // ensure_ascii false leaves valid UTF-8 as it is.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends whole nanoseconds as microseconds with three decimals.
void put_microseconds(std::string& out, std::uint64_t ns) {
  // 24 chars hold the 20 digits of any uint64_t, so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), ns / 1000U).ptr;
  out.append(digits.data(), end);
  // The fraction is always three digits: 1234567 ns gives "1234.567", and 140 ns gives "0.140".
  const auto fraction = static_cast<unsigned>(ns % 1000U);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + fraction / 100U));
  out.push_back(static_cast<char>('0' + fraction / 10U % 10U));
  out.push_back(static_cast<char>('0' + fraction % 10U));
}

void put_number(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// Returns the members of a sample's event after its times, closing the event:
// name, category and args.
std::string step_members(const ProfileStep& step, const StepFacts& facts) {
  Json metadata = Json::object();
  std::map<std::string, std::size_t> seen;
  for (const auto& entry : step.metadata) {
    // A repeated name keeps every value: the later ones are numbered.
    const std::size_t count = ++seen[entry.name];
    // Metadata dtype=half then dtype=again gives the keys "dtype" and "dtype (2)", kept in
    // first-seen order by the ordered JSON.
    metadata[count == 1 ? entry.name : fmt::format("{} ({})", entry.name, count)] = entry.value;
  }
  Json args = Json::object();
  args["kind"] = zerin_profile::step_kind_name(step.kind);
  args["operation"] = step.operation;
  args["kernel"] = step.kernel;
  args["epoch/phase"] = fmt::format("{}/{}", step.epoch, step.phase);
  if (!metadata.empty()) {
    args["metadata"] = std::move(metadata);
  }
  // After the args, the escaped braces write "}", which closes the event that put_complete opened,
  // and then the ",\n" separator.
  return fmt::format("\"name\":{},\"cat\":{},\"args\":{}}},\n", json_text(facts.name),
                     json_text(zerin_profile::step_kind_name(step.kind)), json_text(args));
}

// Writes an "X" event up to the comma before `members`, which must finish and close it. end_ns
// must not be before start_ns, since the duration is their unsigned difference.
void put_complete(std::string& out, std::uint64_t pid, std::uint64_t tid, std::uint64_t start_ns,
                  std::uint64_t end_ns, std::string_view members) {
  out.append(R"({"ph":"X","pid":)");
  put_number(out, pid);
  out.append(R"(,"tid":)");
  put_number(out, tid);
  out.append(R"(,"ts":)");
  put_microseconds(out, start_ns);
  out.append(R"(,"dur":)");
  put_microseconds(out, end_ns - start_ns);
  out.push_back(',');
  out.append(members);
}

void put_metadata(std::string& out, std::uint64_t pid, std::optional<std::uint64_t> tid,
                  std::string_view name, const Json& args) {
  // The ordered object keeps the keys as ph, pid, tid, name, args; process-level events carry no
  // tid.
  Json event{{"ph", "M"}, {"pid", pid}};
  if (tid) {
    event["tid"] = *tid;
  }
  event["name"] = name;
  event["args"] = args;
  out += json_text(event) + ",\n";
}

void put_track_names(std::string& out, const TraceContent& content, const TraceOptions& options) {
  put_metadata(out, kTitlePid, std::nullopt, "process_name", {{"name", options.title}});
  put_metadata(out, kTitlePid, std::nullopt, "process_sort_index", {{"sort_index", 0}});
  for (std::uint32_t lane = 0; lane < content.barrier_lanes; ++lane) {
    // Barrier lane k becomes tid k + 1 of pid 1. Only lane 0 is plain "barriers", so lane 1 is
    // named "barriers lane 2".
    put_metadata(out, kTitlePid, lane + 1, "thread_name",
                 {{"name", lane == 0 ? "barriers" : fmt::format("barriers lane {}", lane + 1)}});
    put_metadata(out, kTitlePid, lane + 1, "thread_sort_index", {{"sort_index", lane}});
  }
  for (std::size_t g = 0; g < content.groups.size(); ++g) {
    const TrackGroup& group = content.groups[g];
    // Group g is process 2 + g. Its tracks keep their global index t as tid t + 1, while their
    // sort indexes restart at 0 within each group.
    const std::uint64_t pid = kTitlePid + 1 + g;
    put_metadata(out, pid, std::nullopt, "process_name", {{"name", group.name}});
    put_metadata(out, pid, std::nullopt, "process_sort_index", {{"sort_index", g + 1}});
    for (std::size_t t = group.first_track; t < group.last_track; ++t) {
      put_metadata(out, pid, t + 1, "thread_name", {{"name", content.tracks[t].name}});
      put_metadata(out, pid, t + 1, "thread_sort_index", {{"sort_index", t - group.first_track}});
    }
  }
}

std::string barrier_members(const BarrierSlice& slice) {
  const BarrierArrival& barrier = slice.barrier;
  Json args{{"epoch", barrier.epoch},
            {"phase", barrier.phase},
            {"participants", barrier.participants},
            {"last_arriving_tile", barrier.last_arriving_tile},
            {"spread_cycles", barrier.spread_cycles},
            {"after_last_arrival_cycles", barrier.after_last_arrival_cycles}};
  if (slice.scheduled_event_cycles) {
    args["scheduled_event_cycles"] = *slice.scheduled_event_cycles;
  }
  // The args gain scheduled_event_cycles only when the slice has one.
  return fmt::format("\"name\":\"barrier {}/{}\",\"cat\":\"barrier\",\"args\":{}}},\n",
                     barrier.epoch, barrier.phase, json_text(args));
}

}  // namespace

Result<TraceSummary> write_chrome_trace(std::ostream& out, const CompactProfile& profile,
                                        const TraceOptions& options, Threads threads) {
  // An error from laying out the trace returns before any byte is written.
  auto made = trace_content(profile, options, threads);
  if (!made) {
    return made.error();
  }
  const TraceContent& content = made.value();
  const auto ns = [&content](std::uint64_t cycles) {
    return cycles_to_ns(cycles, content.clock_hz);
  };
  // Each distinct step's event text is built once and shared by every sample of that step;
  // unselected steps keep an empty string.
  std::vector<std::string> members(profile.steps().size());
  for (std::size_t id = 0; id < members.size(); ++id) {
    if (content.steps[id].selected) {
      members[id] = step_members(profile.steps()[id], content.steps[id]);
    }
  }
  // The pid and tid of every sample track.
  std::vector<std::uint64_t> pids(content.tracks.size());
  for (std::size_t g = 0; g < content.groups.size(); ++g) {
    for (std::size_t t = content.groups[g].first_track; t < content.groups[g].last_track; ++t) {
      pids[t] = kTitlePid + 1 + g;
    }
  }

  TraceSummary summary;
  summary.tile_tracks = content.tracks.size();
  summary.slices = content.slices;
  summary.barrier_slices = content.barriers.size();
  // The head is assembled in memory and written in one call, before any sample event.
  std::string head = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
  put_track_names(head, content, options);
  for (const BarrierSlice& slice : content.barriers) {
    put_complete(head, kTitlePid, slice.lane + 1, ns(slice.barrier.first_arrival),
                 ns(slice.barrier.last_exit), barrier_members(slice));
  }
  for (const CounterPoint& point : counter_points(content.counter)) {
    head.append(R"({"ph":"C","pid":1,"name":"compute-active tiles","ts":)");
    put_microseconds(head, ns(point.cycle));
    head += fmt::format(",\"args\":{{\"tiles\":{}}}}},\n", json_text(point.tiles));
    ++summary.counter_points;
  }
  out.write(head.data(), static_cast<std::streamsize>(head.size()));

  // The callback only appends to its own buffer and reads data built above (content, members,
  // pids).
  write_tile_chunks(out, profile, threads, [&](const Chunk& chunk, std::string& buffer) {
    for (std::size_t i = 0; i < chunk.tiles.size(); ++i) {
      const std::size_t t = chunk.first_tile + i;
      // A tile without a first track has no track in the trace, so its samples are left out.
      if (!content.first_track[t]) {
        continue;
      }
      const TileColumns& tile = chunk.tiles[i];
      const std::size_t first = *content.first_track[t];
      const TileLanes& lanes = content.lanes[t];
      for (std::size_t s = 0; s < tile.size(); ++s) {
        const auto placed = traced_interval(content, tile, s);
        if (!placed) {
          continue;
        }
        // Sample s goes on track first + lane[s]; an empty lane list puts every sample of the tile
        // on its first track.
        const std::size_t track = first + (lanes.lane.empty() ? 0 : lanes.lane[s]);
        put_complete(buffer, pids[track], track + 1, ns(placed->start), ns(placed->end),
                     members[tile.steps[s]]);
      }
    }
  });
  // The last event closes the list without a comma after it.
  const std::string tail = json_text(Json{{"ph", "M"},
                                          {"pid", kTitlePid},
                                          {"name", "process_sort_index"},
                                          {"args", {{"sort_index", 0}}}}) +
                           "\n]}\n";
  // The tail repeats the title's process_sort_index event and then closes the array and the
  // object.
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  return summary;
}

}  // namespace zerin_export

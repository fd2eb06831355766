/*
 * Checks stream_step_table against parse_profile of the same text, which serves as the reference.
 * Random step tables are streamed through windows from 16 bytes to kStepWindow and must give the
 * clock, steps and tile count of a whole load. A set of faulty texts must either be refused by the
 * stream with exactly the whole load's message, or be left to the whole load, giving neither a
 * table nor a fault. The `stream` helper turns a LoadFailure into a value so that each case can
 * compare these three outcomes.
 */
#include "io/detail/step_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/compact_profile.h"
#include "core/kinds.h"
#include "io/format_text.h"
#include "io/profile_file.h"
#include "io/profile_input.h"

namespace zerin_io::detail {
namespace {

using Json = nlohmann::ordered_json;
using zerin_profile::CompactProfile;

// The same name goes to both the stream and the whole load, so the two fault messages, which
// include it, can be compared for equality.
constexpr std::string_view kName = "run.zpc: step table (byte offset 32)";

// What a stream of `text` gives: the table, nothing when it leaves the text to
// a whole load, or the message of the fault it found.
struct Streamed {
  std::optional<StepTable> table;
  std::optional<std::string> fault;
};

// Default LoadLimits are used. A LoadFailure becomes `fault`, and any other exception propagates
// and fails the test. A result with neither a table nor a fault means the stream left the text to
// a whole load.
Streamed stream(std::string_view text, std::size_t window, std::size_t reserve = 0) {
  InputSource source(text);
  try {
    return {stream_step_table(source, kName, {}, reserve, window), std::nullopt};
  } catch (LoadFailure& failure) {
    return {std::nullopt, std::move(failure.message)};
  }
}

// Texts that test how a stream cuts them: brackets, braces, commas, quotes
// and escapes inside strings, and characters of several bytes.
std::string random_text(std::mt19937& random) {
  // Pieces such as "]", "}]", unescaped quotes, backslashes and multi-byte characters are chosen
  // to land inside strings, where a byte-level cutter must not read them as structure.
  static const std::vector<std::string> pieces{
      "a",        "conv",         "[",  "]",       "{", "}", ",", "\"", "\\", ":", " ", "\n",
      "\xC3\xA9", "\xE2\x82\xAC", "\t", "layer/3", "}]"};
  std::string text;
  // Zero to seven pieces, so empty texts occur too.
  const std::size_t count = random() % 8;
  for (std::size_t i = 0; i < count; ++i) {
    text += pieces[random() % pieces.size()];
  }
  return text;
}

// A step in JSON with its fields in a random order, some left out, and kinds
// as texts or numbers.
Json random_step(std::mt19937& random) {
  // phase, epoch and kind are always present. The kind gets a placeholder here and is filled in on
  // the next line.
  std::vector<std::pair<std::string, Json>> fields{
      {"phase", random() % 1000}, {"epoch", random() % 5}, {"kind", Json()}};
  // One time in four the kind is a number below 7. Otherwise it is one of the first four names of
  // kStepKindNames, and `.at` throws if that table were shorter.
  fields[2].second = random() % 4 == 0
                         ? Json(random() % 7)
                         : Json(std::string(zerin_profile::kStepKindNames.at(random() % 4)));
  if (random() % 2 == 0) {
    fields.emplace_back("local_index", random());
  }
  if (random() % 2 == 0) {
    fields.emplace_back("operation", random_text(random));
  }
  if (random() % 2 == 0) {
    fields.emplace_back("kernel", random_text(random));
  }
  if (random() % 3 == 0) {
    Json metadata = Json::array();
    // Counts down from random() % 4, so zero to three pairs.
    for (std::size_t i = random() % 4; i > 0; --i) {
      metadata.push_back(Json::array({random_text(random), random_text(random)}));
    }
    fields.emplace_back("metadata", metadata);
  }
  if (random() % 3 == 0) {
    fields.emplace_back("exchange_event_cycles", random() % 100000);
    Json activities = Json::array();
    for (std::size_t i = random() % 4; i > 0; --i) {
      Json activity;
      // start_cycle and end_cycle are drawn independently, so an end may come before its start.
      activity["kind"] = std::string(zerin_profile::kActivityKindNames.at(random() % 3));
      activity["start_cycle"] = random() % 500;
      activity["end_cycle"] = random() % 500;
      if (random() % 2 == 0) {
        activity["fanout"] = random() % 9;
        activity["paired"] = random() % 2 == 0;
      }
      activities.push_back(activity);
    }
    fields.emplace_back("exchange_activities", activities);
  }
  // ordered_json keeps insertion order, so shuffling the pairs makes the dumped text list the
  // fields in a different order each time.
  std::shuffle(fields.begin(), fields.end(), random);
  Json step = Json::object();
  for (auto& [key, value] : fields) {
    step[key] = std::move(value);
  }
  return step;
}

// format and version are written before steps, which the stream needs in order to follow the text.
// tiles is an empty array, so tile_count must come out as 0. An indent of -1 dumps everything on
// one line, 0 puts each value on its own line, and larger values indent.
std::string table_text(const Json& steps, int indent, std::string_view version = format::kVersion) {
  Json document;
  document["format"] = std::string(format::kFormatName);
  document["version"] = std::string(version);
  document["clock_hz"] = 1'330'000'000;
  document["steps"] = steps;
  document["tiles"] = Json::array();
  return document.dump(indent);
}

// Streamed through windows of any size, from smaller than one step to larger
// than the table, a step table gives the steps a whole load gives.
TEST(StepTable, StreamedGivesWhatAWholeLoadGives) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 random(20261216);
  for (int round = 0; round < 24; ++round) {
    Json steps = Json::array();
    // Round 0 tests an empty steps array.
    const std::size_t count = round == 0 ? 0 : (random() % 60) + 1;
    for (std::size_t i = 0; i < count; ++i) {
      steps.push_back(random_step(random));
    }
    // The indent ranges from -1 to 2, so compact and multi-line layouts are both cut.
    const std::string text = table_text(steps, static_cast<int>(random() % 4) - 1);
    SCOPED_TRACE(text);
    const Result<CompactProfile> whole = parse_profile(text, kName);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    for (const std::size_t window :
         {std::size_t{16}, std::size_t{97}, std::size_t{1000}, kStepWindow}) {
      SCOPED_TRACE(window);
      // Even rounds pass the true step count as `reserve` and odd rounds pass 0, so both ways of
      // making room for steps are exercised.
      const Streamed streamed = stream(text, window, round % 2 == 0 ? count : 0);
      ASSERT_FALSE(streamed.fault) << *streamed.fault;
      ASSERT_TRUE(streamed.table) << "left to a whole load";
      EXPECT_EQ(streamed.table->clock_hz, whole.value().clock_hz());
      EXPECT_EQ(streamed.table->tile_count, 0U);
      EXPECT_TRUE(std::ranges::equal(streamed.table->steps, whole.value().steps()));
    }
  }
}

// A step table read from a stream is refused with the message a whole load
// gives: by the stream itself for a faulty step in any batch, or left to the
// whole load for a text the stream cannot follow.
TEST(StepTable, FaultsGiveTheMessagesOfAWholeLoad) {
  // A step of a little over 60 bytes, so that 64- and 150-byte windows hold one or two of them per
  // batch.
  const std::string step = R"({"phase": 1, "epoch": 0, "kind": "compute", "operation": "op"})";
  std::vector<std::string> steps(8, step);
  // The text is built by hand so that version, tiles and the layout around each step can be set
  // exactly, and cut points can be found with `find`.
  const auto text_of = [](const std::vector<std::string>& parts, std::string_view version = "1.0",
                          std::string_view tiles = "[]") {
    std::string text = "{\n  \"format\": \"zerin-profile\",\n  \"version\": \"" +
                       std::string(version) + "\",\n  \"clock_hz\": 5,\n  \"steps\": [";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      text += (i == 0 ? "\n    " : ",\n    ") + parts[i];
    }
    return text + "\n  ],\n  \"tiles\": " + std::string(tiles) + "\n}\n";
  };
  // Returns the eight-step text with the step at `index` replaced, so that a fault lands in a
  // chosen batch.
  const auto with = [&](std::size_t index, std::string part) {
    std::vector<std::string> changed = steps;
    changed.at(index) = std::move(part);
    return text_of(changed);
  };
  const std::string whole_text = text_of(steps);
  struct Case {
    std::string why;
    std::string text;
    bool streamed;  // whether the stream itself reads or refuses it
  };
  // Entries marked true must be read or refused by the stream itself. Entries marked false hold
  // faults outside the steps, or a layout the stream cannot follow, and must be left to the whole
  // load. The 1.9 case puts "]" inside a string nested in arrays, which a cutter must not count.
  const std::vector<Case> cases{
      {"a bad value in a later batch", with(6, R"({"phase": -1, "epoch": 0, "kind": "idle"})"),
       true},
      {"a value too large in the first step", with(0, R"({"phase": 1, "epoch": 4294967296,
        "kind": "idle"})"),
       true},
      {"a missing field", with(5, R"({"phase": 1, "epoch": 0})"), true},
      {"an unknown field", with(7, R"({"phase": 1, "epoch": 0, "kind": "idle", "x": 1})"), true},
      {"a duplicate field", with(4, R"({"phase": 1, "phase": 1, "epoch": 0, "kind": "idle"})"),
       true},
      {"an unknown kind", with(3, R"({"phase": 1, "epoch": 0, "kind": "nap"})"), true},
      {"a step that is not an object", with(6, "17"), true},
      {"a missing comma inside a step", with(5, R"({"phase": 1 "epoch": 0, "kind": "idle"})"),
       true},
      {"a text that is not UTF-8", with(6, "{\"phase\": 1, \"epoch\": 0, \"kind\": \"\xC3\"}"),
       true},
      {"a raw control character", with(6, "{\"phase\": 1, \"epoch\": 0, \"kind\": \"a\x01\"}"),
       true},
      {"a newer minor version's unknown field",
       text_of({step, R"({"phase": 2, "epoch": 0,
        "kind": "idle", "later": [1, {"x": "]"}]})"},
               "1.9"),
       true},
      {"a text cut inside a step", whole_text.substr(0, whole_text.find("\"op\"}", 300)), false},
      {"a text cut at a comma between steps", whole_text.substr(0, whole_text.find(",\n", 300) + 1),
       false},
      {"a text cut after the steps", whole_text.substr(0, whole_text.find("\"tiles\"")), false},
      {"a comma after the last step", with(7, step + ","), false},
      {"a brace too many", with(2, step + "}"), false},
      {"an unsupported version", text_of(steps, "2.0"), false},
      {"a tile beside the steps", text_of(steps, "1.0", R"([{"physical_tile": 0, "samples":
        [[9, 1, 2]]}])"),
       false},
      {"a field after the tiles that is not known",
       whole_text.substr(0, whole_text.rfind('}')) + ", \"x\": 1}", false},
      {"steps before the version", R"({"format": "zerin-profile", "steps": [], "version": "1.0",
        "clock_hz": 5, "tiles": []})",
       false},
  };
  // Searching from offset 300 puts the cuts in the truncation cases past the first batches of the
  // small windows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Result<CompactProfile> whole = parse_profile(c.text, kName);
    for (const std::size_t window : {std::size_t{64}, std::size_t{150}, kStepWindow}) {
      SCOPED_TRACE(window);
      const Streamed streamed = stream(c.text, window);
      // The stream must give neither a table nor a fault here. A fault would mean it named a
      // problem before the whole load could.
      if (!c.streamed) {
        EXPECT_FALSE(streamed.table) << "read what a whole load must read";
        EXPECT_FALSE(streamed.fault) << *streamed.fault;
        continue;
      }
      // A step the whole load accepts, such as the unknown field under a newer minor version, must
      // also be accepted by the stream with identical steps. A refused step must give an identical
      // message.
      if (whole) {
        ASSERT_TRUE(streamed.table) << streamed.fault.value_or("left to a whole load");
        EXPECT_TRUE(std::ranges::equal(streamed.table->steps, whole.value().steps()));
      } else {
        ASSERT_TRUE(streamed.fault) << "not refused by the stream";
        EXPECT_EQ(*streamed.fault, whole.error().message);
      }
    }
  }
}

}  // namespace
}  // namespace zerin_io::detail

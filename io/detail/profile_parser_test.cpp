/*
 * Tests the profile parser on its own. A text parsed without the sample scan must give the same
 * profile, or the same fault message, as the full load that uses the scan. Arrays the scan took
 * must each go to exactly one tile, or the parse fails. The last test checks how describe shortens
 * a token it quotes in a message. The parsed helper builds the parser's inputs with an empty map,
 * and file_text writes profiles for the comparison.
 */
#include "io/detail/profile_parser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core/compact_profile.h"
#include "io/detail/json_reader.h"
#include "io/detail/text_places.h"
#include "io/profile_file.h"
#include "io/profile_input.h"
#include "synthetic/synthetic_profile.h"

namespace zerin_io::detail {
namespace {

using zerin_profile::OwnedTileColumns;

// Parses `text` with the parser alone: nothing cut out, nothing taken unless
// `taken` says so.
Result<CompactProfile> parsed(std::string_view text, std::vector<TakenSamples> taken = {}) {
  // simdjson needs padding after the text, so the text is copied into a padded string.
  const simdjson::padded_string padded(text);
  const Progress none;
  ProgressMeter meter(none, text.size());
  // An empty map records no cuts, so offsets in messages are the text's own.
  const TextMap map;
  try {
    return parse_document("bad.json", padded, map, meter, std::move(taken));
  } catch (LoadFailure& failure) {
    // The thrown failure becomes an Error, so tests can compare it with the full load's result.
    return Error{std::move(failure.message)};
  }
}

std::string file_text(const CompactProfile& profile) {
  std::ostringstream out;
  EXPECT_TRUE(write_profile(out, profile).has_value());
  return out.str();
}

// The whole load takes plain samples arrays with the scan, which the parser
// then finds empty; the parser alone reads them itself. Both must give the
// same profile, and the same message for a fault.
TEST(ProfileParser, ReadsAloneWhatTheLoadReadsWithTheScan) {
  // Two steps make step index 1 valid and step index 2 out of range in the fourth text below.
  const std::string head =
      R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 5, "steps": [)"
      R"({"phase": 1, "epoch": 0, "kind": "idle"}, {"phase": 2, "epoch": 0, "kind": "compute"}], )";
  std::vector<std::string> texts = {
      head + "\"tiles\": [{\"physical_tile\": 1, \"samples\": [\n [0, 1, 2],\n\t[1,3,4]\r\n]}]}",
      head +
          R"("tiles": [{"samples": [[1, 4294967295, 0]], "physical_tile": 7}, {"physical_tile": 2, "samples": []}]})",
      // Faults after, inside and between arrays the scan takes.
      head +
          "\"tiles\": [{\"physical_tile\": 1, \"samples\": [\n[0, 1, 2]\n]}, {\"physical_tile\": "
          "2, "
          "\"samples\": [[0, 1, 2]], \"extra\": 1}]}",
      head +
          "\"tiles\": [{\"physical_tile\": 1, \"samples\": [\n[0, 1, 2]\n]}, {\"physical_tile\": "
          "2, "
          "\"samples\": [[0, 1, 2], [2, 1, 2]]}]}",
      head +
          "\"tiles\": [{\"physical_tile\": 1, \"samples\": [[0, 1, 2]]}, {\"physical_tile\": "
          "\"two\", \"samples\": [[0, 1, 2]]}]}",
      head +
          "\"tiles\": [{\"physical_tile\": 1, \"samples\": [[0, 1, 2]]}\n{\"physical_tile\": 2}]}",
      head +
          "\"tiles\": [{\"physical_tile\": 1, \"samples\": [[0, 1, 2]]}, {\"physical_tile\": 2, "
          "\"samples\": [[0, 1, 2]]}]} x",
      head +
          "\"tiles\": [{\"physical_tile\": 1, \"samples\": [[0, 1, 2]]}, {\"physical_tile\": 2, "
          "\"samples\": [[0, 1, 2]",
  };
  // Generated profiles, written to text, cover many tiles and long samples arrays beyond what the
  // hand-written texts reach.
  for (const std::uint64_t seed : {1U, 2U, 3U}) {
    texts.push_back(file_text(zerin_synthetic::generate(
        {.tiles = 5, .samples_per_tile = 300, .kernels = 4, .seed = seed})));
  }
  for (const std::string& text : texts) {
    const Result<CompactProfile> alone = parsed(text);
    const Result<CompactProfile> loaded = parse_profile(text, "bad.json");
    // Both reads must agree on success first, then on the profile or on the exact message.
    ASSERT_EQ(alone.has_value(), loaded.has_value()) << text;
    if (loaded) {
      EXPECT_TRUE(alone.value() == loaded.value()) << text;
    } else {
      EXPECT_EQ(alone.error().message, loaded.error().message) << text;
    }
  }
}

// The scan's arrays are claimed by their tiles through their offsets; an
// array claimed by no tile, or by a tile whose samples the parser read too, is
// a fault of the reader and must not pass silently.
TEST(ProfileParser, GivesEachTakenArrayToItsTileOnce) {
  const std::string text =
      R"({"format": "zerin-profile", "version": "1.0", "clock_hz": 5, "steps": [)"
      R"({"phase": 1, "epoch": 0, "kind": "idle"}], "tiles": [{"physical_tile": 1, "samples": []}, )"
      R"({"physical_tile": 2, "samples": [[0, 7, 8]]}, {"physical_tile": 3, "samples": []}]})";
  // The offsets of the first empty samples array, the samples array the parser reads itself, and
  // the last empty samples array.
  const std::size_t first = text.find("[]");
  const std::size_t read = text.find("[[0, 7");
  const std::size_t third = text.rfind("[]");
  // A fake taken array at `offset`, whose columns hold one sample of step 0 from `start` to start
  // + 1.
  const auto taken = [](std::size_t offset, std::uint32_t start) {
    return TakenSamples{offset, offset + 1, {}, OwnedTileColumns{0, {0}, {start}, {start + 1}}};
  };
  {
    // The first and third tiles take their columns from the taken arrays, while each keeps its
    // physical_tile from the text. The middle tile keeps the sample the parser read.
    const Result<CompactProfile> profile = parsed(text, {taken(first, 1), taken(third, 3)});
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    const auto tiles = profile.value().tiles();
    ASSERT_EQ(tiles.size(), 3U);
    EXPECT_EQ(owned_copy(tiles[0]), (OwnedTileColumns{1, {0}, {1}, {2}}));
    EXPECT_EQ(owned_copy(tiles[1]), (OwnedTileColumns{2, {0}, {7}, {8}}));
    EXPECT_EQ(owned_copy(tiles[2]), (OwnedTileColumns{3, {0}, {3}, {4}}));
  }
  // At first + 1, no samples value begins, so nothing claims that array. At `read`, the tile
  // already holds the sample the parser read, so the taken columns would replace it.
  const struct {
    const char* why = nullptr;
    std::vector<TakenSamples> taken;
    std::string message;
  } faults[] = {
      {"an array at no tile's samples",
       {taken(first, 1), taken(first + 1, 1)},
       "bad.json: a samples array was read outside its tile; this is a fault of the reader (line "
       "1, column 158, byte offset 157)"},
      {"an array where the parser read samples",
       {taken(read, 1)},
       "bad.json: a samples array was read twice; this is a fault of the reader (line 1, column "
       "194, byte offset 193)"},
  };
  for (const auto& c : faults) {
    const Result<CompactProfile> profile = parsed(text, c.taken);
    ASSERT_FALSE(profile.has_value()) << c.why;
    EXPECT_EQ(profile.error().message, c.message) << c.why;
  }
}

// describe quotes at most 60 bytes of a token and marks a cut with "...". It stops at whitespace,
// and extends a cut that would split a character to the character's end.
TEST(JsonReaderDescribe, SaysWhatItFoundWithoutSplittingACharacter) {
  const std::string sixty(60, '7');
  // The 60th byte begins the 30th two-byte character, so the kept text grows to 61 bytes.
  std::string accents;  // 62 bytes: the 60th is the first of a character's two
  accents += 'x';
  for (int i = 0; i < 30; ++i) {
    accents += "\xc3\xa9";
  }
  accents += 'y';
  const struct {
    std::string token;
    std::string expected;
  } cases[] = {
      {"tru \n", "tru"},
      {sixty, sixty},
      {sixty + "8 ", sixty + "..."},
      {accents, accents.substr(0, 61) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(ondemand::json_type::number, c.token), c.expected) << c.token;
  }
  // An object is named by its type instead of being quoted.
  EXPECT_EQ(describe(ondemand::json_type::object, "{}"), "an object");
}

}  // namespace
}  // namespace zerin_io::detail

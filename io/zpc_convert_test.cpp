// The streamed conversion of a JSON profile to a .zpc file: the bytes a load
// and write_zpc give, whatever the order of the fields, and a damaged file
// refused with the load's own message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <zstd.h>
#include <nlohmann/json.hpp>

#include "core/compact_profile.h"
#include "io/profile_file.h"
#include "io/zpc_convert.h"
#include "io/zpc_writer.h"
#include "profile/reference/random_profile.h"

namespace zerin_io {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ZpcConvert : public testing::Test {
 public:
  ZpcConvert(const ZpcConvert&) = delete;
  ZpcConvert& operator=(const ZpcConvert&) = delete;
  ZpcConvert(ZpcConvert&&) = delete;
  ZpcConvert& operator=(ZpcConvert&&) = delete;

 protected:
  ZpcConvert()
      : directory_(fs::temp_directory_path() /
                   ("zpc-convert-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(directory_);
  }
  ~ZpcConvert() override { fs::remove_all(directory_); }
  // Writes `bytes` to a file in the test's directory, zstd-compressed when
  // asked, and returns its path.
  fs::path file(const std::string& bytes, bool zstd) const {
    const fs::path path = directory_ / (zstd ? "profile.json.zst" : "profile.json");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << (zstd ? compressed(bytes) : bytes);
    return path;
  }

  static std::string compressed(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    EXPECT_EQ(ZSTD_isError(size), 0U);
    out.resize(size);
    return out;
  }

  // Checks that converting the file at `path` gives what a load of it and
  // write_zpc give: the same bytes, or the same message.
  static void expect_as_loaded(const fs::path& path, ZpcEncoding encoding,
                               const LoadLimits& limits = {}) {
    const Result<CompactProfile> loaded = load_profile(path, {}, limits);
    std::ostringstream streamed;
    const Result<ZpcConversion> converted =
        convert_to_zpc(path, streamed, "out.zpc", encoding, {}, limits);
    if (!loaded) {
      ASSERT_FALSE(converted.has_value()) << "the load says: " << loaded.error().message;
      EXPECT_EQ(converted.error().message, loaded.error().message);
      return;
    }
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
    std::ostringstream whole;
    ASSERT_TRUE(write_zpc(whole, loaded.value(), encoding).has_value());
    EXPECT_TRUE(streamed.str() == whole.str()) << "the streamed bytes differ";
    EXPECT_EQ(converted.value().bytes, whole.str().size());
    EXPECT_EQ(converted.value().tiles, loaded.value().tiles().size());
    EXPECT_EQ(converted.value().samples, loaded.value().sample_count());
  }

 private:
  fs::path directory_;
};

std::string json_text(const CompactProfile& profile) {
  std::ostringstream out;
  EXPECT_TRUE(write_profile(out, profile).has_value());
  return out.str();
}

// Returns the profile's text with its top-level fields in the order `keys`
// gives (fields not named are left out), one field a line.
std::string reordered(const std::string& text, std::span<const std::string_view> keys) {
  const Json whole = Json::parse(text);
  std::string out = "{\n";
  for (const std::string_view key : keys) {
    const std::string name(key);
    out += (out.size() > 2 ? ",\n" : "") + Json(name).dump() + ": " + whole.at(name).dump();
  }
  return out + "\n}\n";
}

using Keys = std::array<std::string_view, 5>;
constexpr Keys kTilesFirst{"tiles", "format", "version", "clock_hz", "steps"};
constexpr Keys kClockLast{"format", "version", "steps", "tiles", "clock_hz"};
constexpr Keys kStepsFirst{"steps", "format", "version", "clock_hz", "tiles"};

struct Layout {
  const char* why;
  std::span<const std::string_view> keys;  // empty: as written
  std::string before;                      // put before the text
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all{
      {"as written: header, clock, steps, tiles", {}, ""},
      {"tiles before the steps: read twice", kTilesFirst, ""},
      {"the clock after the tiles: read twice", kClockLast, ""},
      {"the steps before the header: read twice", kStepsFirst, ""},
      {"a byte-order mark", {}, "\xEF\xBB\xBF"},
  };
  return all;
}

// One layout of each way through the reader (one read, two reads, a shifted
// start), for the large texts, which cost most under the sanitizers.
std::vector<Layout> few_layouts() {
  const std::vector<Layout>& all = layouts();
  return {all[0], all[1], all[4]};
}

std::string laid_out(const std::string& text, const Layout& layout) {
  return layout.before + (layout.keys.empty() ? text : reordered(text, layout.keys));
}

// Four tiles of 0.7 to 1.5 MB of text (4 MB in all), which cross the reader's 1 MiB pieces.
CompactProfile long_tiles() {
  return zerin_profile::compact_profile(zerin_reference::random_profile(
      5, {.most_tiles = 4, .most_samples_per_tile = 60'000, .distinct_steps = 24}));
}

TEST_F(ZpcConvert, GivesTheBytesOfALoadForEveryLayout) {
  const struct {
    const char* why;
    std::vector<CompactProfile> profiles;
    std::vector<Layout> layouts;
    std::vector<ZpcEncoding> encodings;
  } sources[] = {
      {"the differential tests' profiles: wraps, crops, empty and repeated tiles, no tiles",
       [] {
         std::vector<CompactProfile> profiles;
         for (std::uint64_t seed = 1; seed <= 24; ++seed) {
           profiles.push_back(
               zerin_profile::compact_profile(zerin_reference::random_profile(seed)));
         }
         return profiles;
       }(),
       layouts(),
       {ZpcEncoding::Raw, ZpcEncoding::Zstd}},
      {"tiles longer than a piece of the read", {long_tiles()}, few_layouts(), {ZpcEncoding::Zstd}},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.why);
    for (std::size_t p = 0; p < source.profiles.size(); ++p) {
      SCOPED_TRACE(p);
      const std::string text = json_text(source.profiles[p]);
      for (const Layout& layout : source.layouts) {
        SCOPED_TRACE(layout.why);
        for (const bool zstd : {false, true}) {
          SCOPED_TRACE(zstd ? "zstd" : "plain");
          const fs::path path = file(laid_out(text, layout), zstd);
          for (const ZpcEncoding encoding : source.encodings) {
            expect_as_loaded(path, encoding);
          }
        }
      }
    }
  }
}

// A small profile on many lines, so that a message's line and column show.
constexpr std::string_view kSmall = R"({
  "format": "zerin-profile",
  "version": "1.0",
  "clock_hz": 1330000000,
  "steps": [
    {"local_index": 0, "phase": 1, "epoch": 0, "kind": "compute", "kernel": "k0"},
    {"local_index": 1, "phase": 1, "epoch": 0, "kind": "exchange", "kernel": ""}
  ],
  "tiles": [
    {"physical_tile": 0, "samples": [
      [0,4294962753,4294965883],
      [1,4294965885,4294965937]
    ]},
    {"physical_tile": 1, "samples": [
      [0,4294962942,4294966249],
      [1,4294966254,4294966347]
    ]},
    {"physical_tile": 1, "samples": []}
  ]
}
)";

// Applies an edit to a text: the first `find` becomes `replace`, or, when
// `cut` is set, the text ends just after it.
struct Edit {
  const char* why;
  std::string find;
  std::string replace;
  bool cut = false;
  bool refused = true;       // whether the load refuses the edited text
  bool newer_minor = false;  // and the version 1.7, whose unknown fields are skipped
};

std::optional<std::string> edited(std::string text, const Edit& edit) {
  const std::size_t at = text.find(edit.find);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  if (edit.cut) {
    return text.substr(0, at + edit.find.size());
  }
  text.replace(at, edit.find.size(), edit.replace);
  if (edit.newer_minor) {
    text.replace(text.find(R"("1.0")"), 5, R"("1.7")");
  }
  return text;
}

TEST_F(ZpcConvert, RefusesADamagedTextWithTheMessageOfALoad) {
  const std::string tile_one = "{\"physical_tile\": 1, \"samples\": [\n      [0,";
  const std::vector<Edit> edits{
      {"truncated in a step's string", R"("kind": "comp)", "", true},
      {"truncated in the steps, outside a string", R"("phase": 1,)", "", true},
      {"truncated in a tile's samples", "[0,4294962942,", "", true},
      {"truncated in a tile's field name", R"({"physical_t)", "", true},
      {"truncated between tiles", "]},", "", true},
      {"truncated after the tiles' bracket", R"("tiles": [)", "", true},
      {"a negative sample", "[1,4294965885,", "[1,-4294965885,"},
      {"a sample beyond 32 bits", "[1,4294966254,4294966347]", "[1,4294966254,4294967296]"},
      {"a sample of two values", "[1,4294966254,4294966347]", "[1,4294966254]"},
      {"a sample that is a string", "[0,4294962942,", R"([0,"4294962942",)"},
      {"an unknown step id", "[1,4294966254,", "[2,4294966254,"},
      {"text after the closing brace", "]\n}\n", "]\n}\nx\n"},
      {"a second closing brace", "]\n}\n", "]\n}}\n"},
      {"no comma between tiles", "]},\n    {\"physical_tile\": 1", "]}\n    {\"physical_tile\": 1"},
      {"a comma after the last tile", "]},\n    {\"physical_tile\": 1, \"samples\": []}",
       "]},\n    {\"physical_tile\": 1, \"samples\": []},"},
      {"a tile that is a number", "]},\n    {\"physical_tile\": 1",
       "]},\n    7,\n    {\"physical_tile\": 1"},
      {"a tile that is an array", R"({"physical_tile": 1, "samples": []})", "[]"},
      {"a bracket closed by a brace", "[1,4294966254,4294966347]", "[1,4294966254,4294966347}"},
      {"an unknown field in a tile", tile_one,
       "{\"physical_tile\": 1, \"colour\": 2, \"samples\": [\n      [0,"},
      {"a duplicate field in a tile", tile_one,
       "{\"physical_tile\": 1, \"physical_tile\": 1, \"samples\": [\n      [0,"},
      {"a tile without samples", R"({"physical_tile": 1, "samples": []})",
       R"({"physical_tile": 1})"},
      {"a field name that is not UTF-8", R"("samples": [])", "\"sam\xFFples\": []"},
      {"no clock", "  \"clock_hz\": 1330000000,\n", ""},
      {"no tiles", ",\n  \"tiles\": [", ",\n  \"tilez\": ["},
      {"a second tiles array", "]\n}\n", "],\n  \"tiles\": []\n}\n"},
      {"another format", R"("zerin-profile")", R"("other")"},
      {"a newer major version", R"("1.0")", R"("2.0")"},
      {"a step of an unknown kind", R"("kind": "exchange")", R"("kind": "exchanges")"},
      {"a text that is an array", "{\n  \"format\"", "[\n  \"format\""},
      {"an unknown field in a tile of a newer minor version", tile_one,
       "{\"physical_tile\": 1, \"colour\": 2, \"samples\": [\n      [0,", false, false, true},
      {"the tiles field named with an escape", R"("tiles")", R"("t\u0069les")", false, false},
  };
  const std::string tiles_first = reordered(std::string(kSmall), kTilesFirst);
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.why);
    for (const std::string& base : {std::string(kSmall), tiles_first}) {
      SCOPED_TRACE(&base == &tiles_first ? "tiles first" : "steps first");
      const std::optional<std::string> text = edited(base, edit);
      if (!text) {
        continue;  // a cut or an edit that only one layout has
      }
      for (const bool zstd : {false, true}) {
        SCOPED_TRACE(zstd ? "zstd" : "plain");
        const fs::path path = file(*text, zstd);
        EXPECT_EQ(!load_profile(path).has_value(), edit.refused);
        expect_as_loaded(path, ZpcEncoding::Raw);
      }
    }
  }
}

// The same for a fault far into a text read in several pieces: its line and
// byte offset count every piece before it.
TEST_F(ZpcConvert, PlacesAFaultAfterManyPieces) {
  const std::string text = json_text(long_tiles());
  for (const Layout& layout : few_layouts()) {
    SCOPED_TRACE(layout.why);
    std::string damaged = laid_out(text, layout);
    // In the last sample, or in the steps when they come last.
    damaged.insert(damaged.find_last_of('[') + 1, "x");
    for (const bool zstd : {false, true}) {
      expect_as_loaded(file(damaged, zstd), ZpcEncoding::Zstd);
    }
  }
}

TEST_F(ZpcConvert, KeepsTheLimitsAndChecksOfALoad) {
  const std::string text(kSmall);
  const std::string packed = compressed(text);
  const struct {
    const char* why;
    std::string bytes;
    LoadLimits limits;
  } cases[] = {
      {"a text above the size limit", text, {.max_input_size = 100}},
      {"a decompressed text above the size limit", packed, {.max_input_size = 100}},
      {"a cut zstd stream", packed.substr(0, packed.size() / 2), {}},
      {"a corrupt zstd stream", packed.substr(0, 12) + std::string(40, 'x'), {}},
      {"an empty file", "", {}},
      {"a UTF-16 text", "\xFF\xFE{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expect_as_loaded(file(c.bytes, false), ZpcEncoding::Raw, c.limits);
  }
}

}  // namespace
}  // namespace zerin_io

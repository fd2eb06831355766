/*
 * Checks the text_places functions against simple reference versions. A decoder builds code points
 * to find invalid UTF-8, and a position is counted directly in the uncut text. The decoder and
 * first_invalid_utf8 are both checked on fixed cases and then compared on random bytes. TextMap is
 * checked by cutting stretches out of texts as the loader does and mapping every remaining offset
 * back. Fixed cases cover text faults, quoting and paths.
 */
#include "io/detail/text_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zerin_io::detail {
namespace {

// Decodes UTF-8 by the code points it writes: a lead byte gives the length,
// continuation bytes six bits each; a code point written longer than it needs,
// a surrogate or one past U+10FFFF is invalid.
std::optional<std::size_t> naive_first_invalid(std::string_view text) {
  // Unlike first_invalid_utf8, this never narrows byte ranges: it assembles the code point and
  // rejects overlong forms, surrogates and large values afterwards.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 1;
    std::uint32_t point = lead;
    if (lead >= 0x80) {
      if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        point = lead & 0x1FU;
      } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        point = lead & 0x0FU;
      } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        point = lead & 0x07U;
      } else {
        return i;
      }
    }
    if (i + length > text.size()) {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) {
        return i;
      }
      point = (point << 6U) | (next & 0x3FU);
    }
    // The smallest code point that needs each length; a smaller one written at that length is
    // overlong. Index 1 is 0, so ASCII always passes.
    constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return i;
    }
    i += length;
  }
  return std::nullopt;
}

TEST(Utf8, FirstInvalidByteIsWhereADecoderStops) {
  const struct {
    const char* why = nullptr;
    std::string text;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"ASCII", "abc", std::nullopt},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"the last code point", "\xf4\x8f\xbf\xbf", std::nullopt},
      {"past the last code point", "a\xf4\x90\x80\x80", 1},
      {"an overlong two-byte form", "ab\xc0\x80", 2},
      {"an overlong three-byte form", "\xe0\x80\x80", 0},
      {"an overlong four-byte form", "\xf0\x80\x80\x80", 0},
      {"a surrogate", "x\xed\xa0\x80", 1},
      {"a lone continuation byte", "\x80", 0},
      {"a sequence cut short by the end", "\xe2\x82", 0},
      {"a sequence cut short by ASCII", "\xe2\x82z", 0},
      {"a lead byte UTF-8 never uses", "\xf5\x80\x80\x80", 0},
      {"0xFF", "ok\xff", 2},
  };
  // Checking both implementations against the expected values also tests the reference decoder
  // before the random comparison relies on it.
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.expected) << c.why;
    EXPECT_EQ(naive_first_invalid(c.text), c.expected) << c.why << " (the decoder)";
  }
  // Random bytes, most of them at the edges of the ranges.
  const std::string pool(
      "a\x00\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 20);
  std::mt19937_64 random(19);
  for (int i = 0; i < 50000; ++i) {
    // Texts of 0 to 9 bytes.
    std::string text(random() % 10, 'a');
    for (char& c : text) {
      c = pool[random() % pool.size()];
    }
    EXPECT_EQ(first_invalid_utf8(text), naive_first_invalid(text)) << testing::PrintToString(text);
  }
}

// In the first case, the control byte is at offset 8, and the "}" at offset 10 closes the root, so
// root_end is 11. In the escaped-quote case, the string opened at offset 1 never closes, so the
// "]" is inside it and no root end is found.
TEST(TextFaults, FindsControlCharactersOpenStringsAndTheEndOfTheFirstValue) {
  const struct {
    const char* why = nullptr;
    std::string text;
    TextFaults expected;
  } cases[] = {
      {"a control character in a string", "{\"a\": \"x\x01\"} ", {8, std::nullopt, 11}},
      {"a control character outside strings is no string's",
       "{\x01 \"a\": 1}",
       {std::nullopt, std::nullopt, 10}},
      {"the first of two control characters", "[\"\x1f\", \"\n\"]", {2, std::nullopt, 10}},
      {"an escaped quote does not close a string", R"(["a\"] x)", {std::nullopt, 1, std::nullopt}},
      {"an escaped backslash does", R"(["a\\"] x)", {std::nullopt, std::nullopt, 7}},
      {"brackets in strings do not count", R"({"a": "}]"} [])", {std::nullopt, std::nullopt, 11}},
      {"a text cut short", R"({"a": [1, )", {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const TextFaults faults = find_text_faults(c.text);
    EXPECT_EQ(faults.control_character, c.expected.control_character) << c.why;
    EXPECT_EQ(faults.unclosed_string, c.expected.unclosed_string) << c.why;
    EXPECT_EQ(faults.root_end, c.expected.root_end) << c.why;
  }
}

// 120 bytes of two-byte characters are cut at 60, which is a character boundary. A four-byte
// character starting at offset 59 is kept whole, to 63 bytes, and the "z" after it is dropped.
TEST(QuoteText, EscapesAndCutsBetweenCharacters) {
  const std::string sixty(60, 'x');
  std::string sixty_accents;  // 120 bytes
  for (int i = 0; i < 60; ++i) {
    sixty_accents += "\xc3\xa9";
  }
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {std::string("\x01\n\x1f\x7f", 4), "\"\\u0001\\u000a\\u001f\x7f\""},
      {sixty, "\"" + sixty + "\""},
      {sixty + "y", "\"" + sixty + "...\""},
      {sixty_accents, "\"" + sixty_accents.substr(0, 60) + "...\""},
      {std::string(59, 'x') + "\xf0\x9f\x98\x80z",
       "\"" + std::string(59, 'x') + "\xf0\x9f\x98\x80...\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.text), c.expected) << c.text;
  }
}

TEST(PathText, NamesFieldsAndIndexesFromTheRoot) {
  const Place root;
  const Place tiles{&root, "tiles"};
  // An empty key makes this an array index.
  const Place tile{&tiles, {}, 3};
  const Place samples{&tile, "samples"};
  const Place sample{&samples, {}, 17};
  const Place counter{&sample, {}, 1};
  // An index right under the root shows that no dot precedes it.
  const Place element{&root, {}, 0};
  const Place inner{&element, "a"};
  const Place clock{&root, "clock_hz"};
  EXPECT_EQ(path_text(root), "top level");
  EXPECT_EQ(path_text(clock), "clock_hz");
  EXPECT_EQ(path_text(counter), "tiles[3].samples[17][1]");
  EXPECT_EQ(path_text(inner), "[0].a");
}

// Where a byte of a text is, counted in the text itself.
TextPosition naive_position(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_break = before.rfind('\n');
  return {offset, 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
          line_break == std::string_view::npos ? offset + 1 : offset - line_break};
}

// Cuts stretches out of a text as the loader does and checks that the map
// puts every byte of what is left (and its end) where it was.
void expect_places(std::string_view text,
                   const std::vector<std::pair<std::size_t, std::size_t>>& cuts,
                   const std::string& why) {
  std::string parsed;
  TextMap map;
  std::size_t read = 0;
  for (const auto& [from, to] : cuts) {
    parsed += text.substr(read, from - read);
    const std::string_view stretch = text.substr(from, to - from);
    LineBreaks breaks{static_cast<std::size_t>(std::count(stretch.begin(), stretch.end(), '\n'))};
    if (breaks.count != 0) {
      breaks.last = from + stretch.rfind('\n');
    }
    map.cut(parsed.size(), to - from, breaks);
    read = to;
  }
  parsed += text.substr(read);
  std::size_t original = 0;
  // Walks every parsed offset, including the end. `original` follows in step and jumps to a cut's
  // end when it reaches that cut's start.
  for (std::size_t offset = 0; offset <= parsed.size(); ++offset, ++original) {
    // The byte at `offset` is the first after every cut that ends there.
    for (const auto& [from, to] : cuts) {
      if (from == original) {
        original = to;
      }
    }
    const TextPosition position = map.position(parsed, offset);
    const TextPosition expected = naive_position(text, original);
    EXPECT_EQ(map.original(offset), original) << why << ", at " << offset;
    EXPECT_EQ(position.offset, expected.offset) << why << ", at " << offset;
    EXPECT_EQ(position.line, expected.line) << why << ", at " << offset;
    // ASSERT stops at the first wrong column, so one bad text does not flood the log.
    ASSERT_EQ(position.column, expected.column) << why << ", at " << offset;
  }
}

TEST(TextMap, PutsEveryByteWhereItWasInTheTextAsRead) {
  // The {17, 39} cut removes the samples array's two inner rows and the breaks between them.
  const std::string bom = "\xef\xbb\xbf{\n\"samples\": [\n[0, 1, 2],\n[0, 3, 4]\n]}";
  expect_places(bom, {}, "no cuts");
  expect_places(bom, {{0, 3}}, "a byte-order mark");
  expect_places(bom, {{0, 3}, {17, 39}}, "a byte-order mark and an array of lines");
  // Cuts made right before and right after kept line breaks test which break a column is measured
  // from.
  expect_places("ab[\n\n]cd[x]e\nf[\n]g", {{3, 5}, {9, 10}, {16, 17}},
                "cuts on both sides of a line break");
  std::mt19937_64 random(23);
  for (int i = 0; i < 300; ++i) {
    std::string text(random() % 60, 'x');
    for (char& c : text) {
      c = random() % 4 == 0 ? '\n' : 'x';
    }
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    std::size_t at = 0;
    // Adds cuts until the text runs out or, one time in three, stops early, so texts with no cuts
    // also occur.
    while (at < text.size() && random() % 3 != 0) {
      const std::size_t from = at + random() % (text.size() - at);
      // `to` lies in (from, size], so every cut removes at least one byte and may reach the end of
      // the text.
      const std::size_t to = from + 1 + random() % (text.size() - from);
      cuts.emplace_back(from, to);
      at = to + 1;  // cuts never touch: something stays between them
    }
    expect_places(text, cuts, "random cuts of " + testing::PrintToString(text));
  }
}

}  // namespace
}  // namespace zerin_io::detail

/*
 * Checks the sample scan and the cut that follows it on small profile texts. scan_and_cut runs
 * scan_samples and then cut_taken on a zero-padded copy, as the loader does. For each taken array
 * it checks rules that hold for any text: brackets at the recorded offsets, its line breaks, and
 * an empty pair left at its new offset that the map traces back. The table test compares the cut
 * text and columns case by case. The last test maps a place in the cut text back to the text as
 * read, past a byte-order mark.
 */
#include "io/detail/sample_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact_profile.h"
#include "io/detail/byte_scan.h"
#include "io/detail/text_places.h"
#include "io/profile_input.h"

namespace zerin_io::detail {
namespace {

using zerin_profile::OwnedTileColumns;

// A scan of `text` (after `bom` bytes) and the cut that follows it.
struct ScanAndCut {
  std::string read;  // the text as read
  std::vector<TakenSamples> taken;
  std::string cut;  // the text the parser gets
  TextMap map;
};

ScanAndCut scan_and_cut(std::string text, std::size_t bom = 0) {
  ScanAndCut result;
  result.read = text;
  // The scans stop at the zero after the text, so this padding must follow it; the sizes passed on
  // stay those of the text as read.
  text.append(kWindowPadding, '\0');
  const Progress none;
  ProgressMeter meter(none, text.size());
  result.taken = scan_samples(text.data(), result.read.size(), bom, meter);
  // cut_taken rewrites each offset into the new text, so the scan's own offsets are kept to check
  // both places.
  const std::vector<TakenSamples> before = result.taken;
  // The returned size is the cut text's; the resize also drops the padding.
  text.resize(cut_taken(text.data(), result.read.size(), bom, result.taken, result.map));
  result.cut = text;
  // What holds for every array taken: its brackets, its line breaks, and its
  // place before and after the cut.
  for (std::size_t i = 0; i < before.size(); ++i) {
    const TakenSamples& read = before[i];
    const std::string_view inside =
        std::string_view(result.read).substr(read.offset + 1, read.end - read.offset - 1);
    EXPECT_EQ(result.read[read.offset], '[');
    EXPECT_EQ(result.read[read.end], ']');
    EXPECT_EQ(read.breaks.count,
              static_cast<std::size_t>(std::count(inside.begin(), inside.end(), '\n')));
    if (read.breaks.count != 0) {
      // `last` is an offset in the whole text: for "[\n1\n]" at offset 10, the inside's last break
      // is at 2, so last is 13.
      EXPECT_EQ(read.breaks.last, read.offset + 1 + inside.rfind('\n'));
    }
    const std::size_t now = result.taken[i].offset;
    EXPECT_EQ(result.cut.substr(now, 2), "[]");
    // The map carries the new offset back to the one before the cut, so a skipped byte-order mark
    // still counts.
    EXPECT_EQ(result.map.original(now), read.offset);
  }
  return result;
}

OwnedTileColumns columns(std::vector<std::uint32_t> steps, std::vector<std::uint32_t> starts,
                         std::vector<std::uint32_t> ends) {
  return {0, std::move(steps), std::move(starts), std::move(ends)};
}

TEST(SampleScan, TakesThePlainArraysOfTilesAfterTheStepsTable) {
  // Its one string holds brackets and a comma, which count_steps skips with the string, so the
  // table counts two steps, ids 0 and 1.
  const std::string steps = R"("steps": [{"kernel": "[\"],{"}, {}])";
  const struct {
    const char* why = nullptr;
    std::string text;
    std::string cut;  // the text once the arrays taken are cut out
    // The columns of each array taken, in the order of the text; every array not taken stays as
    // written.
    std::vector<OwnedTileColumns> taken;
  } cases[] = {
      {"every array plain",
       "{" + steps + R"(, "tiles": [{"samples": [[0,1,2]]}, {"x": 1, "samples": [)" + "\n" +
           R"([1,3,4],)" + "\n" + R"( [0,5,6]]}]})",
       "{" + steps + R"(, "tiles": [{"samples": []}, {"x": 1, "samples": []}]})",
       {columns({0}, {1}, {2}), columns({1, 0}, {3, 5}, {4, 6})}},
      {"tiles before the steps table",
       R"({"tiles": [{"samples": [[0,1,2]]}], )" + steps + "}",
       R"({"tiles": [{"samples": [[0,1,2]]}], )" + steps + "}",
       {}},
      {"a step id past the table, counted past the brackets in its texts",
       "{" + steps + R"(, "tiles": [{"samples": [[2,1,2]]}, {"samples": [[1,1,2]]}]})",
       "{" + steps + R"(, "tiles": [{"samples": [[2,1,2]]}, {"samples": []}]})",
       {columns({1}, {1}, {2})}},
      {"an array with a fault among plain ones",
       "{" + steps + R"(, "tiles": [{"samples": [[0,01,2]]}, {"samples": [[0,1,2]]}]})",
       "{" + steps + R"(, "tiles": [{"samples": [[0,01,2]]}, {"samples": []}]})",
       {columns({0}, {1}, {2})}},
      {"empty arrays, an escaped name and samples in another field",
       "{" + steps +
           R"(, "tiles": [{"samples": [ ]}, {"s\u0061mples": [[0,1,2]]}, {"x": {"samples": [[0,1,2]]}}]})",
       "{" + steps +
           R"(, "tiles": [{"samples": [ ]}, {"s\u0061mples": [[0,1,2]]}, {"x": {"samples": [[0,1,2]]}}]})",
       {}},
      {"an empty steps table",
       R"({"steps": [ ], "tiles": [{"samples": [[0,1,2]]}]})",
       R"({"steps": [ ], "tiles": [{"samples": [[0,1,2]]}]})",
       {}},
      {"a second tiles field, which the parser refuses",
       "{" + steps + R"(, "tiles": [], "tiles": [{"samples": [[0,1,2]]}]})",
       "{" + steps + R"(, "tiles": [], "tiles": [{"samples": [[0,1,2]]}]})",
       {}},
      {"a text cut short in the array",
       "{" + steps + R"(, "tiles": [{"samples": [[0,1,2]]}, {"samples": [[0,1,2])",
       "{" + steps + R"(, "tiles": [{"samples": []}, {"samples": [[0,1,2])",
       {columns({0}, {1}, {2})}},
  };
  for (const auto& c : cases) {
    const ScanAndCut scan = scan_and_cut(c.text);
    EXPECT_EQ(scan.cut, c.cut) << c.why;
    // An assertion, since the loop below indexes both vectors up to the expected count.
    ASSERT_EQ(scan.taken.size(), c.taken.size()) << c.why;
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      EXPECT_EQ(scan.taken[i].columns, c.taken[i]) << c.why << ", array " << i;
    }
  }
}

TEST(SampleScan, CutsAByteOrderMarkAndKeepsPlacesInTheTextAsRead) {
  const std::string text =
      "\xef\xbb\xbf {\"steps\": [{}],\n\"tiles\": [{\"samples\": [\n[0, 1, 2]\n]}, {\"oops\": 1}]}";
  // The scan starts past the 3 bytes of the byte-order mark, and cut_taken drops them.
  const ScanAndCut scan = scan_and_cut(text, 3);
  EXPECT_EQ(scan.cut, " {\"steps\": [{}],\n\"tiles\": [{\"samples\": []}, {\"oops\": 1}]}");
  const std::size_t oops = scan.cut.find("\"oops");
  const TextPosition position = scan.map.position(scan.cut, oops);
  EXPECT_EQ(position.offset, text.find("\"oops"));
  // The two line breaks inside the cut array still count, after the one ending the steps line.
  EXPECT_EQ(position.line, 4U);
  // Five bytes come before it on its line, so columns count from 1.
  EXPECT_EQ(position.column, 6U);  // after "]}, {"
}

}  // namespace
}  // namespace zerin_io::detail

/*
 * Checks the word-at-a-time byte scanner against plain readers that look at one byte at a time,
 * using hand-picked edge cases and many inputs drawn from seeded random generators, so every run
 * sees the same inputs. The word tests come first, then skip_space, read_number, skip_value and
 * count_line_breaks, then scan_triples. Scanner input always goes through Window, which copies the
 * text and puts kWindowPadding zero bytes after it. The scanner's result must match naive_scan on
 * status, resume offset and triples, and scans resumed at next must join into the same result as
 * one whole scan.
 */
#include "io/detail/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/compact_profile.h"

namespace zerin_io::detail {
namespace {

using zerin_profile::OwnedTileColumns;

// The largest counter a triple may hold; the triple cases expect it to be accepted.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// A window of text as the scanner needs it: the text, then its padding.
struct Window {
  // The text is copied and followed by kWindowPadding NUL bytes. size leaves the padding out, so
  // end() marks the end of the text and the zero bytes after it can still be read.
  explicit Window(std::string_view text)
      : bytes(std::string(text) + std::string(kWindowPadding, '\0')), size(text.size()) {}
  const char* begin() const { return bytes.data(); }
  const char* end() const { return bytes.data() + size; }
  // Turns a pointer the scanner returned back into an offset from the window's start; a pointer
  // into the padding gives an offset past size.
  std::size_t at(const char* p) const { return static_cast<std::size_t>(p - bytes.data()); }

  std::string bytes;
  std::size_t size;
};

// Short inputs are padded with NUL bytes up to eight, so word_of("ab") loads 'a', 'b' and six zero
// bytes.
std::uint64_t word_of(std::string_view eight) {
  std::string padded(eight);
  padded.resize(8, '\0');
  return load_word(padded.data());
}

// The plain versions of the word tests: one byte at a time.
bool naive_is_space(char c) {
  // The four JSON whitespace bytes; vertical tab and NUL are not among them.
  return std::string_view(" \n\r\t").find(c) != std::string_view::npos;
}

// Sets bit 7 of byte lane i for each byte i that matches, with byte i in the i-th lane from the
// low end. For example, "0 234567" with a space test gives 0x80 << 8, which is 0x8000. eight must
// hold at least eight bytes.
std::uint64_t naive_marks(std::string_view eight, bool (*marked)(char)) {
  std::uint64_t marks = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (marked(eight[i])) {
      marks |= std::uint64_t{0x80} << (8 * i);
    }
  }
  return marks;
}

// Bytes that sit at the edges of the classes the word tests draw.
constexpr std::string_view kEdgeBytes("\0\x01\x08\t\n\v\r\x1f /09:\x7f\x80\xf9\xfa\xff", 18);

// Each of the eight bytes is drawn from pool by taking the generator's output modulo the pool
// size.
std::string random_eight(std::mt19937_64& random, std::string_view pool) {
  std::string eight(8, '\0');
  for (char& c : eight) {
    c = pool[random() % pool.size()];
  }
  return eight;
}

// Tries every byte value in every lane, once among digits and once among spaces (256 × 8 × 2
// words), and then 20000 random words of edge bytes and digits.
TEST(ByteScanWords, MarkTheBytesAByteAtATimeTestWould) {
  std::mt19937_64 random(7);
  const std::string pool = std::string(kEdgeBytes) + "0123456789";
  std::vector<std::string> words;
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 8; ++at) {
      std::string eight = "01234567";  // every byte value at every place, among digits
      eight[at] = static_cast<char>(byte);
      words.push_back(eight);
      eight.assign(8, ' ');  // and among spaces
      eight[at] = static_cast<char>(byte);
      words.push_back(eight);
    }
  }
  for (int i = 0; i < 20000; ++i) {
    words.push_back(random_eight(random, pool));
  }
  for (const std::string& eight : words) {
    const std::uint64_t word = word_of(eight);
    EXPECT_EQ(zero_bytes(word), naive_marks(eight, [](char c) { return c == '\0'; }));
    EXPECT_EQ(bytes_equal(word, '\n'), naive_marks(eight, [](char c) { return c == '\n'; }));
    EXPECT_EQ(non_space_bytes(word), naive_marks(eight, [](char c) { return !naive_is_space(c); }));
    // Only the lowest mark of non_digit_bytes counts.
    const std::size_t first_non_digit = eight.find_first_not_of("0123456789");
    const std::uint64_t marks = non_digit_bytes(word);
    // A word with no mark means all eight bytes are digits, which matches find_first_not_of
    // returning npos.
    EXPECT_EQ(marks == 0 ? std::string::npos : first_marked(marks), first_non_digit) << eight;
  }
}

// Each lane is tried alone and then with marks in the lanes above it, so first_marked must pick
// the lowest mark and ignore the ones above.
TEST(ByteScanWords, FirstMarkedIsTheLowestMarkedByte) {
  for (std::size_t at = 0; at < 8; ++at) {
    const std::uint64_t mark = std::uint64_t{0x80} << (8 * at);
    EXPECT_EQ(first_marked(mark), at);
    EXPECT_EQ(first_marked(mark | kHighBits << (8 * at)), at);  // with every mark above it
  }
}

// The expected value reads the first byte as the most significant digit, so "00000001" is 1 and
// "10000000" is ten million.
TEST(ByteScanWords, EightDigitsAddsUpTheirValues) {
  std::mt19937_64 random(11);
  std::vector<std::string> cases = {"00000000", "99999999", "12345678", "00000001",
                                    "10000000", "09090909", "90000009"};
  for (int i = 0; i < 10000; ++i) {
    cases.push_back(random_eight(random, "0123456789"));
  }
  for (const std::string& digits : cases) {
    std::uint32_t expected = 0;
    for (const char c : digits) {
      expected = expected * 10 + static_cast<std::uint32_t>(c - '0');
    }
    EXPECT_EQ(eight_digits(word_of(digits) & (kOnes * 0x0F)), expected) << digits;
  }
}

// skip_space gets no end pointer, so on an all-space text it must stop on the first padding byte.
// On a text ending in an edge byte, it must stop on that byte.
TEST(ByteScanSkips, SkipSpacesStopsAtTheFirstOtherByteOrTheWindowEnd) {
  std::mt19937_64 random(3);
  for (int i = 0; i < 2000; ++i) {
    std::string text(random() % 40, ' ');
    for (char& c : text) {
      c = " \n\r\t"[random() % 4];
    }
    if (random() % 2 == 0) {
      text += kEdgeBytes[random() % kEdgeBytes.size()];
    }
    const Window window(text);
    // find_first_not_of gives npos when every byte is a space, and min turns that into the text's
    // length.
    const std::size_t expected = std::min(text.find_first_not_of(" \n\r\t"), text.size());
    EXPECT_EQ(window.at(skip_space(window.begin())), expected);
  }
}

// Reads a number as JSON writes an unsigned 32-bit integer, a byte at a time:
// the end of its digits, or nothing.
std::optional<std::size_t> naive_number(std::string_view text, std::uint32_t& number) {
  // digits counts the leading digits and ignores what follows them, so "1e3" reads as 1 ending at
  // offset 1. The reader rejects no digits, more than ten digits, and a leading zero followed by
  // more digits. It adds up in 64 bits so that every ten-digit value fits before the check against
  // kMax32.
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 10 || (text[0] == '0' && digits > 1)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (value > kMax32) {
    return std::nullopt;
  }
  number = static_cast<std::uint32_t>(value);
  return digits;
}

// read_number returns the end of the digits or nullptr. The cases cover the 32-bit boundary,
// eleven and twenty digits, leading zeros, signs, exponents and fractions.
TEST(ByteScanNumbers, ReadNumberAgreesWithAPlainReader) {
  std::vector<std::string> cases = {"0",
                                    "7",
                                    "0,",
                                    "12345678",
                                    "123456789]",
                                    "4294967295",
                                    "4294967296",
                                    "9999999999",
                                    "42949672950",
                                    "1000000000",
                                    "00",
                                    "01",
                                    "-1",
                                    "+1",
                                    "1e3",
                                    "1.5",
                                    "",
                                    " 1",
                                    "12345678 ",
                                    "0000000000",
                                    "4294967295,",
                                    "18446744073709551616"};
  std::mt19937_64 random(5);
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 1 to 12, so the random texts include numbers of eleven and twelve digits,
    // which must be rejected.
    std::string text(1 + random() % 12, '0');
    for (char& c : text) {
      c = static_cast<char>('0' + random() % 10);
    }
    // About a quarter of the random texts start with '0', which exercises the leading-zero rule.
    if (random() % 4 == 0) {
      text[0] = '0';
    }
    cases.push_back(text);
  }
  for (const std::string& text : cases) {
    const Window window(text);
    std::uint32_t number = 0;
    std::uint32_t expected = 0;
    const char* end = read_number(window.begin(), number);
    const std::optional<std::size_t> digits = naive_number(text, expected);
    // ASSERT stops this test on a disagreement, so a null end is never passed to window.at.
    ASSERT_EQ(end != nullptr, digits.has_value()) << text;
    if (digits) {
      EXPECT_EQ(window.at(end), *digits) << text;
      EXPECT_EQ(number, expected) << text;
    }
  }
}

// skip_value returns a pointer just past one value, or nullptr when the window ends before the
// value is known to be complete. Escaped quotes and backslashes stay inside the string, and
// brackets inside strings are not counted. In the mixed case the nesting depth goes 1, 2, 1, 0, so
// the value ends after the ']' at offset 12.
TEST(ByteScanSkips, SkipStringAndSkipValueFindTheEndOrSayTheWindowEndedFirst) {
  const struct {
    std::string text;
    std::optional<std::size_t> end;
  } cases[] = {
      {R"("abc" x)", 5},
      {R"("a\"b",)", 6},
      {R"("a\\",)", 5},
      {R"("abc)", std::nullopt},
      {R"("ab\)", std::nullopt},
      {"123,", 3},
      {"true}", 4},
      {"1 ", 1},
      {"123", std::nullopt},  // a number at the window's end may go on
      {"]", std::nullopt},    // no value
      {R"([1, [2, "]"], {"a": "}"}] x)", 25},
      {R"({"a": [1, 2}]} x)", 13},  // brackets by depth alone
      {"[1, 2", std::nullopt},
      {R"(["])", std::nullopt},
  };
  for (const auto& c : cases) {
    const Window window(c.text);
    const char* end = skip_value(window.begin(), window.end());
    EXPECT_EQ(end == nullptr ? std::nullopt : std::optional(window.at(end)), c.end) << c.text;
  }
}

// count_line_breaks must give the number of '\n' bytes and, when there is at least one, the offset
// of the last one. The random texts are up to 699 bytes long, with about one byte in five a line
// break.
TEST(ByteScanLines, CountLineBreaksAgreesWithAPlainCount) {
  std::mt19937_64 random(13);
  std::vector<std::string> cases = {"", "\n", "abc", std::string(5000, '\n'),
                                    std::string(4080 * 16 + 5, '\n')};
  for (int i = 0; i < 300; ++i) {
    std::string text(random() % 700, 'x');
    for (char& c : text) {
      c = random() % 5 == 0 ? '\n' : 'x';
    }
    cases.push_back(text);
  }
  for (const std::string& text : cases) {
    const LineBreaks breaks = count_line_breaks(text);
    EXPECT_EQ(breaks.count, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    // last is compared only when a break exists; rfind would give npos otherwise.
    if (breaks.count != 0) {
      EXPECT_EQ(breaks.last, text.rfind('\n'));
    }
  }
}

// How a scan of triples ended, with offsets in its text.
struct Outcome {
  // A default Outcome is Closed with no triples; naive_scan leaves it that way when it meets the
  // closing bracket.
  TripleStatus status = TripleStatus::Closed;
  std::size_t next = 0;
  std::vector<std::array<std::uint32_t, 3>> triples;

  // The defaulted comparison checks status, next and every triple, so one EXPECT_EQ covers the
  // whole result.
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << "status " << static_cast<int>(outcome.status) << ", next " << outcome.next << ", triples";
  for (const auto& triple : outcome.triples) {
    out << " [" << triple[0] << ',' << triple[1] << ',' << triple[2] << ']';
  }
  return out;
}

// The scan writes into column vectors, which are zipped back into triples here. next is turned
// into an offset in text. By default max_triples sets no limit.
Outcome scanned(std::string_view text, std::size_t step_count,
                std::size_t max_triples = std::numeric_limits<std::size_t>::max()) {
  const Window window(text);
  OwnedTileColumns columns;
  const TripleScan scan =
      scan_triples(window.begin(), window.end(), step_count, max_triples, columns);
  Outcome outcome{scan.status, window.at(scan.next), {}};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    outcome.triples.push_back({columns.steps[i], columns.start_cycles[i], columns.end_cycles[i]});
  }
  return outcome;
}

// Reads triples as the grammar of a plain samples array says, a byte at a
// time: where a fault meets the end of the text, more text might have mended
// it.
Outcome naive_scan(std::string_view text, std::size_t step_count) {
  Outcome outcome;
  std::size_t at = 0;
  std::size_t triple = 0;
  const auto spaces = [&] {
    while (at < text.size() && naive_is_space(text[at])) {
      ++at;
    }
  };
  const auto stop = [&](std::size_t where) {
    outcome.status = where == text.size() ? TripleStatus::Incomplete : TripleStatus::NotPlain;
    // On Incomplete, next is the start of the unfinished triple, so a resumed scan reads that
    // triple again from its '['. On NotPlain, next is the byte that broke the grammar.
    outcome.next = where == text.size() ? triple : where;
    return outcome;
  };
  const auto expect = [&](char c) {
    spaces();
    if (at == text.size() || text[at] != c) {
      return false;
    }
    ++at;
    return true;
  };
  spaces();
  for (;;) {
    // Set after the spaces, so for "[0,1,2], \n" the resume offset is 10, past the trailing
    // spaces.
    triple = at;
    std::array<std::uint32_t, 3> numbers{};
    if (!expect('[')) {
      return stop(at);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0 && !expect(',')) {
        return stop(at);
      }
      spaces();
      const std::optional<std::size_t> digits = naive_number(text.substr(at), numbers.at(i));
      // Only the first number is a step, and it must be below step_count. With step_count 2, "[2"
      // fails at offset 1 even though the text has ended.
      if (!digits || (i == 0 && numbers[0] >= step_count)) {
        return stop(at);
      }
      at += *digits;
    }
    if (!expect(']')) {
      return stop(at);
    }
    spaces();
    if (at == text.size() || (text[at] != ']' && text[at] != ',')) {
      return stop(at);
    }
    outcome.triples.push_back(numbers);
    // A ']' here closes the samples array: next is set just past it and the status stays Closed.
    if (text[at++] == ']') {
      outcome.next = at;
      return outcome;
    }
    spaces();
  }
}

// Every case runs with step_count 2 through both the scanner and naive_scan, so the two readers
// are also checked against each other.
TEST(ByteScanTriples, TrickyArraysScanAsThePlainReaderReadsThem) {
  using enum TripleStatus;
  const struct {
    const char* why = nullptr;
    std::string text;  // after the array's opening bracket
    Outcome expected;
  } cases[] = {
      {"one triple", "[0,1,2]]", {Closed, 8, {{0, 1, 2}}}},
      {"every kind of space",
       " \t[ 1 ,\r\n2\n,3 ] ,\n[0,0,0]\r\n] x",
       {Closed, 28, {{1, 2, 3}, {0, 0, 0}}}},
      {"the extremes of the counters",
       "[1,4294967295,0],[0,0,4294967295]]",
       {Closed, 34, {{1, kMax32, 0}, {0, 0, kMax32}}}},
      {"a counter one past 32 bits", "[0,4294967296,0]]", {NotPlain, 3, {}}},
      {"ten digits past 32 bits", "[0,9999999999,0]]", {NotPlain, 3, {}}},
      {"eleven digits", "[0,42949672950,0]]", {NotPlain, 3, {}}},
      {"a leading zero", "[0,1,2],[0,01,2]]", {NotPlain, 11, {{0, 1, 2}}}},
      {"a zero step with a leading zero", "[00,1,2]]", {NotPlain, 1, {}}},
      {"a minus sign", "[-0,1,2]]", {NotPlain, 1, {}}},
      {"a plus sign", "[0,+1,2]]", {NotPlain, 3, {}}},
      {"an exponent", "[0,1e3,2]]", {NotPlain, 4, {}}},
      {"a fraction", "[0,1.5,2]]", {NotPlain, 4, {}}},
      {"a step past the table", "[1,1,2],[2,1,2]]", {NotPlain, 9, {{1, 1, 2}}}},
      {"two values", "[0,1]]", {NotPlain, 4, {}}},
      {"four values", "[0,1,2,3]]", {NotPlain, 6, {}}},
      {"a string", "[\"0\",1,2]]", {NotPlain, 1, {}}},
      {"a vertical tab", "[0,\v1,2]]", {NotPlain, 3, {}}},
      {"no comma between triples", "[0,1,2] [0,1,2]]", {NotPlain, 8, {}}},
      {"a comma after the last triple", "[0,1,2],]", {NotPlain, 8, {{0, 1, 2}}}},
      {"an empty triple", "[]]", {NotPlain, 1, {}}},
      // The window ends: more text may finish the triple, so nothing is judged.
      {"nothing", "", {Incomplete, 0, {}}},
      {"a number at the window's end", "[0,1,23", {Incomplete, 0, {}}},
      {"nine digits at the window's end", "[0,1,429496729", {Incomplete, 0, {}}},
      {"ten digits in range at the window's end", "[0,1,4294967295", {Incomplete, 0, {}}},
      {"a zero at the window's end", "[0,1,0", {Incomplete, 0, {}}},
      {"a triple without what follows it", "[0,1,2],[0,1,2]", {Incomplete, 8, {{0, 1, 2}}}},
      {"a comma and spaces", "[0,1,2], \n", {Incomplete, 10, {{0, 1, 2}}}},
      {"an open bracket", "[0,1,2],[", {Incomplete, 8, {{0, 1, 2}}}},
      // ... unless what is there already cannot be a plain triple.
      {"ten digits past 32 bits at the window's end", "[0,1,4294967296", {NotPlain, 5, {}}},
      {"a leading zero at the window's end", "[0,1,01", {NotPlain, 5, {}}},
      {"a step past the table at the window's end", "[2", {NotPlain, 1, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.text, 2), c.expected) << c.why;
    EXPECT_EQ(naive_scan(c.text, 2), c.expected) << c.why << " (the plain reader)";
  }
}

// A valid array gets one to three bytes replaced from a pool of grammar and near-grammar bytes. It
// is then cut short by zero to seven bytes and scanned with step counts from 1 to 20, and both
// readers must agree exactly.
TEST(ByteScanTriples, DamagedArraysScanAsThePlainReaderReadsThem) {
  std::mt19937_64 random(17);
  const std::string good = "[0, 1, 2],\n[3,4294967295,0] , [12,345678901,23456789],[0,0,0]]";
  const std::string_view replacements = "0123456789 \n\t[],-+e.\v\"x";
  for (int i = 0; i < 20000; ++i) {
    std::string text = good;
    for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
      text[random() % text.size()] = replacements[random() % replacements.size()];
    }
    text.resize(text.size() - random() % 8);
    const std::size_t step_count = 1 + random() % 20;
    EXPECT_EQ(scanned(text, step_count), naive_scan(text, step_count)) << text;
  }
}

// The first window ends at every possible place; each later window starts where the last one asked
// to resume and runs to the end of the text. A max_triples of 1 makes the scan pause after each
// triple. Any status other than Closed or NotPlain resumes the scan, and the joined triples must
// match the whole scan with nothing repeated or skipped.
TEST(ByteScanTriples, ResumingAtNextReadsEveryTripleOnce) {
  const std::string text = " [0, 1, 2],\n[3,4294967295,0] , [12,345678901,23456789],[0, 0,0] ]";
  const Outcome whole = scanned(text, 20);
  ASSERT_EQ(whole.status, TripleStatus::Closed);
  ASSERT_EQ(whole.triples.size(), 4U);
  // Every place the first window can end, then windows of the rest, each
  // holding only the text from where the last one asks to resume; and pauses
  // after every triple.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    for (const std::size_t max_triples : {std::size_t{1}, std::size_t{100}}) {
      Outcome joined;
      std::size_t from = 0;
      std::size_t window_end = split;
      for (int windows = 0; windows < 20; ++windows) {
        const Outcome part =
            scanned(std::string_view(text).substr(from, window_end - from), 20, max_triples);
        joined.triples.insert(joined.triples.end(), part.triples.begin(), part.triples.end());
        joined.status = part.status;
        // next is measured from the window's start, so from is added to make it an offset in the
        // whole text.
        joined.next = from + part.next;
        if (part.status == TripleStatus::Closed || part.status == TripleStatus::NotPlain) {
          break;
        }
        from += part.next;
        window_end = text.size();
      }
      EXPECT_EQ(joined, whole) << "split at " << split << ", at most " << max_triples;
    }
  }
}

}  // namespace
}  // namespace zerin_io::detail

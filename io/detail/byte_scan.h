// The byte-level scanner of the profile reader: tests on eight bytes at a time
// (one 64-bit word, the first byte of the text in the lowest byte), the
// whitespace, number, string and value skips built on them, and the scan of
// plain [step, start_cycle, end_cycle] sample triples into columns.
//
// Every piece works on a window of text [p, end) that is followed by
// kWindowPadding readable bytes, the first of them zero: the loops over
// whitespace and digits stop at that zero instead of checking the end. None
// reads before the position it is given or past the padding, or assumes text
// beyond the window, so a reader that streams its input through a buffer can
// scan each window in turn; the triple scan says when a window ends inside a
// triple and where to resume.
//
// Internal to the profile reader; visible for testing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/compact_profile.h"
#include "io/detail/text_places.h"

namespace zerin_io::detail {

// Bytes after a window's end that the pieces may read; the first must be zero.
inline constexpr std::size_t kWindowPadding = 8;

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
inline constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the eight bytes at `p` as a word, the byte at `p` lowest.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

// Returns the high bit of every byte of `word` that is zero (exactly: no
// carries between bytes).
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
  return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

// Returns the high bit of every byte that equals `byte`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, char byte) {
  return zero_bytes(word ^ (kOnes * static_cast<unsigned char>(byte)));
}

// Returns the high bit of every byte that is not JSON whitespace.
constexpr std::uint64_t non_space_bytes(std::uint64_t word) {
  return ~(bytes_equal(word, ' ') | bytes_equal(word, '\n') | bytes_equal(word, '\r') |
           bytes_equal(word, '\t')) &
         kHighBits;
}

// Returns a word whose lowest set high bit marks the first byte that is not an
// ASCII digit; bits above it may be wrong (a byte of 0xFA or more carries into
// the next), so only the lowest counts.
constexpr std::uint64_t non_digit_bytes(std::uint64_t word) {
  constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t kDigitNibble = kOnes * 0x30;
  const std::uint64_t faults =
      ((word & kHighNibbles) ^ kDigitNibble) | (((word + kOnes * 6) & kHighNibbles) ^ kDigitNibble);
  return ~zero_bytes(faults) & kHighBits;
}

// Returns the number written by eight digit values (0 to 9, not ASCII), the
// most significant in the lowest byte.
constexpr std::uint32_t eight_digits(std::uint64_t digits) {
  digits = digits * 10 + (digits >> 8U);
  digits = (((digits & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32U))) +
            (((digits >> 16U) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32U)))) >>
           32U;
  return static_cast<std::uint32_t>(digits);
}

// Returns the index of the byte marked by the lowest high bit of `mask`, which
// must not be zero.
constexpr std::size_t first_marked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// Returns the first byte after the run of whitespace at `p`.
inline const char* skip_spaces(const char* p) {
  for (;; p += 8) {
    if (const std::uint64_t marks = non_space_bytes(load_word(p))) {
      return p + first_marked(marks);
    }
  }
}

// Returns the first byte at or after `p` that is not whitespace: `p` itself
// most often, without a word load.
inline const char* skip_space(const char* p) { return is_space(*p) ? skip_spaces(p) : p; }

// Reads an unsigned 32-bit integer at `p` as JSON writes it (no sign,
// fraction, exponent or leading zero); returns the byte after its digits, or
// null when the digits at `p` are not one (none, a leading zero, or a value
// above 2^32 - 1). The caller checks what follows the digits.
inline const char* read_number(const char* p, std::uint32_t& number) {
  const std::uint64_t word = load_word(p);
  const std::uint64_t marks = non_digit_bytes(word);
  const std::size_t length = marks == 0 ? 8 : first_marked(marks);
  if (length == 0 || (*p == '0' && length > 1)) {
    return nullptr;
  }
  // Shifting the digits up leaves zeros, that is leading zeros, below them.
  std::uint64_t value = eight_digits((word & (kOnes * 0x0F)) << (8 * (8 - length)));
  p += length;
  if (length == 8) {
    for (int extra = 0; extra < 2 && is_digit(*p); ++extra, ++p) {
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (is_digit(*p) || value > std::numeric_limits<std::uint32_t>::max()) {
      return nullptr;
    }
  }
  number = static_cast<std::uint32_t>(value);
  return p;
}

// Returns the end of the string whose opening quote is at `p`; null when the
// window ends first.
const char* skip_string(const char* p, const char* end);

// Returns the end of the value that starts at `p`; null when the window ends
// first or no value starts there. Brackets are matched by depth alone (a
// scalar is taken as far as the next space, comma or bracket), as the parser
// skips values; what is inside is not checked.
const char* skip_value(const char* p, const char* end);

// Returns the line breaks in `stretch`, `last` counted from its start.
LineBreaks count_line_breaks(std::string_view stretch);

// How a scan of sample triples ended.
enum class TripleStatus {
  Closed,      // at the array's closing bracket
  Paused,      // after the most triples it was allowed to read
  Incomplete,  // at the window's end, inside or before a triple
  NotPlain,    // at a byte that an array of plain triples does not have there
};

struct TripleScan {
  TripleStatus status = TripleStatus::Closed;
  // Closed: just past the array's closing bracket. Paused and Incomplete:
  // where to resume, the start of the first triple not read (or the space
  // before it). NotPlain: the offending byte.
  const char* next = nullptr;
};

// Reads the triples of a samples array from `p`, the start of a triple (or
// the space before it: just after the array's opening bracket or after a
// comma between triples), to its closing bracket or the end of the window,
// and appends each triple to `out` (physical_tile untouched) once the comma
// or bracket after it has been read. A triple is plain when it is three
// unsigned 32-bit integers as read_number reads them, with JSON whitespace
// around its brackets and commas, and its step is below `step_count`. Stops
// after `max_triples` triples (Paused). A Paused or Incomplete scan has
// appended every triple before `next`, so that resuming at `next`, with the
// text from there on, reads each triple once.
TripleScan scan_triples(const char* p, const char* end, std::size_t step_count,
                        std::size_t max_triples, zerin_profile::OwnedTileColumns& out);

}  // namespace zerin_io::detail

// Loading profile files: the input is read (or decompressed) into one padded
// buffer (profile_input.h) and parsed in place in two steps.
//
// First a light scan (SampleScan) walks the few levels of the text that the
// format fixes, counts the steps table and parses every tile's "samples"
// array that is perfectly well formed with a tight hand-written loop, straight
// into columns. The contents of the arrays it took (and a byte-order mark)
// are then cut out of the text, the rest moving together, so simdjson's
// On-Demand parser, which reads the whole document next and checks it field
// by field, finds empty arrays there. A TextMap of the cuts turns every
// position the parser reports back into one in the text as read. Whatever the
// scan does not take (any fault, or tiles placed before the steps table) the
// parser reads itself, so faults are reported exactly as without the scan.
// The cut keeps the parser's work and its structural index small (it would
// otherwise hold 4 bytes for each of the ~8 structural characters of every
// sample), and lets a text above the parser's 4 GiB limit load when the part
// outside its samples arrays is below it.
//
// A fault anywhere ends the load with one message; nothing half-read is
// returned.
#include "io/profile_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <simdjson.h>
#include <zstd.h>

#include "core/kinds.h"
#include "io/format_text.h"
#include "io/profile_input.h"
#include "io/zpc_format.h"
#include "io/zpc_reader.h"

namespace zerin_io {
namespace {

using detail::InputSource;
using detail::LoadFailure;
using detail::ProgressMeter;

namespace ondemand = simdjson::ondemand;
using zerin_package::profile::ExchangeActivityKind;
using zerin_package::profile::ProfileExchangeActivity;
using zerin_package::profile::ProfileMetadata;
using zerin_package::profile::ProfileStep;
using zerin_package::profile::StepKind;
using zerin_profile::CompactProfileBuilder;
using zerin_profile::StepId;
using zerin_profile::TileColumns;

// The largest JSON text the parser accepts.
constexpr std::size_t kMaxDocument = simdjson::SIMDJSON_MAXSIZE_BYTES;
constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();
// Samples between two progress checks while parsing.
constexpr std::size_t kSamplesPerProgressCheck = 4096;
// Longest text of the input quoted in a message.
constexpr std::size_t kQuoteLimit = 60;

constexpr std::string_view kBadEscape =
    "malformed escape sequence in a string (an unknown escape or a lone surrogate)";

// Asks for a parse without element counts (see Parser::parse).
struct Recount {};

// Returns why a text of `size` bytes, its samples arrays cut out, is too large
// to parse.
std::string too_large_message(std::size_t size) {
  return "the text apart from the samples arrays is " + detail::size_text(size) +
         ", more than the " + detail::size_text(kMaxDocument) +
         " this reader parses (a samples array stays in that part when the tiles come before "
         "the steps table or it is not plain [step, start_cycle, end_cycle] triples)";
}

// Returns the offset of the first byte that does not start or continue a
// valid UTF-8 sequence; kNoOffset when every byte does.
std::size_t first_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned lead = bytes[i];
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
      high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high) {
      return i;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        return i;
      }
    }
    i += length;
  }
  return kNoOffset;
}

// What a scan of the raw text finds where the parser gives no position.
struct TextScan {
  std::size_t control_character = kNoOffset;  // first one inside a string
  std::size_t unclosed_string = kNoOffset;    // opening quote of a string left open
  std::size_t root_end = kNoOffset;           // just after the first value's closing bracket
};

TextScan scan_text(std::string_view text) {
  TextScan scan;
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t string_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (byte == '\\') {
        ++i;
      } else if (byte == '"') {
        in_string = false;
      } else if (byte < 0x20 && scan.control_character == kNoOffset) {
        scan.control_character = i;
      }
      continue;
    }
    if (byte == '"') {
      in_string = true;
      string_start = i;
    } else if (byte == '{' || byte == '[') {
      ++depth;
    } else if ((byte == '}' || byte == ']') && depth > 0) {
      --depth;
      if (depth == 0 && scan.root_end == kNoOffset) {
        scan.root_end = i + 1;
      }
    }
  }
  if (in_string) {
    scan.unclosed_string = string_start;
  }
  return scan;
}

// Returns the text quoted for a message: escaped and cut to a readable length.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t count = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (count >= kQuoteLimit && (byte & 0xC0U) != 0x80U) {
      out += "...";
      break;
    }
    ++count;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      std::array<char, 8> escape{};
      static_cast<void>(std::snprintf(escape.data(), escape.size(), "\\u%04x", byte));
      out += escape.data();
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// One step of a JSON path: a field name, or an array index when the name is
// empty. Places form a chain on the stack; the path text is built only for a
// message.
struct Place {
  const Place* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
};

void append_path(std::string& out, const Place& place) {
  if (place.parent == nullptr) {
    return;
  }
  append_path(out, *place.parent);
  if (place.key.empty()) {
    out += '[';
    out += std::to_string(place.index);
    out += ']';
  } else {
    if (!out.empty()) {
      out += '.';
    }
    out += place.key;
  }
}

std::string path_text(const Place& place) {
  std::string path;
  append_path(path, place);
  return path.empty() ? "top level" : path;
}

template <std::size_t N>
std::size_t field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
  return static_cast<std::size_t>(std::find(fields.begin(), fields.end(), key) - fields.begin());
}

// The line breaks within a stretch of the text.
struct LineBreaks {
  std::size_t count = 0;
  std::size_t last = 0;  // offset of the last one, when there is one
};

// One "samples" array that the scan parsed: where it is, the line breaks
// between its brackets and its columns (the physical tile is filled in later).
struct TakenSamples {
  std::size_t offset = 0;  // of the opening bracket
  std::size_t end = 0;     // of the closing bracket
  LineBreaks breaks;
  TileColumns columns;
};

// A byte offset into the text as read, and its line and column (both from 1,
// counting bytes).
struct TextPosition {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 1;
};

// Where the bytes of the text that the parser reads were in the text as read.
// The loader cuts a byte-order mark and the contents of the samples arrays the
// scan took out of the text before parsing it; this remembers each cut, so
// that messages give positions in the text as read.
class TextMap {
 public:
  // Records that `length` bytes from `original` on, holding `breaks`, were
  // cut out before offset `at` of the parsed text. Cuts come in text order.
  void cut(std::size_t at, std::size_t original, std::size_t length, LineBreaks breaks) {
    removed_ += length;
    cuts_.push_back({at, original, removed_, breaks});
  }

  // Returns the offset in the text as read of the byte at `offset` of the
  // parsed text (or of its end).
  std::size_t original(std::size_t offset) const {
    const auto cut = last_cut(offset);
    return offset + (cut == cuts_.end() ? 0 : cut->removed);
  }

  // Returns the position in the text as read of the byte at `offset` of the
  // parsed text `text`.
  TextPosition position(std::string_view text, std::size_t offset) const {
    const std::string_view before = text.substr(0, offset);
    TextPosition position{original(offset)};
    position.line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t parsed_break = before.rfind('\n');
    const auto last = last_cut(offset);
    std::optional<std::size_t> line_break;
    if (parsed_break != std::string_view::npos) {
      line_break = original(parsed_break);
    }
    if (last != cuts_.end()) {
      // Cuts made after the parsed text's last line break may hold a later one.
      for (auto cut = last;; --cut) {
        if (parsed_break != std::string_view::npos && cut->at <= parsed_break) {
          break;
        }
        if (cut->breaks.count != 0) {
          line_break = std::max(line_break.value_or(0), cut->breaks.last);
          break;
        }
        if (cut == cuts_.begin()) {
          break;
        }
      }
      for (auto cut = cuts_.begin(); cut != std::next(last); ++cut) {
        position.line += cut->breaks.count;
      }
    }
    position.column = position.offset - (line_break ? *line_break + 1 : 0) + 1;
    return position;
  }

 private:
  struct Cut {
    std::size_t at = 0;        // in the parsed text
    std::size_t original = 0;  // in the text as read
    std::size_t removed = 0;   // bytes cut so far, this cut included
    LineBreaks breaks;
  };

  // Returns the last cut made at or before `offset`; end() when none is.
  std::vector<Cut>::const_iterator last_cut(std::size_t offset) const {
    const auto after = std::upper_bound(cuts_.begin(), cuts_.end(), offset,
                                        [](std::size_t at, const Cut& cut) { return at < cut.at; });
    return after == cuts_.begin() ? cuts_.end() : std::prev(after);
  }

  std::vector<Cut> cuts_;
  std::size_t removed_ = 0;
};

// Cuts the byte-order mark (`bom` bytes) and the contents of the taken arrays
// out of the text, moving what stays together, and records each cut in `map`.
// The taken arrays' offsets become offsets in the new text. Returns its size.
// Only the bytes that stay move: a large profile's samples are most of it.
std::size_t cut_text(char* text, std::size_t size, std::size_t bom,
                     std::vector<TakenSamples>& taken, TextMap& map) {
  std::size_t kept = 0;  // bytes of the new text so far
  std::size_t read = 0;  // of the old text, up to the next cut
  const auto cut = [&](std::size_t from, std::size_t to, LineBreaks breaks) {
    std::memmove(text + kept, text + read, from - read);
    kept += from - read;
    map.cut(kept, from, to - from, breaks);
    read = to;
  };
  if (bom != 0) {
    cut(0, bom, {});
  }
  for (TakenSamples& samples : taken) {
    cut(samples.offset + 1, samples.end, samples.breaks);
    samples.offset = kept - 1;
  }
  std::memmove(text + kept, text + read, size - read);
  return kept + size - read;
}

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Eight bytes at a time: the scan's loops over whitespace and digits work on
// 64-bit words, the first byte of the text in the lowest byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;

std::uint64_t load_word(const char* p) {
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

// Returns the index of the byte marked by the lowest high bit of `mask`.
constexpr std::size_t first_marked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

// The scan described at the top of this file. It never fails: where the text
// is not what a well-formed profile has, it stops (or leaves that one array
// alone) and the parser takes over. The text must be followed by zeroed
// padding: the loops over whitespace and digits stop at a zero byte instead of
// checking the end.
class SampleScan {
 public:
  // Scans `size` bytes of `text` from `start` on (past a byte-order mark).
  SampleScan(const char* text, std::size_t size, std::size_t start, ProgressMeter& meter)
      : text_(text), end_(text + size), start_(start), meter_(meter) {}

  // Returns the arrays taken, in the order of the text.
  std::vector<TakenSamples> run() {
    scan_document();
    return std::move(taken_);
  }

 private:
  // Returns the first byte at or after `p` that is not whitespace.
  static const char* skip_space(const char* p) { return is_space(*p) ? skip_spaces(p) : p; }

  // Returns the first byte after the run of whitespace at `p`.
  static const char* skip_spaces(const char* p) {
    for (;; p += 8) {
      if (const std::uint64_t marks = non_space_bytes(load_word(p))) {
        return p + first_marked(marks);
      }
    }
  }

  // The top-level object. Tiles are taken only once the steps table has been
  // counted, since only then can their step ids be checked; the parser reads
  // tiles after the steps too, so both see the same table.
  void scan_document() {
    const char* p = skip_space(text_ + start_);
    if (*p != '{') {
      return;
    }
    p = skip_space(p + 1);
    bool steps_seen = false;
    bool tiles_seen = false;
    while (*p == '"') {
      std::string_view key;
      p = read_key(p, key);
      if (p == nullptr || *(p = skip_space(p)) != ':') {
        return;
      }
      p = skip_space(p + 1);
      if (key == "steps" && !steps_seen) {
        steps_seen = true;
        p = count_steps(p);
      } else if (key == "tiles" && !tiles_seen) {
        tiles_seen = true;
        p = step_count_ ? scan_tiles(p) : skip_value(p);
      } else {
        p = skip_value(p);
      }
      if (p == nullptr || *(p = skip_space(p)) != ',') {
        return;
      }
      p = skip_space(p + 1);
    }
  }

  // Reads a field name; one with escapes comes back empty, which matches no
  // name the scan looks for (the parser compares names unescaped).
  const char* read_key(const char* p, std::string_view& key) const {
    const char* start = p + 1;
    const char* end = skip_string(p);
    if (end == nullptr) {
      return nullptr;
    }
    const std::string_view raw(start, static_cast<std::size_t>(end - 1 - start));
    key = raw.find('\\') == std::string_view::npos ? raw : std::string_view();
    return end;
  }

  // Returns the end of the string that starts at `p`; null if it is not closed.
  const char* skip_string(const char* p) const {
    for (++p; p < end_; ++p) {
      if (*p == '\\') {
        ++p;
      } else if (*p == '"') {
        return p + 1;
      }
    }
    return nullptr;
  }

  // Returns the end of the value that starts at `p`; null at the end of the
  // text. Brackets are matched by depth alone, as the parser skips values.
  const char* skip_value(const char* p) const {
    if (*p == '"') {
      return skip_string(p);
    }
    if (*p != '[' && *p != '{') {
      const char* start = p;
      while (p < end_ && !is_space(*p) && *p != ',' && *p != ']' && *p != '}') {
        ++p;
      }
      return p == start || p == end_ ? nullptr : p;
    }
    std::size_t depth = 0;
    while (p < end_) {
      const char c = *p;
      if (c == '"') {
        p = skip_string(p);
        if (p == nullptr) {
          return nullptr;
        }
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return nullptr;
  }

  // Counts the elements of the steps array: one more than its commas at the
  // array's own depth. When the parser reads the table without a fault, its
  // count is the same.
  const char* count_steps(const char* p) {
    if (*p != '[') {
      return skip_value(p);
    }
    const char* end = skip_value(p);
    if (end == nullptr) {
      return nullptr;
    }
    std::size_t count = 0;
    std::size_t depth = 0;
    for (const char* q = p; q < end; ++q) {
      const char c = *q;
      if (c == '"') {
        q = skip_string(q);  // closed: skip_value got past it
        if (q == nullptr) {
          return nullptr;
        }
        --q;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      } else if (c == ',' && depth == 1) {
        ++count;
      }
    }
    step_count_ = *skip_space(p + 1) == ']' ? 0 : count + 1;
    return end;
  }

  const char* scan_tiles(const char* p) {
    if (*p != '[') {
      return skip_value(p);
    }
    p = skip_space(p + 1);
    if (*p == ']') {
      return p + 1;
    }
    for (;;) {
      if (*p != '{' || (p = scan_tile(p)) == nullptr) {
        return nullptr;
      }
      p = skip_space(p);
      if (*p == ']') {
        return p + 1;
      }
      if (*p != ',') {
        return nullptr;
      }
      p = skip_space(p + 1);
    }
  }

  const char* scan_tile(const char* p) {
    p = skip_space(p + 1);
    if (*p == '}') {
      return p + 1;
    }
    for (;;) {
      std::string_view key;
      if (*p != '"' || (p = read_key(p, key)) == nullptr || *(p = skip_space(p)) != ':') {
        return nullptr;
      }
      p = skip_space(p + 1);
      p = key == "samples" && *p == '[' ? take_samples(p) : skip_value(p);
      if (p == nullptr) {
        return nullptr;
      }
      p = skip_space(p);
      if (*p == '}') {
        return p + 1;
      }
      if (*p != ',') {
        return nullptr;
      }
      p = skip_space(p + 1);
    }
  }

  // Reads an unsigned 32-bit integer as JSON writes it (no sign, fraction,
  // exponent or leading zero); returns the end, or null for anything else.
  static const char* read_number(const char* p, std::uint32_t& number) {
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

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The hot loop: parses the array at `p` if every element is a triple of
  // unsigned 32-bit integers whose first is a step id in the table, and takes
  // it; otherwise leaves it to the parser. Returns the array's end.
  const char* take_samples(const char* p) {
    const char* open = p;
    const char* q = skip_space(p + 1);
    if (*q == ']') {
      return q + 1;  // nothing to take
    }
    steps_.clear();
    starts_.clear();
    ends_.clear();
    for (;;) {
      std::uint32_t step = 0;
      std::uint32_t start = 0;
      std::uint32_t end = 0;
      if (*q != '[' || (q = read_number(skip_space(q + 1), step)) == nullptr ||
          *(q = skip_space(q)) != ',' || (q = read_number(skip_space(q + 1), start)) == nullptr ||
          *(q = skip_space(q)) != ',' || (q = read_number(skip_space(q + 1), end)) == nullptr ||
          *(q = skip_space(q)) != ']' || step >= *step_count_) {
        return skip_value(open);
      }
      steps_.push_back(step);
      starts_.push_back(start);
      ends_.push_back(end);
      q = skip_space(q + 1);
      if (*q == ']') {
        break;
      }
      if (*q != ',') {
        return skip_value(open);
      }
      q = skip_space(q + 1);
      if (steps_.size() % kSamplesPerProgressCheck == 0) {
        meter_.parsing(static_cast<std::size_t>(q - text_), text_size());
      }
    }
    // Exact-size copies: the scratch columns keep their room for the next tile.
    taken_.push_back(
        TakenSamples{static_cast<std::size_t>(open - text_), static_cast<std::size_t>(q - text_),
                     line_breaks(open + 1, q),
                     TileColumns{0, std::vector<StepId>(steps_.begin(), steps_.end()),
                                 std::vector<std::uint32_t>(starts_.begin(), starts_.end()),
                                 std::vector<std::uint32_t>(ends_.begin(), ends_.end())}});
    meter_.parsing(static_cast<std::size_t>(q - text_), text_size());
    return q + 1;
  }

  // Returns the line breaks in [from, to), which are cut out of the text with
  // the samples, so that lines and columns in messages stay right. Counts 16
  // bytes at a time (the compiler's vector extension: SSE2 or NEON), in byte
  // lanes emptied before they can overflow.
  LineBreaks line_breaks(const char* from, const char* to) const {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    constexpr Bytes kLineBreaks = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                   '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
    constexpr Bytes kOneEach = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    constexpr int kLaneRounds = 255;
    LineBreaks breaks;
    const auto empty_lanes = [&breaks](Bytes& lanes) {
      for (int i = 0; i < 16; ++i) {
        breaks.count += lanes[i];
      }
      lanes = Bytes{};
    };
    Bytes lanes{};
    int rounds = 0;
    const char* p = from;
    for (; to - p >= 16; p += 16) {
      Bytes bytes;
      std::memcpy(&bytes, p, sizeof bytes);
      lanes += reinterpret_cast<Bytes>(bytes == kLineBreaks) & kOneEach;
      if (++rounds == kLaneRounds) {
        empty_lanes(lanes);
        rounds = 0;
      }
    }
    empty_lanes(lanes);
    breaks.count += static_cast<std::size_t>(std::count(p, to, '\n'));
    if (breaks.count != 0) {
      const std::string_view stretch(from, static_cast<std::size_t>(to - from));
      breaks.last = static_cast<std::size_t>(from - text_) + stretch.rfind('\n');
    }
    return breaks;
  }

  std::size_t text_size() const { return static_cast<std::size_t>(end_ - text_); }

  const char* text_;
  const char* end_;
  std::size_t start_;
  ProgressMeter& meter_;
  std::optional<std::size_t> step_count_;
  std::vector<StepId> steps_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> ends_;
  std::vector<TakenSamples> taken_;
};

// The parse of one JSON text into a profile.
class Parser {
 public:
  // `text` is the text with the cuts that `map` records; `taken` are the
  // arrays the scan took from it, in the order of the text.
  Parser(std::string_view name, std::string_view text, const TextMap& map, ProgressMeter& meter,
         std::vector<TakenSamples> taken)
      : name_(name), text_(text), map_(map), meter_(meter), taken_(std::move(taken)) {}

  CompactProfile parse(ondemand::parser& parser, simdjson::padded_string_view view) {
    for (;;) {
      ondemand::document document;
      if (const auto error = parser.iterate(view).get(document)) {
        fail_text(error);
      }
      document_ = &document;
      try {
        read_document(document);
        break;
      } catch (const Recount&) {
        // Counting elements stops at malformed JSON without telling where;
        // a pass without counts reports the fault at its place.
        if (!counting_) {
          fail_at("malformed JSON", kNoOffset);
        }
        counting_ = false;
        strict_ = true;
        clock_hz_ = 0;
        steps_.clear();
        tiles_.clear();
        claims_.clear();
      }
    }
    CompactProfile profile = build();
    meter_.finish();
    return profile;
  }

 private:
  enum TopField : std::size_t { Format, Version, ClockHz, Steps, Tiles };
  static constexpr std::array<std::string_view, 5> kTopFields{"format", "version", "clock_hz",
                                                              "steps", "tiles"};

  void read_document(ondemand::document& document) {
    const Place root;
    ondemand::object object;
    if (const auto error = document.get_object().get(object)) {
      if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) {
        fail_unbalanced();
      }
      ondemand::json_type type = ondemand::json_type::null;
      if (error == simdjson::INCORRECT_TYPE && document.type().get(type) == simdjson::SUCCESS) {
        const std::string_view token = document.raw_json_token();
        fail(root, "expected an object, found " + describe(type, token),
             static_cast<std::size_t>(token.data() - text_.data()));
      }
      fail_json(root, error);
    }
    std::uint32_t seen = 0;
    bool steps_pending = false;
    bool tiles_pending = false;
    std::optional<std::pair<std::string, std::size_t>> unknown;
    for (auto field_result : object) {
      ondemand::field field;
      if (const auto error = std::move(field_result).get(field)) {
        fail_json(root, error);
      }
      const Key key = read_key(field, root);
      const std::size_t index = field_index(kTopFields, key.text);
      if (index == kTopFields.size()) {
        if (!unknown) {
          unknown.emplace(std::string(key.text), key.offset);
        }
        continue;
      }
      if ((seen & (1U << index)) != 0) {
        fail(root, "duplicate field " + quote_text(key.text), key.offset);
      }
      seen |= 1U << index;
      const Place place{&root, kTopFields[index]};
      ondemand::value value = field_value(field);
      // Steps and tiles are read once the header says what the file is.
      const bool header_known =
          (seen & ((1U << Format) | (1U << Version))) == ((1U << Format) | (1U << Version));
      switch (index) {
        case Format:
          read_format(value, place);
          break;
        case Version:
          read_version(value, place);
          break;
        case ClockHz:
          clock_hz_ = read_unsigned<std::uint64_t>(value, place);
          break;
        case Steps:
          if (header_known) {
            read_steps(value, place);
          } else {
            steps_pending = true;
          }
          break;
        default:
          if (header_known && !steps_pending && (seen & (1U << Steps)) != 0) {
            read_tiles(value, place);
          } else {
            tiles_pending = true;
          }
          break;
      }
    }
    if (const auto trailing = document.current_location(); trailing.error() == simdjson::SUCCESS) {
      fail_at("unexpected text after the profile's closing brace",
              static_cast<std::size_t>(trailing.value_unsafe() - text_.data()));
    }
    const auto require = [&](TopField index) {
      if ((seen & (1U << index)) == 0) {
        fail(root, "missing required field " + quote_text(kTopFields.at(index)), kNoOffset);
      }
    };
    require(Format);
    require(Version);
    if (unknown && strict_) {
      fail(root, "unknown field " + quote_text(unknown->first), unknown->second);
    }
    require(ClockHz);
    require(Steps);
    require(Tiles);
    // Fields that came before what they depend on are read in further passes.
    while (steps_pending || tiles_pending) {
      document.rewind();
      if (const auto error = document.get_object().get(object)) {
        fail_json(root, error);
      }
      for (auto field_result : object) {
        ondemand::field field;
        if (const auto error = std::move(field_result).get(field)) {
          fail_json(root, error);
        }
        const std::size_t index = field_index(kTopFields, read_key(field, root).text);
        if (index == Steps && steps_pending) {
          const Place place{&root, kTopFields[Steps]};
          ondemand::value value = field_value(field);
          read_steps(value, place);
          steps_pending = false;
        } else if (index == Tiles && tiles_pending && !steps_pending) {
          const Place place{&root, kTopFields[Tiles]};
          ondemand::value value = field_value(field);
          read_tiles(value, place);
          tiles_pending = false;
        }
      }
    }
  }

  void read_format(ondemand::value& value, const Place& place) {
    const std::size_t offset = value_offset(value);
    const std::string_view text = read_text(value, place);
    if (text != format::kFormatName) {
      fail(place, "expected " + quote_text(format::kFormatName) + ", found " + quote_text(text),
           offset);
    }
  }

  void read_version(ondemand::value& value, const Place& place) {
    const std::size_t offset = value_offset(value);
    const std::string_view text = read_text(value, place);
    const std::size_t dot = text.find('.');
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    const auto whole = [](std::string_view digits, std::uint32_t& number) {
      const char* end = digits.data() + digits.size();
      return !digits.empty() && digits.front() != '+' &&
             std::from_chars(digits.data(), end, number).ptr == end;
    };
    if (dot == std::string_view::npos || !whole(text.substr(0, dot), major) ||
        !whole(text.substr(dot + 1), minor)) {
      fail(place, "expected a version \"major.minor\", found " + quote_text(text), offset);
    }
    if (major != format::kMajorVersion) {
      fail(place,
           "unsupported major version " + std::to_string(major) + "; this reader reads " +
               std::to_string(format::kMajorVersion) + ".x files",
           offset);
    }
    // A newer minor version may add fields, which are skipped; an older or
    // equal one must not have fields this reader does not know.
    strict_ = minor <= format::kMinorVersion;
  }

  void read_steps(ondemand::value& value, const Place& place) {
    ondemand::array array = get_array(value, place);
    steps_.reserve(count_elements(array));
    std::size_t index = 0;
    for (auto element : array) {
      const Place step_place{&place, {}, index++};
      ondemand::value step_value = element_value(element, step_place);
      steps_.push_back(read_step(step_value, step_place));
    }
  }

  ProfileStep read_step(ondemand::value& value, const Place& place) {
    static constexpr std::array<std::string_view, 9> kFields{"local_index",
                                                             "phase",
                                                             "epoch",
                                                             "operation",
                                                             "kind",
                                                             "kernel",
                                                             "metadata",
                                                             "exchange_event_cycles",
                                                             "exchange_activities"};
    constexpr std::uint32_t kRequired = (1U << 1) | (1U << 2) | (1U << 4);
    ProfileStep step;
    read_object(value, place, kFields, kRequired,
                [&](std::size_t index, ondemand::value& field, const Place& field_place) {
                  switch (index) {
                    case 0:
                      step.local_index = read_unsigned<std::uint32_t>(field, field_place);
                      break;
                    case 1:
                      step.phase = read_unsigned<std::uint32_t>(field, field_place);
                      break;
                    case 2:
                      step.epoch = read_unsigned<std::uint32_t>(field, field_place);
                      break;
                    case 3:
                      step.operation = read_text(field, field_place);
                      break;
                    case 4:
                      step.kind = static_cast<StepKind>(read_kind(
                          field, field_place, zerin_profile::kStepKindNames, "step kind"));
                      break;
                    case 5:
                      step.kernel = read_text(field, field_place);
                      break;
                    case 6:
                      read_metadata(field, field_place, step.metadata);
                      break;
                    case 7:
                      step.exchange_event_cycles = read_unsigned<std::uint32_t>(field, field_place);
                      break;
                    default:
                      read_activities(field, field_place, step.exchange_activities);
                      break;
                  }
                });
    return step;
  }

  void read_metadata(ondemand::value& value, const Place& place,
                     std::vector<ProfileMetadata>& metadata) {
    ondemand::array array = get_array(value, place);
    std::size_t index = 0;
    for (auto element : array) {
      const Place entry_place{&place, {}, index++};
      ondemand::value entry = element_value(element, entry_place);
      const std::size_t offset = value_offset(entry);
      ondemand::array pair = get_array(entry, entry_place);
      ProfileMetadata item;
      std::size_t count = 0;
      for (auto part : pair) {
        const Place part_place{&entry_place, {}, count};
        ondemand::value text = element_value(part, part_place);
        if (count < 2) {
          (count == 0 ? item.name : item.value) = read_text(text, part_place);
        }
        ++count;
      }
      if (count != 2) {
        fail(entry_place, "expected a [name, value] pair, found " + values_text(count), offset);
      }
      metadata.push_back(std::move(item));
    }
  }

  void read_activities(ondemand::value& value, const Place& place,
                       std::vector<ProfileExchangeActivity>& activities) {
    static constexpr std::array<std::string_view, 5> kFields{"fanout", "paired", "kind",
                                                             "start_cycle", "end_cycle"};
    constexpr std::uint32_t kRequired = (1U << 2) | (1U << 3) | (1U << 4);
    ondemand::array array = get_array(value, place);
    std::size_t index = 0;
    for (auto element : array) {
      const Place activity_place{&place, {}, index++};
      ondemand::value activity_value = element_value(element, activity_place);
      ProfileExchangeActivity activity;
      read_object(
          activity_value, activity_place, kFields, kRequired,
          [&](std::size_t field_index, ondemand::value& field, const Place& field_place) {
            switch (field_index) {
              case 0:
                activity.fanout = read_unsigned<std::uint16_t>(field, field_place);
                break;
              case 1:
                activity.paired = read_bool(field, field_place);
                break;
              case 2:
                activity.kind = static_cast<ExchangeActivityKind>(read_kind(
                    field, field_place, zerin_profile::kActivityKindNames, "activity kind"));
                break;
              case 3:
                activity.start_cycle = read_unsigned<std::uint32_t>(field, field_place);
                break;
              default:
                activity.end_cycle = read_unsigned<std::uint32_t>(field, field_place);
                break;
            }
          });
      activities.push_back(activity);
    }
  }

  void read_tiles(ondemand::value& value, const Place& place) {
    static constexpr std::array<std::string_view, 2> kFields{"physical_tile", "samples"};
    constexpr std::uint32_t kRequired = 3;
    ondemand::array array = get_array(value, place);
    tiles_.reserve(count_elements(array));
    std::size_t index = 0;
    for (auto element : array) {
      const Place tile_place{&place, {}, index++};
      ondemand::value tile_value = element_value(element, tile_place);
      TileColumns tile;
      read_object(tile_value, tile_place, kFields, kRequired,
                  [&](std::size_t field_index, ondemand::value& field, const Place& field_place) {
                    if (field_index == 0) {
                      tile.physical_tile = read_unsigned<std::uint32_t>(field, field_place);
                    } else {
                      read_samples(field, field_place, tile);
                    }
                  });
      tiles_.push_back(std::move(tile));
      report_progress();
    }
  }

  // The samples of a tile: an array the scan took (now blank) is claimed for
  // the tile by its offset; any other is read here, one [step, start_cycle,
  // end_cycle] triple per sample.
  void read_samples(ondemand::value& value, const Place& place, TileColumns& tile) {
    const std::size_t offset = value_offset(value);
    const auto taken = std::lower_bound(
        taken_.begin(), taken_.end(), offset,
        [](const TakenSamples& samples, std::size_t at) { return samples.offset < at; });
    if (taken != taken_.end() && taken->offset == offset) {
      claims_.push_back({tiles_.size(), static_cast<std::size_t>(taken - taken_.begin())});
    }
    ondemand::array array = get_array(value, place);
    const std::size_t count = count_elements(array);
    tile.steps.reserve(count);
    tile.start_cycles.reserve(count);
    tile.end_cycles.reserve(count);
    std::size_t index = 0;
    for (auto element : array) {
      const Place sample_place{&place, {}, index++};
      ondemand::value sample_value = element_value(element, sample_place);
      ondemand::array triple = get_array(sample_value, sample_place);
      std::array<std::uint32_t, 3> numbers{};
      std::size_t parts = 0;
      for (auto part : triple) {
        const Place part_place{&sample_place, {}, parts};
        ondemand::value number = element_value(part, part_place);
        if (parts < numbers.size()) {
          const std::size_t number_offset = parts == 0 ? value_offset(number) : kNoOffset;
          numbers.at(parts) = read_unsigned<std::uint32_t>(number, part_place);
          if (parts == 0 && numbers[0] >= steps_.size()) {
            fail(part_place,
                 "step index " + std::to_string(numbers[0]) + " is out of range: the profile has " +
                     std::to_string(steps_.size()) + (steps_.size() == 1 ? " step" : " steps"),
                 number_offset);
          }
        }
        ++parts;
      }
      if (parts != numbers.size()) {
        fail(sample_place, "expected [step, start_cycle, end_cycle], found " + values_text(parts),
             value_offset(sample_value));
      }
      tile.steps.push_back(numbers[0]);
      tile.start_cycles.push_back(numbers[1]);
      tile.end_cycles.push_back(numbers[2]);
      if (index % kSamplesPerProgressCheck == 0) {
        report_progress();
      }
    }
  }

  // Returns the profile of a parse without faults: the steps as the file has
  // them, and every tile with its columns, from the scan or from the parser.
  CompactProfile build() {
    std::vector<bool> claimed(taken_.size(), false);
    for (const Claim& claim : claims_) {
      TileColumns& tile = tiles_[claim.tile];
      TakenSamples& taken = taken_[claim.taken];
      if (claimed[claim.taken] || tile.size() != 0) {
        fail_at("a samples array was read twice; this is a fault of the reader", taken.offset);
      }
      claimed[claim.taken] = true;
      tile.steps = std::move(taken.columns.steps);
      tile.start_cycles = std::move(taken.columns.start_cycles);
      tile.end_cycles = std::move(taken.columns.end_cycles);
    }
    for (std::size_t i = 0; i < taken_.size(); ++i) {
      if (!claimed[i]) {
        fail_at("a samples array was read outside its tile; this is a fault of the reader",
                taken_[i].offset);
      }
    }
    CompactProfileBuilder builder(clock_hz_);
    for (ProfileStep& step : steps_) {
      builder.add_step(std::move(step));
    }
    for (TileColumns& tile : tiles_) {
      builder.add_tile(std::move(tile));
    }
    Result<CompactProfile> built = std::move(builder).build();
    if (!built) {
      fail_at(built.error().message, kNoOffset);
    }
    return std::move(built).value();
  }

  // Reads an object's fields in any order: rejects duplicates and, unless the
  // file is of a newer minor version, unknown fields; checks the required ones.
  template <std::size_t N, typename Handle>
  void read_object(ondemand::value& value, const Place& place,
                   const std::array<std::string_view, N>& fields, std::uint32_t required,
                   Handle&& handle) {
    const std::size_t offset = value_offset(value);
    ondemand::object object;
    if (const auto error = value.get_object().get(object)) {
      fail_value(value, place, "an object", error);
    }
    std::uint32_t seen = 0;
    for (auto field_result : object) {
      ondemand::field field;
      if (const auto error = std::move(field_result).get(field)) {
        fail_json(place, error);
      }
      const Key key = read_key(field, place);
      const std::size_t index = field_index(fields, key.text);
      if (index == N) {
        if (strict_) {
          fail(place, "unknown field " + quote_text(key.text), key.offset);
        }
        continue;
      }
      if ((seen & (1U << index)) != 0) {
        fail(place, "duplicate field " + quote_text(key.text), key.offset);
      }
      seen |= 1U << index;
      const Place field_place{&place, fields[index]};
      ondemand::value field_json = field_value(field);
      handle(index, field_json, field_place);
    }
    const std::uint32_t missing = required & ~seen;
    if (missing != 0) {
      const auto first = static_cast<std::size_t>(std::countr_zero(missing));
      fail(place, "missing required field " + quote_text(fields.at(first)), offset);
    }
  }

  template <typename T>
  T read_unsigned(ondemand::value& value, const Place& place) {
    std::uint64_t number = 0;
    const auto error = value.get_uint64().get(number);
    if (!error && number <= std::numeric_limits<T>::max()) {
      return static_cast<T>(number);
    }
    fail_value(value, place, unsigned_name<T>(), error ? error : simdjson::NUMBER_OUT_OF_RANGE);
  }

  template <typename T>
  static std::string unsigned_name() {
    return "an unsigned " + std::to_string(std::numeric_limits<T>::digits) + "-bit integer";
  }

  bool read_bool(ondemand::value& value, const Place& place) {
    bool flag = false;
    if (const auto error = value.get_bool().get(flag)) {
      fail_value(value, place, "true or false", error);
    }
    return flag;
  }

  // Returns a string's text, unescaped; it stays valid until the next pass.
  std::string_view read_text(ondemand::value& value, const Place& place) {
    const std::size_t offset = value_offset(value);
    std::string_view text;
    if (const auto error = value.get_string().get(text)) {
      if (error == simdjson::STRING_ERROR) {
        fail(place, std::string(kBadEscape), offset);
      }
      fail_value(value, place, "a string", error);
    }
    return text;
  }

  // Reads a kind as one of its texts, or as a number for a value outside them.
  template <std::size_t N>
  std::uint16_t read_kind(ondemand::value& value, const Place& place,
                          const std::array<std::string_view, N>& names, std::string_view what) {
    ondemand::json_type type = ondemand::json_type::null;
    if (!value.type().get(type) && type == ondemand::json_type::number) {
      return read_unsigned<std::uint16_t>(value, place);
    }
    const std::size_t offset = value_offset(value);
    std::string_view text;
    if (const auto error = value.get_string().get(text)) {
      fail_value(value, place, "a " + std::string(what) + " text", error);
    }
    const std::size_t index = field_index(names, text);
    if (index == N) {
      std::string known;
      for (std::size_t i = 0; i < N; ++i) {
        known += (i == 0 ? "" : (i + 1 == N ? " or " : ", ")) + quote_text(names.at(i));
      }
      fail(place,
           "unknown " + std::string(what) + " " + quote_text(text) + " (known: " + known + ")",
           offset);
    }
    return static_cast<std::uint16_t>(index);
  }

  ondemand::array get_array(ondemand::value& value, const Place& place) {
    ondemand::array array;
    if (const auto error = value.get_array().get(array)) {
      fail_value(value, place, "an array", error);
    }
    return array;
  }

  ondemand::value element_value(simdjson::simdjson_result<ondemand::value>& element,
                                const Place& place) {
    if (const auto error = element.error()) {
      fail_json(place, error);
    }
    return element.value_unsafe();
  }

  static ondemand::value field_value(ondemand::field& field) { return std::move(field).value(); }

  static std::string values_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " value" : " values");
  }

  std::size_t value_offset(ondemand::value& value) const {
    return static_cast<std::size_t>(value.raw_json_token().data() - text_.data());
  }

  struct Key {
    std::string_view text;
    std::size_t offset = 0;  // of the opening quote
  };

  // Returns the field's unescaped name; the raw name, which unescaping
  // consumes, gives its offset first.
  Key read_key(ondemand::field& field, const Place& place) {
    const auto offset = static_cast<std::size_t>(field.key().raw() - 1 - text_.data());
    std::string_view text;
    if (const auto error = field.unescaped_key().get(text)) {
      fail_json(place, error);
    }
    return {text, offset};
  }

  // Returns the number of elements, to reserve room for them; 0 in the pass
  // without counts.
  std::size_t count_elements(ondemand::array& array) const {
    std::size_t count = 0;
    if (counting_ && array.count_elements().get(count) != simdjson::SUCCESS) {
      throw Recount{};
    }
    return count;
  }

  std::size_t current_offset() const {
    const auto location = document_->current_location();
    if (location.error() != simdjson::SUCCESS) {
      return text_.size();
    }
    return static_cast<std::size_t>(location.value_unsafe() - text_.data());
  }

  void report_progress() {
    meter_.parsing(map_.original(current_offset()), map_.original(text_.size()));
  }

  static std::string describe(ondemand::json_type type, std::string_view token) {
    switch (type) {
      case ondemand::json_type::array:
        return "an array";
      case ondemand::json_type::object:
        return "an object";
      case ondemand::json_type::string:
        return "a string";
      default:
        break;
    }
    while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                              token.back() == '\t')) {
      token.remove_suffix(1);
    }
    if (token.size() > kQuoteLimit) {
      return std::string(token.substr(0, kQuoteLimit)) + "...";
    }
    return std::string(token);
  }

  // Fails for a value of the wrong type or range, or for malformed JSON met
  // while reading it.
  [[noreturn]] void fail_value(ondemand::value& value, const Place& place,
                               const std::string& expected, simdjson::error_code error) {
    const bool type_fault = error == simdjson::INCORRECT_TYPE || error == simdjson::NUMBER_ERROR ||
                            error == simdjson::NUMBER_OUT_OF_RANGE ||
                            error == simdjson::T_ATOM_ERROR || error == simdjson::F_ATOM_ERROR ||
                            error == simdjson::N_ATOM_ERROR;
    if (!type_fault) {
      fail_json(place, error);
    }
    ondemand::json_type type = ondemand::json_type::null;
    if (const auto type_error = value.type().get(type)) {
      fail_json(place, type_error);
    }
    fail(place, "expected " + expected + ", found " + describe(type, value.raw_json_token()),
         value_offset(value));
  }

  // Fails for malformed JSON at the parser's current position.
  [[noreturn]] void fail_json(const Place& place, simdjson::error_code error) {
    switch (error) {
      case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
        fail_unbalanced();
      case simdjson::TAPE_ERROR:
        fail(place, "malformed JSON: a comma, colon, bracket or brace is missing or out of place",
             current_offset());
      case simdjson::STRING_ERROR:
        fail(place, std::string(kBadEscape), current_offset());
      case simdjson::DEPTH_ERROR:
        fail(place, "the JSON text is nested too deeply", current_offset());
      default:
        fail(place, std::string("malformed JSON: ") + simdjson::error_message(error),
             current_offset());
    }
  }

  // Fails for a fault that stage 1 of the parser found in the whole text;
  // the position comes from a scan of the raw bytes.
  [[noreturn]] void fail_text(simdjson::error_code error) {
    switch (error) {
      case simdjson::EMPTY:
        fail_at("the file holds no JSON text", kNoOffset);
      case simdjson::UTF8_ERROR:
        fail_at("the text is not valid UTF-8", first_invalid_utf8(text_));
      case simdjson::UNESCAPED_CHARS:
        fail_at("a string holds an unescaped control character",
                scan_text(text_).control_character);
      case simdjson::UNCLOSED_STRING:
        fail_at("a string is not closed; the file may be truncated",
                scan_text(text_).unclosed_string);
      case simdjson::CAPACITY:
        fail_at(too_large_message(text_.size()), kNoOffset);
      case simdjson::MEMALLOC:
        fail_at("out of memory while parsing", kNoOffset);
      default:
        fail_at(std::string("malformed JSON: ") + simdjson::error_message(error), kNoOffset);
    }
  }

  // Fails for brackets that do not balance: text after the profile, or a text
  // that ends too early.
  [[noreturn]] void fail_unbalanced() {
    const TextScan scan = scan_text(text_);
    if (scan.root_end != kNoOffset) {
      const std::size_t next = text_.find_first_not_of(" \t\r\n", scan.root_end);
      if (next != std::string_view::npos) {
        fail_at("unexpected text after the profile's closing brace", next);
      }
    }
    fail_at("the JSON text ends inside an object or array; the file may be truncated",
            text_.size());
  }

  [[noreturn]] void fail(const Place& place, const std::string& problem, std::size_t offset) {
    fail_at(path_text(place) + ": " + problem, offset);
  }

  // Fails with a message that names the file and, when known, the position.
  [[noreturn]] void fail_at(const std::string& problem, std::size_t offset) {
    std::string message = std::string(name_) + ": " + problem;
    if (offset != kNoOffset && offset <= text_.size()) {
      const TextPosition position = map_.position(text_, offset);
      message += " (line " + std::to_string(position.line) + ", column " +
                 std::to_string(position.column) + ", byte offset " +
                 std::to_string(position.offset) + ")";
    }
    throw LoadFailure{std::move(message)};
  }

  std::string_view name_;
  std::string_view text_;
  const TextMap& map_;
  ProgressMeter& meter_;
  ondemand::document* document_ = nullptr;
  bool strict_ = true;
  bool counting_ = true;
  // A tile whose samples array the scan took: indexes into tiles_ and taken_.
  struct Claim {
    std::size_t tile = 0;
    std::size_t taken = 0;
  };

  std::uint64_t clock_hz_ = 0;
  std::vector<ProfileStep> steps_;
  std::vector<TileColumns> tiles_;
  std::vector<TakenSamples> taken_;
  std::vector<Claim> claims_;
};

// Reads, scans, cuts and parses the input; see the top of this file.
CompactProfile load(InputSource& source, std::string_view name, const Progress& progress,
                    const LoadLimits& limits) {
  ProgressMeter meter(progress, source.size());
  detail::InputText input = detail::read_input(source, name, limits, meter);
  detail::PaddedBuffer& buffer = input.buffer;
  static_cast<void>(buffer.view());  // zeroes the padding the scan stops at
  std::vector<TakenSamples> taken =
      SampleScan(buffer.data(), buffer.size(), input.bom, meter).run();
  TextMap map;
  buffer.set_size(cut_text(buffer.data(), buffer.size(), input.bom, taken, map));
  if (buffer.size() > kMaxDocument) {
    throw LoadFailure{std::string(name) + ": " + too_large_message(buffer.size())};
  }
  buffer.shrink_to_fit();
  const simdjson::padded_string_view view = buffer.view();
  ondemand::parser parser;
  Parser reader(name, std::string_view(buffer.data(), buffer.size()), map, meter, std::move(taken));
  return reader.parse(parser, view);
}

Result<CompactProfile> guarded(std::string_view name, const auto& body) {
  try {
    return body();
  } catch (LoadFailure& failure) {
    return Error{std::move(failure.message)};
  } catch (const std::bad_alloc&) {
    return Error{std::string(name) + ": out of memory while loading"};
  } catch (const std::length_error&) {
    return Error{std::string(name) + ": out of memory while loading"};
  }
}

}  // namespace

Result<CompactProfile> load_profile(const std::filesystem::path& path, const Progress& progress,
                                    const LoadLimits& limits) {
  const std::string name = path == "-" ? "standard input" : path.string();
  return guarded(name, [&] {
    InputSource source(path, name);
    if (zpc::has_magic(source.peek(zpc::kMagic.size()))) {
      return detail::load_columnar(source, path, name, progress, limits);
    }
    return load(source, name, progress, limits);
  });
}

Result<CompactProfile> parse_profile(std::string_view contents, std::string_view name,
                                     const Progress& progress, const LoadLimits& limits) {
  if (zpc::has_magic(contents)) {
    return parse_zpc(contents, name, limits, progress);
  }
  return guarded(name, [&] {
    InputSource source(contents);
    return load(source, name, progress, limits);
  });
}

}  // namespace zerin_io

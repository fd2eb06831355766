// UTF-8 checks and places in a JSON text; see text_places.h.
#include "io/detail/text_places.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace zerin_io::detail {

// Walks the text one sequence at a time. The lead byte sets the length and the allowed range of
// the second byte. Leads 0xC0, 0xC1, 0xF5 to 0xFF and lone continuation bytes fall to the final
// else. The returned offset is always that of the sequence's lead byte, not of the bad byte within
// it; for example, "ab\xC0\x80" gives 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned lead = bytes[i];
    std::size_t length = 0;
    // Continuation bytes of any sequence not narrowed below.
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
    // The length test comes first, so a sequence cut short by the end of the text is refused
    // before byte i + 1 is read.
    if (i + length > size || bytes[i + 1] < low || bytes[i + 1] > high) {
      return i;
    }
    // The third and fourth bytes always take the plain continuation range; only the second is
    // narrowed.
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        return i;
      }
    }
    i += length;
  }
  return std::nullopt;
}

// One pass keeps track of whether it is inside a string and of the bracket depth, without checking
// that bracket kinds match. A closer at depth 0 is ignored. Only the first control character and
// the first return to depth 0 are recorded, and unclosed_string is set from the last string opened
// when the text ends inside it.
TextFaults find_text_faults(std::string_view text) {
  TextFaults faults;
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
      } else if (byte < 0x20 && !faults.control_character) {
        faults.control_character = i;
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
      if (depth == 0 && !faults.root_end) {
        faults.root_end = i + 1;
      }
    }
  }
  if (in_string) {
    faults.unclosed_string = string_start;
  }
  return faults;
}

// Starts at kQuoteLimit and moves past any continuation bytes found there. For example, 59 ASCII
// bytes followed by a four-byte character give 63, not 60.
std::size_t shown_length(std::string_view text) {
  std::size_t length = std::min(text.size(), kQuoteLimit);
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) {
    ++length;
  }
  return length;
}

std::string quote_text(std::string_view text) {
  const std::size_t shown = shown_length(text);
  std::string out = "\"";
  for (const char c : text.substr(0, shown)) {
    const auto byte = static_cast<unsigned char>(c);
    // Only quotes, backslashes and bytes below 0x20 are escaped. 0x7F and non-ASCII bytes are
    // copied as they are.
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      std::array<char, 8> escape{};
      // Six characters and a terminator fit in the eight-byte buffer.
      static_cast<void>(std::snprintf(escape.data(), escape.size(), "\\u%04x", byte));
      out += escape.data();
    } else {
      out += c;
    }
  }
  // When the text was cut, the "..." goes inside the closing quote.
  out += shown < text.size() ? "...\"" : "\"";
  return out;
}

namespace {

// Recurses to the root first, so the path is written from the root. The root adds nothing, so a
// path starts with its first field or index. A dot goes only between a field and what comes before
// it, so indexes are never preceded by a dot: "[0].a", "tiles[3]".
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

}  // namespace

std::string path_text(const Place& place) {
  std::string path;
  append_path(path, place);
  return path.empty() ? "top level" : path;
}

// Stores the running total removed, so original() needs only the last cut before an offset.
void TextMap::cut(std::size_t at, std::size_t length, LineBreaks breaks) {
  removed_ += length;
  cuts_.push_back({at, removed_, breaks});
}

// A cut at exactly `offset` counts, because the byte at `offset` lies after the cut bytes.
std::size_t TextMap::original(std::size_t offset) const {
  const auto cut = last_cut(offset);
  return offset + (cut == cuts_.end() ? 0 : cut->removed);
}

// The line is the count of breaks in the parsed text before `offset`, plus the breaks held by
// every cut up to the last one at or before it. The column is measured from the latest break,
// which is either the parsed text's last break mapped back into the text as read, or a break
// inside a cut made after that.
TextPosition TextMap::position(std::string_view text, std::size_t offset) const {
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
  // The column counts from 1 after the break. Without any break, the offset itself plus 1 is the
  // column.
  position.column = position.offset - (line_break ? *line_break + 1 : 0) + 1;
  return position;
}

// upper_bound finds the first cut after `offset`, and the cut before it is the last one at or
// before `offset`.
std::vector<TextMap::Cut>::const_iterator TextMap::last_cut(std::size_t offset) const {
  const auto after = std::upper_bound(cuts_.begin(), cuts_.end(), offset,
                                      [](std::size_t at, const Cut& cut) { return at < cut.at; });
  return after == cuts_.begin() ? cuts_.end() : std::prev(after);
}

}  // namespace zerin_io::detail

#include "commands/terminal.h"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale and uselocale
#include <wchar.h>   // NOLINT(modernize-deprecated-headers): wcwidth

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace zerin_commands {
namespace {

constexpr char32_t kDelete = 0x7F;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;

// Returns whether the code point changes the direction text is shown in: the
// embeddings and overrides U+202A..U+202E, the isolates U+2066..U+2069 and
// the marks U+200E, U+200F and U+061C. Shown as they are, they reorder what
// follows them, so that a name reads as another.
bool is_bidirectional_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

// One decoded step through UTF-8 text: a code point and its length in bytes,
// or an invalid byte (length 1, no code point).
struct Decoded {
  std::optional<char32_t> code_point;
  std::size_t length = 1;
};

// Decodes the code point at the start of `text` (not empty). Rejects what
// RFC 3629 rejects: stray continuation bytes, truncated sequences, overlong
// forms, surrogates and values above U+10FFFF.
Decoded decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0U) != 0x80U) {
      return {};
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {value, length};
}

// The C.UTF-8 locale for wcwidth, made once; absent where the C library has
// none.
std::optional<locale_t> utf8_locale() {
  static const std::optional<locale_t> locale = []() -> std::optional<locale_t> {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) {
      return std::nullopt;
    }
    return made;
  }();
  return locale;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const Decoded decoded = decode(text);
    const std::string_view bytes = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    if (!decoded.code_point) {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      continue;
    }
    const char32_t c = *decoded.code_point;
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c == kDelete) {
      shown += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
    } else if ((c >= kFirstC1 && c <= kLastC1) || is_bidirectional_control(c)) {
      shown += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      shown += bytes;
    }
  }
  return shown;
}

std::size_t display_width(std::string_view text) {
  const std::optional<locale_t> locale = utf8_locale();
  const locale_t previous = locale ? uselocale(*locale) : static_cast<locale_t>(nullptr);
  std::size_t width = 0;
  while (!text.empty()) {
    const Decoded decoded = decode(text);
    text.remove_prefix(decoded.length);
    if (!decoded.code_point || !locale) {
      ++width;
      continue;
    }
    // Characters wcwidth does not know (it returns -1) count one column.
    const int columns = wcwidth(static_cast<wchar_t>(*decoded.code_point));
    width += columns < 0 ? 1 : static_cast<std::size_t>(columns);
  }
  if (locale) {
    uselocale(previous);
  }
  return width;
}

}  // namespace zerin_commands

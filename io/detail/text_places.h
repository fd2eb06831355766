// UTF-8 checks and places in a JSON text, for the profile reader's messages:
// where a text stops being UTF-8 or holds a raw control character, how a text
// from the input is quoted, how a JSON path is written
// ("tiles[3].samples[17][1]"), and the line and column of a byte offset, also
// once parts of the text have been cut out before parsing.
//
// Internal to the profile reader; visible for testing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerin_io::detail {

// Returns the offset of the first byte that does not start or continue a
// valid UTF-8 sequence (an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short included); nothing when every byte does.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// What one pass over the raw bytes of a JSON text finds, for the faults whose
// place the parser does not give.
struct TextFaults {
  std::optional<std::size_t> control_character;  // the first raw one inside a string
  std::optional<std::size_t> unclosed_string;    // the opening quote of a string left open
  std::optional<std::size_t> root_end;           // just past the first value's closing bracket
};

TextFaults find_text_faults(std::string_view text);

// The longest text of the input, in bytes, quoted in a message.
inline constexpr std::size_t kQuoteLimit = 60;

// Returns how many bytes of `text` a message shows: all of it, or its
// characters up to the first that starts kQuoteLimit bytes or more in, so that
// a cut never splits a character.
std::size_t shown_length(std::string_view text);

// Returns the text quoted for a message: in double quotes, with quotes,
// backslashes and control characters escaped, and cut after shown_length
// bytes with "...".
std::string quote_text(std::string_view text);

// One step of a JSON path: a field name, or an array index when the name is
// empty. The root has no parent. Places form a chain on the parser's stack;
// the path text is built only for a message.
struct Place {
  const Place* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
};

// Returns the path from the root to `place` ("tiles[3].samples[17][1]"), or
// "top level" for the root.
std::string path_text(const Place& place);

// The line breaks within a stretch of a text.
struct LineBreaks {
  std::size_t count = 0;
  std::size_t last = 0;  // the offset of the last one, when there is one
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
  // Records that `length` bytes holding `breaks` (`last` an offset in the
  // text as read) were cut out just before offset `at` of the parsed text.
  // Cuts come in text order.
  void cut(std::size_t at, std::size_t length, LineBreaks breaks);

  // Returns the offset in the text as read of the byte at `offset` of the
  // parsed text (or of its end).
  std::size_t original(std::size_t offset) const;

  // Returns the position in the text as read of the byte at `offset` of the
  // parsed text `text`.
  TextPosition position(std::string_view text, std::size_t offset) const;

 private:
  struct Cut {
    std::size_t at = 0;       // in the parsed text
    std::size_t removed = 0;  // bytes cut so far, this cut included
    LineBreaks breaks;
  };

  // Returns the last cut made at or before `offset`; end() when none is.
  std::vector<Cut>::const_iterator last_cut(std::size_t offset) const;

  std::vector<Cut> cuts_;
  std::size_t removed_ = 0;
};

}  // namespace zerin_io::detail

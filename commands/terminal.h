// Text of a profile on a terminal: shown so that it cannot act on the
// terminal, and measured in the columns it takes.
//
// Kernel names, operations and file names come from outside; printed as they
// are, an ESC sequence would move the cursor or clear the screen, and a line
// break or NUL would break a table, and a right-to-left override would show a
// name reversed. Tables therefore show every control character escaped: \t,
// \n and \r by those names, the other C0 controls and DEL as \xNN, C1
// controls (U+0080 to U+009F) as \u00NN, the bidirectional controls
// (U+202A..U+202E, U+2066..U+2069, U+200E, U+200F, U+061C) as \uNNNN, and
// each byte that is not part of valid UTF-8 as \xNN. CSV and JSON keep the
// texts exact.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zerin_commands {

// Returns the text with its control characters and invalid UTF-8 bytes
// escaped as above; printable text, backslashes included, is unchanged.
std::string terminal_text(std::string_view text);

// Returns the number of terminal columns that UTF-8 text takes: 2 for East
// Asian wide and fullwidth characters, 0 for combining marks and other
// zero-width characters, 1 for the rest (and for each invalid byte). Uses the
// C library's wcwidth under the C.UTF-8 locale; without that locale every
// code point counts 1.
std::size_t display_width(std::string_view text);

}  // namespace zerin_commands

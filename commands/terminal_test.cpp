/*
 * Table-driven tests for terminal_text and display_width. Each case carries a reason string that
 * is streamed into the failure message, so a failing row names itself. The escape cases cover each
 * control class, the nearest code points that must pass unchanged, and each malformed UTF-8 form
 * the decoder rejects. The width cases cover ASCII, wide, fullwidth, combining and invalid input.
 */
#include "commands/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zerin_commands {
namespace {

TEST(TerminalText, EscapesWhatCouldActOnTheTerminal) {
  struct Case {
    const char* why;
    std::string text;
    std::string shown;
  };
  // The inputs hold the actual bytes, while the expected outputs are raw strings, so R"(\x1b[2J)"
  // is the literal backslash text that terminal_text should produce.
  const std::vector<Case> cases = {
      {"plain text stays", "matmul_0 block/3", "matmul_0 block/3"},
      {"ESC starts every control sequence", "\x1b[2J", R"(\x1b[2J)"},
      {"line breaks and tabs by name", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"DEL", "a\x7f", R"(a\x7f)"},
      {"a C1 control is a code point, not a byte", "\xc2\x9b[2J", R"(\u009b[2J)"},
      {"the last C1 control", "\xc2\x9f", R"(\u009f)"},
      {"the first character after C1 stays", "\xc2\xa0", "\xc2\xa0"},
      // The bidirectional controls are the cases, left open on purpose.
      // NOLINTBEGIN(misc-misleading-bidirectional)
      {"a right-to-left override would show the rest reversed", "ab\u202Ecd", R"(ab\u202ecd)"},
      {"the first and last embedding or override", "\u202A\u202E", R"(\u202a\u202e)"},
      {"the isolates", "\u2066\u2069", R"(\u2066\u2069)"},
      {"the direction marks", "\u200E\u200F\u061C", R"(\u200e\u200f\u061c)"},
      // NOLINTEND(misc-misleading-bidirectional)
      {"their neighbours stay", "\u200D\u2010\u202F\u061B\u061D", "\u200D\u2010\u202F\u061B\u061D"},
      {"wide and combining characters stay", "行列 e\xcc\x81", "行列 e\xcc\x81"},
      {"a stray continuation byte", "a\x80z", R"(a\x80z)"},
      {"a truncated sequence, then ASCII", "\xe8\xa1z", R"(\xe8\xa1z)"},
      {"an overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"a surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"a four-byte character stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ rather than ASSERT_EQ, so one failing row does not hide the rows after it.
    EXPECT_EQ(terminal_text(c.text), c.shown) << c.why;
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    const char* why;
    std::string text;
    std::size_t width;
  };
  // The wide and combining cases rely on wcwidth under C.UTF-8; where that locale cannot be made,
  // display_width counts each code point as 1, and "行列積" would give 3 instead of 6.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII", "kernel", 6},
      {"CJK characters are wide", "行列積", 6},
      {"fullwidth forms are wide", "\xef\xbc\xa1", 2},  // U+FF21
      {"combining marks take no column",
       "e\xcc\x81"
       "e\xcc\x81",
       2},
      {"an invalid byte counts one", "a\xff", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.why;
  }
}

}  // namespace
}  // namespace zerin_commands

// What reaches a terminal: outside text escaped by layout, and the stream
// mark that decides it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/terminal.h"

namespace brask {
namespace {

// The line layout escapes each control, the body layout keeps tabs, LF and CRLF, and the log
// layout also keeps colour and a lone CR but removes other complete escape sequences.
TEST(CoreTerminalEscape, EachLayoutKeepsItsOwn) {
  struct Case {
    const char* name;
    std::string in;
    text::Layout layout;
    std::string want;
  };
  const std::string osc52 = "\x1b]52;c;cm0gLXJmIH4=\a";
  // A line break in the line layout comes out as \x0a, where escapeControls without a layout
  // writes \n. In the log layout a sequence that never ends cannot be removed whole, so its ESC is
  // escaped and the rest stays as text. One literal is split before the c because \x would take it
  // as a further hex digit.
  const Case cases[] = {
      {"plain text unchanged", "héllo ☺ C:\\path \\x1b", text::Layout::line, "héllo ☺ C:\\path \\x1b"},
      {"OSC 52 in a title", "t" + osc52, text::Layout::line, "t\\x1b]52;c;cm0gLXJmIH4=\\x07"},
      {"a title loses its line breaks", "a\nb\tc\r\n", text::Layout::line, "a\\x0ab\\x09c\\x0d\\x0a"},
      {"C0, DEL, NUL", std::string("\x01\x7f\0", 3), text::Layout::line, "\\x01\\x7f\\x00"},
      {"C1 as code points", "\u009b2J\u009d0;x\u0085", text::Layout::body, "\\u009b2J\\u009d0;x\\u0085"},
      {"bytes that are no UTF-8", "\x9b\xff\xc3", text::Layout::body, "\\x9b\\xff\\xc3"},
      {"a body keeps its layout", "a\n\tb\r\nc", text::Layout::body, "a\n\tb\r\nc"},
      {"a body escapes a lone CR", "shown\rhidden", text::Layout::body, "shown\\x0dhidden"},
      {"a body escapes colour too", "\x1b[31mred", text::Layout::body, "\\x1b[31mred"},
      {"a log keeps colour", "\x1b[1;31mred\x1b[0m \x1b[38:5:1m\x1b[m", text::Layout::log,
       "\x1b[1;31mred\x1b[0m \x1b[38:5:1m\x1b[m"},
      {"a log keeps CR progress", "10%\r50%\r\n", text::Layout::log, "10%\r50%\r\n"},
      {"a log drops OSC (BEL and ST)", "a" + osc52 + "b\x1b]0;title\x1b\\c", text::Layout::log, "abc"},
      {"a log drops other CSI", "a\x1b[2Jb\x1b[?1049hc\x1b[6n", text::Layout::log, "abc"},
      {"a log drops DCS and short escapes",
       "a\x1bP1$qm\x1b\\b\x1b"
       "c\x1b(Bd",
       text::Layout::log, "abd"},
      {"an unended OSC loses its ESC", "a\x1b]52;c;x", text::Layout::log, "a\\x1b]52;c;x"},
      {"an unended CSI loses its ESC", "a\x1b[31", text::Layout::log, "a\\x1b[31"},
      {"a lone ESC at the end", "a\x1b", text::Layout::log, "a\\x1b"},
      {"a log still escapes other C0", "a\x07\x08", text::Layout::log, "a\\x07\\x08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::escapeControls(c.in, c.layout), c.want);
  }
}

// Only a marked stream gets escaped text, and a stream's mark is its own.
TEST(CoreTerminalEscape, OnlyAMarkedStreamGetsEscapedText) {
  // Two streams of the same type show that the mark belongs to the object and not to its kind.
  std::ostringstream tty, pipe;
  markTerminal(tty, true);
  EXPECT_TRUE(reachesTerminal(tty));
  EXPECT_FALSE(reachesTerminal(pipe));
  // With no layout given, the line break is escaped as in the line layout.
  EXPECT_EQ(outsideText(tty, "a\x1b]0;x\a\nb"), "a\\x1b]0;x\\x07\\x0ab");
  EXPECT_EQ(outsideText(tty, "a\nb", text::Layout::body), "a\nb");
  // The unmarked stream gets the same bytes back, so piped output stays exact.
  EXPECT_EQ(outsideText(pipe, "a\x1b]0;x\a\nb"), "a\x1b]0;x\a\nb");
  // The mark can be taken back, after which even a bare ESC passes.
  markTerminal(tty, false);
  EXPECT_EQ(outsideText(tty, "\x1b"), "\x1b");
}

}  // namespace
}  // namespace brask

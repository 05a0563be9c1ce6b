// What reaches a terminal: text from servers and peers made safe to show
// there, and the mark on an output stream that says whether it goes to one.
//
// Titles, bodies, names, messages and logs come from people we do not
// control; a terminal obeys the escape sequences they may hold (OSC 52
// writes the clipboard, others retitle the window or hide text). Commands
// pass such text through outsideText() at the place they print it; the
// command layer marks the output stream once per command, and output to a
// pipe or a file stays byte for byte what the server sent.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace brask {

namespace text {

// How text keeps its layout when escapeControls makes it safe.
enum class Layout {
  line,    // a name, a title, a table cell: every control character escaped
  body,    // a body, a comment, a message: newlines and tabs kept, and a
           // carriage return before a newline (web forms send CRLF)
  log,     // a build or pod log: newlines, tabs, carriage returns and colour
           // (SGR: ESC [ ... m) sequences kept, every other escape sequence
           // dropped whole
  record,  // one line of a service's log: every control character escaped,
           // a newline, carriage return and tab as \n, \r and \t
};

// Text from outside in a form a terminal shows without obeying it: each
// control character the layout does not keep is written visibly, C0 and DEL
// as \x1b, C1 (U+0080 to U+009F) as \u009b, and a byte that is no UTF-8 as
// \xff. Printable text, backslashes included, is left as it is. An escape
// sequence a log may not keep but that never ends loses its ESC to \x1b.
std::string escapeControls(std::string_view s, Layout layout);

}  // namespace text

// Marks whether what is written to `os` reaches a terminal. The command
// layer marks the context's output stream once per command; a test marks
// its own stream to say "this is a terminal". Unmarked streams reach none.
void markTerminal(std::ostream& os, bool terminal);
bool reachesTerminal(std::ostream& os);

// Text from servers and peers as it may be written to `os`: escaped by
// text::escapeControls when `os` reaches a terminal, else unchanged.
std::string outsideText(std::ostream& os, std::string_view s, text::Layout layout = text::Layout::line);

}  // namespace brask

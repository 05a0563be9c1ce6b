#include "core/terminal.h"

#include <ostream>

#include "core/text.h"

namespace brask {

namespace text {

namespace {

void appendHexByte(std::string& out, const char* prefix, unsigned v) {
  constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// The length of the escape sequence at the start of `s` (which starts with
// ESC), or 0 when it never ends properly. `sgr` tells whether it only sets
// colours and attributes (CSI with digits, ";" and ":" alone, ending in "m").
std::size_t escapeSequenceLength(std::string_view s, bool& sgr) {
  sgr = false;
  if (s.size() < 2) return 0;
  const char kind = s[1];
  if (kind == '[') {
    std::size_t i = 2;
    bool plain = true;
    for (; i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F; ++i)
      if (!(s[i] >= '0' && s[i] <= '9') && s[i] != ';' && s[i] != ':') plain = false;
    const std::size_t params = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    if (i >= s.size() || s[i] < 0x40 || s[i] > 0x7E) return 0;
    sgr = plain && i == params && s[i] == 'm';
    return i + 1;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string (OSC, DCS, SOS, PM, APC) runs to BEL or ESC \.
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b') return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : 0;
    }
    return 0;
  }
  // ESC, intermediates, one final byte: charset choices, resets, cursor saves.
  std::size_t i = 1;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i >= s.size() || s[i] < 0x30 || s[i] > 0x7E) return 0;
  return i + 1;
}

}  // namespace

std::string escapeControls(std::string_view s, Layout layout) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b >= 0x20 && b < 0x7F) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    if (b < 0x80) {
      if (b == 0x1B && layout == Layout::log) {
        bool sgr = false;
        if (std::size_t n = escapeSequenceLength(s, sgr); n > 0) {
          if (sgr) out.append(s.substr(0, n));
          s.remove_prefix(n);
          continue;
        }
      }
      bool keep = false;
      if (b == '\n' || b == '\t') keep = layout == Layout::body || layout == Layout::log;
      if (b == '\r') keep = layout == Layout::log || (layout == Layout::body && s.size() > 1 && s[1] == '\n');
      if (keep)
        out += s[0];
      else if (layout == Layout::record && (b == '\n' || b == '\r' || b == '\t'))
        out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t";
      else
        appendHexByte(out, "\\x", b);
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = decodeRune(s);
    if (d.width == 1 && d.rune == kRuneError)
      appendHexByte(out, "\\x", b);
    else if (d.rune < 0xA0)
      appendHexByte(out, "\\u00", static_cast<unsigned>(d.rune));
    else
      out.append(s.substr(0, d.width));
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace text

namespace {

// The slot of every stream's terminal mark, taken once per process.
int terminalSlot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

}  // namespace

void markTerminal(std::ostream& os, bool terminal) { os.iword(terminalSlot()) = terminal ? 1 : 0; }

bool reachesTerminal(std::ostream& os) { return os.iword(terminalSlot()) != 0; }

std::string outsideText(std::ostream& os, std::string_view s, text::Layout layout) {
  if (!reachesTerminal(os)) return std::string(s);
  return text::escapeControls(s, layout);
}

}  // namespace brask

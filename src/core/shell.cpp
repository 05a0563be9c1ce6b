/*
 * Turns text into one shell word, bare when plain and quoted otherwise.
 */
#include "core/shell.h"

#include <algorithm>

namespace brask::shell {

std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Single quotes cannot hold a quote, so the string is closed, an escaped quote added and a new
    // string opened: a'b gives 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string word(std::string_view s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return plain ? std::string(s) : quote(s);
}

}  // namespace brask::shell

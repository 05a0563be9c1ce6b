// Words for a POSIX shell: text that a shell reading it back takes as one
// word with exactly these bytes, whatever they are.
#pragma once

#include <string>
#include <string_view>

namespace brask::shell {

// `s` in single quotes, each ' written as '\''; '' for empty text.
std::string quote(std::string_view s);

// `s` unchanged when it holds only letters, digits, ".", "_" and "-" (and is
// not empty), else quote(s): how a value prints for `eval`.
std::string word(std::string_view s);

}  // namespace brask::shell

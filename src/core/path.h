// Slash-separated path helpers with the exact results of Go's path/filepath
// on Unix (Clean, Base, Dir, Join), which slot detection and the credential
// store rely on for the names and paths they print.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace brask::path {

// Shortest equivalent path: repeated slashes, "." elements and ".." elements
// that follow a real element removed; "" becomes ".".
std::string clean(std::string_view p);
// Last element, trailing slashes ignored; "" gives "." and "///" gives "/".
std::string base(std::string_view p);
// Everything but the last element, cleaned; "x" gives ".".
std::string dir(std::string_view p);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string join(std::initializer_list<std::string_view> elems);

}  // namespace brask::path

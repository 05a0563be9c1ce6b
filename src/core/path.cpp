/*
 * Works on the text alone and never asks the file system, so a symbolic link before ".." is not
 * resolved. clean normalises in one pass; dir and join cut or glue text and hand it over, while
 * base only trims, so "a/.." has base "..".
 */
#include "core/path.h"

namespace brask::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where backtracking by ".." has to stop
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] stays in range, since a dot ending the path took the branch before.
      r += 2;
      // In "a/../../b" the first ".." removes "a"; the second is kept and raises dotdot to 2,
      // giving "../b". Under a root it vanishes.
      if (out.size() > dotdot) {
        // Drop the last element and the separator before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string dir(std::string_view p) {
  auto slash = p.rfind('/');
  // Keeping the slash makes "/x" give "/" instead of ".".
  std::string_view head = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return clean(head);
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    // Leading empty elements add no slash, or "" and "a" would become the rooted "/a".
    if (!started) {
      if (e.empty()) continue;
      started = true;
    } else {
      joined.push_back('/');
    }
    joined.append(e);
  }
  if (!started) return "";
  return clean(joined);
}

}  // namespace brask::path

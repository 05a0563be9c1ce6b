#include "core/url.h"

#include "core/hex.h"

namespace brask::url {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits, RFC 3986's other unreserved characters and its
// sub-delimiters, and ":": what both a host and a user part may hold as it is.
bool isPlainInAuthority(unsigned char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a byte may not stand unescaped in a host (RFC 3986 reg-name plus
// ":", brackets and the few characters Go lets through).
bool hostNeedsEscape(unsigned char c) {
  if (isPlainInAuthority(c)) return false;
  return c != '[' && c != ']' && c != '<' && c != '>' && c != '"';
}

enum class Part { host, zone, userinfo, path, fragment };

std::optional<std::string> unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::host || part == Part::zone;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      const int escaped = hex::percentByte(s, i);
      if (escaped < 0) return std::nullopt;
      const auto v = static_cast<unsigned char>(escaped);
      const bool pct25 = s.substr(i, 3) == "%25";
      // Hosts may escape only non-ASCII bytes, and %25 for IPv6 zones.
      if (part == Part::host && v < 0x80 && !pct25) return std::nullopt;
      if (part == Part::zone && !pct25 && v != ' ' && hostNeedsEscape(v)) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && hostNeedsEscape(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Part::host);
      auto h2 = unescape(host.substr(zone, close - zone), Part::zone);
      auto h3 = unescape(host.substr(close), Part::host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::host);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isPlainInAuthority(c) && c != '%' && c != '@') return false;
  }
  return true;
}

// The host part of url.Parse's result (still with its port), "" when the
// URL has no authority; nullopt when url.Parse fails.
std::optional<std::string> parseURLHost(std::string_view raw) {
  std::string_view fragment;
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (!unescape(fragment, Part::fragment)) return std::nullopt;
  for (char ch : raw)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return std::nullopt;
  if (raw == "*") return std::string();

  // Scheme: letters first, then letters, digits, "+", "-" or "."; anything
  // else before a colon means there is no scheme at all.
  bool hasScheme = false;
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (hasScheme) return std::string();  // opaque: "host:port" or "mailto:x"
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }

  std::string host;
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const std::size_t at = authority.rfind('@');
    auto parsed = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!parsed) return std::nullopt;
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::nullopt;
      const std::size_t colon = userinfo.find(':');
      if (!unescape(userinfo.substr(0, colon), Part::userinfo)) return std::nullopt;
      if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Part::userinfo)) return std::nullopt;
    }
    host = std::move(*parsed);
  }
  if (!unescape(rest, Part::path)) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> hostname(std::string_view rawURL) {
  auto host = parseURLHost(rawURL);
  if (!host) return std::nullopt;
  std::string_view h = *host;
  if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon)))
    h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

}  // namespace brask::url

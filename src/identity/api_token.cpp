/*
 * Finds the shared service token, derives two further secrets from it and decides with them
 * whether an HTTP request may reach a handler. A serviceAuth holds the token and both derived
 * values, and guardRoute wraps a handler with its own copy of one and a rule. An empty token means
 * no protection: the derived values stay empty and the checks of a secret all fail, which is why
 * guardRoute asks protects() first. The other functions add the relay key to a URL, mask it for
 * output and read secrets from files.
 */
#include "identity/api_token.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/sha256.h"
#include "core/text.h"

namespace brask::identity {

namespace {

// Labels of the derived secrets. Changing one invalidates every relay
// registration or page session made with the old value.
constexpr std::string_view kRelayKeyLabel = "brask relay key v1";
// Must differ from the relay label: with equal labels the key that travels in a URL would also
// pass as the page cookie.
constexpr std::string_view kCookieLabel = "brask page session v1";

// The result is a view into `s`, so the string behind it must outlive it.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> resolveAPIToken(const Env& env, const std::string* tokenFile) {
  if (tokenFile != nullptr) {
    auto data = fs::readRegularFile(*tokenFile);
    if (!data) return fail("reading --api-token-file " + *tokenFile, std::move(data.error()));
    std::string token = text::trimSpace(*data);
    // Returning "" here would run the service open although a token file was asked for.
    if (token.empty()) return fail("--api-token-file " + *tokenFile + " is empty");
    return token;
  }
  // A variable holding only white space counts as unset, and the search goes on to the default
  // file.
  if (std::string token = text::trimSpace(env.get("BRASK_API_TOKEN")); !token.empty()) return token;
  auto home = homeDir(env);
  if (!home) return std::string();
  const std::string path = *home + "/.config/brask/api-token";
  auto data = fs::readRegularFile(path);
  if (!data) {
    if (data.error().is(ErrorKind::not_found)) return std::string();
    return fail("reading " + path, std::move(data.error()));
  }
  return text::trimSpace(*data);
}

Result<std::string> clientAuthorization(const Env& env) {
  BRASK_TRY_ASSIGN(std::string token, resolveAPIToken(env));
  return token.empty() ? std::string() : "Bearer " + token;
}

serviceAuth::serviceAuth(std::string token) : token_(std::move(token)) {
  // An HMAC under the empty key is a non-empty value anyone can compute; leaving both fields empty
  // makes relayKeyIn and cookie refuse instead.
  if (token_.empty()) return;
  relayKey_ = sha256::hex(sha256::hmac(token_, kRelayKeyLabel));
  cookieValue_ = sha256::hex(sha256::hmac(token_, kCookieLabel));
}

std::string serviceAuth::authorization() const { return token_.empty() ? std::string() : "Bearer " + token_; }

bool serviceAuth::bearer(const http::ServerRequest& req) const {
  if (token_.empty()) return false;
  // The header's copy outlives the views taken of it.
  const std::string header = req.header("Authorization");
  std::string_view value = trimOWS(header);
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is compared without regard to case, the token exactly. A bare "Bearer " has already
  // been trimmed to six characters and fails the length test.
  if (value.size() < kScheme.size() || !http::equalFold(value.substr(0, kScheme.size()), kScheme)) return false;
  return constantTimeEqual(trimOWS(value.substr(kScheme.size())), token_);
}

bool serviceAuth::matches(std::string_view candidate) const {
  // Without the emptiness test an empty candidate would equal the empty token.
  return !token_.empty() && constantTimeEqual(candidate, token_);
}

bool serviceAuth::relayKeyIn(const http::ServerRequest& req) const {
  if (relayKey_.empty()) return false;
  return constantTimeEqual(req.queryParam("key"), relayKey_);
}

bool serviceAuth::cookie(const http::ServerRequest& req, std::string_view name) const {
  if (cookieValue_.empty()) return false;
  // The search goes through every Cookie header and every pair, and a wrong value does not end it,
  // since a browser may send one name twice. "a=1; s=V" gives the pairs "a=1" and "s=V".
  for (const auto& [k, v] : req.headers) {
    if (!http::equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = trimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || trimOWS(pair.substr(0, eq)) != name) continue;
      if (constantTimeEqual(trimOWS(pair.substr(eq + 1)), cookieValue_)) return true;
    }
  }
  return false;
}

bool isLoopbackClient(const http::ServerRequest& req) {
  std::string_view addr = req.remoteAddr;
  return addr.starts_with("127.0.0.1:") || addr.starts_with("[::1]:");
}

bool proxied(const http::ServerRequest& req) {
  // A header's presence is enough, even with an empty value.
  for (std::string_view h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host", "X-Real-IP"})
    for (const auto& [k, v] : req.headers)
      if (http::equalFold(k, h)) return true;
  return false;
}

http::Handler guardRoute(serviceAuth auth, RouteAccess rule, http::Handler handler) {
  if (rule == RouteAccess::open) return handler;
  return [auth = std::move(auth), rule, handler = std::move(handler)](const http::ServerRequest& req) {
    const bool local = rule == RouteAccess::localOrBearer || rule == RouteAccess::localOnly;
    if (!auth.protects()) {
      // The answer is 403, not 401, because without a token there is no credential the client
      // could send.
      if (rule == RouteAccess::localOnly && !isLocalClient(req)) return forbiddenAnswer();
      return handler(req);
    }
    bool allowed = auth.bearer(req);
    // The relay key opens nothing but a POST under the events rule; a GET with the same key gets
    // 401.
    if (!allowed && rule == RouteAccess::events) allowed = req.method == "POST" && auth.relayKeyIn(req);
    if (!allowed && local) allowed = isLocalClient(req);
    return allowed ? handler(req) : unauthorizedAnswer();
  };
}

http::ServerResponse unauthorizedAnswer() {
  http::ServerResponse r = http::ServerResponse::text(401, "unauthorized\n");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  // Keeps browsers from guessing another content type for the body.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

http::ServerResponse forbiddenAnswer() {
  http::ServerResponse r = http::ServerResponse::text(403, "forbidden\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

std::string withRelayKey(std::string_view url, std::string_view key) {
  std::string out(url);
  // The fragment is set aside first, since clients do not send it to the server: "/e?a=1#f" with
  // key k becomes "/e?a=1&key=k#f". A "?" inside the fragment therefore does not count as a query.
  auto hash = out.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  out += out.find('?') == std::string::npos ? '?' : '&';
  out.append("key=").append(http::escapeQuery(key));
  return out + fragment;
}

std::string redactRelayKey(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  bool first = true;
  // Runs once even for an empty query and keeps empty pairs, so all but the masked values comes
  // out unchanged: "/e?a=1&key=abc#f" gives "/e?a=1&key=REDACTED#f".
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (pair.starts_with("key="))
      out += "key=REDACTED";
    else
      out += pair;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out + std::string(fragment);
}

Result<std::string> secretFlagValue(std::string_view flag, std::string value) {
  // A literal value is returned untrimmed, even when empty; a secret that itself begins with "@"
  // has to come from a file.
  if (!value.starts_with('@')) return value;
  const std::string path = value.substr(1);
  if (path.empty()) return fail(fmt::format("{}: \"@\" names no file", flag));
  auto data = fs::readRegularFile(path);
  if (!data) return fail(fmt::format("{}: reading {}", flag, path), std::move(data.error()));
  std::string secret = text::trimSpace(*data);
  if (secret.empty()) return fail(fmt::format("{}: {} is empty", flag, path));
  return secret;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at, whatever differs first.
  std::size_t n = std::max(a.size(), b.size());
  // A missing byte reads as 0 below, so without this "a" and "a" followed by a zero byte would
  // compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; i++) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR rather than returned at once, so the time does not tell
    // where the first one lies.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace brask::identity

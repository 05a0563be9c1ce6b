// The service token: one shared secret that protects the dispatcher's and
// the listeners' HTTP APIs on a shared network, how every command finds it,
// and the checks the services make with it.
//
// The token is opt-in. Without one the services answer as they always have
// (but for /pending, which answers loopback clients alone). With one, every
// request but the health checks carries "Authorization: Bearer <token>",
// except the relay's event posts: the relay is not ours and cannot send a
// header, so the URL registered with it carries a relay key instead, derived
// from the token so that it grants nothing but posting events.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace brask::identity {

// Where the token comes from, first match wins: the file named by
// --api-token-file (`tokenFile`, when the command has the flag and it was
// given), else BRASK_API_TOKEN, else ~/.config/brask/api-token. Surrounding
// white space is removed. "" means no token: the API is open.
//
// A named file that is missing, unreadable, not a regular file or empty is
// an error: "reading --api-token-file PATH: open PATH: …" or
// "--api-token-file PATH is empty". The default file may be absent (no
// token); present but unreadable, it is an error too ("reading PATH: …"),
// since whoever put it there meant the API to be protected.
Result<std::string> resolveAPIToken(const Env& env, const std::string* tokenFile = nullptr);

// The Authorization header a command sends to a service: "Bearer <token>"
// with the token resolveAPIToken(env) finds, "" without one.
Result<std::string> clientAuthorization(const Env& env);

// The checks a service makes with its token. Copyable; immutable.
class serviceAuth {
 public:
  serviceAuth() = default;
  explicit serviceAuth(std::string token);

  // False when the service runs without a token.
  bool protects() const { return !token_.empty(); }

  // The relay key: HMAC-SHA256 of a fixed label under the token, in hex.
  // "" without a token.
  const std::string& relayKey() const { return relayKey_; }

  // The value of a page session cookie: another HMAC of the token under its
  // own label, so that the browser never stores the token itself. "" without
  // a token.
  const std::string& cookieValue() const { return cookieValue_; }

  // "Bearer <token>", the Authorization header of calls to the other
  // service; "" without a token.
  std::string authorization() const;

  // Whether the request carries the token as "Authorization: Bearer …"
  // (compared in constant time). False without a token.
  bool bearer(const http::ServerRequest& req) const;
  // Whether `candidate` is the token (compared in constant time), as the
  // pages' token form checks what it was given. False without a token.
  bool matches(std::string_view candidate) const;
  // Whether the query parameter "key" is the relay key. False without a token.
  bool relayKeyIn(const http::ServerRequest& req) const;
  // Whether the Cookie header holds `name`=cookieValue(). False without a token.
  bool cookie(const http::ServerRequest& req, std::string_view name) const;

 private:
  std::string token_;
  std::string relayKey_;
  std::string cookieValue_;
};

// True when the client connected from 127.0.0.1 or ::1, as a session on the
// same host (or a port forward into it) does. Other loopback addresses such
// as 127.0.0.2 count as remote, so tests can play a remote client.
bool isLoopbackClient(const http::ServerRequest& req);

// Whether a proxy passed the request on (it carries Forwarded or an
// X-Forwarded-* or X-Real-IP header): then a loopback address is the
// proxy's, not the client's, and grants nothing.
bool proxied(const http::ServerRequest& req);

// A loopback client whose request no proxy passed on: a session on the host.
inline bool isLocalClient(const http::ServerRequest& req) { return isLoopbackClient(req) && !proxied(req); }

// Who may call one of the services' API routes.
enum class RouteAccess {
  open,    // anyone: the health and readiness checks, for probes
  bearer,  // with a token, its bearer alone; without one, anyone
  // As bearer, and with a token a POST carrying the relay key as the query
  // parameter "key" too: the relay's event posts, which carry no header.
  events,
  // With a token, a local client or the bearer; without one, anyone.
  localOrBearer,
  // With a token, a local client or the bearer; without one, local clients
  // alone (403 to others): what the route answers carries slot tokens.
  localOnly,
};

// `handler` behind `rule`: a request the rule refuses gets 401 (with a token)
// or 403 (without one, for localOnly) and never reaches the handler.
http::Handler guardRoute(serviceAuth auth, RouteAccess rule, http::Handler handler);

// 401 "unauthorized" with "WWW-Authenticate: Bearer".
http::ServerResponse unauthorizedAnswer();
// 403 "forbidden".
http::ServerResponse forbiddenAnswer();

// `url` with "key=<key>" added to its query.
std::string withRelayKey(std::string_view url, std::string_view key);
// `url` with the value of every "key" query parameter shown as REDACTED:
// how a registered URL appears in output and logs.
std::string redactRelayKey(std::string_view url);

// The value of a flag that takes a secret: as given, or, given as "@PATH",
// the content of the file PATH with surrounding white space removed, so that
// no secret needs to stand on a command line. A missing, unreadable or empty
// file is an error naming `flag` (as "--forgejo-token", or "--slot-token
// NAME") and the file: "FLAG: reading PATH: open PATH: …" or "FLAG: PATH is
// empty".
Result<std::string> secretFlagValue(std::string_view flag, std::string value);

// Whether two secrets are equal, in time that depends on their lengths alone.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brask::identity

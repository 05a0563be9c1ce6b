// The services' live pages: who may look at them, the headers every answer of
// theirs carries, the token form, and the routes the dispatcher's page and a
// listener's page share (the page itself, its stylesheet and script, the
// form). What each page shows comes from dispatcher_page.h and
// listener_page.h.
//
// Who may look, in one rule (accessFor): a loopback client may, since a
// session on the host, `kubectl port-forward` and `ssh -L` all arrive as one
// (but not a request a proxy on the host passed on, which says so in a
// Forwarded or X-Forwarded-* header: its client is elsewhere);
// with a service token set, so may a client that carries the token as a
// bearer or the page session cookie that the form sets (an HMAC of the token,
// so the browser never stores the token itself); everyone else gets the form
// (pages), 401 (their data) or, when the service runs without a token, 403,
// as on /pending.
#pragma once

#include <string_view>

#include "core/http.h"
#include "identity/api_token.h"

namespace brask::ui {

// What a request asks for, as far as access goes.
enum class Resource {
  page,   // an HTML page: a client that may not look is shown the token form
  data,   // what a page reads (its state, thought streams): 401 instead
  asset,  // the stylesheet, the script and the icon: the same for everybody,
          // and the form needs them, so served to anyone the form is
};

enum class Access {
  allowed,
  form,          // the token form, 401
  unauthorized,  // 401 "unauthorized"
  forbidden,     // 403 "forbidden"
};

// The rule above, for one request.
Access accessFor(const identity::serviceAuth& auth, const http::ServerRequest& req, Resource what);

// The name of the page session cookie.
inline constexpr std::string_view kSessionCookie = "brask_session";

// The policy every page answer carries: scripts, styles and requests from the
// service's own origin alone, nothing inline, no frames, forms posting home.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Sets Content-Security-Policy, X-Content-Type-Options "nosniff",
// Referrer-Policy "no-referrer" and Cache-Control `cacheControl` on `r`,
// replacing any of these `r` had.
void addPageHeaders(http::ServerResponse& r, std::string_view cacheControl = "no-store");

// A handler that runs `handler` when accessFor allows the request and
// answers with the form, 401 or 403 otherwise; every answer carries the page
// headers.
http::Handler guarded(identity::serviceAuth auth, Resource what, http::Handler handler);

// The token form (login.html), status 401; with `failed`, it says that the
// token given was not the right one.
http::ServerResponse formAnswer(bool failed);

// POST /ui/login, the token form's target. The right token (form field
// "token") gets 303 to "/" with the session cookie: HttpOnly, SameSite=Strict,
// Path=/, and Secure when the request came through a proxy over HTTPS
// (X-Forwarded-Proto "https"). A wrong one gets the form again, saying so.
// Without a token set there is nothing to log in to: 303 to "/" for loopback
// clients, 403 for others. Other methods: 405.
http::ServerResponse HandleLogin(const identity::serviceAuth& auth, const http::ServerRequest& req);

// Registers "/" (the page file `pageFile`, from src/ui/assets/), "/ui/app.css",
// "/ui/app.js", "/ui/icon.svg" and "/ui/login" on `server`.
void registerPageRoutes(http::Server& server, const identity::serviceAuth& auth, std::string_view pageFile);

// The pages' routes take no real body (the login form's is a line); their
// thought panels are streams.
inline constexpr http::RouteOptions kPageRoute{.maxBodyBytes = http::kSmallBodyBytes};
inline constexpr http::RouteOptions kPageStreamRoute{.maxBodyBytes = http::kSmallBodyBytes, .stream = true};

}  // namespace brask::ui

#include "ui/page.h"

#include <string>
#include <utility>

#include "core/text.h"
#include "ui/assets.h"

namespace brask::ui {

namespace {

// The form's field is a token, not a document; anything longer is no token.
constexpr std::size_t kMaxLoginBody = 4096;

// Where login.html says the given token was wrong; a fixed text, never
// anything from the request.
constexpr std::string_view kErrorMark = "<!--error-->";
constexpr std::string_view kErrorText = R"(<p class="error" role="alert">That is not the service token.</p>)";

http::ServerResponse withHeaders(http::ServerResponse r, std::string_view cacheControl = "no-store") {
  addPageHeaders(r, cacheControl);
  return r;
}

bool readOnly(const http::ServerRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

// The file as an answer, or 500 when the build carried no such file; the
// page headers are the caller's to add.
http::ServerResponse fileAnswer(std::string_view name, std::string_view contentType) {
  std::string_view content = assetContent(name);
  if (content.empty()) return http::ServerResponse::text(500, "page file missing\n");
  http::ServerResponse r;
  r.headers = {{"Content-Type", std::string(contentType)}};
  r.body = std::string(content);
  return r;
}

// Whether the client's own connection came over HTTPS through a proxy: the
// first protocol X-Forwarded-Proto names.
bool forwardedHTTPS(const http::ServerRequest& req) {
  std::string proto = req.header("X-Forwarded-Proto");
  return http::equalFold(text::trimSpace(proto.substr(0, proto.find(','))), "https");
}

}  // namespace

Access accessFor(const identity::serviceAuth& auth, const http::ServerRequest& req, Resource what) {
  if (identity::isLocalClient(req)) return Access::allowed;
  if (!auth.protects()) return Access::forbidden;
  if (what == Resource::asset) return Access::allowed;
  if (auth.cookie(req, kSessionCookie) || auth.bearer(req)) return Access::allowed;
  return what == Resource::page ? Access::form : Access::unauthorized;
}

void addPageHeaders(http::ServerResponse& r, std::string_view cacheControl) {
  // Ours replace whatever the handler chose (a thought stream's "no-cache").
  std::erase_if(r.headers, [](const auto& h) {
    return http::equalFold(h.first, "Content-Security-Policy") || http::equalFold(h.first, "X-Content-Type-Options") ||
           http::equalFold(h.first, "Referrer-Policy") || http::equalFold(h.first, "Cache-Control");
  });
  r.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", cacheControl);
}

http::Handler guarded(identity::serviceAuth auth, Resource what, http::Handler handler) {
  return [auth = std::move(auth), what, handler = std::move(handler)](const http::ServerRequest& req) {
    switch (accessFor(auth, req, what)) {
      case Access::allowed:
        // Assets are revalidated on every load, so an upgraded service never
        // runs an old script; the rest is live and never stored.
        return withHeaders(handler(req), what == Resource::asset ? "no-cache" : "no-store");
      case Access::form: return formAnswer(false);
      case Access::unauthorized: return withHeaders(identity::unauthorizedAnswer());
      case Access::forbidden: break;
    }
    return withHeaders(identity::forbiddenAnswer());
  };
}

http::ServerResponse formAnswer(bool failed) {
  http::ServerResponse r = fileAnswer("login.html", "text/html; charset=utf-8");
  addPageHeaders(r);
  if (r.status != 200) return r;
  r.status = 401;
  // A challenge that no browser answers with a dialog of its own.
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  if (auto at = r.body.find(kErrorMark); at != std::string::npos)
    r.body.replace(at, kErrorMark.size(), failed ? kErrorText : std::string_view());
  return r;
}

http::ServerResponse HandleLogin(const identity::serviceAuth& auth, const http::ServerRequest& req) {
  if (req.method != "POST") return withHeaders(http::ServerResponse::text(405, "method not allowed\n"));
  auto home = [] {
    http::ServerResponse r;
    r.status = 303;
    r.headers = {{"Location", "/"}};
    return r;
  };
  if (!auth.protects()) {
    if (accessFor(auth, req, Resource::page) != Access::allowed) return withHeaders(identity::forbiddenAnswer());
    return withHeaders(home());
  }
  if (req.body.size() > kMaxLoginBody) return withHeaders(http::ServerResponse::text(413, "token too long\n"));
  std::string given;
  for (const auto& [k, v] : http::parseQuery(req.body))
    if (k == "token") {
      given = text::trimSpace(v);
      break;
    }
  if (!auth.matches(given)) return formAnswer(true);
  http::ServerResponse r = home();
  std::string cookie = std::string(kSessionCookie) + "=" + auth.cookieValue() + "; Path=/; HttpOnly; SameSite=Strict";
  if (forwardedHTTPS(req)) cookie += "; Secure";
  r.headers.emplace_back("Set-Cookie", std::move(cookie));
  return withHeaders(std::move(r));
}

void registerPageRoutes(http::Server& server, const identity::serviceAuth& auth, std::string_view pageFile) {
  auto file = [](std::string name, std::string contentType) {
    return [name = std::move(name), contentType = std::move(contentType)](const http::ServerRequest& req) {
      if (!readOnly(req)) return http::ServerResponse::text(405, "method not allowed\n");
      return fileAnswer(name, contentType);
    };
  };
  server.handle("/", guarded(auth, Resource::page, file(std::string(pageFile), "text/html; charset=utf-8")));
  server.handle("/ui/app.css", guarded(auth, Resource::asset, file("app.css", "text/css; charset=utf-8")));
  server.handle("/ui/app.js", guarded(auth, Resource::asset, file("app.js", "text/javascript; charset=utf-8")));
  server.handle("/ui/icon.svg", guarded(auth, Resource::asset, file("icon.svg", "image/svg+xml")));
  server.handle("/ui/login", [auth](const http::ServerRequest& req) { return HandleLogin(auth, req); });
}

std::string_view assetContent(std::string_view name) {
  for (const Asset& a : embeddedAssets())
    if (a.name == name) return a.content;
  return {};
}

}  // namespace brask::ui

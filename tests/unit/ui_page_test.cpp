// The live pages' server side: who may look (loopback, token, cookie, the
// form), the token form and its cookie, the headers on every answer, the
// embedded files and their budget, and the state the two pages read.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "fakes/fake_slot.h"
#include "ui/assets.h"
#include "ui/dispatcher_page.h"
#include "ui/listener_page.h"
#include "ui/page.h"

namespace brask::ui {
namespace {

using identity::serviceAuth;

// The hyphen matters to the login test, which sends it once as %2D to show that the form is
// decoded.
constexpr const char* kToken = "s3cret-token";
// Remote addresses carry a port, so the access rule has to split it off before it can recognise
// loopback.
constexpr const char* kLoopback = "127.0.0.1:40000";
constexpr const char* kRemote = "127.0.0.2:40000";

// Keeps the routes registered on it, to call them without sockets.
class RouteTable final : public http::Server {
 public:
  using http::Server::handle;
  // The options are stored first, because the next statement moves path away. Registering a path
  // again replaces its earlier entry.
  void handle(std::string path, http::Handler handler, http::RouteOptions opts) override {
    options[path] = opts;
    routes[std::move(path)] = std::move(handler);
  }
  // The socket side does nothing and reports success, which is enough to register routes and call
  // them.
  Result<void> bind(const std::string&, int) override { return {}; }
  int port() const override { return 0; }
  Result<void> serve() override { return {}; }
  Result<void> shutdown(std::chrono::milliseconds) override { return {}; }

  // Looks the path up as an exact string and ignores the method, so a 405 seen in these tests
  // comes from the handler itself. An unknown path fails the test but still returns an empty
  // response, so the caller can go on.
  http::ServerResponse call(const std::string& path, const http::ServerRequest& req) {
    auto it = routes.find(path);
    if (it == routes.end()) ADD_FAILURE() << "no route " << path;
    return it == routes.end() ? http::ServerResponse{} : it->second(req);
  }
  std::map<std::string, http::Handler> routes;
  std::map<std::string, http::RouteOptions> options;
};

// By default a GET without headers or body, which leaves the remote address as the one thing that
// decides access.
http::ServerRequest request(std::string remote, std::string method = "GET", http::Headers headers = {},
                            std::string body = "") {
  http::ServerRequest r;
  r.method = std::move(method);
  r.remoteAddr = std::move(remote);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A missing header reads as an empty string; the login test relies on that to say that no cookie
// was set.
std::string header(const http::ServerResponse& r, std::string_view name) { return http::headerValue(r.headers, name); }

void expectPageHeaders(const http::ServerResponse& r, std::string_view cache = "no-store") {
  EXPECT_EQ(header(r, "Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(r, "Cache-Control"), cache);
  // The lookup above yields a single value and would not reveal a second Cache-Control header with
  // another policy, so they are counted. Names are compared without regard to case.
  int cacheHeaders = 0;
  for (const auto& [k, v] : r.headers) cacheHeaders += http::equalFold(k, "Cache-Control");
  EXPECT_EQ(cacheHeaders, 1);
}

TEST(UiAccess, OneRuleForEveryRoute) {
  // A default-constructed serviceAuth has no token.
  const serviceAuth open;
  const serviceAuth locked(kToken);
  // The cookie holds a value made from the token, not the token; a row below sends the token
  // itself as the cookie and is refused.
  const std::string cookie = std::string(kSessionCookie) + "=" + locked.cookieValue();
  struct Case {
    const char* name;
    // A reference, so open and locked have to outlive the table.
    const serviceAuth& auth;
    const char* remote;
    http::Headers headers;
    // The same client can get three answers. With a token set, a stranger gets the form for a
    // page, unauthorized for data, and the assets freely, since the form uses the stylesheet. With
    // none set, all three are forbidden.
    Access page, data, asset;
  };
  // Without a token only direct loopback gets in, and a bearer changes nothing. Forwarding headers
  // take the loopback privilege away in either mode: X-Forwarded-For, X-Forwarded-Proto and
  // Forwarded appear here, the last in lower case. A valid bearer or cookie then opens all three,
  // and the cookie is found among others in the same header.
  const std::vector<Case> cases = {
      {"no token, loopback", open, kLoopback, {}, Access::allowed, Access::allowed, Access::allowed},
      {"no token, IPv6 loopback", open, "[::1]:4000", {}, Access::allowed, Access::allowed, Access::allowed},
      {"no token, remote", open, kRemote, {}, Access::forbidden, Access::forbidden, Access::forbidden},
      {"no token, remote with a bearer",
       open,
       kRemote,
       {{"Authorization", "Bearer x"}},
       Access::forbidden,
       Access::forbidden,
       Access::forbidden},
      {"no token, through a proxy on the host",
       open,
       kLoopback,
       {{"X-Forwarded-For", "203.0.113.9"}},
       Access::forbidden,
       Access::forbidden,
       Access::forbidden},
      {"token, loopback", locked, kLoopback, {}, Access::allowed, Access::allowed, Access::allowed},
      {"token, through a proxy on the host",
       locked,
       kLoopback,
       {{"forwarded", "for=203.0.113.9;proto=https"}},
       Access::form,
       Access::unauthorized,
       Access::allowed},
      {"token, through a proxy, with the cookie",
       locked,
       kLoopback,
       {{"X-Forwarded-Proto", "https"}, {"Cookie", cookie}},
       Access::allowed,
       Access::allowed,
       Access::allowed},
      {"token, remote, nothing", locked, kRemote, {}, Access::form, Access::unauthorized, Access::allowed},
      {"token, remote, bearer",
       locked,
       kRemote,
       {{"Authorization", std::string("Bearer ") + kToken}},
       Access::allowed,
       Access::allowed,
       Access::allowed},
      {"token, remote, wrong bearer",
       locked,
       kRemote,
       {{"Authorization", "Bearer nope"}},
       Access::form,
       Access::unauthorized,
       Access::allowed},
      {"token, remote, cookie",
       locked,
       kRemote,
       {{"Cookie", "a=b; " + cookie}},
       Access::allowed,
       Access::allowed,
       Access::allowed},
      {"token, remote, the token as cookie",
       locked,
       kRemote,
       {{"Cookie", std::string(kSessionCookie) + "=" + kToken}},
       Access::form,
       Access::unauthorized,
       Access::allowed},
      {"token, remote, cookie of another name",
       locked,
       kRemote,
       {{"Cookie", "other=" + locked.cookieValue()}},
       Access::form,
       Access::unauthorized,
       Access::allowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerRequest req = request(c.remote, "GET", c.headers);
    EXPECT_EQ(accessFor(c.auth, req, Resource::page), c.page);
    EXPECT_EQ(accessFor(c.auth, req, Resource::data), c.data);
    EXPECT_EQ(accessFor(c.auth, req, Resource::asset), c.asset);
  }
}

// What each refusal looks like on the wire, on both services' routes.
TEST(UiAccess, AnswersOnTheRoutes) {
  fakes::DispatcherRig rig({{"brask-slot-1"}});
  // The deleter does nothing because the rig owns the dispatcher. The rig is declared first, so it
  // outlives this pointer and the route tables below.
  std::shared_ptr<dispatcher::Dispatcher> d(rig.d.get(), [](dispatcher::Dispatcher*) {});
  auto pending =
      std::make_shared<agent::pendingQueue>(std::chrono::minutes(10), [] { return fakes::DispatcherRig::kNow; });
  auto listener =
      std::make_shared<agent::wakeupListener>(agent::wakeupListener::Config{"brask-slot-1"}, pending, nullptr, nullptr);
  for (bool dispatcherSide : {true, false}) {
    // Both services go through the same checks with and without a token, four rounds in all, each
    // with a fresh route table.
    for (bool withToken : {false, true}) {
      SCOPED_TRACE(std::string(dispatcherSide ? "dispatcher" : "listener") + (withToken ? ", token" : ", no token"));
      const serviceAuth auth(withToken ? kToken : "");
      RouteTable t;
      if (dispatcherSide)
        registerDispatcherPage(t, d, auth, {.forgejoURL = "https://forge.test", .repo = "o/r"});
      else
        registerListenerPage(t, listener, pending, auth);
      // The dispatcher has one thought stream per slot, with the slot's name in the path; a
      // listener serves a single slot and needs no name.
      const std::string stream = dispatcherSide ? "/slots/brask-slot-1/thoughts" : "/ui/thoughts";
      // c_str() is needed because the braces hold C strings, and all elements of the list must
      // have one type.
      for (const std::string path :
           {"/", "/ui/state", "/ui/app.css", "/ui/app.js", "/ui/icon.svg", "/ui/login", stream.c_str()})
        EXPECT_TRUE(t.routes.contains(path)) << path;
      // Only the thought panels count against the stream cap; no route takes a real body.
      for (const auto& [path, o] : t.options) {
        EXPECT_EQ(o.stream, path == stream) << path;
        EXPECT_EQ(o.maxBodyBytes, http::kSmallBodyBytes) << path;
      }

      auto page = t.call("/", request(kRemote));
      auto data = t.call("/ui/state", request(kRemote));
      auto relay = t.call(stream, request(kRemote));
      auto css = t.call("/ui/app.css", request(kRemote));
      // The stylesheet is left out, as its Cache-Control differs; it is checked on its own below.
      for (const auto* r : {&page, &data, &relay}) expectPageHeaders(*r);
      // A refusal must not carry a stream function, or the events could follow the error status.
      EXPECT_FALSE(relay.stream);
      if (!withToken) {
        EXPECT_EQ(page.status, 403);
        EXPECT_EQ(page.body, "forbidden\n");
        EXPECT_EQ(data.status, 403);
        EXPECT_EQ(relay.status, 403);
        EXPECT_EQ(css.status, 403);
      } else {
        EXPECT_EQ(page.status, 401);
        EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find(R"(<form method="post" action="/ui/login">)"), std::string::npos);
        // The page has a placeholder for the error message. On a first visit it has to be gone and
        // no alert may stand in its place.
        EXPECT_EQ(page.body.find("<!--error-->"), std::string::npos);
        EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos);
        EXPECT_EQ(data.status, 401);
        EXPECT_EQ(data.body, "unauthorized\n");
        // A 401 for data names the scheme a program should use, where a page gets the form
        // instead.
        EXPECT_EQ(header(data, "WWW-Authenticate"), "Bearer");
        EXPECT_EQ(relay.status, 401);
        EXPECT_EQ(css.status, 200);  // the form needs it
        // no-cache lets a browser keep the file but makes it ask again before using it, while
        // pages and data are not stored at all.
        expectPageHeaders(css, "no-cache");
      }

      // Loopback sees everything, with the same headers.
      auto own = t.call("/", request(kLoopback));
      EXPECT_EQ(own.status, 200);
      // The page is the embedded file byte for byte, with nothing filled in; what changes is
      // fetched from /ui/state.
      EXPECT_EQ(own.body, assetContent(dispatcherSide ? "dispatcher.html" : "listener.html"));
      expectPageHeaders(own);
      auto js = t.call("/ui/app.js", request(kLoopback));
      EXPECT_EQ(js.status, 200);
      EXPECT_EQ(header(js, "Content-Type"), "text/javascript; charset=utf-8");
      expectPageHeaders(js, "no-cache");
      auto state = t.call("/ui/state", request(kLoopback));
      EXPECT_EQ(state.status, 200);
      EXPECT_EQ(header(state, "Content-Type"), "application/json");
      expectPageHeaders(state);
      auto streamed = t.call(stream, request(kLoopback));
      EXPECT_EQ(streamed.status, 200);
      EXPECT_EQ(header(streamed, "Content-Type"), "text/event-stream");
      // Only the presence of the stream function is checked. Nothing calls it, so the test does
      // not wait for events.
      EXPECT_TRUE(streamed.stream);
      expectPageHeaders(streamed);
      // Loopback is allowed in, so the method is what gets refused here, not the client.
      EXPECT_EQ(t.call("/ui/state", request(kLoopback, "POST")).status, 405);
      EXPECT_EQ(t.call("/", request(kLoopback, "DELETE")).status, 405);
    }
  }
}

TEST(UiLogin, TheFormSetsTheSessionCookie) {
  const serviceAuth auth(kToken);
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string body;
    // Added after the Content-Type that all rows share.
    http::Headers extra;
    int status;
    std::string cookie;  // expected Set-Cookie, "" for none
  };
  const std::string value = std::string(kSessionCookie) + "=" + auth.cookieValue();
  // "token=+s3cret%2Dtoken+" decodes to the token with a blank on either side, and the blanks are
  // trimmed. Of "HTTPS, http" the first entry counts, in any case, and adds Secure. "s3cret" is a
  // prefix of the token and fails. The long body is 6 + 5000 = 5006 bytes, refused for its size
  // before the token matters.
  const std::vector<Case> cases = {
      {"right token", "token=s3cret-token", {}, 303, value + "; Path=/; HttpOnly; SameSite=Strict"},
      {"right token, escaped, blanks around it",
       "token=+s3cret%2Dtoken+",
       {},
       303,
       value + "; Path=/; HttpOnly; SameSite=Strict"},
      {"over HTTPS through a proxy",
       "token=s3cret-token",
       {{"X-Forwarded-Proto", "HTTPS, http"}},
       303,
       value + "; Path=/; HttpOnly; SameSite=Strict; Secure"},
      {"plain HTTP through a proxy",
       "token=s3cret-token",
       {{"X-Forwarded-Proto", "http"}},
       303,
       value + "; Path=/; HttpOnly; SameSite=Strict"},
      {"wrong token", "token=s3cret", {}, 401, ""},
      {"no token", "other=s3cret-token", {}, 401, ""},
      {"empty", "", {}, 401, ""},
      {"too long", "token=" + std::string(5000, 'x'), {}, 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers = {{"Content-Type", form}};
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    // Sent from a remote address, so that the token decides and not loopback.
    auto r = HandleLogin(auth, request(kRemote, "POST", headers, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Set-Cookie"), c.cookie);
    expectPageHeaders(r);
    if (c.status == 303) {
      // 303 makes the browser fetch the page with GET, so reloading it does not post the token
      // again.
      EXPECT_EQ(header(r, "Location"), "/");
    }
    if (c.status == 401) {
      EXPECT_NE(r.body.find(R"(<p class="error" role="alert">That is not the service token.</p>)"), std::string::npos);
      // find("") matches at position 0 in any text, so the empty body is replaced by a character
      // that the page does not contain.
      EXPECT_EQ(r.body.find(c.body.empty() ? "\x01" : c.body), std::string::npos);  // nothing of the request
    }
    // The cookie never holds the token.
    EXPECT_EQ(header(r, "Set-Cookie").find(kToken), std::string::npos);
  }
  // The cookie the form sets opens the page.
  auto r = HandleLogin(auth, request(kRemote, "POST", {}, "token=s3cret-token"));
  std::string setCookie = header(r, "Set-Cookie");
  // Cuts at the first semicolon, as a browser sends back only name=value and keeps Path, HttpOnly
  // and the rest to itself. The login before it had no Content-Type and still worked, so the
  // handler does not insist on one.
  http::ServerRequest back = request(kRemote, "GET", {{"Cookie", setCookie.substr(0, setCookie.find(';'))}});
  EXPECT_EQ(accessFor(auth, back, Resource::data), Access::allowed);

  EXPECT_EQ(HandleLogin(auth, request(kRemote, "GET")).status, 405);
  // Without a token there is nothing to log in to.
  EXPECT_EQ(HandleLogin(serviceAuth(), request(kRemote, "POST", {}, "token=x")).status, 403);
  // The connection comes from loopback, but X-Real-IP marks it as forwarded, so it is treated like
  // the remote client above.
  EXPECT_EQ(HandleLogin(serviceAuth(), request(kLoopback, "POST", {{"X-Real-IP", "203.0.113.9"}}, "token=x")).status,
            403);
  auto home = HandleLogin(serviceAuth(), request(kLoopback, "POST", {}, "token=x"));
  // A direct loopback client needs no login when there is no token, so it is sent on to the page
  // whatever it posted, and no cookie is set.
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(header(home, "Set-Cookie"), "");
}

// The files as the build embedded them: within the budget, and nothing in
// them that the policy would block (inline script or style, handlers in
// attributes, outside origins).
TEST(UiAssets, WithinBudgetAndPolicy) {
  std::size_t total = 0;
  std::vector<std::string> names;
  for (const Asset& a : embeddedAssets()) {
    total += a.content.size();
    names.emplace_back(a.name);
  }
  // The exact list in sorted order: adding, renaming or removing an embedded file means changing
  // it here too.
  EXPECT_EQ(names, (std::vector<std::string>{"app.css", "app.js", "dispatcher.html", "icon.svg", "listener.html",
                                             "login.html"}));
  // The budget covers all files together, so one may grow only as far as the others leave room.
  EXPECT_LE(total, kAssetBudget);
  std::cout << "live page files: " << total << " bytes of " << kAssetBudget << "\n";

  // Matches a script tag that has no src before its closing bracket; <script src="/ui/app.js">
  // does not match.
  const std::regex inlineScript(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
  // Looks for a blank, then on, letters and = inside a tag, as in <img src=x onerror=alert(1)>.
  // Plain text outside a tag is not matched.
  const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  const std::regex styleAttr(R"(<[^>]*\sstyle\s*=)", std::regex::icase);
  const std::regex outside(R"((src|href)\s*=\s*"(https?:)?//)", std::regex::icase);
  for (const Asset& a : embeddedAssets()) {
    SCOPED_TRACE(std::string(a.name));
    std::string s(a.content);
    // The patterns are about markup, so the stylesheet, script and icon count towards the size but
    // skip these checks.
    if (!a.name.ends_with(".html")) continue;
    EXPECT_FALSE(std::regex_search(s, inlineScript));
    EXPECT_FALSE(std::regex_search(s, handler));
    EXPECT_FALSE(std::regex_search(s, styleAttr));
    EXPECT_EQ(s.find("<style"), std::string::npos);
    EXPECT_FALSE(std::regex_search(s, outside));
    EXPECT_NE(s.find(R"(<link rel="stylesheet" href="/ui/app.css">)"), std::string::npos);
    // The closing bracket is left out of the text searched for, so further attributes may follow.
    EXPECT_NE(s.find(R"(<link rel="icon" href="/ui/icon.svg")"), std::string::npos);
  }
  // The script sets outside text as text alone.
  std::string js(assetContent("app.js"));
  // These are ways to turn a string into markup or code. The search is for plain text, so even a
  // mention in a comment of the script fails the test.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
    EXPECT_EQ(js.find(sink), std::string::npos) << sink;
}

TEST(UiState, DispatcherState) {
  using dispatcher::slotState;
  // A map sorted by name, which is also the order of the slots in the expected JSON.
  std::map<std::string, slotState> slots;
  slotState busy;
  // The address, "forge-token" and "!room:x" are set here and missing from the expected state: the
  // page is not told them.
  busy.Config = {"brask-slot-1", "http://10.0.0.1:19999", "forge-token", "!room:x"};
  busy.Status = "busy";
  busy.AssignedIssue = 42;
  busy.AssignedRepo = "tenvik/brask";
  // 7200 seconds is an offset of two hours, so 10:20:30.1234Z comes out as 12:20:30.1234+02:00:
  // the same moment, written in the slot's own offset.
  busy.AssignedAt = timefmt::Time::fromTimePoint(fakes::DispatcherRig::kNow, 7200);
  busy.OpenedPR = 7;
  // Busy without an issue: the entry has a status and a since, but no issue, repo or link.
  slotState chat;
  chat.Config = {"kube-slot-2", "http://10.0.0.2:19999", "", ""};
  chat.Status = "busy";
  chat.AssignedAt = busy.AssignedAt;
  // Its status is not set and comes out as "free". The blank in the name becomes %20 in the
  // thoughts path but stays a blank in the name field.
  slotState odd;
  odd.Config = {"slot 3", "http://10.0.0.3:19999", "", ""};
  odd.AssignedRepo = "../../evil";  // never a link
  odd.AssignedIssue = 5;
  slots["brask-slot-1"] = busy;
  slots["kube-slot-2"] = chat;
  slots["slot 3"] = odd;
  std::vector<dispatcher::queuedWork> queue = {
      {{.Event = "issue_comment", .Repo = "o/r", .Issue = 9, .Title = "<img src=x onerror=alert(1)>", .User = "alice"},
       "fix & ship"},
      {{.Event = "matrix_message", .User = "@bob:x", .MatrixSource = true}, "(no specific instructions)"},
  };
  // The URL ends in a slash and the expected links still have a single one before the repo.
  DispatcherPageOptions opts{.forgejoURL = "https://forge.test/", .repo = "tenvik/brask"};
  // Compared as one string, so key order, left-out fields and the final newline all count. One
  // piece uses the delimiter x, because the text (no specific instructions)" contains the )" that
  // would end a plain raw string.
  EXPECT_EQ(
      dispatcherPageState(slots, queue, opts, fakes::DispatcherRig::kNow),
      R"({"now":"2024-03-05T10:20:30.1234Z","queue":[)"
      R"({"intent":"fix \u0026 ship","issue":9,"issue_url":"https://forge.test/o/r/issues/9","repo":"o/r",)"
      R"("title":"\u003cimg src=x onerror=alert(1)\u003e","user":"alice"},)"
      R"x({"intent":"(no specific instructions)","user":"@bob:x"}],"slots":[)x"
      R"({"issue":42,"issue_url":"https://forge.test/tenvik/brask/issues/42","name":"brask-slot-1","opened_pr":7,)"
      R"("pr_url":"https://forge.test/tenvik/brask/pulls/7","repo":"tenvik/brask",)"
      R"("since":"2024-03-05T12:20:30.1234+02:00","status":"busy","thoughts":"/slots/brask-slot-1/thoughts"},)"
      R"({"name":"kube-slot-2","since":"2024-03-05T12:20:30.1234+02:00","status":"busy",)"
      R"("thoughts":"/slots/kube-slot-2/thoughts"},)"
      R"({"issue":5,"name":"slot 3","repo":"../../evil","status":"free","thoughts":"/slots/slot%203/thoughts"}]})"
      "\n");
  // A Forgejo URL that is not http(s) gives no links at all.
  opts.forgejoURL = "javascript:alert(1)//";
  // Issue and pull request links alike disappear; the numbers and names remain in the state.
  EXPECT_EQ(dispatcherPageState(slots, queue, opts, fakes::DispatcherRig::kNow).find("_url"), std::string::npos);

  EXPECT_EQ(listenerPageState("brask-slot-1", 3, fakes::DispatcherRig::kNow),
            R"({"now":"2024-03-05T10:20:30.1234Z","pending":3,"slot":"brask-slot-1","thoughts":"/ui/thoughts"})"
            "\n");
}

// The state route reads the dispatcher as it is now: a dispatch shows at once.
TEST(UiState, ReadsTheLiveDispatcher) {
  fakes::DispatcherRig rig({{"brask-slot-1"}});
  std::shared_ptr<dispatcher::Dispatcher> d(rig.d.get(), [](dispatcher::Dispatcher*) {});
  RouteTable t;
  // No token here, so the requests below have to come from loopback to be let in.
  registerDispatcherPage(t, d, serviceAuth(), {.forgejoURL = "https://forge.test", .repo = "o/r"});
  // Calls the route anew each time and sums the state up as the first slot's status and the queue
  // length, for example "free 0".
  auto slotsOf = [&] {
    auto j = nlohmann::json::parse(t.call("/ui/state", request(kLoopback)).body);
    return j["slots"][0]["status"].get<std::string>() + " " + std::to_string(j["queue"].size());
  };
  EXPECT_EQ(slotsOf(), "free 0");
  dispatcher::wakeupEvent evt{.Event = "issue_comment", .Repo = "o/r", .Issue = 3, .Title = "t", .User = "u"};
  // The only slot is free, so this one takes it and nothing is queued.
  rig.d->dispatchIssue("go", evt);
  evt.Issue = 4;
  // A different issue while the slot is busy, so it goes into the queue: the summary turns from
  // "free 0" to "busy 1".
  rig.d->dispatchIssue("go", evt);
  EXPECT_EQ(slotsOf(), "busy 1");
}

}  // namespace
}  // namespace brask::ui

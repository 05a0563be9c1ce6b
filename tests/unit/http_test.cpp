// The HTTP layer: Go-compatible escaping, the libcurl client against fake
// peers (HTTP and HTTPS), and the server's routing, concurrency, streaming
// and shutdown.

#include "core/http.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"

namespace brask::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeServer;

// --- escaping -----------------------------------------------------------------

TEST(HttpEscape, PathSegmentAndQueryMatchGo) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"a b&c", "a%20b&c", "a+b%26c"},
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"$&+,/:;=?@", "$&+%2C%2F:%3B=%3F@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {"100%#\"<>", "100%25%23%22%3C%3E", "100%25%23%22%3C%3E"},
      {"ü\n", "%C3%BC%0A", "%C3%BC%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.path);
    EXPECT_EQ(escapeQuery(c.in), c.query);
    EXPECT_EQ(unescapeQuery(c.query).value(), c.in);
  }
}

TEST(HttpEscape, EncodeQuerySortsKeysAndKeepsValueOrder) {
  std::multimap<std::string, std::string> values = {{"state", "open"}, {"q", "x y"}, {"label", "b&c"}};
  values.emplace("label", "a");
  EXPECT_EQ(encodeQuery(values), "label=b%26c&label=a&q=x+y&state=open");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(HttpEscape, UnescapeQueryRejectsBadEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"abc%", "invalid URL escape \"%\""},
      {"%4", "invalid URL escape \"%4\""},
      {"x%4g1", "invalid URL escape \"%4g\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = unescapeQuery(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(unescapeQuery("%c3%BC+x").value(), "ü x");
}

TEST(HttpEscape, QueryParamParsesAsGo) {
  ServerRequest r;
  r.query = "a=1&b=x+y&a=2&c&bad=%zz&d=%41&e;f=1&=z";
  EXPECT_EQ(r.queryParam("a"), "1");
  EXPECT_EQ(r.queryParam("b"), "x y");
  EXPECT_EQ(r.queryParam("c"), "");
  EXPECT_EQ(r.queryParam("bad"), "");
  EXPECT_EQ(r.queryParam("d"), "A");
  EXPECT_EQ(r.queryParam("f"), "");  // pairs holding ";" are dropped
  EXPECT_EQ(r.queryParam("missing"), "");
}

TEST(HttpEscape, RedactUrlHidesSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/x?limit=5", "https://h/x?limit=5"},
      {"https://user:pw@h:3000/p?q=1", "https://user:xxxxx@h:3000/p?q=1"},
      {"https://user@h/p", "https://user@h/p"},
      {"http://h/p?access_token=abc&page=2&api_key=k#frag", "http://h/p?access_token=xxxxx&page=2&api_key=xxxxx#frag"},
      {"http://h/p?Token=abc&x", "http://h/p?Token=xxxxx&x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want);
}

// --- client -----------------------------------------------------------------

using testing::ScopedEnv;

TEST(HttpClient, SendsRequestAndReadsAnswer) {
  FakeServer srv;
  srv.on("POST", "/api/v1/items",
         FakeAnswer{201, R"({"id":7})", {{"Content-Type", "application/json"}, {"X-Total", "1"}}});
  auto client = newClient({.timeout = 5s});
  Request req;
  req.method = "POST";
  req.url = srv.url() + "/api/v1/items?state=open&q=a+b";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "token t0k"}};
  req.body = R"({"title":"x"})";

  auto resp = client->send(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"id":7})");
  EXPECT_EQ(resp->header("x-total"), "1");
  EXPECT_EQ(resp->header("content-type"), "application/json");

  auto got = srv.requests("POST", "/api/v1/items");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "state=open&q=a+b");
  EXPECT_EQ(got[0].body, R"({"title":"x"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "token t0k");
  EXPECT_EQ(got[0].header("Expect"), "");
}

TEST(HttpClient, BasicAuthAndBodiesWithoutContentType) {
  FakeServer srv;
  srv.allowUnmatched();  // the default answer is the one asked for
  auto client = newClient({});
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    srv.clearRequests();
    Request req{.method = method, .url = srv.url() + "/x", .basicAuth = BasicAuth{"user", "pass"}};
    auto resp = client->send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(resp->body, "404 page not found\n");
    auto got = srv.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, method);
    EXPECT_EQ(got[0].header("Authorization"), "Basic dXNlcjpwYXNz");
    // No form type made up for the caller.
    EXPECT_EQ(got[0].header("Content-Type"), "");
  }
}

TEST(HttpClient, FollowsRedirects) {
  FakeServer srv;
  srv.on("GET", "/old", FakeAnswer{302, "", {{"Location", "/new"}}});
  srv.on("GET", "/new", FakeAnswer::text(200, "there"));
  auto resp = newClient({.timeout = 5s})->send({.url = srv.url() + "/old"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "there");
}

// Credentials are for the host and port they were given for: a redirect to
// another server (here another port of the same address, which may well be
// another user's) carries none of them; one within the server keeps them.
TEST(HttpClient, RedirectsToAnotherHostDropEveryCredential) {
  FakeServer first, other;
  first.on("GET", "/away", FakeAnswer{302, "", {{"Location", other.url() + "/land"}}});
  first.on("GET", "/home", FakeAnswer{301, "", {{"Location", "/land"}}});
  first.on("GET", "/land", FakeAnswer::text(200, "here"));
  other.on("GET", "/land", FakeAnswer::text(200, "there"));
  const Headers credentials = {{"Authorization", "token t0k"},
                               {"X-Typesense-Api-Key", "ts-key"},
                               {"x-sourcebot-api-key", "sb-key"},
                               {"Cookie", "s=1"}};
  auto client = newClient({.timeout = 5s});

  Request away{.url = first.url() + "/away", .headers = credentials};
  away.headers.emplace_back("X-Plain", "kept");
  auto resp = client->send(away);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "there");
  auto landed = other.requests("GET", "/land");
  ASSERT_EQ(landed.size(), 1u);
  for (const auto& [name, value] : credentials) EXPECT_EQ(landed[0].header(name), "") << name;
  EXPECT_EQ(landed[0].header("X-Plain"), "kept");

  other.clearRequests();
  resp = client->send({.url = first.url() + "/away", .basicAuth = BasicAuth{"bot", "pw"}});
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "");

  resp = client->send({.url = first.url() + "/home", .headers = credentials});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "here");
  auto home = first.requests("GET", "/land");
  ASSERT_EQ(home.size(), 1u);
  for (const auto& [name, value] : credentials) EXPECT_EQ(home[0].header(name), value) << name;
}

TEST(HttpClient, RedirectNeverLeavesHttps) {
  ScopedEnv trust("SSL_CERT_FILE", fakes::TestCA::shared().caFile());
  FakeServer secure(FakeServer::Scheme::https), plain;
  secure.on("GET", "/down", FakeAnswer{302, "", {{"Location", plain.url() + "/x?token=abc"}}});
  secure.on("GET", "/same", FakeAnswer{302, "", {{"Location", "/y"}}});
  secure.on("GET", "/y", FakeAnswer::text(200, "secure"));
  plain.on("GET", "/up", FakeAnswer{307, "", {{"Location", secure.url() + "/y"}}});
  auto client = newClient({.timeout = 5s});

  auto down = client->send({.url = secure.url() + "/down", .headers = {{"Authorization", "token t0k"}}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Get \"" + secure.url() + "/down\": redirect to " + plain.url() +
                                        "/x?token=xxxxx refused: it would leave https");
  EXPECT_TRUE(plain.requests().empty());

  for (const std::string path : {"/same", "/up"}) {
    const std::string base = path == "/up" ? plain.url() : secure.url();
    auto resp = client->send({.url = base + path});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "secure") << path;
  }
}

// Go's rules for what a redirect repeats: 301, 302 and 303 fetch the new
// place (a POST becomes a GET without its body), 307 and 308 repeat the
// request; more than ten redirects end in an error.
TEST(HttpClient, RedirectsRepeatOrTurnIntoGetAsGo) {
  FakeServer srv;
  for (int code : {301, 302, 303, 307, 308})
    srv.on("*", "/" + std::to_string(code), FakeAnswer{code, "", {{"Location", "/seen"}}});
  srv.on("*", "/seen", [](const fakes::FakeRequest& r) { return FakeAnswer::text(200, r.method + " " + r.body); });
  srv.on("GET", "/loop", FakeAnswer{302, "", {{"Location", "/loop"}}});
  struct Case {
    std::string method;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"POST", 301, "GET "}, {"POST", 302, "GET "},      {"POST", 303, "GET "},    {"PUT", 303, "GET "},
      {"PUT", 302, "PUT "},  {"POST", 307, "POST data"}, {"PUT", 308, "PUT data"}, {"DELETE", 307, "DELETE data"},
  };
  auto client = newClient({.timeout = 5s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    auto resp = client->send({.method = c.method, .url = srv.url() + "/" + std::to_string(c.code), .body = "data"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.want);
  }
  auto loop = client->send({.url = srv.url() + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Get \"" + srv.url() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(srv.requests("GET", "/loop").size(), 11u);
}

TEST(HttpClient, TimeoutIsKindTimeout) {
  FakeServer srv;
  srv.on("GET", "/slow", FakeAnswer{.status = 200, .body = "late", .delay = 10s});
  auto resp = newClient({.timeout = 200ms})->send({.url = srv.url() + "/slow"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(
      resp.error().message(),
      "Get \"" + srv.url() + "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_TRUE(resp.error().is(ErrorKind::timeout));
}

// A service cancels its long-poll client at shutdown; the poll in flight and
// every later request end with kind closed.
TEST(HttpClient, CancelEndsARequestInFlight) {
  FakeServer srv;
  srv.on("GET", "/poll", FakeAnswer{.status = 200, .body = "late", .delay = 30s});
  auto client = newClient({});
  auto pending = std::async(std::launch::async, [&] { return client->send({.url = srv.url() + "/poll"}); });
  ASSERT_TRUE(srv.waitForRequests(1));
  client->cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + "/poll\": client closed");
  auto later = client->send({.url = srv.url() + "/poll"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::closed);
}

TEST(HttpClient, TransportErrorsAreWordedAsGoAndRedacted) {
  auto client = newClient({.timeout = 5s});
  auto refused = client->send({.method = "POST", .url = "http://127.0.0.1:1/wakeup"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Post \"http://127.0.0.1:1/wakeup\": dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(refused.error().is(ErrorKind::timeout));

  auto secret = client->send({.method = "DELETE", .url = "http://bot:hunter2@127.0.0.1:1/r?access_token=abc"});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(),
            "Delete \"http://bot:xxxxx@127.0.0.1:1/r?access_token=xxxxx\": dial tcp 127.0.0.1:1: connect: "
            "connection refused");

  auto scheme = client->send({.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// A listener sends its few requests through `brask __http` (the brask built
// beside these tests): what reaches the server, what comes back and how a
// failure is worded must be what the in-process client gives.
TEST(HttpClient, ChildProcessClientMatchesTheInProcessClient) {
  FakeServer srv;
  srv.on("POST", "/register",
         FakeAnswer{201, std::string("line 1\nline 2\0end", 17), {{"X-Total", "3"}, {"Content-Type", "text/x"}}});
  srv.on("GET", "/slow", FakeAnswer{.status = 200, .body = "late", .delay = 10s});
  Request post{.method = "POST",
               .url = srv.url() + "/register?a=1&b=%20",
               .headers = {{"Content-Type", "application/json"}, {"X-Colon", "a: b"}},
               .body = std::string("{\"x\":\"\0\n7:\"}", 12),
               .basicAuth = BasicAuth{"bot", "pa:ss"}};
  struct Case {
    const char* name;
    Request req;
  };
  const std::vector<Case> cases = {
      {"answer", post},
      {"refused", {.method = "DELETE", .url = "http://bot:hunter2@127.0.0.1:1/register"}},
      {"timeout", {.url = srv.url() + "/slow"}},
      {"bad scheme", {.url = "ftp://127.0.0.1/x"}},
  };
  auto inProcess = newClient({.timeout = 300ms});
  auto child = newChildProcessClient({.timeout = 300ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearRequests();
    auto want = inProcess->send(c.req);
    auto wantSeen = srv.requests();
    srv.clearRequests();
    auto got = child->send(c.req);
    auto gotSeen = srv.requests();
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
    if (want) {
      EXPECT_EQ(got->status, want->status);
      EXPECT_EQ(got->body, want->body);
      // All but the date, which moves on between the two.
      auto undated = [](Headers h) {
        std::erase_if(h, [](const auto& kv) { return kv.first == "Date"; });
        return h;
      };
      EXPECT_EQ(undated(got->headers), undated(want->headers));
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_EQ(got.error().kind(), want.error().kind());
    }
    ASSERT_EQ(gotSeen.size(), wantSeen.size());
    for (std::size_t i = 0; i < gotSeen.size(); i++) {
      EXPECT_EQ(gotSeen[i].method, wantSeen[i].method);
      EXPECT_EQ(gotSeen[i].query, wantSeen[i].query);
      EXPECT_EQ(gotSeen[i].body, wantSeen[i].body);
      for (const char* h : {"Authorization", "Content-Type", "X-Colon"})
        EXPECT_EQ(gotSeen[i].header(h), wantSeen[i].header(h)) << h;
    }
  }
}

TEST(HttpClient, ChildRefusesWhatIsNoRequest) {
  for (std::string input : {"", "12:brask-http-1", "12:brask-http-9", "12:brask-http-13:500", "x:y"}) {
    std::istringstream in(input);
    std::ostringstream out;
    auto r = sendForParent(in, out);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message(), "__http: malformed request");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(HttpClient, HttpsTrustsSslCertFile) {
  const auto& ca = fakes::TestCA::shared();
  FakeServer srv(FakeServer::Scheme::https);
  srv.on("GET", "/ok", FakeAnswer::text(200, "secure"));
  {
    ScopedEnv file("SSL_CERT_FILE", ca.caFile());
    auto client = newClient({.timeout = 5s});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto resp = client->send({.url = "https://" + host + ":" + std::to_string(srv.port()) + "/ok"});
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "secure");
    }
  }
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  auto resp = newClient({.timeout = 5s})->send({.url = srv.url() + "/ok"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + srv.url() +
                                        "/ok\": tls: failed to verify certificate: x509: certificate signed by unknown "
                                        "authority");
}

TEST(HttpFakeServer, RecordsAnswersAndRestarts) {
  FakeServer srv;
  srv.on("*", "/echo", [](const fakes::FakeRequest& r) { return FakeAnswer::text(200, r.method + " " + r.body); });
  auto client = newClient({.timeout = 5s});
  auto resp = client->send({.method = "PUT", .url = srv.url() + "/echo?a=%41", .body = "x"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "PUT x");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].queryParam("a"), "A");

  srv.stop();
  auto down = client->send({.url = srv.url() + "/echo"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Get \"" + srv.url() + "/echo\": dial tcp 127.0.0.1:" + std::to_string(srv.port()) +
                                        ": connect: connection refused");
  srv.start();
  auto up = client->send({.url = srv.url() + "/echo"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, "GET ");
  EXPECT_EQ(srv.requests("GET", "/echo").size(), 1u);
}

// The fake holds a test to what it set up: a request to a route nobody set
// and a stub nobody called each fail the test, named; the opt-outs and the
// standing routes of a fake do not, and "/*" stands for every path below.
TEST(HttpFakeServer, UnmatchedRequestsAndUnusedStubsFailTheTest) {
  auto client = newClient({.timeout = 5s});
  auto get = [&](const FakeServer& srv, const std::string& path) {
    auto r = client->send({.url = srv.url() + path});
    return r ? r->status : -1;
  };
  {
    FakeServer srv;
    srv.on("GET", "/used", FakeAnswer::text(200, "ok"));
    srv.on("GET", "/under/*", FakeAnswer::text(202, ""));
    srv.offer("GET", "/standing", [](const fakes::FakeRequest&) { return FakeAnswer::text(200, ""); });
    EXPECT_EQ(get(srv, "/used"), 200);
    EXPECT_EQ(get(srv, "/under/a/b"), 202);
    EXPECT_EQ(get(srv, "/under"), 404);
    EXPECT_NONFATAL_FAILURE(srv.verify(), "unmatched request GET /under");
    srv.verify();  // each problem is told once
    EXPECT_EQ(get(srv, "/nobody"), 404);
    EXPECT_NONFATAL_FAILURE(srv.verify(), "unmatched request GET /nobody");
  }
  {
    FakeServer srv;
    srv.on("POST", "/never", FakeAnswer::text(201, ""));
    EXPECT_NONFATAL_FAILURE(srv.verify(), "unused stub POST /never");
  }
  for (bool viaDefault : {false, true}) {
    FakeServer srv;
    if (viaDefault)
      srv.setDefault(FakeAnswer::text(418, ""));
    else
      srv.allowUnmatched();
    EXPECT_EQ(get(srv, "/probe"), viaDefault ? 418 : 404);
    srv.verify();
  }
}

// --- server -----------------------------------------------------------------

// A server on 127.0.0.1 at a free port, serving on its own thread.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { useOptions({}); }

  // A new server with these limits (before start), serving /healthz.
  void useOptions(ServerOptions opts) {
    auto s = newServer(opts);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    server->handle("/healthz", [](const ServerRequest&) { return ServerResponse::json(200, "{\"ok\":true}\n"); });
  }

  void start() {
    auto b = server->bind("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().message();
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }

  void TearDown() override {
    if (serving.valid()) {
      auto r = server->shutdown(5s);
      EXPECT_TRUE(r) << r.error().message();
      auto s = serving.get();
      EXPECT_TRUE(s) << s.error().message();
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

  std::unique_ptr<Server> server;
  std::future<Result<void>> serving;
  std::shared_ptr<Client> client = newClient({.timeout = 10s});
};

TEST_F(HttpServerTest, RoutesExactPathsForAnyMethod) {
  server->handle("/a", [](const ServerRequest& r) {
    return ServerResponse::text(
        200, r.method + " " + r.path + " q=" + r.queryParam("q") + " b=" + r.body + " h=" + r.header("x-h"));
  });
  start();
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"GET", "/a?q=1+2", 200, "GET /a q=1 2 b= h=v"},  {"POST", "/a", 200, "POST /a q= b=body h=v"},
      {"DELETE", "/a", 200, "DELETE /a q= b=body h=v"}, {"PATCH", "/a", 200, "PATCH /a q= b=body h=v"},
      {"GET", "/a/", 404, "404 page not found\n"},      {"GET", "/ab", 404, "404 page not found\n"},
      {"POST", "/", 404, "404 page not found\n"},
  };
  for (const auto& [method, path, status, body] : cases) {
    SCOPED_TRACE(method + " " + path);
    Request req{.method = method, .url = url(path), .headers = {{"X-H", "v"}}};
    if (method != "GET") req.body = "body";
    auto resp = client->send(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, body);
    EXPECT_EQ(resp->header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto health = client->send({.url = url("/healthz")});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, "{\"ok\":true}\n");
}

TEST_F(HttpServerTest, ClientReusesItsConnection) {
  server->handle("/peer", [](const ServerRequest& r) { return ServerResponse::text(200, r.remoteAddr); });
  start();
  auto first = client->send({.url = url("/peer")});
  auto second = client->send({.url = url("/peer")});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->body.starts_with("127.0.0.1:")) << first->body;
  EXPECT_EQ(first->body, second->body);
}

// Every answered request is told with the route that served it (a path no
// route serves as "other"), its status and how long it took.
TEST_F(HttpServerTest, OnRequestTellsRouteStatusAndTime) {
  struct Told {
    std::string route, path;
    int status;
    std::chrono::nanoseconds took;
  };
  std::mutex mu;
  std::vector<Told> told;
  ServerOptions opts;
  opts.onRequest = [&](std::string_view route, const ServerRequest& r, int status, std::chrono::nanoseconds took) {
    std::lock_guard lock(mu);
    told.push_back({std::string(route), r.path, status, took});
  };
  useOptions(opts);
  server->handle("/slow", [](const ServerRequest&) {
    std::this_thread::sleep_for(50ms);
    return ServerResponse::text(503, "busy\n");
  });
  start();
  for (std::string path : {"/slow", "/healthz?x=1", "/elsewhere/from-a-client"})
    ASSERT_TRUE(client->send({.url = url(path)}));
  // Told once the last byte went out, which may be a moment after the client
  // has it.
  auto count = [&] {
    std::lock_guard lock(mu);
    return told.size();
  };
  for (int i = 0; i < 500 && count() < 3; i++) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].route, "/slow");
  EXPECT_EQ(told[0].status, 503);
  EXPECT_GE(told[0].took, 50ms);
  EXPECT_EQ(told[1].route, "/healthz");
  EXPECT_EQ(told[1].status, 200);
  EXPECT_EQ(told[2].route, "other");
  EXPECT_EQ(told[2].path, "/elsewhere/from-a-client");
  EXPECT_EQ(told[2].status, 404);
}

TEST_F(HttpServerTest, BindFailureIsWordedAsGo) {
  start();
  auto other = newServer().value();
  auto r = other->bind("127.0.0.1", server->port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(server->port()) + ": bind: address already in use");
  EXPECT_EQ(r.error().sysErrno(), EADDRINUSE);
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotBlockHealthz) {
  std::latch entered(1), release(1);
  server->handle("/block", [&](const ServerRequest&) {
    entered.count_down();
    release.wait();
    return ServerResponse::text(200, "released");
  });
  start();
  auto blocked = std::async(std::launch::async, [&] { return client->send({.url = url("/block")}); });
  entered.wait();
  auto health = client->send({.url = url("/healthz")});
  release.count_down();
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  auto b = blocked.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "released");
}

TEST_F(HttpServerTest, ManyRequestsRunAtOnce) {
  // Every handler waits for all the others: a bounded pool would stall.
  constexpr int kRequests = 40;
  int arrived = 0;
  std::mutex mu;
  std::condition_variable cv;
  server->handle("/together", [&](const ServerRequest&) {
    std::unique_lock lock(mu);
    arrived++;
    cv.notify_all();
    bool ok = cv.wait_for(lock, 20s, [&] { return arrived >= kRequests; });
    return ServerResponse::text(ok ? 200 : 503, "");
  });
  start();
  std::vector<std::future<Result<Response>>> results;
  for (int i = 0; i < kRequests; i++)
    results.push_back(std::async(std::launch::async, [&] { return client->send({.url = url("/together")}); }));
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
}

// Reads a streamed answer with httplib, calling `onData` with all that has
// arrived so far after each piece.
std::string readStream(int port, const std::string& path, const std::function<void(const std::string&)>& onData) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  std::string got;
  auto res = c.Get(path.c_str(), [&](const char* data, size_t n) {
    got.append(data, n);
    onData(got);
    return true;
  });
  if (!res) return "error: " + httplib::to_string(res.error());
  return got;
}

TEST_F(HttpServerTest, StreamFlushesBeforeTheEnd) {
  std::promise<void> firstSeen;
  // Held by the stream too: the client has the whole answer (and this test
  // may end) a moment before the stream's worker is done with it.
  std::shared_future<void> seen = firstSeen.get_future().share();
  server->handle("/stream", [&](const ServerRequest&) {
    ServerResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.stream = [seen](StreamWriter& w) {
      w.write("data: first\n\n");
      w.flush();
      // Only a client that got the first event can let the second go.
      bool got = seen.wait_for(20s) == std::future_status::ready;
      w.write(got ? "data: second\n\n" : "data: never flushed\n\n");
    };
    return r;
  });
  start();
  bool signalled = false;
  std::string body = readStream(server->port(), "/stream", [&](const std::string& got) {
    if (!signalled && got == "data: first\n\n") {
      signalled = true;
      firstSeen.set_value();
    }
  });
  EXPECT_EQ(body, "data: first\n\ndata: second\n\n");
}

TEST_F(HttpServerTest, ShutdownEndsStreamsAndIdleConnections) {
  std::promise<void> started;
  server->handle("/events", [&](const ServerRequest&) {
    ServerResponse r;
    r.stream = [&](StreamWriter& w) {
      w.write("hello\n");
      w.flush();
      started.set_value();
      while (!w.waitStop(60s)) {
      }
      w.write(w.stopping() ? "bye\n" : "not stopping\n");
    };
    return r;
  });
  start();
  // An idle keep-alive connection must not hold the shutdown up either.
  ASSERT_TRUE(client->send({.url = url("/healthz")}));
  auto reader = std::async(std::launch::async, [&] { return readStream(server->port(), "/events", [](auto&) {}); });
  started.get_future().wait();
  auto r = server->shutdown(10s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(reader.get(), "hello\nbye\n");
  auto s = serving.get();
  EXPECT_TRUE(s) << s.error().message();
  auto after = client->send({.url = url("/healthz")});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("connection refused"), std::string::npos) << after.error().message();
}

TEST_F(HttpServerTest, ShutdownReportsDeadline) {
  std::latch entered(1), release(1);
  server->handle("/block", [&](const ServerRequest&) {
    entered.count_down();
    release.wait();
    return ServerResponse::text(200, "late");
  });
  start();
  auto blocked = std::async(std::launch::async, [&] { return client->send({.url = url("/block")}); });
  entered.wait();
  auto r = server->shutdown(50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
  release.count_down();
  // A request running at shutdown still gets its answer.
  auto b = blocked.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->body, "late");
}

// --- hostile and broken clients ------------------------------------------------
//
// What any server behind this interface must do, whatever its design: read
// each request whole within its limits, answer a framing error once and
// close, and keep answering /healthz while slow, idle and oversized clients
// come and go.

using testing::countAnswers;
using testing::RawConn;

// A server with small limits and short time-outs, echoing bodies on /echo
// and counting the requests that reached a handler.
class HttpServerLimitsTest : public HttpServerTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.headerTimeout = 400ms;
    o.requestTimeout = 1500ms;
    o.idleTimeout = 400ms;
    o.maxHeaderBytes = 4096;
    o.maxBodyBytes = 1024;
    useOptions(o);
    server->handle("/echo", [this](const ServerRequest& r) {
      handled++;
      return ServerResponse::text(200, r.method + ":" + r.body);
    });
    start();
  }

  int port() const { return server->port(); }
  std::atomic<int> handled{0};
};

TEST_F(HttpServerLimitsTest, FramingErrorsGetOneAnswerAndTheConnectionCloses) {
  const std::string hello = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::string bytes;
    std::string status;
  };
  const Case cases[] = {
      {"not a request line", "GARBAGE\r\n\r\n", "400"},
      {"garbage after a good request", hello + "GARBAGE\r\n\r\n" + hello, "400"},
      {"two spaces", "GET  /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"unknown method", "BREW /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"unknown version", "GET /healthz HTTP/2.0\r\n\r\n", "400"},
      {"two question marks", "GET /healthz?a?b HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"header without colon", "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", "400"},
      {"space before the colon", "GET /healthz HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
      {"folded header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", "400"},
      {"bare carriage return", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: 1\rX-B: 2\r\n\r\n", "400"},
      {"control character in a value", std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n",
       "400"},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400"},
      {"lengths that disagree",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400"},
      {"length list that disagrees", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!", "400"},
      {"length and chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /healthz "
       "HTTP/1.1\r\nHost: x\r\n\r\n",
       "400"},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "400"},
      {"chunk longer than said",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", "400"},
      {"chunk line past 4 KiB",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(4100, 'e') + "\r\na\r\n",
       "400"},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", "400"},
      {"HTTP/1.1 with two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(c.bytes));
    std::string got = conn.readUntilClosed(5s);
    EXPECT_TRUE(conn.closedByPeer()) << got;
    auto last = got.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos) << got;
    EXPECT_EQ(got.substr(last + 9, 3), c.status) << got;
    // One answer for the error; only a good request before it gets its own.
    EXPECT_EQ(countAnswers(got), c.bytes.starts_with(hello) ? 2 : 1) << got;
  }
  EXPECT_EQ(handled.load(), 1);  // the one good request before the garbage
}

TEST_F(HttpServerLimitsTest, RequestsKeepTheirBoundaries) {
  // Empty lines before a request line, bare line feeds, chunks with an
  // extension and a trailer, "Expect: 100-continue" and a GET body: each
  // request is read exactly, and the next one starts where it ended.
  RawConn conn(port());
  ASSERT_TRUE(
      conn.send("\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                "\nPOST /echo HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n3;x=y\nabc\n2\r\nde\r\n0\r\nT: 1\r\n\r\n"
                "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
                "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  std::string got = conn.readUntil("100 Continue\r\n\r\n", 5s);
  ASSERT_TRUE(
      conn.send("end"
                "DELETE /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  got = conn.readUntilClosed(5s);
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(countAnswers(got), 5) << got;
  for (const char* body : {"POST:ab", "POST:abcde", "GET:", "POST:end", "DELETE:"})
    EXPECT_NE(got.find(std::string("\r\n\r\n") + body), std::string::npos) << body << " in " << got;
  EXPECT_EQ(got.find("400"), std::string::npos) << got;
}

TEST_F(HttpServerLimitsTest, ClientThatClosesItsSendingSideStillGetsItsAnswers) {
  // `printf '...' | nc -N` and some relays shut their writing side once the
  // request is out; every request sent before that is still answered, and
  // then the connection closes.
  RawConn conn(port());
  ASSERT_TRUE(
      conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
  std::string got = conn.readUntilClosed(5s);
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(countAnswers(got), 2) << got;
  EXPECT_NE(got.find("\r\n\r\nPOST:ab"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nGET:"), std::string::npos) << got;
}

TEST_F(HttpServerLimitsTest, OversizedRequestsAreRefusedUnread) {
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", "413"},
      {"length past any integer", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "413"},
      {"chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n1\r\n",
       "413"},
      {"huge chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "413"},
      {"expecting 100-continue",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2048\r\n\r\n", "413"},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"long head",
       "GET /echo HTTP/1.1\r\nHost: x\r\n" + std::string(100, 'X') + ": " + std::string(4096, 'v') + "\r\n\r\n", "431"},
      {"chunk extensions past the framing allowance",
       [] {
         // One-byte chunks, each with a 4,000-byte extension: the lines
         // count, so this is refused long before the body's limit.
         std::string s = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 8; i++) s += "1;" + std::string(4000, 'e') + "\r\na\r\n";
         return s;
       }(),
       "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(c.head));
    // The answer comes before the body is sent, and no 100 Continue first.
    std::string got = conn.readUntilClosed(5s);
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got;
    EXPECT_EQ(countAnswers(got), 1) << got;
  }
  // A body sent anyway is not read to its end: the connection is gone long
  // before 64 MiB could pass.
  RawConn conn(port());
  ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n"));
  std::string chunk(1 << 20, 'x');
  int sent = 0;
  while (sent < 64 && conn.send(chunk)) sent++;
  EXPECT_LT(sent, 64);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerLimitsTest, SlowAndIdleConnectionsAreClosedAfterTheirTimeOuts) {
  using Clock = std::chrono::steady_clock;
  auto closesWithin = [](RawConn& c, std::chrono::milliseconds least) {
    auto t0 = Clock::now();
    c.readUntilClosed(10s);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_GE(took, least - 100ms);
    EXPECT_LT(took, 8s);
  };
  {
    SCOPED_TRACE("silent from the start");
    RawConn c(port());
    closesWithin(c, 300ms);
  }
  {
    SCOPED_TRACE("one byte at a time");
    RawConn c(port());
    std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto t0 = Clock::now();
    std::size_t i = 0;
    while (i < req.size() && c.send(req.substr(i, 1)) && !c.peerHasClosed()) {
      i++;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(i, req.size());  // cut off before the head was whole
    EXPECT_LT(Clock::now() - t0, 8s);
    EXPECT_EQ(countAnswers(c.readUntilClosed(2s)), 0);
  }
  {
    SCOPED_TRACE("idle after a request");
    RawConn c(port());
    ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c.readUntil("{\"ok\":true}\n", 5s).find("200 OK"), std::string::npos);
    closesWithin(c, 300ms);
  }
}

TEST_F(HttpServerLimitsTest, EachRouteHasItsBodyLimit) {
  server->handle("/small", [](const ServerRequest& r) { return ServerResponse::text(200, "small:" + r.body); },
                 {.maxBodyBytes = 16});
  server->handle("/large",
                 [](const ServerRequest& r) { return ServerResponse::text(200, std::to_string(r.body.size())); },
                 {.maxBodyBytes = 4096});
  auto post = [](std::string path, std::size_t n) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head;  // sent first: a refusal comes before the body
    std::string body;
    std::string status;
  };
  const Case cases[] = {
      {"at the route's limit", post("/small", 16), std::string(16, 's'), "200"},
      {"past the route's limit", post("/small", 17), std::string(17, 's'), "413"},
      {"chunks past the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 's') +
           "\r\n1\r\n",
       "s\r\n0\r\n\r\n", "413"},
      {"a route above the server's limit", post("/large", 4096), std::string(4096, 'l'), "200"},
      {"the server's limit elsewhere", post("/echo", 1025), std::string(1025, 'e'), "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(c.head));
    if (c.status == "413") {
      std::string got = conn.readUntilClosed(5s);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
      continue;
    }
    ASSERT_TRUE(conn.send(c.body));
    std::string got = conn.readUntilClosed(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got;
  }
  EXPECT_EQ(handled.load(), 0);
}

// How an answer ends: HTTP/1.0 clients get no chunks and the connection
// closes after their answers unless they asked to keep it; "close" is a
// token in any case.
TEST_F(HttpServerLimitsTest, ConnectionTokensAndHttp10Answers) {
  server->handle("/stream", [](const ServerRequest&) {
    ServerResponse r;
    r.stream = [](StreamWriter& w) {
      w.write("one,");
      w.write("two");
    };
    return r;
  });
  struct Case {
    const char* name;
    std::string bytes;
    int answers;
    bool closed;
    std::string ends;  // the last answer's tail
  };
  const std::string get10 = "GET /echo HTTP/1.0\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.0 stream ends with the connection", "GET /stream HTTP/1.0\r\n\r\n", 1, true,
       "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n\r\none,two"},
      {"HTTP/1.1 stream is chunked", "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1, true,
       "Transfer-Encoding: chunked\r\n\r\n4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n"},
      {"HTTP/1.0 closes after one answer", get10 + get10, 1, true, "charset=utf-8\r\n\r\nGET:"},
      {"HTTP/1.0 keep-alive in any case", "GET /echo HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n" + get10, 2, true,
       "GET:"},
      {"Close among tokens", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n" + get10, 1, true, "GET:"},
      {"keep-alive by default", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 1, false, "GET:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port());
    ASSERT_TRUE(conn.send(c.bytes));
    std::string got = c.closed ? conn.readUntilClosed(5s) : conn.readUntil("GET:", 5s);
    EXPECT_EQ(conn.closedByPeer(), c.closed) << got;
    EXPECT_EQ(countAnswers(got), c.answers) << got;
    EXPECT_TRUE(got.ends_with(c.ends)) << got;
    if (std::string_view(c.name).starts_with("HTTP/1.0")) {
      EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
    }
  }
}

TEST_F(HttpServerTest, ReportsEachAnswerAndBeats) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> beats{0};
  ServerOptions o;
  o.onRequest = [&](std::string_view route, const ServerRequest& r, int status, std::chrono::nanoseconds took) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(route) + " " + r.method + " " + r.path + " " + std::to_string(status));
    EXPECT_GE(took.count(), 0);
  };
  o.onHeartbeat = [&] { beats++; };
  useOptions(o);
  start();
  EXPECT_EQ(testing::rawGetStatus(server->port(), "/healthz", 5s), 200);
  EXPECT_EQ(testing::rawGetStatus(server->port(), "/nowhere", 5s), 404);
  {
    RawConn conn(server->port());
    ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\n\r\n"));
    conn.readUntilClosed(5s);
  }
  std::this_thread::sleep_for(1200ms);
  EXPECT_GE(beats.load(), 2);
  std::lock_guard lock(mu);
  // Each is told on its worker once its answer has gone out, so a client
  // may have its answer, and send the next request, before the report.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/healthz GET /healthz 200", "other GET /healthz 400",
                                            "other GET /nowhere 404"}));
}

// Threaded: many connections at once against the connection bound.
class HttpServerConcurrencyTest : public HttpServerTest {};

TEST_F(HttpServerConcurrencyTest, ConnectionBoundPushesOutWaitersAndTurnsAwayWhenAllRun) {
  ServerOptions o;
  o.maxConnections = 8;
  useOptions(o);
  std::latch entered(8), release(1);
  server->handle("/block", [&](const ServerRequest&) {
    entered.count_down();
    release.wait();
    return ServerResponse::text(200, "released");
  });
  start();
  const int threadsBefore = testing::threadCount();
  // Idle connections far beyond the bound: the oldest are pushed out, and
  // /healthz still gets through each time.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; i++) {
    idle.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_EQ(testing::rawGetStatus(server->port(), "/healthz", 5s), 200);
  std::this_thread::sleep_for(200ms);
  int open = 0;
  for (auto& c : idle) open += c->peerHasClosed() ? 0 : 1;
  EXPECT_LE(open, 8);
  EXPECT_LE(testing::threadCount() - threadsBefore, 8 + 4);

  // Every connection runs a request: a new one gets a 503 at once.
  std::vector<std::future<Result<Response>>> blocked;
  for (int i = 0; i < 8; i++)
    blocked.push_back(
        std::async(std::launch::async, [&] { return newClient({.timeout = 20s})->send({.url = url("/block")}); }));
  entered.wait();
  EXPECT_EQ(testing::rawGetStatus(server->port(), "/healthz", 5s), 503);
  release.count_down();
  for (auto& f : blocked) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "released");
  }
  // A worker hands its connection back a moment after its client has the
  // answer; until then the bound is still reached.
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; status != 200 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    status = testing::rawGetStatus(server->port(), "/healthz", 5s);
  EXPECT_EQ(status, 200);
}

TEST_F(HttpServerConcurrencyTest, HealthzKeepsAnsweringUnderIdleAndSlowClients) {
  // A small copy of bench/hostile_clients: hundreds of idle keep-alive
  // connections and slow senders, while /healthz is asked again and again.
  // The bound only catches a stall; the figures belong to the bench.
  ServerOptions o;
  o.maxConnections = 64;
  o.headerTimeout = 1s;
  useOptions(o);
  start();
  const int threadsBefore = testing::threadCount();
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int t = 0; t < 4; t++)
    slow.emplace_back([&] {
      while (!done) {
        RawConn c(server->port());
        for (char ch : std::string("GET /healthz HTTP/1.1\r\nHost: x\r\n"))
          if (done || !c.send(std::string(1, ch)) || c.peerHasClosed())
            break;
          else
            std::this_thread::sleep_for(20ms);
      }
    });
  std::vector<std::unique_ptr<RawConn>> idle;
  std::chrono::nanoseconds worst{0};
  int answered = 0;
  for (int round = 0; round < 10; round++) {
    for (int i = 0; i < 30; i++) {
      idle.push_back(std::make_unique<RawConn>(server->port()));
      idle.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    auto t0 = std::chrono::steady_clock::now();
    if (testing::rawGetStatus(server->port(), "/healthz", 10s) == 200) answered++;
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    // Pushed-out connections' threads take a moment to end.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(testing::threadCount() - threadsBefore, 64 + 4 + 8);
  }
  done = true;
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered, 10);
  EXPECT_LT(worst, 3s);
}

TEST_F(HttpServerConcurrencyTest, BufferedBodiesHaveATotalBound) {
  ServerOptions o;
  o.maxBodyBytes = 1024;
  o.maxBufferedBytes = 2048;
  useOptions(o);
  server->handle("/echo",
                 [](const ServerRequest& r) { return ServerResponse::text(200, std::to_string(r.body.size())); });
  start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n";
  // Two bodies stall one byte short: they hold the whole bound.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 2; i++) {
    stalled.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(stalled.back()->send(head + std::string(1023, 'b')));
  }
  auto status = [&](const std::string& bytes) {
    RawConn c(server->port());
    if (!c.send(bytes)) return std::string("send failed");
    return c.readUntilClosed(5s).substr(0, 12);
  };
  // The stalled ones are taken by workers a moment after they are sent.
  std::string refused;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       refused != "HTTP/1.1 503" && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
    refused = status("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(refused, "HTTP/1.1 503");
  // Requests without a body still pass.
  EXPECT_EQ(testing::rawGetStatus(server->port(), "/healthz", 5s), 200);
  for (auto& c : stalled) {
    ASSERT_TRUE(c->send("b"));
    std::string got = c->readUntilClosed(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n1024")) << got;
  }
  // The room is given back with the answers.
  EXPECT_EQ(status(head + std::string(1024, 'b')), "HTTP/1.1 200");
}

TEST_F(HttpServerConcurrencyTest, StreamsHaveACapAndHealthzStillAnswers) {
  struct Case {
    const char* name;
    std::size_t maxConnections, reserved, maxStreams;
    int cap;
  };
  const Case cases[] = {
      {"the stream cap", 16, 4, 3, 3},
      {"the reserve for short requests", 6, 4, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.maxConnections = c.maxConnections;
    o.reservedConnections = c.reserved;
    o.maxStreams = c.maxStreams;
    useOptions(o);
    server->handle("/events",
                   [](const ServerRequest&) {
                     ServerResponse r;
                     r.stream = [](StreamWriter& w) {
                       w.write("hello\n");
                       while (!w.waitStop(20ms))
                         if (!w.flush()) return;
                     };
                     return r;
                   },
                   {.stream = true});
    start();
    // Far more streams than connections, as a crowd of readers would open.
    std::vector<std::unique_ptr<RawConn>> readers;
    int streaming = 0, busy = 0;
    for (std::size_t i = 0; i < c.maxConnections * 2; i++) {
      readers.push_back(std::make_unique<RawConn>(server->port()));
      ASSERT_TRUE(readers.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string got = readers.back()->readUntil("\r\n\r\n", 5s);
      if (got.starts_with("HTTP/1.1 200 ")) streaming++;
      if (got.starts_with("HTTP/1.1 503 ")) busy++;
      EXPECT_EQ(testing::rawGetStatus(server->port(), "/healthz", 5s), 200) << i;
    }
    EXPECT_EQ(streaming, c.cap);
    EXPECT_EQ(busy, static_cast<int>(c.maxConnections * 2) - c.cap);
    // A stream that ends gives its place to the next.
    readers.front().reset();
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 5s; status != 200 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      RawConn again(server->port());
      again.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string got = again.readUntil("\r\n\r\n", 5s);
      status = got.starts_with("HTTP/1.1 200 ") ? 200 : 0;
    }
    EXPECT_EQ(status, 200);
    readers.clear();
    auto r = server->shutdown(5s);
    EXPECT_TRUE(r) << r.error().message();
    auto s = serving.get();
    EXPECT_TRUE(s);
  }
}

}  // namespace
}  // namespace brask::http

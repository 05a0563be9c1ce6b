// The HTTP layer: Go-compatible escaping, the libcurl client against fake
// peers (HTTP and HTTPS), and the server's routing, concurrency, streaming
// and shutdown.

#include "core/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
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

// --- server -----------------------------------------------------------------

// A server on 127.0.0.1 at a free port, serving on its own thread.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newServer();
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
  auto seen = firstSeen.get_future();
  server->handle("/stream", [&](const ServerRequest&) {
    ServerResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.stream = [&](StreamWriter& w) {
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

}  // namespace
}  // namespace brask::http

// A scriptable HTTP or HTTPS peer for tests, the base of the fakes of outside
// services: it listens on 127.0.0.1 at a free port, records every request,
// and answers each with what the test set for its method and path.
//
//   brask::fakes::FakeServer srv;                     // or FakeServer(Scheme::https)
//   srv.on("POST", "/api/v1/x", FakeAnswer::json(201, R"({"id":1})"));
//   srv.on("GET", "/slow", FakeAnswer{.status = 200, .delay = 2s});
//   srv.on("*", "/any-method", [](const FakeRequest& r) { return FakeAnswer::text(200, r.body); });
//   ... run the code under test against srv.url() ...
//   auto reqs = srv.requests("POST", "/api/v1/x");
//   EXPECT_EQ(reqs.at(0).header("Authorization"), "token t");
//
// The fake is strict, as a test's expectations are: a request no route
// matches is answered 404 "404 page not found\n" and is a problem, and so is
// a stub set with on() that no request used. verify() tells each problem
// found so far (naming method and path) through reportFakeProblem, a failure
// of the running test in brask_tests, and the destructor verifies once more.
// A test that probes unknown routes on purpose says so with allowUnmatched()
// or answers them itself with setDefault(); a fake's standing routes, which
// a test may leave alone, are set with offer() instead of on(). For HTTPS
// the server presents TestCA::shared()'s certificate; point the client at it
// with SSL_CERT_FILE=TestCA::shared().caFile() before creating it.
// stop() refuses connections from then on and start() serves again on the
// same port; delays end early when the server stops. Every connection
// is served on its own thread and closed after one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace brask::fakes {

struct FakeRequest {
  std::string method;
  std::string path;   // as sent, still escaped, without the query
  std::string query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // "127.0.0.1:PORT" of the client's end
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // The first value of a query parameter, unescaped, or "".
  std::string queryParam(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::chrono::milliseconds delay{0};                        // before answering

  static FakeAnswer json(int status, std::string body);  // application/json
  static FakeAnswer text(int status, std::string body);  // text/plain; charset=utf-8
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

class FakeServer {
 public:
  enum class Scheme { http, https };

  // Starts serving at once. Throws std::runtime_error when it cannot.
  explicit FakeServer(Scheme scheme = Scheme::http);
  // Serves on a given port of 127.0.0.1 (such as 443, for clients that
  // cannot name a port). Throws std::runtime_error when it cannot bind.
  FakeServer(Scheme scheme, int port);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string url() const;
  int port() const { return port_; }

  // The answer to `method` (or "*" for any) on exactly `path`, or on every
  // path below it when `path` ends in "/*". A stub no request used by the
  // time of verify() is a problem.
  void on(std::string method, std::string path, FakeAnswer answer);
  void on(std::string method, std::string path, FakeHandler handler);
  // As on(), for a route a fake always serves: it may go unused.
  void offer(std::string method, std::string path, FakeHandler handler);
  // The answer to requests no route matches; they are no problem then.
  void setDefault(FakeAnswer answer);
  void setDefault(FakeHandler handler);
  // Requests no route matches get the default 404 without being a problem.
  void allowUnmatched();

  // Tells every problem not told yet: each request no route matched
  // ("unmatched request GET /x") and each stub no request used ("unused stub
  // POST /y"). The destructor calls it.
  void verify();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests were recorded; false after `limit`.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `cond` holds over the recorded requests; false after `limit`.
  bool waitFor(const std::function<bool(const std::vector<FakeRequest>&)>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clearRequests();

  // Stops serving and waits for running answers. Idempotent.
  void stop();
  // Serves again on the same port. Throws when the port was taken meanwhile.
  void start();

 private:
  struct Route {
    std::variant<FakeAnswer, FakeHandler> answer;
    bool mayGoUnused = false;
    bool used = false;
  };
  void route(std::string method, std::string path, Route r);
  void handle(const httplib::Request& req, httplib::Response& res);
  FakeAnswer answerFor(const FakeRequest& r);

  Scheme scheme_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = true;
  std::vector<FakeRequest> requests_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::variant<FakeAnswer, FakeHandler> default_;
  bool unmatchedAllowed_ = false;
  std::vector<std::string> unmatched_;  // "GET /x", not yet told
};

// How a program that uses FakeServer hears of a problem verify() found:
// brask_tests fails the running test; other programs define their own.
void reportFakeProblem(const std::string& problem);

}  // namespace brask::fakes

// Who may call each endpoint of the dispatcher and of a listener, over real
// sockets: with the service token and without one, for a client on loopback
// (127.0.0.1) and one elsewhere (played by 127.0.0.2), carrying nothing, a
// wrong bearer, the right one, the relay key or a wrong key.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/wakeup.h"
#include "fakes/fake_slot.h"
#include "identity/api_token.h"
#include "support/raw_http.h"

namespace brask {
namespace {

using namespace std::chrono_literals;

// Both sides start from this one string: rawRequest makes the bearer and the relay key from it,
// and the tests configure the locked service with it, so changing it here keeps the two in step.
constexpr const char* kToken = "endpoint-table-token";
constexpr const char* kLocal = "127.0.0.1";
constexpr const char* kRemote = "127.0.0.2";

enum class Cred { none, wrongBearer, bearer, relayKey, wrongKey, proxiedNone };

struct Case {
  const char* method;
  const char* path;
  const char* client;
  Cred cred;
  int withToken;     // status when the service has a token
  int withoutToken;  // status when it has none
  // GET rows leave this out; rawRequest then sends Content-Length: 0 and no Content-Type.
  const char* body = "";
};

std::string credName(Cred c) {
  // There is no default label, so a compiler that checks enum switches can report an enumerator
  // without a name. The return after the switch covers values outside the enumeration.
  switch (c) {
    case Cred::none: return "nothing";
    case Cred::wrongBearer: return "wrong bearer";
    case Cred::bearer: return "bearer";
    case Cred::relayKey: return "relay key";
    case Cred::wrongKey: return "wrong key";
    case Cred::proxiedNone: return "nothing, through a proxy";
  }
  return "?";
}

// The request as a client sends it, asking the server to close afterwards.
std::string rawRequest(const Case& c) {
  // The relay key is computed here from the token alone, without asking the server for it.
  const identity::serviceAuth auth(kToken);
  std::string target = c.path;
  if (c.cred == Cred::relayKey) target = identity::withRelayKey(target, auth.relayKey());
  // Zeros of the same length as the real key, so the refusal has to come from the key's content
  // and not from its size.
  if (c.cred == Cred::wrongKey) target = identity::withRelayKey(target, std::string(auth.relayKey().size(), '0'));
  std::string req = std::string(c.method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (c.cred == Cred::bearer) req += "Authorization: Bearer " + std::string(kToken) + "\r\n";
  // The right token is still there as a suffix: "not-endpoint-table-token" has to be refused,
  // which a mere substring match would let in.
  if (c.cred == Cred::wrongBearer) req += "Authorization: Bearer not-" + std::string(kToken) + "\r\n";
  if (c.cred == Cred::proxiedNone) req += "X-Forwarded-For: 203.0.113.9\r\n";
  std::string body = c.body;
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

// A server on 127.0.0.1 with the routes `install` registers, serving until
// the end of the scope.
class Serving {
 public:
  // Routes go in before the socket is bound and serving starts, so no request can meet a
  // half-filled server. Port 0 lets the system pick a free port, which port() then reports.
  // serve() runs on a thread of its own because it lasts until shutdown.
  explicit Serving(const std::function<void(http::Server&)>& install) {
    server_ = http::newServer().value();
    install(*server_);
    ok_ = static_cast<bool>(server_->bind("127.0.0.1", 0));
    // The task holds this, so the object has to stay where it was built until the destructor has
    // waited for the task.
    if (ok_) serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  ~Serving() {
    // After a failed bind serving_ has no shared state, and calling wait() on such a future is
    // undefined.
    if (!ok_) return;
    (void)server_->shutdown(5s);
    // shutdown() has to come first, since this wait ends when serve() returns. The server itself
    // is still alive here: members are destroyed after this body.
    serving_.wait();
  }
  // To be checked before port() is used, because a failed bind does not throw and merely leaves
  // this false.
  bool ok() const { return ok_; }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<Result<void>> serving_;
  bool ok_ = false;
};

// Sends the same bytes to both services for each row, from the row's source address. A mismatch
// does not stop the loop, so one run shows all the wrong rows. Posts that get in have real effects
// on the service, and these stay for the checks after the table.
void checkTable(const std::vector<Case>& cases, int portWithToken, int portWithout) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.client + " with " + credName(c.cred));
    const std::string req = rawRequest(c);
    EXPECT_EQ(testing::rawRequestStatus(portWithToken, req, 10s, c.client), c.withToken) << "with a token";
    EXPECT_EQ(testing::rawRequestStatus(portWithout, req, 10s, c.client), c.withoutToken) << "without a token";
  }
}

TEST(ServiceEndpoints, Dispatcher) {
  const char* kFree = R"({"slot":"brask-slot-1"})";
  const char* kOpened = R"({"slot":"brask-slot-1","pr":7})";
  // A push is answered with 200 but wakes no slot: the wakeup counts after the table consist of
  // broadcasts and the later dispatch alone.
  const char* kEvent = R"({"event":"push","repo":"o/r"})";
  const char* kBroadcast = R"({"message":"hello"})";
  // clang-format off
  const std::vector<Case> cases = {
      // The relay's event posts: the bearer or the key, from anywhere.
      {"POST", "/wakeup",          kRemote, Cred::none,        401, 200, kEvent},
      {"POST", "/wakeup",          kLocal,  Cred::none,        401, 200, kEvent},
      {"POST", "/wakeup",          kRemote, Cred::wrongBearer, 401, 200, kEvent},
      {"POST", "/wakeup",          kRemote, Cred::bearer,      200, 200, kEvent},
      {"POST", "/wakeup",          kRemote, Cred::relayKey,    200, 200, kEvent},
      {"POST", "/wakeup",          kRemote, Cred::wrongKey,    401, 200, kEvent},
      {"GET",  "/wakeup",          kRemote, Cred::relayKey,    401, 405},
      // The key grants nothing but posting events.
      {"POST", "/slot/free",       kRemote, Cred::none,        401, 200, kFree},
      {"POST", "/slot/free",       kLocal,  Cred::none,        401, 200, kFree},
      {"POST", "/slot/free",       kRemote, Cred::relayKey,    401, 200, kFree},
      {"POST", "/slot/free",       kRemote, Cred::wrongBearer, 401, 200, kFree},
      {"POST", "/slot/free",       kRemote, Cred::bearer,      200, 200, kFree},
      {"POST", "/slot/opened-pr",  kRemote, Cred::none,        401, 200, kOpened},
      {"POST", "/slot/opened-pr",  kRemote, Cred::relayKey,    401, 200, kOpened},
      {"POST", "/slot/opened-pr",  kRemote, Cred::bearer,      200, 200, kOpened},
      {"GET",  "/slots",           kRemote, Cred::none,        401, 200},
      {"GET",  "/slots",           kLocal,  Cred::none,        401, 200},
      {"GET",  "/slots",           kRemote, Cred::bearer,      200, 200},
      {"GET",  "/queue",           kRemote, Cred::relayKey,    401, 200},
      {"GET",  "/queue",           kLocal,  Cred::bearer,      200, 200},
      {"POST", "/broadcast",       kRemote, Cred::none,        401, 200, kBroadcast},
      {"POST", "/broadcast",       kRemote, Cred::relayKey,    401, 200, kBroadcast},
      {"POST", "/broadcast",       kRemote, Cred::bearer,      200, 200, kBroadcast},
      // Probes carry nothing.
      {"GET",  "/healthz",         kRemote, Cred::none,        200, 200},
      {"GET",  "/healthz",         kRemote, Cred::wrongBearer, 200, 200},
      {"GET",  "/nowhere",         kRemote, Cred::none,        404, 404},
  };
  // clang-format on
  fakes::DispatcherRig open({{"brask-slot-1"}});
  fakes::DispatcherRig locked({{"brask-slot-1"}});
  locked.apiToken = kToken;
  // The rig made its first dispatcher before the token was set, so it is made anew to pick the
  // token up.
  locked.d = locked.restart();
  // The routes hold the dispatcher by reference. Both rigs are therefore declared outside the
  // block with the servers, and outlive them.
  auto install = [](dispatcher::Dispatcher& d) { return [&d](http::Server& s) { d.registerRoutes(s); }; };
  {
    Serving withToken(install(*locked.d));
    Serving without(install(*open.d));
    ASSERT_TRUE(withToken.ok() && without.ok());
    // Two rows pin the order of the checks. GET /wakeup with the relay key gives 401 with a token
    // and 405 without, so access is judged before the method; /nowhere gives 404 on both, so an
    // unknown path asks for no credential.
    checkTable(cases, withToken.port(), without.port());
  }
  // A dispatch: its identity check and its delivery.
  http::ServerRequest comment;
  // HandleWakeup is called directly, past the routes that check the token: this request has no
  // Authorization header and still gets 200 from the locked dispatcher.
  comment.method = "POST";
  comment.body = R"({"event":"issue_comment","repo":"o/r","issue":3,"user":"alice","comment":"/claude fix it"})";
  for (auto* rig : {&locked, &open}) {
    EXPECT_EQ(rig->d->HandleWakeup(comment).status, 200);
    // Delivery goes on in the background after the answer, so the slot's counters are read once
    // the tasks are done.
    rig->d->waitTasks();
    // One probe in total: the dispatch asks the slot for its health once, and nothing in the table
    // did, broadcasts included.
    EXPECT_EQ(rig->slot("brask-slot-1").healthzCalls(), 1);
  }
  EXPECT_EQ(locked.slot("brask-slot-1").wakeups().size(), 2u);  // one broadcast got in, and the dispatch
  EXPECT_EQ(open.slot("brask-slot-1").wakeups().size(), 4u);    // three did

  // Every call the dispatcher made to the slot carried its bearer, and none
  // without a token.
  auto calls = locked.slot("brask-slot-1").authorizations();
  // Two wakeups and one health probe.
  EXPECT_EQ(calls.size(), 3u);
  for (const auto& a : calls) EXPECT_EQ(a, std::string("Bearer ") + kToken);
  calls = open.slot("brask-slot-1").authorizations();
  // Four wakeups and one health probe. Another broadcast row that gets in would raise these totals
  // and the wakeup counts above.
  EXPECT_EQ(calls.size(), 5u);
  for (const auto& a : calls) EXPECT_EQ(a, "");
}

TEST(ServiceEndpoints, Listener) {
  const char* kEvent = R"({"event":"issue_comment","comment":"hi"})";
  // clang-format off
  const std::vector<Case> cases = {
      {"POST", "/wakeup",   kRemote, Cred::none,        401, 200, kEvent},
      {"POST", "/wakeup",   kLocal,  Cred::none,        401, 200, kEvent},
      {"POST", "/wakeup",   kRemote, Cred::wrongBearer, 401, 200, kEvent},
      {"POST", "/wakeup",   kRemote, Cred::bearer,      200, 200, kEvent},
      {"POST", "/wakeup",   kRemote, Cred::relayKey,    200, 200, kEvent},
      {"POST", "/wakeup",   kRemote, Cred::wrongKey,    401, 200, kEvent},
      {"GET",  "/wakeup",   kRemote, Cred::relayKey,    401, 405},
      // Its events carry slot tokens: this host reads them, or the bearer.
      {"GET",  "/pending",  kLocal,  Cred::none,        200, 200},
      {"GET",  "/pending",  kLocal,  Cred::proxiedNone, 401, 403},
      {"GET",  "/pending",  kRemote, Cred::none,        401, 403},
      {"GET",  "/pending",  kRemote, Cred::wrongBearer, 401, 403},
      {"GET",  "/pending",  kRemote, Cred::relayKey,    401, 403},
      {"GET",  "/pending",  kRemote, Cred::bearer,      200, 403},
      {"GET",  "/thoughts", kLocal,  Cred::none,        200, 200},
      {"GET",  "/thoughts", kRemote, Cred::none,        401, 200},
      {"GET",  "/thoughts", kRemote, Cred::relayKey,    401, 200},
      {"GET",  "/thoughts", kRemote, Cred::bearer,      200, 200},
      {"GET",  "/healthz",  kRemote, Cred::none,        200, 200},
      {"GET",  "/healthz",  kRemote, Cred::wrongBearer, 200, 200},
  };
  // clang-format on
  auto install = [](const identity::serviceAuth& auth) {
    // Captured by value, because the caller passes a temporary.
    return [auth](http::Server& s) {
      // Each server gets its own queue and listener, so an event posted to one does not show up in
      // the other's /pending.
      auto pending = std::make_shared<agent::pendingQueue>(agent::kPendingTTL, systemNow);
      auto listener = std::make_shared<agent::wakeupListener>(
          agent::wakeupListener::Config{.slot = "endpoint-table-no-such-slot"}, pending, [](std::string_view) {},
          nullptr);
      agent::registerWakeupRoutes(s, listener, auth);
    };
  };
  Serving withToken(install(identity::serviceAuth(kToken)));
  Serving without(install(identity::serviceAuth()));
  ASSERT_TRUE(withToken.ok() && without.ok());
  // Without a token the two reading routes differ: /pending turns away a remote client with 403
  // even when it sends a bearer, as there is no token to match it against, while /thoughts answers
  // 200 to anyone.
  checkTable(cases, withToken.port(), without.port());
}

}  // namespace
}  // namespace brask

// The Matrix sync loop against a scripted homeserver on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_matrix.h"
#include "fakes/fake_server.h"
#include "matrix/sync.h"
#include "support/raw_http.h"

namespace brask::matrix {
namespace {

using fakes::FakeMatrix;
using fakes::RecordedRequest;
using fakes::syncBody;
using fakes::textEvent;
using Msg = std::array<std::string, 3>;  // room, sender, body

// The account that the fake's whoami reports. Passing it to make() spares the syncer that request,
// while an empty ID makes it ask.
const std::string kMe = "@bot:example.org";

// A test queues answers with pushSync, calls make() and start(), waits for a later sync request,
// and stops the loop before it judges the results. The loop runs on thread_ while the test thread
// reads msgs_, logs_ and result_, so all three are used under mu_.
class MatrixSyncTest : public ::testing::Test {
 protected:
  // A syncer on the fake, whose client is given the URL with a trailing slash
  // as the services' flags may carry it.
  matrixSyncer& make(std::string mxid, bool watchAll) {
    // Assigning destroys the earlier syncer, so a running loop must be stopped before make() is
    // called again. msgs_ and logs_ are not cleared and go on collecting.
    syncer_ = newMatrixSyncer(newMatrixSyncClient(hs_.url() + "//", "tok"), std::move(mxid), watchAll,
                              [this](const std::string& room, const std::string& sender, const std::string& body) {
                                std::lock_guard lock(mu_);
                                msgs_.push_back({room, sender, body});
                              });
    // Set before start(), so the loop's first lines are caught too. Each line is copied into a
    // string, because the view need not outlive the call.
    syncer_->logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    return *syncer_;
  }

  void start() {
    // Run is called before mu_ is taken. The callbacks lock mu_ while Run is going on, and
    // std::mutex can't be locked twice by one thread, so holding it here would hang on the first
    // message.
    thread_ = std::jthread([this](std::stop_token st) {
      auto r = syncer_->Run(st);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
    });
  }

  // Once the loop asks for sync number n (counting from 1), it has handled
  // every answer before it.
  void waitSyncRequests(std::size_t n) {
    // Only the sync path is counted, so whoami and join requests don't shift n. With k scripted
    // answers a test waits for k + 1. A failed ASSERT returns from this helper alone, and the test
    // itself carries on.
    ASSERT_TRUE(hs_.waitFor([n](const std::vector<RecordedRequest>& reqs) {
      std::size_t count = 0;
      for (const auto& r : reqs) count += r.path == "/_matrix/client/v3/sync";
      return count >= n;
    })) << "the loop did not reach sync "
        << n;
  }

  // Joins before it reads result_, which the thread writes as its last act. It can be called once
  // per start(), since joining a thread that isn't joinable throws. A loop ended by the stop is
  // expected to report success.
  Result<void> stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return result_;
  }

  // Returns a copy made under the lock, so the caller can compare it after the lock is released.
  std::vector<Msg> msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Reads the fake's record and not the fixture's, so it takes no mu_. The queries show which
  // since token each sync carried.
  std::vector<std::string> syncQueries() {
    std::vector<std::string> out;
    for (const auto& r : hs_.requestsTo("/_matrix/client/v3/sync")) out.push_back(r.query);
    return out;
  }

  FakeMatrix hs_{"tok", kMe};
  // Guards msgs_, logs_ and result_.
  std::mutex mu_;
  std::vector<Msg> msgs_;
  std::vector<std::string> logs_;
  Result<void> result_;
  std::unique_ptr<matrixSyncer> syncer_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The first sync only sets the starting point: its messages are dropped, but its token s1 becomes
// the next since and its joined room !a:x is watched from then on, even though watchAll is false.
TEST_F(MatrixSyncTest, SkipsHistoryAndDeliversNewMessages) {
  hs_.pushSync(200, syncBody("s1", {{"!a:x", {textEvent("@alice:x", "old request")}}}));
  hs_.pushSync(200, syncBody("s2", {{"!a:x", {textEvent("@alice:x", "hello"), textEvent("@bob:x", "second")}}}));
  make("", false);
  start();
  waitSyncRequests(3);
  ASSERT_TRUE(stop());

  EXPECT_EQ(msgs(), (std::vector<Msg>{{"!a:x", "@alice:x", "hello"}, {"!a:x", "@bob:x", "second"}}));
  auto reqs = hs_.requests();
  // One whoami and three syncs at the least. The loop may ask again before the stop takes effect,
  // so the exact number isn't fixed.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/_matrix/client/v3/account/whoami");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
  auto queries = syncQueries();
  EXPECT_EQ(queries[0], "timeout=8000");
  EXPECT_EQ(queries[1], "since=s1&timeout=8000");
  EXPECT_EQ(queries[2], "since=s2&timeout=8000");
  auto l = logs();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "matrix sync: running as @bot:example.org");
  EXPECT_EQ(l[1], "matrix sync: initial sync complete, entering loop");
}

TEST_F(MatrixSyncTest, FiltersSendersTypesAndRooms) {
  hs_.pushSync(200, syncBody("s1", {{"!a:x", {}}}));
  const std::string notice = textEvent("@alice:x", "a notice", "m.notice");
  // Of all these events only "wanted" passes. The rest are the bot's own message, an unlisted
  // sender, a reaction, a notice, an empty body, a content that is no object, a numeric body, and
  // a message in a room the first sync didn't list.
  hs_.pushSync(
      200,
      syncBody("s2", {{"!a:x",
                       {textEvent(kMe, "my own reply"), textEvent("@eve:x", "let me in"),
                        R"({"type":"m.reaction","sender":"@eve:x","content":{}})", notice, textEvent("@alice:x", ""),
                        R"({"type":"m.room.message","sender":"@alice:x","content":"text"})",
                        R"({"type":"m.room.message","sender":"@alice:x","content":{"msgtype":"m.text","body":7}})",
                        textEvent("@alice:x", "wanted")}},
                      {"!later:x", {textEvent("@alice:x", "not watched yet")}}}));
  auto& s = make(kMe, false);
  // The bot's own ID is allowed on purpose, so its reply has to be dropped for being its own and
  // not for being unlisted.
  s.SetAllowedSenders({"@alice:x", kMe});
  start();
  waitSyncRequests(3);
  // A room added from another thread, as the listener's HTTP handlers do.
  std::thread([&] { s.AddRoom("!later:x"); }).join();
  // Queued only after the thread that adds the room has been joined; pushed earlier, s3 could be
  // handled while !later:x is still unwatched.
  hs_.pushSync(200, syncBody("s3", {{"!later:x", {textEvent("@alice:x", "now watched")}}}));
  // s3 is handed out at sync 3 or later, so waiting for 5 and not 4 leaves room for one sync
  // answered without it.
  waitSyncRequests(5);
  ASSERT_TRUE(stop());

  EXPECT_EQ(msgs(), (std::vector<Msg>{{"!a:x", "@alice:x", "wanted"}, {"!later:x", "@alice:x", "now watched"}}));
  EXPECT_TRUE(hs_.requestsTo("/_matrix/client/v3/account/whoami").empty());
  auto l = logs();
  // Eve sent two events, a message and a reaction, but a single line is logged.
  EXPECT_EQ(std::count(l.begin(), l.end(), "matrix sync: dropping message from unlisted sender @eve:x"), 1);
}

// !new:x is missing from the first sync, so with watchAll false its message would be skipped, as
// the one in !later:x is above.
TEST_F(MatrixSyncTest, WatchAllDeliversEveryJoinedRoom) {
  hs_.pushSync(200, syncBody("s1"));
  hs_.pushSync(200, syncBody("s2", {{"!new:x", {textEvent("@carol:x", "hi")}}}));
  make(kMe, true);
  start();
  waitSyncRequests(3);
  ASSERT_TRUE(stop());
  EXPECT_EQ(msgs(), (std::vector<Msg>{{"!new:x", "@carol:x", "hi"}}));
}

TEST_F(MatrixSyncTest, AcceptsInvites) {
  // The blanks around this JSON must be gone from the error logged below.
  hs_.setJoin("!no:x", 403, R"( {"errcode":"M_FORBIDDEN"} )");
  // The '#' in the first ID checks the escaping in the join path, where it has to appear as %23.
  hs_.pushSync(200, syncBody("s1", {}, {"!inv#1:x", "!no:x"}));
  hs_.pushSync(200, syncBody("s2", {}, {"!inv2:x"}));
  // A room is watched only once its join has succeeded. All three rooms appear as joined here, yet
  // the message in !no:x, whose join was refused, must not be delivered.
  hs_.pushSync(200, syncBody("s3", {{"!inv#1:x", {textEvent("@a:x", "one")}},
                                    {"!inv2:x", {textEvent("@a:x", "two")}},
                                    {"!no:x", {textEvent("@a:x", "three")}}}));
  make(kMe, false);
  start();
  waitSyncRequests(4);
  ASSERT_TRUE(stop());

  auto got = msgs();
  // Sorted so that the test doesn't depend on the order in which the rooms of one sync are
  // delivered.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Msg>{{"!inv#1:x", "@a:x", "one"}, {"!inv2:x", "@a:x", "two"}}));
  auto joins = hs_.requestsTo("/_matrix/client/v3/join/");
  // One per invite: the refused join is not tried again in the later syncs.
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[0].method, "POST");
  EXPECT_EQ(joins[0].path, "/_matrix/client/v3/join/%21inv%231:x");
  EXPECT_EQ(joins[0].body, "{}");
  EXPECT_EQ(joins[0].header("Content-Type"), "application/json");
  EXPECT_EQ(joins[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(joins[2].path, "/_matrix/client/v3/join/%21inv2:x");
  // The whole log is compared. It shows that a refused join doesn't end the start, since the loop
  // is entered after it, and that invites found by the first sync are called pending while later
  // ones are not.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "matrix sync: running as @bot:example.org",
                        "matrix sync: accepting pending invite to !inv#1:x",
                        "matrix sync: accepting pending invite to !no:x",
                        "matrix sync: join !no:x failed: Matrix POST "
                        "/_matrix/client/v3/join/%21no:x: HTTP 403: {\"errcode\":\"M_FORBIDDEN\"}",
                        "matrix sync: initial sync complete, entering loop",
                        "matrix sync: accepting invite to !inv2:x",
                    }));
}

// An invitation as the homeserver shows it: the invited user's membership
// event, sent by the inviter, in the room's stripped state.
std::string inviteSync(const std::string& nextBatch, const std::vector<std::pair<std::string, std::string>>& invites) {
  // Made an object explicitly, because a default json is null and would be written as null if
  // there were no invites.
  nlohmann::json invite = nlohmann::json::object();
  for (const auto& [room, inviter] : invites) {
    nlohmann::json member = {
        {"type", "m.room.member"}, {"state_key", kMe}, {"sender", inviter}, {"content", {{"membership", "invite"}}}};
    // A decoy placed ahead of the real event: someone else's membership, sent by the allowed
    // @op:x. Code that took the first membership event without matching state_key would accept
    // Eve's invites.
    nlohmann::json other = {{"type", "m.room.member"},
                            {"state_key", "@someone:x"},
                            {"sender", "@op:x"},
                            {"content", {{"membership", "invite"}}}};
    // A braced list becomes an object only if each element is a pair that starts with a string, so
    // events, which holds two objects and a string, stays an array. The string is no event and has
    // to be skipped without failing the sync.
    invite[room] = {{"invite_state", {{"events", {other, member, "junk"}}}}};
  }
  return nlohmann::json{{"next_batch", nextBatch}, {"rooms", {{"invite", invite}}}}.dump();
}

TEST_F(MatrixSyncTest, AllowedSendersAloneCanInviteWhenAsked) {
  hs_.pushSync(200, inviteSync("s1", {{"!good:x", "@op:x"}, {"!bad:x", "@eve:x"}}));
  hs_.pushSync(200, inviteSync("s2", {{"!late:x", "@eve:x"}}));
  // Eve writes in a room that was joined on an allowed invite, so her message has to be stopped by
  // the sender check on each message.
  hs_.pushSync(200, syncBody("s3", {{"!good:x", {textEvent("@eve:x", "!claude rm -rf"), textEvent("@op:x", "ok")}}}));
  auto& s = make(kMe, true);
  s.SetAllowedSenders({"@op:x"});
  s.joinOnlyAllowedInviters = true;
  start();
  waitSyncRequests(4);
  ASSERT_TRUE(stop());

  auto joins = hs_.requestsTo("/_matrix/client/v3/join/");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].path, "/_matrix/client/v3/join/%21good:x");
  EXPECT_EQ(msgs(), (std::vector<Msg>{{"!good:x", "@op:x", "ok"}}));
  auto l = logs();
  for (const char* want : {"matrix sync: ignoring pending invite to !bad:x from unlisted sender @eve:x",
                           "matrix sync: ignoring invite to !late:x from unlisted sender @eve:x",
                           "matrix sync: dropping message from unlisted sender @eve:x"})
    EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want;

  // Without the restriction asked for, every invitation is joined as before.
  auto& open = make(kMe, true);
  // The list of senders alone doesn't restrict invites. joinOnlyAllowedInviters is left at its
  // default here, so Eve's invite to !bad:x is accepted.
  open.SetAllowedSenders({"@op:x"});
  hs_.pushSync(200, inviteSync("s4", {{"!bad:x", "@eve:x"}}));
  start();
  // The fake counts over both loops, and the first one accounts for at least four of these syncs.
  waitSyncRequests(6);
  ASSERT_TRUE(stop());
  // One join from each loop: !good:x before and !bad:x now.
  EXPECT_EQ(hs_.requestsTo("/_matrix/client/v3/join/").size(), 2u);
}

// The failures are an HTTP status and a body that isn't JSON. Neither moves the position, so
// since=s1 is sent three times, once after the initial sync and once after each failure, and the
// message in s2 is not lost.
TEST_F(MatrixSyncTest, RetriesFailedSyncsWithTheSameToken) {
  hs_.pushSync(200, syncBody("s1", {{"!a:x", {}}}));
  hs_.pushSync(502, "  bad gateway\n");
  hs_.pushSync(200, "{not json");
  hs_.pushSync(200, syncBody("s2", {{"!a:x", {textEvent("@a:x", "after the outage")}}}));
  auto& s = make(kMe, false);
  // Keeps the test short, and is also the value printed as 10ms in the log lines below.
  s.retryDelay = std::chrono::milliseconds(10);
  start();
  waitSyncRequests(5);
  ASSERT_TRUE(stop());

  EXPECT_EQ(msgs(), (std::vector<Msg>{{"!a:x", "@a:x", "after the outage"}}));
  auto queries = syncQueries();
  // Has to be an ASSERT, since begin() + 5 on a shorter vector is undefined.
  ASSERT_GE(queries.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(queries.begin(), queries.begin() + 5),
            (std::vector<std::string>{"timeout=8000", "since=s1&timeout=8000", "since=s1&timeout=8000",
                                      "since=s1&timeout=8000", "since=s2&timeout=8000"}));
  auto l = logs();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[2],
            "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 502: bad gateway — "
            "retrying in 10ms");
  EXPECT_TRUE(l[3].starts_with("matrix sync: sync error: parsing sync response: ")) << l[3];
  EXPECT_TRUE(l[3].ends_with(" — retrying in 10ms")) << l[3];
}

// An error inside the loop is retried, but one before it, from whoami or the first sync, ends Run
// with a message that names the step.
TEST_F(MatrixSyncTest, StartFailuresEndRun) {
  struct Case {
    const char* name;
    std::string mxid;
    int whoamiStatus;
    int syncStatus;
    const char* want;
  } cases[] = {
      {"whoami refused", "", 500, 200, "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 500: down"},
      {"initial sync refused", kMe, 200, 500, "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 500: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh fake, so the count of sync requests starts at zero.
    FakeMatrix hs("tok", kMe);
    if (c.whoamiStatus != 200) hs.setWhoami(c.whoamiStatus, " down\n");
    hs.pushSync(c.syncStatus, c.syncStatus == 200 ? syncBody("s1") : "down");
    auto s = newMatrixSyncer(newMatrixSyncClient(hs.url(), "tok"), c.mxid, true, nullptr);
    // A default stop_token can never be asked to stop, so Run has to return by itself. It runs on
    // the test's own thread, and a retry here would hang the test.
    auto r = s->Run(std::stop_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // No retry of a failed start.
    EXPECT_LE(hs.requestsTo("/_matrix/client/v3/sync").size(), 1u);
  }

  FakeMatrix hs("tok", kMe);
  // The fake accepts "tok" alone, so whoami is answered with 401 and its JSON body is quoted in
  // the error.
  auto s = newMatrixSyncer(newMatrixSyncClient(hs.url(), "wrong"), "", true, nullptr);
  auto r = s->Run(std::stop_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})");
}

TEST_F(MatrixSyncTest, StopEndsTheRetryPause) {
  hs_.pushSync(200, syncBody("s1"));
  hs_.pushSync(500, "down");
  auto& s = make(kMe, true);
  s.retryDelay = std::chrono::hours(1);
  std::stop_source source;
  // Started with std::async and not start(), because a future can be waited on with a time limit
  // and a thread can't.
  auto done = std::async(std::launch::async, [&] { return s.Run(source.get_token()); });
  // The second sync is the one answered with 500, so after it the loop goes into its hour-long
  // pause.
  ASSERT_TRUE(hs_.waitForSyncs(2));
  source.request_stop();
  // An hour-long pause that ignored the stop would never finish here.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // The stop ends Run; it must not merely cut the pause short and let a third sync go out.
  EXPECT_EQ(hs_.requestsTo("/_matrix/client/v3/sync").size(), 2u);
}

TEST(MatrixSyncParse, ResponseShapes) {
  auto r = parseSyncResponse(
      R"({"next_batch":"n9","rooms":{"join":{"!r:x":{"timeline":{"events":[{"type":"m.room.message","sender":"@a:x","content":{"msgtype":"m.text","body":"b"}}]}}},"invite":{"!i:x":{}},"leave":{}},"account_data":{}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->nextBatch, "n9");
  ASSERT_EQ(r->join.size(), 1u);
  EXPECT_EQ(r->join[0].first, "!r:x");
  ASSERT_EQ(r->join[0].second.size(), 1u);
  EXPECT_EQ(r->join[0].second[0].sender, "@a:x");
  // An invite counts by its room ID alone, even when its object is empty. The leave section and
  // account_data are accepted and ignored.
  EXPECT_EQ(r->invite, std::vector<std::string>{"!i:x"});

  // An answer without rooms is valid, as when nothing has happened, and gives two empty lists.
  auto empty = parseSyncResponse(R"({"next_batch":"n1"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->join.empty() && empty->invite.empty());

  // Empty input, an array at the top, a numeric token and an array in place of the join object.
  // All have to come back as an error with the same prefix and not as an exception.
  for (const char* bad : {"", "[1]", R"({"next_batch":5})", R"({"rooms":{"join":[]}})"}) {
    SCOPED_TRACE(bad);
    auto e = parseSyncResponse(bad);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message().starts_with("parsing sync response: ")) << e.error().message();
  }
}

// The homeserver gone for many retry cycles (connections refused): each
// failure is logged, the loop keeps its one thread, and it picks up where it
// was once the server is back.
TEST(MatrixSyncOutage, HomeserverDownCostsNoThreadsAndTheLoopResumes) {
  fakes::FakeServer hs;
  std::atomic<int> syncs{0};
  // The first answer gives s0 and later ones s1, so the loop moves past its initial position
  // before the outage. The counter is atomic because the handler need not run on the test's
  // thread.
  hs.on("GET", "/_matrix/client/v3/sync", [&](const fakes::FakeRequest&) {
    return fakes::FakeAnswer::json(200, syncBody(++syncs == 1 ? "s0" : "s1", {{"!r:x", {}}}));
  });
  std::mutex mu;
  std::vector<Msg> got;
  std::vector<std::string> lines;
  auto syncer = newMatrixSyncer(newMatrixSyncClient(hs.url(), "tok"), kMe, true,
                                [&](const std::string& room, const std::string& sender, const std::string& body) {
                                  std::lock_guard lock(mu);
                                  got.push_back({room, sender, body});
                                });
  syncer->retryDelay = std::chrono::milliseconds(5);
  syncer->logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  // Counts refused connections only, so a sync cut off in some other way as the server stops is
  // left out.
  auto errors = [&] {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("matrix sync: sync error: ") && l.find("connection refused") != std::string::npos;
    });
  };
  // Declared after everything the loop uses, so if an ASSERT returns early the jthread is stopped
  // and joined while the syncer, the mutex and the vectors still exist.
  std::jthread loop([&](std::stop_token st) { (void)syncer->Run(st); });
  // By the third request the loop has taken in the second answer and holds s1, the token that the
  // restarted server looks for.
  ASSERT_TRUE(hs.waitForRequests(3));
  hs.stop();
  // Measured after the server has stopped and before the long run of retries. A thread left behind
  // by each failure would put the later count some 200 higher.
  const int threads = testing::threadCount();
  // Two hundred pauses of 5 ms come to about one second, so the limit is there for a loop that has
  // stopped retrying.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (errors() < 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(errors(), 200);
  EXPECT_LE(testing::threadCount(), threads);
  // Back, answering the since token the loop kept through the outage.
  hs.on("GET", "/_matrix/client/v3/sync", [&](const fakes::FakeRequest& r) {
    if (r.queryParam("since") == "s1")
      return fakes::FakeAnswer::json(200, syncBody("back", {{"!r:x", {textEvent("@a:x", "after the outage")}}}));
    return fakes::FakeAnswer::json(200, syncBody("back", {}));
  });
  // The server has to return at the same URL, since the syncer's client was built with it.
  hs.start();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto delivered = [&] {
    std::lock_guard lock(mu);
    return !got.empty();
  };
  while (!delivered() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loop.request_stop();
  // Comes after the stop request, so a sync that is broken off here finds the stop already set.
  syncer->client.http->cancel();
  loop.join();
  // Taken only after the join: the loop's callbacks need mu_ too, so holding it earlier could keep
  // the thread from ever finishing.
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<Msg>{{"!r:x", "@a:x", "after the outage"}}));
}

}  // namespace
}  // namespace brask::matrix

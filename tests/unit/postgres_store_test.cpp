// The dispatcher's shared record against a real PostgreSQL: the schema,
// the lease and its fencing, reservations, commits, events, acknowledgements,
// the sync position, and a server that goes away and comes back.

#include <gtest/gtest.h>
#include <postgresql/libpq-fe.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dispatcher/state.h"
#include "dispatcher/store.h"
#include "support/postgres.h"
#include "support/process.h"

namespace brask::dispatcher {
namespace {

using namespace std::chrono_literals;
using testing::postgresExec;

std::unique_ptr<Store> openOK(const std::string& url) {
  auto s = openStore(url);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// A state as the state file writes it: text that compares every field.
std::string encoded(const Result<dispatcherState>& st) {
  if (!st) return "error: " + st.error().message();
  auto e = encodeState(*st);
  return e ? *e : "error: " + e.error().message();
}

// What one value of a query says, read on a connection of the test's own.
std::string queryOne(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string out = "error";
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

timefmt::Time at(std::string_view text) { return *timefmt::parseRFC3339(text); }

queuedWork request(std::string repo, std::int64_t issue, std::string intent = "fix it") {
  wakeupEvent e;
  e.Event = "issue_comment";
  e.Repo = std::move(repo);
  e.Issue = issue;
  e.Title = "Title of " + std::to_string(issue);
  e.User = "alice";
  e.Comment = "/claude " + intent;
  return {e, std::move(intent)};
}

// Takes the lease for `holder`: its epoch, or 0 after a test failure.
std::int64_t lead(Store& s, const std::string& holder, std::chrono::milliseconds ttl) {
  auto e = s.acquire(holder, ttl);
  EXPECT_TRUE(e && *e) << holder << (e ? " found the lease held" : ": " + e.error().message());
  return e && *e ? **e : 0;
}

// A database migrated for slots a and b, and a store on it.
struct storeFixture {
  std::string url;
  std::unique_ptr<Store> store;
  explicit storeFixture(std::string u) : url(std::move(u)), store(openOK(url)) {
    if (store) {
      EXPECT_TRUE(store->migrate({"a", "b"}));
    }
  }
  Store& operator*() { return *store; }
  Store* operator->() { return store.get(); }
};

TEST(PostgresStoreSchema, MigrationsApplyOnceWhenRunTwiceAndSideBySide) {
  BRASK_POSTGRES_URL(url);
  auto a = openOK(url);
  auto b = openOK(url);
  ASSERT_TRUE(a && b);
  Result<void> ra, rb;
  std::thread t([&] { ra = a->migrate({"slot-1", "slot-2"}); });
  rb = b->migrate({"slot-2", "slot-3"});
  t.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  ASSERT_TRUE(a->migrate({"slot-1"}));
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_migrations"), "1");
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_lease"), "1");
  auto st = a->snapshot();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(st->Slots.size(), 3u);
  for (const auto& [name, s] : st->Slots) {
    EXPECT_EQ(s.Status, "free") << name;
    EXPECT_TRUE(s.AssignedAt.isZero()) << name;
  }
  EXPECT_TRUE(st->Queue.empty());
}

TEST(PostgresStoreLease, HeldRefusedExpiredTakenReleasedHandedOverAtOnce) {
  BRASK_POSTGRES_URL(url);
  storeFixture a(url);
  auto b = openOK(url);
  ASSERT_TRUE(a.store && b);

  const std::int64_t e1 = lead(*a, "a", 400ms);
  ASSERT_NE(e1, 0);
  auto refused = b->acquire("b", 400ms);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "taken while held";
  EXPECT_TRUE(*a->renew("a", e1, 400ms));

  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(*a->renew("a", e1, 400ms)) << "an expired lease is not renewed";
  const std::int64_t e2 = lead(*b, "b", 10s);
  ASSERT_NE(e2, 0);
  EXPECT_GT(e2, e1);
  EXPECT_FALSE(*a->renew("a", e1, 10s)) << "the former holder's epoch is over";
  ASSERT_TRUE(a->release("a", e1));  // not the holder: nothing happens
  EXPECT_FALSE(*a->acquire("a", 10s));

  // A waiter is woken by the release well before its time-out, and takes
  // the lease at once.
  ASSERT_TRUE(a->waitNotice(0ms));  // whatever came before
  Result<void> waited;
  std::chrono::steady_clock::duration took{};
  std::thread waiter([&] {
    auto t0 = std::chrono::steady_clock::now();
    waited = a->waitNotice(20s);
    took = std::chrono::steady_clock::now() - t0;
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(b->release("b", e2));
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_LT(took, 5s);
  const std::int64_t e3 = lead(*a, "a", 10s);
  ASSERT_NE(e3, 0);
  EXPECT_GT(e3, e2);

  // Nothing announced: the wait lasts its time-out.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->waitNotice(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST(PostgresStoreLease, StoredEventWakesTheWaiter) {
  BRASK_POSTGRES_URL(url);
  storeFixture leader(url);
  auto replica = openOK(url);
  ASSERT_TRUE(leader.store && replica);
  std::chrono::steady_clock::duration took{};
  std::thread waiter([&] {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(leader->waitNotice(20s));
    took = std::chrono::steady_clock::now() - t0;
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(replica->addEvent("wakeup", "{}"));
  waiter.join();
  EXPECT_LT(took, 5s);
}

// Every change a leader makes, under an epoch that is no longer the lease's
// (taken over, or expired with nobody else), fails as a conflict and
// changes nothing.
TEST(PostgresStoreFencing, FormerLeaderChangesNothing) {
  BRASK_POSTGRES_URL(url);
  storeFixture old(url);
  auto next = openOK(url);
  ASSERT_TRUE(old.store && next);
  const std::int64_t e1 = lead(*old, "old", 300ms);
  ASSERT_NE(e1, 0);
  const std::int64_t stale = e1;
  ASSERT_TRUE(old->addEvent("wakeup", R"({"event":"issue_comment"})"));
  ASSERT_TRUE(old->commit(stale, {}, {{0, "a", "o/r", 1, "pending ack"}}));
  auto acks = old->pendingAcks(stale);
  ASSERT_TRUE(acks && acks->size() == 1);
  const std::int64_t ackID = acks->front().ID;
  std::this_thread::sleep_for(500ms);

  dispatcherState busy;
  busy.Slots["a"] = {"busy", 7, "o/r", at("2026-01-02T03:04:05.5+01:00"), 0};
  busy.Queue.push_back(request("o/r", 8));
  const std::string before = encoded(old->snapshot());

  const std::vector<std::pair<std::string, std::function<Result<void>()>>> ops = {
      {"commit",
       [&]() -> Result<void> {
         BRASK_TRY(old->commit(stale, busy, {{0, "a", "o/r", 7, "x"}}));
         return {};
       }},
      {"markHandled", [&] { return old->markHandled(stale, 1); }},
      {"reserve",
       [&]() -> Result<void> {
         BRASK_TRY(old->reserve(stale, "a", 10s));
         return {};
       }},
      {"unreserve", [&] { return old->unreserve(stale, "a"); }},
      {"pendingEvents",
       [&]() -> Result<void> {
         BRASK_TRY(old->pendingEvents(stale, 10));
         return {};
       }},
      {"pendingAcks",
       [&]() -> Result<void> {
         BRASK_TRY(old->pendingAcks(stale));
         return {};
       }},
      {"ackPosted", [&] { return old->ackPosted(stale, ackID); }},
      {"addSyncEvents", [&] { return old->addSyncEvents(stale, "s_9", {R"({"body":"!claude x"})"}); }},
  };
  for (bool takenOver : {false, true}) {
    if (takenOver) {
      const std::int64_t e2 = lead(*next, "next", 10s);
      ASSERT_NE(e2, 0);
    }
    for (const auto& [name, op] : ops) {
      auto r = op();
      ASSERT_FALSE(r) << name << (takenOver ? " after a takeover" : " after expiry");
      EXPECT_EQ(r.error().kind(), ErrorKind::conflict) << name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(encoded(next->snapshot()), before);
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_events WHERE handled_at IS NULL"), "1");
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_events"), "1");
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_acks"), "1");
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_slots WHERE reserved_epoch IS NOT NULL"), "0");
  EXPECT_EQ(*next->syncPosition(), "");
}

TEST(PostgresStoreReserve, SkipsLockedRowsAndExpiredReservationsAreFree) {
  BRASK_POSTGRES_URL(url);
  storeFixture s(url);
  auto other = openOK(url);
  ASSERT_TRUE(s.store && other);
  const std::int64_t e1 = lead(*s, "one", 300ms);
  ASSERT_NE(e1, 0);

  // Another transaction reserving the same slot right now wins: this one
  // does not wait for it.
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK);
  PQclear(PQexec(c, "BEGIN"));
  PQclear(PQexec(c, "SELECT 1 FROM brask_slots WHERE name = 'a' FOR UPDATE"));
  auto t0 = std::chrono::steady_clock::now();
  auto locked = s->reserve(e1, "a", 200ms);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_FALSE(*locked);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  PQclear(PQexec(c, "ROLLBACK"));
  PQfinish(c);

  ASSERT_TRUE(*s->reserve(e1, "a", 200ms));
  EXPECT_TRUE(*s->reserve(e1, "a", 200ms)) << "the same leader may extend its own";
  EXPECT_FALSE(*s->reserve(e1, "nonexistent", 200ms));

  // The next leader finds the slot reserved until the reservation ends.
  std::this_thread::sleep_for(400ms);
  const std::int64_t e2 = lead(*other, "two", 10s);
  ASSERT_NE(e2, 0);
  ASSERT_TRUE(other->reserve(e2, "b", 10s));
  EXPECT_FALSE(s->reserve(e1, "b", 10s)) << "fenced";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(*other->reserve(e2, "a", 10s)) << "an expired reservation is free for the next leader";

  // Another epoch's unexpired reservation holds; unreserve and commit end
  // this epoch's own.
  EXPECT_FALSE(*s->acquire("three", 10s)) << "still held by two";
  ASSERT_TRUE(other->release("two", e2));
  const std::int64_t e3 = lead(*s, "three", 10s);
  ASSERT_NE(e3, 0);
  EXPECT_FALSE(*s->reserve(e3, "a", 10s));
  EXPECT_FALSE(*s->reserve(e3, "b", 10s));
  ASSERT_EQ(postgresExec(url, "UPDATE brask_slots SET reserved_until = now() - interval '1 s'"), "");
  ASSERT_TRUE(*s->reserve(e3, "a", 10s));
  ASSERT_TRUE(*s->reserve(e3, "b", 10s));
  ASSERT_TRUE(s->unreserve(e3, "a"));
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_slots WHERE reserved_epoch IS NOT NULL"), "1");
  ASSERT_TRUE(s->commit(e3, *s->snapshot(), {}));
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_slots WHERE reserved_epoch IS NOT NULL"), "0");
}

TEST(PostgresStoreCommit, RoundTripsAndKeepsTheQueueBound) {
  BRASK_POSTGRES_URL(url);
  storeFixture s(url);
  ASSERT_TRUE(s.store);
  const std::int64_t e = lead(*s, "leader", 10s);
  ASSERT_NE(e, 0);
  const std::int64_t epoch = e;

  dispatcherState st;
  st.Slots["a"] = {"busy", 42, "o/r", at("2026-03-04T05:06:07.123456789+05:30"), 0};
  st.Slots["b"] = {"busy", 43, "o/r", at("2026-03-04T05:06:07Z"), 99};
  for (int i = 1; i <= 20; ++i) st.Queue.push_back(request("o/q", i, "intent " + std::to_string(i)));
  st.Queue[3].Evt.MatrixSource = true;
  st.Queue[3].Evt.MatrixRoomID = "!room:example.org";
  auto stored = s->commit(epoch, st, {{0, "a", "o/r", 42, "On it."}, {0, "", "o/r", 43, "Queued."}});
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_LT((*stored)[0].ID, (*stored)[1].ID);
  EXPECT_EQ(encoded(s->snapshot()), encoded(st));

  auto acks = s->pendingAcks(epoch);
  ASSERT_TRUE(acks);
  ASSERT_EQ(acks->size(), 2u);
  EXPECT_EQ((*acks)[1].ID, (*stored)[1].ID);
  EXPECT_EQ((*acks)[1].Text, "Queued.");
  EXPECT_EQ((*acks)[1].Slot, "");
  EXPECT_EQ((*acks)[0].Issue, 42);
  ASSERT_TRUE(s->ackPosted(epoch, (*stored)[0].ID));
  acks = s->pendingAcks(epoch);
  ASSERT_TRUE(acks && acks->size() == 1);
  EXPECT_EQ(acks->front().Text, "Queued.");

  // Refused commits store nothing, slots and acknowledgements included.
  dispatcherState over = st;
  over.Slots["a"].Status = "free";
  over.Queue.push_back(request("o/q", 21));
  dispatcherState twice = st;
  twice.Slots["a"].Status = "free";
  twice.Queue.resize(2);
  twice.Queue[1] = request("o/q", 1, "follow-up");
  for (const auto* bad : {&over, &twice}) {
    auto r = s->commit(epoch, *bad, {{0, "a", "o/r", 1, "never"}});
    EXPECT_FALSE(r) << encoded(*bad);
    EXPECT_EQ(encoded(s->snapshot()), encoded(st));
    EXPECT_EQ(s->pendingAcks(epoch)->size(), 1u);
  }

  dispatcherState empty;
  empty.Slots["a"] = {"free", 0, "", {}, 0};
  empty.Slots["b"] = {"free", 0, "", {}, 0};
  ASSERT_TRUE(s->commit(epoch, empty, {}));
  EXPECT_EQ(encoded(s->snapshot()), encoded(empty));
}

TEST(PostgresStoreEvents, InOrderHandledOnesLeaveAndTextsStayData) {
  BRASK_POSTGRES_URL(url);
  storeFixture s(url);
  ASSERT_TRUE(s.store);
  const std::int64_t e = lead(*s, "leader", 10s);
  ASSERT_NE(e, 0);
  const std::int64_t epoch = e;

  const std::vector<std::string> texts = {
      R"({"comment":"it's \"quoted\""})",
      "'); DROP TABLE brask_events; --",
      R"(back\slash \\ \' \x00 $1 $$ E'\n')",
      "línea ünïcode ✓ 🚀",
      "",
      std::string(60000, 'x'),
  };
  std::vector<std::int64_t> ids;
  for (const auto& t : texts) {
    auto id = s->addEvent("wakeup", t);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  auto kindID = s->addEvent("slot_free'; --", R"({"slot":"a"})");
  ASSERT_TRUE(kindID);
  EXPECT_FALSE(s->addEvent("wakeup", std::string("nul\0byte", 8))) << "a NUL would be cut short";

  auto pending = s->pendingEvents(epoch, 100);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((*pending)[i].ID, ids[i]);
    EXPECT_EQ((*pending)[i].Kind, "wakeup");
    EXPECT_EQ((*pending)[i].Body, texts[i]) << i;
  }
  EXPECT_EQ(pending->back().Kind, "slot_free'; --");

  ASSERT_TRUE(s->markHandled(epoch, ids[0]));
  ASSERT_TRUE(s->markHandled(epoch, ids[2]));
  pending = s->pendingEvents(epoch, 2);
  ASSERT_TRUE(pending && pending->size() == 2);
  EXPECT_EQ((*pending)[0].ID, ids[1]);
  EXPECT_EQ((*pending)[1].ID, ids[3]);

  // The same texts in the leader's record and the sync position.
  dispatcherState st;
  st.Slots["a"] = {"busy", 5, texts[0], at("2026-01-01T00:00:00Z"), 0};
  for (std::size_t i = 0; i < 4; ++i) st.Queue.push_back(request(texts[i], 1, texts[(i + 1) % 4]));
  ASSERT_TRUE(s->commit(epoch, st, {{0, texts[1], texts[2], 3, texts[3]}}));
  st.Slots["b"] = {"free", 0, "", {}, 0};
  EXPECT_EQ(encoded(s->snapshot()), encoded(st));
  EXPECT_EQ(s->pendingAcks(epoch)->front().Text, texts[3]);
  ASSERT_TRUE(s->addSyncEvents(epoch, texts[2], {}));
  EXPECT_EQ(*s->syncPosition(), texts[2]);
  EXPECT_EQ(queryOne(url, "SELECT count(*) FROM brask_events"), std::to_string(texts.size() + 1));
}

TEST(PostgresStoreSync, PositionSavedWithItsEventsOrNotAtAll) {
  BRASK_POSTGRES_URL(url);
  storeFixture s(url);
  ASSERT_TRUE(s.store);
  const std::int64_t e = lead(*s, "leader", 10s);
  ASSERT_NE(e, 0);
  EXPECT_EQ(*s->syncPosition(), "");
  ASSERT_TRUE(s->addSyncEvents(e, "s_1", {R"({"body":"!claude one"})", R"({"body":"!claude two"})"}));
  EXPECT_EQ(*s->syncPosition(), "s_1");
  auto pending = s->pendingEvents(e, 10);
  ASSERT_TRUE(pending && pending->size() == 2);
  EXPECT_EQ((*pending)[0].Kind, "chat");
  EXPECT_EQ((*pending)[1].Body, R"({"body":"!claude two"})");

  // A batch whose second event cannot be stored leaves neither it, its
  // first event, nor its position.
  EXPECT_FALSE(s->addSyncEvents(e, "s_2", {R"({"body":"!claude three"})", std::string("\0", 1)}));
  EXPECT_EQ(*s->syncPosition(), "s_1");
  EXPECT_EQ(s->pendingEvents(e, 10)->size(), 2u);
}

TEST(PostgresStoreSeed, OnlyAnEmptyDatabaseIsSeeded) {
  dispatcherState file;
  file.Slots["a"] = {"busy", 3, "o/r", at("2025-12-31T23:59:59.000000001-08:00"), 0};
  file.Slots["b"] = {"free", 0, "", {}, 0};
  file.Slots["gone"] = {"busy", 4, "o/r", at("2025-12-31T23:59:59Z"), 0};
  file.Queue.push_back(request("o/r", 9));
  dispatcherState want = file;
  want.Slots.erase("gone");  // not a configured slot

  BRASK_POSTGRES_URL(url);
  storeFixture s(url);
  ASSERT_TRUE(s.store);
  auto seeded = s->seed(file);
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_TRUE(*seeded);
  EXPECT_EQ(encoded(s->snapshot()), encoded(want));
  dispatcherState other;
  other.Queue.push_back(request("o/r", 10));
  EXPECT_FALSE(*s->seed(other));
  EXPECT_EQ(encoded(s->snapshot()), encoded(want));

  // An event ever stored (even handled since) means the database is in use.
  BRASK_POSTGRES_URL(url2);
  storeFixture used(url2);
  ASSERT_TRUE(used.store);
  const std::int64_t e = lead(*used, "l", 10s);
  ASSERT_NE(e, 0);
  auto id = used->addEvent("wakeup", "{}");
  ASSERT_TRUE(used->markHandled(e, *id));
  EXPECT_FALSE(*used->seed(file));
  EXPECT_EQ(queryOne(url2, "SELECT count(*) FROM brask_queue"), "0");
}

TEST(PostgresStoreOutage, UnavailableWithinTheTimeOutThenReconnects) {
  if (testing::postgresBin().empty()) GTEST_SKIP() << "PostgreSQL's server programs are not installed";
  testing::PostgresServer server(testing::makeTempDir("brask-pg"));
  ASSERT_EQ(server.create(), "");
  ASSERT_EQ(postgresExec(server.url(), "CREATE DATABASE outage"), "");
  const std::string url = server.url("outage");
  storeFixture s(url);
  ASSERT_TRUE(s.store);
  const std::int64_t e = lead(*s, "leader", 60s);
  ASSERT_NE(e, 0);
  ASSERT_TRUE(s->addEvent("wakeup", "{}"));
  ASSERT_TRUE(s->waitNotice(0ms));  // that event's notice

  ASSERT_EQ(server.stop(), "");
  using call = std::function<Error()>;
  auto errorOf = [](auto r) { return r ? Error("succeeded") : r.error(); };
  const std::vector<std::pair<std::string, call>> calls = {
      {"addEvent", [&] { return errorOf(s->addEvent("wakeup", "{}")); }},
      {"snapshot", [&] { return errorOf(s->snapshot()); }},
      {"renew", [&] { return errorOf(s->renew("leader", e, 60s)); }},
      {"commit", [&] { return errorOf(s->commit(e, {}, {})); }},
      {"waitNotice", [&] { return errorOf(s->waitNotice(500ms)); }},
  };
  for (const auto& [name, c] : calls) {
    auto t0 = std::chrono::steady_clock::now();
    Error err = c();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << name;
    EXPECT_EQ(err.kind(), ErrorKind::unavailable) << name << ": " << err.message();
    EXPECT_TRUE(err.message().starts_with("database: ")) << err.message();
  }

  ASSERT_EQ(server.start(), "");
  auto id = s->addEvent("wakeup", "{}");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(s->renew("leader", e, 60s));
  EXPECT_TRUE(s->waitNotice(1s));  // a fresh LISTEN: look again
  EXPECT_EQ(s->pendingEvents(e, 10)->size(), 2u);

  // Restarted while idle: the next call notices and connects anew.
  ASSERT_EQ(server.stop(), "");
  ASSERT_EQ(server.start(), "");
  EXPECT_TRUE(s->snapshot());
}

TEST(PostgresStoreOpen, UnreachableServerAndBadURLsSayWhyWithoutThePassword) {
  const int port = testing::freePort();
  auto t0 = std::chrono::steady_clock::now();
  auto r = openStore("postgresql://brask:s3cr3t-pw@127.0.0.1:" + std::to_string(port) + "/db");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(r.error().kind(), ErrorKind::unavailable);
  EXPECT_TRUE(r.error().message().starts_with("database: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cr3t-pw"), std::string::npos) << r.error().message();

  r = openStore("postgresql://brask:s3cr3t-pw@127.0.0.1:" + std::to_string(port) + "/db?nonsense=s3cr3t-pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("database: invalid connection URL")) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cr3t-pw"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace brask::dispatcher

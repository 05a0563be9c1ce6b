// The shared record in PostgreSQL, through libpq: the module
// libbrask_pg.so, loaded by openStore on first use.
//
// Two connections of the store's own: one for the operations (one at a
// time, under a mutex), one that only LISTENs, so that waiting for a
// notification never holds up an operation. Each statement is sent
// asynchronously and awaited with poll up to a bound, so a server that
// stopped answering (paused, or the network gone) costs an operation that
// bound and no more; a connection that failed is dropped and the next
// operation connects anew. Every value is sent as a parameter.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/module.h"
#include "core/timefmt.h"
#include "dispatcher/state.h"
#include "dispatcher/store.h"
#include "pg/store_abi.h"

namespace brask::dispatcher::pg {

namespace {

using Clock = std::chrono::steady_clock;

// How long one statement may take before the connection is given up: the
// server's own statement time-out and a margin for the answer to arrive.
constexpr auto kStatementLimit = std::chrono::seconds(6);
// Set on every session. A transaction left open by a process that stopped
// (paused, or its host gone) holds its locks no longer than this.
constexpr const char* kSessionOptions = "-c idle_in_transaction_session_timeout=10s -c statement_timeout=5s";
constexpr const char* kConnectTimeout = "3";
// Serialises migrations of replicas that start together.
constexpr const char* kMigrationLockKey = "7310579235641013066";

constexpr const char* kLeaseChannel = "brask_lease";
constexpr const char* kEventsChannel = "brask_events";

// Version 1 of the schema. Slots and queue are the leader's record; events,
// acknowledgements and the sync position what any replica hands it.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE brask_lease (
  id int PRIMARY KEY CHECK (id = 1),
  holder text NOT NULL DEFAULT '',
  epoch bigint NOT NULL DEFAULT 0,
  expires_at timestamptz NOT NULL DEFAULT 'epoch'
);
INSERT INTO brask_lease (id) VALUES (1);
CREATE TABLE brask_slots (
  name text PRIMARY KEY,
  status text NOT NULL DEFAULT 'free',
  assigned_issue bigint NOT NULL DEFAULT 0,
  assigned_repo text NOT NULL DEFAULT '',
  assigned_at text NOT NULL DEFAULT '',
  opened_pr bigint NOT NULL DEFAULT 0,
  reserved_epoch bigint,
  reserved_until timestamptz
);
CREATE TABLE brask_queue (
  position bigint PRIMARY KEY,
  repo text NOT NULL,
  issue bigint NOT NULL,
  intent text NOT NULL,
  event text NOT NULL,
  UNIQUE (repo, issue)
);
CREATE TABLE brask_events (
  id bigserial PRIMARY KEY,
  kind text NOT NULL,
  body text NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  handled_at timestamptz
);
CREATE INDEX brask_events_pending ON brask_events (id) WHERE handled_at IS NULL;
CREATE TABLE brask_acks (
  id bigserial PRIMARY KEY,
  slot text NOT NULL,
  repo text NOT NULL,
  issue bigint NOT NULL,
  text text NOT NULL
);
CREATE TABLE brask_sync (
  id int PRIMARY KEY CHECK (id = 1),
  next_batch text NOT NULL
);
)sql";

struct resultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using resultPtr = std::unique_ptr<PGresult, resultFree>;

struct connFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using connPtr = std::unique_ptr<PGconn, connFree>;

// One statement parameter: text, or SQL NULL.
struct param {
  param(std::string s) : value(std::move(s)) {}
  param(const char* s) : value(std::string(s)) {}
  param(std::int64_t n) : value(std::to_string(n)) {}
  param(std::nullptr_t) {}
  std::optional<std::string> value;
};

// The rows a statement returned, as text.
class rows {
 public:
  rows() = default;
  explicit rows(resultPtr r) : r_(std::move(r)) {}
  int count() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  std::int64_t number(int row, int col) const { return null(row, col) ? 0 : std::stoll(text(row, col)); }
  bool truth(int row, int col) const { return text(row, col) == "t"; }

 private:
  resultPtr r_;
};

std::int64_t millis(std::chrono::milliseconds d) { return static_cast<std::int64_t>(d.count()); }

// libpq's message on one line, without its trailing line feed.
std::string oneLine(std::string_view msg) {
  std::string out;
  bool space = false;
  for (char c : msg) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Whether an SQL state says the server is out of reach or refusing work
// for now (connection, operator intervention, resources, a cancelled
// statement) rather than refusing this statement.
bool transientState(std::string_view state) {
  return state.starts_with("08") || state.starts_with("57") || state.starts_with("53") || state.starts_with("40");
}

// One connection and its reconnection. Not thread-safe: its owner
// serialises the calls.
class session {
 public:
  // `idle`: the connection receives nothing between statements (it does
  // not LISTEN).
  session(std::string url, std::string password, bool idle)
      : url_(std::move(url)), password_(std::move(password)), idle_(idle) {}

  // "database: <message>", the URL's password never in it.
  Error error(std::string_view msg, ErrorKind kind) const {
    std::string text = oneLine(msg);
    if (!password_.empty()) {
      for (auto at = text.find(password_); at != std::string::npos; at = text.find(password_, at + 3))
        text.replace(at, password_.size(), "***");
    }
    if (text.empty()) text = "unknown error";
    return Error("database: " + text, kind);
  }

  bool connected() const { return conn_ != nullptr; }
  PGconn* raw() const { return conn_.get(); }
  void drop() { conn_.reset(); }

  // Connects unless connected; a connection the server closed while it was
  // idle (a restart, a time-out) is noticed here and replaced.
  Result<void> ensure() {
    if (conn_ && idle_) {
      // Nothing is due on an idle connection that listens to nothing: what
      // can be read is the server's goodbye (and its end of file may come
      // a moment later).
      pollfd p{PQsocket(conn_.get()), POLLIN, 0};
      if (PQstatus(conn_.get()) != CONNECTION_OK || ::poll(&p, 1, 0) != 0) drop();
    }
    if (conn_) return {};
    // Keepalives: a server host that vanished without a word is noticed
    // by the listening connection too, which otherwise waits for ever.
    const char* keys[] = {"dbname",
                          "connect_timeout",
                          "options",
                          "client_encoding",
                          "application_name",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          nullptr};
    const char* values[] = {url_.c_str(), kConnectTimeout, kSessionOptions, "UTF8", "brask-dispatcher", "5", "2",
                            "3",          nullptr};
    connPtr c(PQconnectdbParams(keys, values, 1));
    if (!c) return fail(error("out of memory", ErrorKind::unavailable));
    if (PQstatus(c.get()) != CONNECTION_OK) return fail(error(PQerrorMessage(c.get()), ErrorKind::unavailable));
    // The server's notices ("relation already exists, skipping", its
    // goodbye) are no business of the log.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    conn_ = std::move(c);
    return {};
  }

  // Runs one statement (several when it has no parameters) and returns the
  // rows of the last.
  Result<rows> exec(std::string_view sql, std::initializer_list<param> params = {}) {
    BRASK_TRY(ensure());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const param& p : params) {
      if (p.value && p.value->find('\0') != std::string::npos)
        return fail(error("a text holds a NUL byte", ErrorKind::generic));
      values.push_back(p.value ? p.value->c_str() : nullptr);
    }
    const std::string q(sql);
    int sent = params.size() == 0 ? PQsendQuery(conn_.get(), q.c_str())
                                  : PQsendQueryParams(conn_.get(), q.c_str(), static_cast<int>(values.size()), nullptr,
                                                      values.data(), nullptr, nullptr, 0);
    if (sent == 0) return lost();
    const auto deadline = Clock::now() + kStatementLimit;
    resultPtr last;
    std::optional<Error> failed;
    for (;;) {
      BRASK_TRY(awaitAnswer(deadline));
      resultPtr r(PQgetResult(conn_.get()));
      if (!r) break;
      auto status = PQresultStatus(r.get());
      if (status == PGRES_FATAL_ERROR && !failed) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        bool transient = PQstatus(conn_.get()) != CONNECTION_OK || state == nullptr || transientState(state);
        failed = error(PQresultErrorMessage(r.get()), transient ? ErrorKind::unavailable : ErrorKind::generic);
      } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = std::move(r);
      }
    }
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      auto e = failed ? *failed : error(PQerrorMessage(conn_.get()), ErrorKind::unavailable);
      drop();
      return fail(Error(e.message(), ErrorKind::unavailable));
    }
    if (failed) return fail(*failed);
    return rows(std::move(last));
  }

 private:
  // Waits until a result can be taken without blocking.
  Result<void> awaitAnswer(Clock::time_point deadline) {
    while (PQisBusy(conn_.get()) != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        drop();
        return fail(error(fmt::format("no answer within {} s", kStatementLimit.count()), ErrorKind::unavailable));
      }
      pollfd p{PQsocket(conn_.get()), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return lost();
      if (PQconsumeInput(conn_.get()) == 0) return lost();
    }
    return {};
  }

  std::unexpected<Error> lost() {
    auto e = error(PQerrorMessage(conn_.get()), ErrorKind::unavailable);
    drop();
    return fail(std::move(e));
  }

  std::string url_;
  std::string password_;
  bool idle_;
  connPtr conn_;
};

// A transaction on a session, rolled back unless committed.
class transaction {
 public:
  explicit transaction(session& s) : s_(s) {}
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  ~transaction() {
    if (open_ && s_.connected()) {
      if (!s_.exec("ROLLBACK")) s_.drop();
    }
  }

  // Begins with `how`, and runs `then` (no parameters) in the same round
  // trip: its rows.
  Result<rows> begin(std::string_view how, std::string_view then = "") {
    std::string sql(how);
    if (!then.empty()) sql.append("; ").append(then);
    auto r = s_.exec(sql);
    open_ = s_.connected();
    return r;
  }
  Result<rows> exec(std::string_view sql, std::initializer_list<param> params = {}) { return s_.exec(sql, params); }
  Result<void> commit() {
    open_ = false;
    BRASK_TRY(s_.exec("COMMIT"));
    return {};
  }

 private:
  session& s_;
  bool open_ = false;
};

// Share-locks the lease row to the end of the transaction, so that the
// lease cannot change hands before it commits; sent with BEGIN.
constexpr const char* kFenceSQL = "SELECT epoch, expires_at > now() FROM brask_lease WHERE id = 1 FOR SHARE";

// Fails with ErrorKind::conflict, given the fence's row, unless `epoch`
// holds the unexpired lease.
Result<void> fenced(const rows& r, std::int64_t epoch) {
  if (r.count() != 1) return fail("database: the lease row is missing");
  std::int64_t current = r.number(0, 0);
  if (current != epoch)
    return fail(fmt::format("lease lost: epoch {} now holds it, not {}", current, epoch), ErrorKind::conflict);
  if (!r.truth(0, 1)) return fail(fmt::format("lease lost: epoch {} expired", epoch), ErrorKind::conflict);
  return {};
}

std::string timeText(const timefmt::Time& t) { return timefmt::formatRFC3339Nano(t); }

// The queue's rows, written in one statement: the rows go as one JSON
// parameter that the server takes apart.
Result<void> writeQueue(transaction& tx, const std::vector<queuedWork>& queue) {
  if (queue.empty()) return {};
  json::Value rowsJSON = json::Value::array();
  std::int64_t position = 0;
  for (const queuedWork& w : queue) {
    json::Value r = json::Value::object();
    r["position"] = ++position;
    r["repo"] = w.Evt.Repo;
    r["issue"] = w.Evt.Issue;
    r["intent"] = w.Intent;
    r["event"] = json::write(toJSON(w.Evt));
    rowsJSON.push_back(std::move(r));
  }
  BRASK_TRY(
      tx.exec("INSERT INTO brask_queue (position, repo, issue, intent, event) "
              "SELECT position, repo, issue, intent, event FROM jsonb_to_recordset($1::jsonb) "
              "AS x(position bigint, repo text, issue bigint, intent text, event text)",
              {json::write(rowsJSON)}));
  return {};
}

// The slots' records in one statement; `insert` adds the ones missing,
// else only those present are changed.
Result<void> writeSlots(transaction& tx, const std::map<std::string, persistedSlot>& slots, bool insert) {
  if (slots.empty()) return {};
  json::Value rowsJSON = json::Value::array();
  for (const auto& [name, s] : slots) {
    json::Value r = json::Value::object();
    r["name"] = name;
    r["status"] = s.Status;
    r["assigned_issue"] = s.AssignedIssue;
    r["assigned_repo"] = s.AssignedRepo;
    r["assigned_at"] = timeText(s.AssignedAt);
    r["opened_pr"] = s.OpenedPR;
    rowsJSON.push_back(std::move(r));
  }
  constexpr const char* kRecords =
      "jsonb_to_recordset($1::jsonb) AS x(name text, status text, assigned_issue bigint, assigned_repo text, "
      "assigned_at text, opened_pr bigint)";
  const std::string upsert = fmt::format(
      "INSERT INTO brask_slots (name, status, assigned_issue, assigned_repo, assigned_at, opened_pr) "
      "SELECT name, status, assigned_issue, assigned_repo, assigned_at, opened_pr FROM {} "
      "ON CONFLICT (name) DO UPDATE SET status = EXCLUDED.status, assigned_issue = EXCLUDED.assigned_issue, "
      "assigned_repo = EXCLUDED.assigned_repo, assigned_at = EXCLUDED.assigned_at, opened_pr = EXCLUDED.opened_pr",
      kRecords);
  const std::string update = fmt::format(
      "UPDATE brask_slots s SET status = x.status, assigned_issue = x.assigned_issue, assigned_repo = "
      "x.assigned_repo, assigned_at = x.assigned_at, opened_pr = x.opened_pr FROM {} WHERE s.name = x.name",
      kRecords);
  BRASK_TRY(tx.exec(insert ? upsert : update, {json::write(rowsJSON)}));
  return {};
}

class pgStore final : public Store {
 public:
  pgStore(std::string url, std::string password) : ops_(url, password, true), listen_(url, password, false) {}

  Result<void> open() {
    std::lock_guard lk(mu_);
    BRASK_TRY(ops_.ensure());
    std::lock_guard ll(listenMu_);
    return listen();
  }

  Result<void> migrate(const std::vector<std::string>& slotNames) override {
    return inTransaction("BEGIN", std::nullopt, [&](transaction& tx) -> Result<void> {
      BRASK_TRY(tx.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLockKey}));
      BRASK_TRY(
          tx.exec("CREATE TABLE IF NOT EXISTS brask_migrations "
                  "(version int PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())"));
      BRASK_TRY_ASSIGN(rows v, tx.exec("SELECT coalesce(max(version), 0) FROM brask_migrations"));
      if (v.number(0, 0) < 1) {
        BRASK_TRY(tx.exec(kSchemaV1));
        BRASK_TRY(tx.exec("INSERT INTO brask_migrations (version) VALUES (1)"));
      }
      for (const std::string& name : slotNames) {
        BRASK_TRY(tx.exec("INSERT INTO brask_slots (name, assigned_at) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                          {name, timeText(timefmt::Time{})}));
      }
      return {};
    });
  }

  Result<bool> seed(const dispatcherState& st) override {
    return inTransaction("BEGIN", std::nullopt, [&](transaction& tx) -> Result<bool> {
      // Writers wait; a second replica seeding at the same moment finds the
      // first one's rows.
      BRASK_TRY(tx.exec("LOCK TABLE brask_slots, brask_queue, brask_events IN SHARE ROW EXCLUSIVE MODE"));
      BRASK_TRY_ASSIGN(rows r,
                       tx.exec("SELECT (SELECT count(*) FROM brask_slots WHERE status <> 'free' OR assigned_issue <> 0 "
                               "OR assigned_repo <> '' OR opened_pr <> 0) + (SELECT count(*) FROM brask_queue), "
                               "(SELECT is_called FROM brask_events_id_seq)"));
      if (r.number(0, 0) != 0 || r.truth(0, 1)) return false;
      BRASK_TRY(writeSlots(tx, st.Slots, false));
      BRASK_TRY(writeQueue(tx, st.Queue));
      return true;
    });
  }

  Result<std::int64_t> addEvent(const std::string& kind, const std::string& body) override {
    std::lock_guard lk(mu_);
    BRASK_TRY_ASSIGN(rows r, ops_.exec("WITH e AS (INSERT INTO brask_events (kind, body) VALUES ($1, $2) "
                                       "RETURNING id) SELECT id, pg_notify($3, '') FROM e",
                                       {kind, body, kEventsChannel}));
    return r.number(0, 0);
  }

  Result<dispatcherState> snapshot() override {
    return inTransaction("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", std::nullopt,
                         [&](transaction& tx) -> Result<dispatcherState> {
                           dispatcherState st;
                           BRASK_TRY_ASSIGN(rows s,
                                            tx.exec("SELECT name, status, assigned_issue, assigned_repo, assigned_at, "
                                                    "opened_pr FROM brask_slots ORDER BY name"));
                           for (int i = 0; i < s.count(); ++i) {
                             persistedSlot p;
                             p.Status = s.text(i, 1);
                             p.AssignedIssue = s.number(i, 2);
                             p.AssignedRepo = s.text(i, 3);
                             if (std::string at = s.text(i, 4); !at.empty()) {
                               auto t = timefmt::parseRFC3339(at);
                               if (!t) return fail("database: slot " + s.text(i, 0) + ": assigned_at", t.error());
                               p.AssignedAt = *t;
                             }
                             p.OpenedPR = s.number(i, 5);
                             st.Slots[s.text(i, 0)] = std::move(p);
                           }
                           BRASK_TRY_ASSIGN(rows q, tx.exec("SELECT intent, event FROM brask_queue ORDER BY position"));
                           for (int i = 0; i < q.count(); ++i) {
                             auto j = json::parse(q.text(i, 1));
                             if (!j) return fail("database: queued request", j.error());
                             auto evt = parseWakeupEvent(*j);
                             if (!evt) return fail("database: queued request", evt.error());
                             st.Queue.push_back({std::move(*evt), q.text(i, 0)});
                           }
                           return st;
                         });
  }

  Result<std::optional<std::int64_t>> acquire(const std::string& holder, std::chrono::milliseconds ttl) override {
    if (holder.empty()) return fail("database: a lease holder needs a name");
    std::lock_guard lk(mu_);
    BRASK_TRY_ASSIGN(rows r, ops_.exec("UPDATE brask_lease SET holder = $1, epoch = epoch + 1, "
                                       "expires_at = now() + $2::bigint * interval '1 millisecond' "
                                       "WHERE id = 1 AND expires_at <= now() RETURNING epoch",
                                       {holder, millis(ttl)}));
    if (r.count() == 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(r.number(0, 0));
  }

  Result<bool> renew(const std::string& holder, std::int64_t epoch, std::chrono::milliseconds ttl) override {
    std::lock_guard lk(mu_);
    BRASK_TRY_ASSIGN(rows r, ops_.exec("UPDATE brask_lease SET expires_at = now() + $3::bigint * interval "
                                       "'1 millisecond' WHERE id = 1 AND holder = $1 AND epoch = $2 "
                                       "AND expires_at > now() RETURNING epoch",
                                       {holder, epoch, millis(ttl)}));
    return r.count() == 1;
  }

  Result<void> release(const std::string& holder, std::int64_t epoch) override {
    std::lock_guard lk(mu_);
    BRASK_TRY(
        ops_.exec("WITH r AS (UPDATE brask_lease SET holder = '', expires_at = 'epoch' "
                  "WHERE id = 1 AND holder = $1 AND epoch = $2 RETURNING epoch) "
                  "SELECT pg_notify($3, '') FROM r",
                  {holder, epoch, kLeaseChannel}));
    return {};
  }

  Result<void> waitNotice(std::chrono::milliseconds timeout) override {
    std::lock_guard lk(listenMu_);
    const auto deadline = Clock::now() + timeout;
    if (!listen_.connected()) {
      // Whatever was announced while the connection was down is lost: a
      // fresh one counts as a notice, so the caller looks again.
      auto r = listen();
      if (!r) std::this_thread::sleep_until(deadline);
      return r;
    }
    PGconn* c = listen_.raw();
    for (;;) {
      if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) {
        auto e = listen_.error(PQerrorMessage(c), ErrorKind::unavailable);
        listen_.drop();
        std::this_thread::sleep_until(deadline);
        return fail(std::move(e));
      }
      bool noticed = false;
      while (PGnotify* n = PQnotifies(c)) {
        noticed = true;
        PQfreemem(n);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (noticed || left.count() <= 0) return {};
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        auto e = listen_.error(std::strerror(errno), ErrorKind::unavailable);
        listen_.drop();
        return fail(std::move(e));
      }
    }
  }

  Result<std::vector<storedEvent>> pendingEvents(std::int64_t epoch, std::size_t limit) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<std::vector<storedEvent>> {
      BRASK_TRY_ASSIGN(rows r, tx.exec("SELECT id, kind, body FROM brask_events WHERE handled_at IS NULL "
                                       "ORDER BY id LIMIT $1",
                                       {static_cast<std::int64_t>(limit)}));
      std::vector<storedEvent> out;
      for (int i = 0; i < r.count(); ++i) out.push_back({r.number(i, 0), r.text(i, 1), r.text(i, 2)});
      return out;
    });
  }

  Result<void> markHandled(std::int64_t epoch, std::int64_t eventID) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<void> {
      BRASK_TRY(tx.exec("UPDATE brask_events SET handled_at = now() WHERE id = $1 AND handled_at IS NULL", {eventID}));
      return {};
    });
  }

  Result<bool> reserve(std::int64_t epoch, const std::string& slot, std::chrono::milliseconds deadline) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<bool> {
      // A row another transaction is reserving right now is skipped, not
      // waited for: that one wins.
      BRASK_TRY_ASSIGN(rows r, tx.exec("SELECT reserved_until IS NULL OR reserved_until < now() OR "
                                       "reserved_epoch = $2 FROM brask_slots WHERE name = $1 FOR UPDATE SKIP LOCKED",
                                       {slot, epoch}));
      if (r.count() != 1 || !r.truth(0, 0)) return false;
      BRASK_TRY(
          tx.exec("UPDATE brask_slots SET reserved_epoch = $2, reserved_until = now() + $3::bigint * "
                  "interval '1 millisecond' WHERE name = $1",
                  {slot, epoch, millis(deadline)}));
      return true;
    });
  }

  Result<void> unreserve(std::int64_t epoch, const std::string& slot) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<void> {
      BRASK_TRY(
          tx.exec("UPDATE brask_slots SET reserved_epoch = NULL, reserved_until = NULL "
                  "WHERE name = $1 AND reserved_epoch = $2",
                  {slot, epoch}));
      return {};
    });
  }

  Result<std::vector<pendingAck>> commit(std::int64_t epoch, const dispatcherState& st,
                                         const std::vector<pendingAck>& acks) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<std::vector<pendingAck>> {
      BRASK_TRY(writeSlots(tx, st.Slots, true));
      BRASK_TRY(
          tx.exec("UPDATE brask_slots SET reserved_epoch = NULL, reserved_until = NULL "
                  "WHERE reserved_epoch = $1",
                  {epoch}));
      BRASK_TRY(tx.exec("DELETE FROM brask_queue"));
      BRASK_TRY(writeQueue(tx, st.Queue));
      BRASK_TRY_ASSIGN(rows n, tx.exec("SELECT count(*) FROM brask_queue"));
      if (n.number(0, 0) > static_cast<std::int64_t>(kQueueLimit))
        return fail(
            fmt::format("database: the queue would hold {} requests, more than {}", n.number(0, 0), kQueueLimit));
      std::vector<pendingAck> stored;
      for (const pendingAck& a : acks) {
        BRASK_TRY_ASSIGN(rows id, tx.exec("INSERT INTO brask_acks (slot, repo, issue, text) VALUES ($1, $2, $3, $4) "
                                          "RETURNING id",
                                          {a.Slot, a.Repo, a.Issue, a.Text}));
        pendingAck s = a;
        s.ID = id.number(0, 0);
        stored.push_back(std::move(s));
      }
      return stored;
    });
  }

  Result<std::vector<pendingAck>> pendingAcks(std::int64_t epoch) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<std::vector<pendingAck>> {
      BRASK_TRY_ASSIGN(rows r, tx.exec("SELECT id, slot, repo, issue, text FROM brask_acks ORDER BY id"));
      std::vector<pendingAck> out;
      for (int i = 0; i < r.count(); ++i)
        out.push_back({r.number(i, 0), r.text(i, 1), r.text(i, 2), r.number(i, 3), r.text(i, 4)});
      return out;
    });
  }

  Result<void> ackPosted(std::int64_t epoch, std::int64_t ackID) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<void> {
      BRASK_TRY(tx.exec("DELETE FROM brask_acks WHERE id = $1", {ackID}));
      return {};
    });
  }

  Result<std::string> syncPosition() override {
    std::lock_guard lk(mu_);
    BRASK_TRY_ASSIGN(rows r, ops_.exec("SELECT next_batch FROM brask_sync WHERE id = $1", {std::int64_t{1}}));
    return r.count() == 1 ? r.text(0, 0) : std::string();
  }

  Result<void> addSyncEvents(std::int64_t epoch, const std::string& nextBatch,
                             const std::vector<std::string>& chatBodies) override {
    return inTransaction("BEGIN", epoch, [&](transaction& tx) -> Result<void> {
      for (const std::string& body : chatBodies)
        BRASK_TRY(tx.exec("INSERT INTO brask_events (kind, body) VALUES ('chat', $1)", {body}));
      BRASK_TRY(
          tx.exec("INSERT INTO brask_sync (id, next_batch) VALUES (1, $1) "
                  "ON CONFLICT (id) DO UPDATE SET next_batch = EXCLUDED.next_batch",
                  {nextBatch}));
      if (!chatBodies.empty()) BRASK_TRY(tx.exec("SELECT pg_notify($1, '')", {kEventsChannel}));
      return {};
    });
  }

 private:
  // Runs `work` in one transaction begun with `begin`, fenced by `epoch`
  // when given, and commits what it did unless it failed.
  template <class F>
  auto inTransaction(std::string_view begin, std::optional<std::int64_t> epoch, F&& work)
      -> decltype(work(std::declval<transaction&>())) {
    std::lock_guard lk(mu_);
    transaction tx(ops_);
    BRASK_TRY_ASSIGN(rows lease, tx.begin(begin, epoch ? kFenceSQL : ""));
    if (epoch) BRASK_TRY(fenced(lease, *epoch));
    auto r = work(tx);
    if (!r) return r;
    BRASK_TRY(tx.commit());
    return r;
  }

  // Connects the listening session and subscribes it; listenMu_ held.
  Result<void> listen() {
    BRASK_TRY(listen_.exec(fmt::format("LISTEN {}; LISTEN {}", kLeaseChannel, kEventsChannel)));
    return {};
  }

  std::mutex mu_;  // the operations' session
  session ops_;
  std::mutex listenMu_;  // the listening session
  session listen_;
};

// The URL's password, to keep out of messages; fails on a URL libpq cannot
// read.
Result<std::string> passwordOf(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string why = err != nullptr ? oneLine(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    // The message may quote the URL: say only what is wrong with it.
    if (auto at = why.find('"'); at != std::string::npos) why.erase(at);
    while (!why.empty() && (why.back() == ' ' || why.back() == ':')) why.pop_back();
    return fail("database: invalid connection URL: " + oneLine(why));
  }
  std::string password;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(opts);
  return password;
}

}  // namespace

Result<std::unique_ptr<Store>> open(const std::string& url) {
  BRASK_TRY_ASSIGN(std::string password, passwordOf(url));
  auto s = std::make_unique<pgStore>(url, password);
  BRASK_TRY(s->open());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace brask::dispatcher::pg

using namespace brask;
using namespace brask::dispatcher;

extern "C" {

__attribute__((visibility("default"))) int brask_pg_abi_version() { return pgmodule::kAbiVersion; }

__attribute__((visibility("default"))) Store* brask_pg_open_store(const std::string* url, Error* error) {
  try {
    auto s = pg::open(*url);
    if (!s) {
      *error = std::move(s.error());
      return nullptr;
    }
    return s->release();
  } catch (const std::exception& e) {
    *error = Error(std::string("database: ") + e.what());
    return nullptr;
  }
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&brask_pg_abi_version), module::AbiVersionFn>);
static_assert(std::is_same_v<decltype(&brask_pg_open_store), pgmodule::OpenStoreFn>);

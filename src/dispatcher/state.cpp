/*
 * Keeps the dispatcher's slot table and request queue, carries them across restarts in a JSON
 * state file, and posts Forgejo comments. The constructor builds the slots and gauges; load then
 * decodes the file and asks each known slot recorded as busy to prove its identity before
 * restoring its assignment. In the other direction, save copies the record, encodes it and
 * replaces the file as a whole, or goes to the store when one is set. Threads share the slots and
 * queue under mu_, which is released before file writes and identity checks; saveMu_ is taken
 * before it.
 */
#include "dispatcher/state.h"

#include <fmt/format.h>

#include <exception>

#include "core/fs.h"
#include "core/text.h"
#include "forgejo/client.h"

namespace brask::dispatcher {

namespace {

// Members readers share: the JSON rule of the system (missing or null leaves
// the default, a wrong type is an error).
Result<void> readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  // The result replaces out on every success, so callers pass a field of a freshly built record
  // rather than one holding a value worth keeping.
  BRASK_TRY_ASSIGN(auto v, json::getString(obj, key));
  out = std::move(v);
  return {};
}

Result<void> readInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  BRASK_TRY_ASSIGN(auto v, json::getInt(obj, key));
  out = v;
  return {};
}

// Unlike the two readers above, this one returns before touching out when the key is missing or
// null. A string that is present must parse as RFC 3339, otherwise the error goes up and out keeps
// its value.
Result<void> readTime(const nlohmann::json& obj, std::string_view key, timefmt::Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("{}: time value is not a JSON string", std::string(key)));
  BRASK_TRY_ASSIGN(auto t, timefmt::parseRFC3339(it->get<std::string>()));
  out = t;
  return {};
}

Result<void> expectObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object()) return fail(fmt::format("cannot decode {} from JSON {}", what, j.type_name()));
  return {};
}

// Reads one slot's entry. A null entry gives a default record whose Status is empty rather than
// "free"; load restores an assignment only for "busy", so both mean the same there.
Result<persistedSlot> parsePersistedSlot(const nlohmann::json& j) {
  persistedSlot s;
  if (j.is_null()) return s;
  BRASK_TRY(expectObject(j, "slot state"));
  BRASK_TRY(readString(j, "status", s.Status));
  BRASK_TRY(readInt(j, "assigned_issue", s.AssignedIssue));
  BRASK_TRY(readString(j, "assigned_repo", s.AssignedRepo));
  BRASK_TRY(readTime(j, "assigned_at", s.AssignedAt));
  BRASK_TRY(readInt(j, "opened_pr", s.OpenedPR));
  return s;
}

}  // namespace

// Takes no lock, so pass a copy such as slotsSnapshot gives, or hold mu_. Being written by hand,
// the keys here must be kept in step with the form given in the header. Config.Token is left out
// on purpose: this text is the public listing.
void appendJSON(std::string& out, const slotState& s) {
  // Written straight out: the listing is asked for far more often than the
  // slots change, and building a Value for it cost more than serving it.
  out += R"({"Config":{"Name":)";
  json::appendQuoted(out, s.Config.Name);
  out += R"(,"URL":)";
  json::appendQuoted(out, s.Config.URL);
  out += R"(,"MatrixRoomID":)";
  json::appendQuoted(out, s.Config.MatrixRoomID);
  out += R"(},"status":)";
  json::appendQuoted(out, s.Status);
  // Zero stands for "no issue" and drops the key, as the empty repository and a zero opened_pr do
  // below. A free slot with nothing set thus shows just Config, status and assigned_at.
  if (s.AssignedIssue != 0) out.append(R"(,"assigned_issue":)").append(std::to_string(s.AssignedIssue));
  if (!s.AssignedRepo.empty()) {
    out += R"(,"assigned_repo":)";
    json::appendQuoted(out, s.AssignedRepo);
  }
  // Written even for a cleared slot, whose time is zero, so readers must go by status and not by
  // the presence of this key.
  out += R"(,"assigned_at":)";
  json::appendQuoted(out, timefmt::formatRFC3339Nano(s.AssignedAt));
  if (s.OpenedPR != 0) out.append(R"(,"opened_pr":)").append(std::to_string(s.OpenedPR));
  out += '}';
}

json::Value toJSON(const queuedWork& w) {
  json::Value v = json::Value::object();
  v["evt"] = toJSON(w.Evt);
  v["intent"] = w.Intent;
  return v;
}

// A null item becomes an empty request, and a missing "evt" leaves a default event. An "evt" that
// is present goes to parseWakeupEvent whatever its type, and an error there fails the whole item.
Result<queuedWork> parseQueuedWork(const nlohmann::json& j) {
  queuedWork w;
  if (j.is_null()) return w;
  BRASK_TRY(expectObject(j, "queued item"));
  if (auto it = j.find("evt"); it != j.end()) {
    BRASK_TRY_ASSIGN(w.Evt, parseWakeupEvent(*it));
  }
  BRASK_TRY(readString(j, "intent", w.Intent));
  return w;
}

// Builds the whole document in memory before anything is written. Exceptions thrown on the way are
// turned into an error result, so writeState can log them instead of letting them escape from
// save.
Result<std::string> encodeState(const dispatcherState& st) {
  try {
    json::Value slots = json::Value::object();
    for (const auto& [name, s] : st.Slots) {  // std::map: ascending names
      json::Value v = json::Value::object();
      v["status"] = s.Status;
      if (s.AssignedIssue != 0) v["assigned_issue"] = s.AssignedIssue;
      if (!s.AssignedRepo.empty()) v["assigned_repo"] = s.AssignedRepo;
      v["assigned_at"] = timefmt::formatRFC3339Nano(s.AssignedAt);
      if (s.OpenedPR != 0) v["opened_pr"] = s.OpenedPR;
      slots[name] = std::move(v);
    }
    // Stays null for an empty queue; decodeState reads null and a missing key alike as no queued
    // requests, so the round trip holds.
    json::Value queue = nullptr;
    if (!st.Queue.empty()) {
      queue = json::Value::array();
      for (const auto& w : st.Queue) queue.push_back(toJSON(w));
    }
    json::Value root = json::Value::object();
    root["slots"] = std::move(slots);
    root["queue"] = std::move(queue);
    return json::write(root, 2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// All or nothing: one bad slot or queue item fails the decode, and no partly filled state is
// returned. Keys it does not know are ignored, and a top-level null counts as an empty state.
Result<dispatcherState> decodeState(std::string_view data) {
  BRASK_TRY_ASSIGN(auto j, json::parse(data));
  dispatcherState st;
  if (j.is_null()) return st;
  BRASK_TRY(expectObject(j, "state"));
  if (auto it = j.find("slots"); it != j.end() && !it->is_null()) {
    BRASK_TRY(expectObject(*it, "slots"));
    for (const auto& [name, v] : it->items()) {
      auto s = parsePersistedSlot(v);
      // Checked by hand rather than with the macro so that the error can name the slot it came
      // from.
      if (!s) return fail(fmt::format("slot {}", text::quote(name)), s.error());
      st.Slots[name] = std::move(*s);
    }
  }
  if (auto it = j.find("queue"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(fmt::format("cannot decode queue from JSON {}", it->type_name()));
    for (const auto& v : *it) {
      BRASK_TRY_ASSIGN(auto w, parseQueuedWork(v));
      st.Queue.push_back(std::move(w));
    }
  }
  return st;
}

// Looks for a second slash after the first. For "a/b" the first is at 1 and the search from 2
// finds none, so the parts "a" and "b" are tested; "a/b/c" has another at 3 and is refused, as is
// "../x" for its first part. Other characters are not judged here, which is why PostComment
// escapes both parts.
bool validRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
  auto bad = [](std::string_view part) { return part.empty() || part == "." || part == ".."; };
  return !bad(repo.substr(0, slash)) && !bad(repo.substr(slash + 1));
}

Result<void> HTTPCommenter::PostComment(const std::string& repo, std::int64_t issue, const std::string& text) {
  // This check must come first: it guarantees the single slash that the two substr calls below
  // split at.
  if (!validRepo(repo)) return fail(fmt::format("invalid repository {}", text::quote(repo)));
  auto slash = repo.find('/');
  const forgejo::forgejoClient api{BaseURL, Token, forgejo::kCommentPolicy, Client};
  json::Value body = json::Value::object();
  body["body"] = text;
  BRASK_TRY_ASSIGN(std::string answer, api.Post(fmt::format("repos/{}/{}/issues/{}/comments",
                                                            http::escapePathSegment(repo.substr(0, slash)),
                                                            http::escapePathSegment(repo.substr(slash + 1)), issue),
                                                json::write(body))
                                           .result());
  // The created comment names the account it was posted under.
  if (auto created = json::parse(answer); created && created->is_object()) {
    auto user = created->find("user");
    if (user != created->end() && user->is_object()) {
      if (auto login = json::getString(*user, "login"); login && !login->empty()) {
        // Posting and author() may run on different threads, so the string is replaced under its
        // own mutex, held for the assignment and not during the HTTP call.
        std::lock_guard lock(authorMu_);
        author_ = std::move(*login);
      }
    }
  }
  return {};
}

// Returns a copy made under the lock; a reference could be read while PostComment replaces the
// string.
std::string HTTPCommenter::author() const {
  std::lock_guard lock(authorMu_);
  return author_;
}

// The sibling shares the base URL and HTTP client but starts with an empty author of its own,
// since another token may belong to another account. It learns that login from its own first
// comment.
std::shared_ptr<ForgejoCommenter> HTTPCommenter::withToken(const std::string& token) const {
  return std::make_shared<HTTPCommenter>(BaseURL, token, Client);
}

// Members are initialised in the order the class declares them, so registry_ exists before
// metrics_, which keeps references into it. Keep that order in the header too: it also makes
// metrics_ go before the registry. Empty options are replaced by defaults here, so later code can
// call now_, localTime_ and log_ without testing them.
Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL, std::string matrixBotToken,
                       const std::vector<SlotConfig>& slots, std::shared_ptr<ForgejoCommenter> commenter,
                       std::string stateFile, DispatcherOptions opts)
    : repo_(std::move(repo)),
      selfURL_(std::move(selfURL)),
      relayURL_(std::move(relayURL)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      client_(opts.client ? std::move(opts.client) : http::newClient({.timeout = std::chrono::seconds(5)})),
      auth_(std::move(opts.auth)),
      stateFile_(std::move(stateFile)),
      backoff_(opts.slotBackoff),
      backoffMax_(opts.slotBackoffMax),
      now_(opts.now ? std::move(opts.now) : Clock(systemNow)),
      localTime_(opts.localTime ? std::move(opts.localTime)
                                : std::function<timefmt::Time(timefmt::TimePoint)>(
                                      [](timefmt::TimePoint tp) { return timefmt::Time::local(tp); })),
      log_(opts.logger ? opts.logger : &log::standard()),
      registry_(std::make_unique<metrics::Registry>()),
      metrics_(std::make_unique<dispatcherMetrics>(*registry_)) {
  // The gauge callbacks capture this and lock mu_ when they run. The mutex is not recursive, so
  // collecting the registry while holding mu_ would deadlock.
  registry_->gaugeFunc("brask_dispatcher_queue_length", "Requests waiting in the queue.", {}, [this] {
    std::lock_guard lock(mu_);
    return std::vector<metrics::Sample>{{{}, static_cast<double>(queue_.size())}};
  });
  registry_->gaugeFunc("brask_dispatcher_slots", "Configured slots by status.", {"status"}, [this] {
    double free = 0, busy = 0;
    std::lock_guard lock(mu_);
    // Any status other than busy counts as free, so the two samples add up to the number of slots.
    // With three slots and one busy they read 1 and 2, and a count of zero is still reported.
    for (const auto& [name, s] : slots_) (s->Status == kStatusBusy ? busy : free) += 1;
    return std::vector<metrics::Sample>{{{std::string(kStatusBusy)}, busy}, {{std::string(kStatusFree)}, free}};
  });
  registry_->gaugeFunc("brask_dispatcher_slots_backing_off",
                       "Slots left alone for now because they did not answer their last call.", {}, [this] {
                         const auto now = std::chrono::steady_clock::now();
                         double n = 0;
                         std::lock_guard lock(mu_);
                         // quietUntil is a steady clock moment, so changes to the wall clock
                         // neither lengthen nor cut short a back-off. Its default is that clock's
                         // epoch, which lies in the past for a slot that has missed no call.
                         for (const auto& [name, s] : slots_) n += now < s->quietUntil ? 1 : 0;
                         return std::vector<metrics::Sample>{{{}, n}};
                       });
  metrics::addProcessMetrics(*registry_);
  // A later entry with the same name replaces the earlier one.
  for (const SlotConfig& cfg : slots) {
    auto s = std::make_shared<slotState>();
    s->Config = cfg;
    slots_[cfg.Name] = std::move(s);
  }
  // Slots with their own token comment under it; only a commenter that knows
  // tokens (HTTPCommenter) can make such a sibling.
  for (const auto& [name, s] : slots_) {
    // Slots skipped here, or for which withToken gives null, get no entry in slotCommenters_ and
    // use the default commenter.
    if (s->Config.Token.empty() || !commenter_) continue;
    if (auto c = commenter_->withToken(s->Config.Token)) slotCommenters_[name] = std::move(c);
  }
}

// The destructor body runs before any member is destroyed, so background drains end while the
// slots, queue and client they use still exist.
Dispatcher::~Dispatcher() { waitTasks(); }

// Only constructs the record. Reading the state file is left to load, which can return an error
// where a constructor cannot.
std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL, std::string relayURL,
                                          std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                                          DispatcherOptions opts) {
  return std::make_unique<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                      std::move(matrixBotToken), slots, std::move(commenter), std::move(stateFile),
                                      std::move(opts));
}

// Registers each family and keeps a reference to it, so the registry must outlive this object. The
// label names set the order of the values at each use: events takes the event first and the
// outcome second, as countEvent passes them.
dispatcherMetrics::dispatcherMetrics(metrics::Registry& r)
    : events(r.counter("brask_dispatcher_events_received_total",
                       "Events received (relay and chat), by event type and what became of them.",
                       {"event", "outcome"})),
      deliveries(r.counter("brask_dispatcher_deliveries_total",
                           "Messages POSTed to a slot's /wakeup (dispatch, stop, broadcast), by outcome; skipped: "
                           "not sent, the slot is backing off.",
                           {"outcome"})),
      slotCalls(r.histogram("brask_dispatcher_slot_call_duration_seconds",
                            "Duration of calls to slots, identity checks (healthz) and deliveries (wakeup).",
                            {"call"})),
      comments(r.counter("brask_dispatcher_comments_total",
                         "Acknowledgement comments on Forgejo, by outcome; refused: malformed repository.",
                         {"outcome"})),
      saves(r.counter("brask_dispatcher_state_saves_total", "Writes of the state file, by outcome.", {"outcome"})),
      saveDuration(r.histogram("brask_dispatcher_state_save_duration_seconds",
                               "Duration of state file writes, synced to disk.", {})),
      relayRegistrations(r.counter("brask_dispatcher_relay_registrations_total",
                                   "Registrations with the webhook relay (first and refreshes), by outcome.",
                                   {"outcome"})),
      matrixSyncs(r.counter("brask_dispatcher_matrix_sync_requests_total",
                            "Sync requests of the embedded Matrix loop, by outcome.", {"outcome"})) {}

// Returns the matching literal and not the argument, so the view stays valid after the event is
// gone. Mapping the rest to "other" keeps the number of time series fixed, whatever types callers
// send.
std::string_view eventLabel(std::string_view event) {
  for (std::string_view known : {"issue_comment", "pull_request_closed", "matrix_message", "action_run"})
    if (event == known) return known;
  return "other";
}

void Dispatcher::countEvent(std::string_view event, std::string_view outcome) {
  metrics_->events.with({eventLabel(event), outcome}).inc();
}

// Call it after changing the record and releasing mu_, since currentState locks that mutex again.
// With a store set, the state file is not touched at all.
void Dispatcher::save() {
  if (store_) {
    // The leader's batch commits once at its end; a save outside any batch
    // (the leader's working copy changed by nothing that owes a comment)
    // commits at once.
    if (sharedBatch* b = batch_) {
      b->dirty = true;
    } else if (std::int64_t e = epoch_.load(); e != 0) {
      sharedBatch one{.epoch = e, .dirty = true};
      (void)commitBatch(one);
    }
    return;
  }
  // An empty path turns persistence off: nothing is written, timed or counted.
  if (stateFile_.empty()) return;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = writeState();
  metrics_->saveDuration.with({}).observeDuration(std::chrono::steady_clock::now() - t0);
  metrics_->saves.with({ok ? "ok" : "failed"}).inc();
}

bool Dispatcher::writeState() {
  // Taken before the copy is made, not just around the write. Otherwise a thread with an older
  // copy could write after one with a newer copy and put stale assignments back in the file.
  std::lock_guard saveLock(saveMu_);
  auto data = encodeState(currentState());
  if (!data) {
    log_->logf("dispatcher: save: marshal failed: {}", data.error().message());
    return false;
  }
  // The state file usually lives in a shared folder such as /tmp: the new
  // content goes to a file of a fresh name made with O_EXCL, so nothing
  // planted beside it is opened or followed; it is flushed to the disk
  // before the rename and the folder after it, so that a power loss leaves
  // the old file or the new one, never an empty one.
  if (auto w = fs::replaceFile(stateFile_, *data, 0644, fs::Replacing::ownFile); !w) {
    log_->logf("dispatcher: save: write failed: {}", w.error().message());
    return false;
  }
  return true;
}

// Copies under mu_ so that encoding and disk writes can go on without it. Reservations and
// back-off figures are not part of the copy, so a restart begins with none.
dispatcherState Dispatcher::currentState() {
  dispatcherState st;
  std::lock_guard lock(mu_);
  // The values are matched to persistedSlot by position. The issue and the pull request are both
  // 64-bit integers, so swapping them, or reordering that struct, would still compile and save
  // them under the wrong keys.
  for (const auto& [name, s] : slots_)
    st.Slots[name] = {s->Status, s->AssignedIssue, s->AssignedRepo, s->AssignedAt, s->OpenedPR};
  st.Queue.assign(queue_.begin(), queue_.end());
  return st;
}

// Separates three cases: a missing file gives nothing, a file that cannot be read is an error that
// stops load, and one that reads but does not decode is logged and gives nothing. After the last
// case the dispatcher starts empty, and its next successful save replaces the old content.
Result<std::optional<dispatcherState>> readStateFile(const std::string& path, log::Logger& log) {
  auto data = fs::readTrustedFile(path, {});
  if (!data) {
    if (data.error().is(ErrorKind::not_found)) return std::nullopt;
    return fail(fmt::format("state file {}", path), std::move(data.error()));
  }
  auto st = decodeState(*data);
  if (!st) {
    log.logf("dispatcher: load: unmarshal failed: {}", st.error().message());
    return std::nullopt;
  }
  return std::optional<dispatcherState>(std::move(*st));
}

// Slots are checked one after another, so the waits for several silent listeners add up. Restored
// requests stay in the queue until a drain is started separately.
Result<void> Dispatcher::load() {
  if (stateFile_.empty()) return {};
  BRASK_TRY_ASSIGN(auto st, readStateFile(stateFile_, *log_));
  if (!st) return {};
  std::unique_lock lock(mu_);
  for (const auto& [name, p] : st->Slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      log_->logf("dispatcher: load: ignoring state for unknown slot {}", text::quote(name));
      continue;
    }
    slotState& slot = *it->second;
    // Restored before the status test, because a slot can be free and still have an open pull
    // request on record.
    slot.OpenedPR = p.OpenedPR;
    if (p.Status != kStatusBusy) continue;
    // The listener is asked without the lock held.
    lock.unlock();
    auto ok = verifySlotIdentity(slot);
    lock.lock();
    // The slot keeps the free status it was built with, and its recorded issue is dropped rather
    // than put back in the queue; its opened pull request stays.
    if (!ok) {
      log_->logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free", name,
                 p.AssignedIssue, ok.error().message());
      continue;
    }
    slot.Status = kStatusBusy;
    slot.AssignedIssue = p.AssignedIssue;
    slot.AssignedRepo = p.AssignedRepo;
    slot.AssignedAt = p.AssignedAt;
    log_->logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, p.AssignedIssue, p.AssignedRepo);
  }
  if (!st->Queue.empty()) {
    // Appends in saved order, oldest first. The lock is held again here, as each pass of the loop
    // ends with it taken. kQueueLimit is not applied to restored requests.
    queue_.insert(queue_.end(), st->Queue.begin(), st->Queue.end());
    log_->logf("dispatcher: load: restored {} queued items", st->Queue.size());
  }
  return {};
}

// Guards against giving work to the wrong listener, for instance when two slots' URLs are mixed
// up. Failures fall into three kinds with their own messages: no answer, a status other than 200,
// and a different name.
Result<void> Dispatcher::verifySlotIdentity(const slotState& slot) {
  http::Request req;
  req.method = "GET";
  req.url = slot.Config.URL + "/healthz";
  if (auth_.protects()) req.headers = {{"Authorization", auth_.authorization()}};
  auto resp = callSlot(slot, req, "healthz");
  if (!resp) return fail("healthz unreachable", resp.error());
  if (resp->status != 200) return fail(fmt::format("healthz returned {}", resp->status));
  // A listener that states no identity (or no readable one) is accepted.
  auto body = json::parse(resp->body);
  if (!body || !body->is_object()) return {};
  auto name = json::getString(*body, "slot");
  // For a slot named "a", the body {"slot":"b"} is a mismatch, while {"slot":"a"}, {"slot":""} and
  // {} pass. The comparison is exact, including case.
  if (!name || name->empty() || *name == slot.Config.Name) return {};
  return fail(fmt::format("identity mismatch: expected {}, got {}", text::quote(slot.Config.Name), text::quote(*name)));
}

// The copies hold the complete Config, token included, so send them out through appendJSON, which
// omits it. Later changes to the live slots do not show in them.
std::map<std::string, slotState> Dispatcher::slotsSnapshot() {
  std::lock_guard lock(mu_);
  std::map<std::string, slotState> out;
  for (const auto& [name, s] : slots_) out.emplace(name, *s);
  return out;
}

// Oldest request first, as in the queue itself; the copy may be out of date as soon as the lock is
// released.
std::vector<queuedWork> Dispatcher::queueSnapshot() {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

}  // namespace brask::dispatcher

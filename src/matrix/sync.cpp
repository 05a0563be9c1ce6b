/*
 * Runs a long-poll loop against a Matrix homeserver and passes on the new text messages it finds.
 * The client wraps the HTTP requests, the parsing functions turn a sync answer into plain structs,
 * and the syncer joins invited rooms, filters events and delivers them. The position "since" ties
 * the rounds together: it moves forward only after a round has been delivered, and a refused batch
 * is fetched again from the old one. Run does all network and delivery work on its caller's
 * thread; the room set is the state that other threads may extend, under its own lock.
 */
#include "matrix/sync.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/json.h"
#include "core/text.h"

namespace brask::matrix {

namespace {

using Json = nlohmann::json;

// A member that must be an object when present; nullptr when absent or null.
template <class J>
Result<J*> objectMember(J& obj, const char* key) {
  // The result points into obj and is no copy, so it is valid only while obj lives. With a
  // non-const J the caller can also move data out through it, as parseTimeline does.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail(fmt::format("{}: expected an object", key));
  return &*it;
}

// Takes the events' content out of `room` rather than copying it: a copy of
// deeply nested content (any member of a room can send one) recurses far
// deeper than moving does.
Result<std::vector<matrixRoomEvent>> parseTimeline(Json& room) {
  std::vector<matrixRoomEvent> events;
  BRASK_TRY_ASSIGN(Json * timeline, objectMember(room, "timeline"));
  if (timeline == nullptr) return events;
  auto it = timeline->find("events");
  if (it == timeline->end() || it->is_null()) return events;
  if (!it->is_array()) return fail("events: expected an array");
  for (Json& ev : *it) {
    if (ev.is_null()) {
      // A null entry becomes an event with an empty type, which deliver passes over.
      events.emplace_back();
      continue;
    }
    if (!ev.is_object()) return fail("events: expected an array of objects");
    matrixRoomEvent e;
    BRASK_TRY_ASSIGN(e.type, brask::json::getString(ev, "type"));
    BRASK_TRY_ASSIGN(e.sender, brask::json::getString(ev, "sender"));
    // Leaves a moved-from value behind in the document, which is harmless because parseSyncBody
    // discards the document when it returns.
    if (auto c = ev.find("content"); c != ev.end()) e.content = std::move(*c);
    events.push_back(std::move(e));
  }
  return events;
}

// The invitations in an invited room's stripped state: invited user to the
// user who invited them. Anything malformed is skipped, never an error.
std::map<std::string, std::string> inviteMembers(const Json& room) {
  // For an event with state_key "@bot:h" and sender "@ann:h", the map gets "@bot:h" pointing to
  // "@ann:h". If several invitations name the same user, the last one wins.
  std::map<std::string, std::string> out;
  if (!room.is_object()) return out;
  auto state = room.find("invite_state");
  if (state == room.end() || !state->is_object()) return out;
  auto events = state->find("events");
  if (events == state->end() || !events->is_array()) return out;
  for (const Json& ev : *events) {
    if (!ev.is_object()) continue;
    auto type = brask::json::getString(ev, "type");
    auto key = brask::json::getString(ev, "state_key");
    auto sender = brask::json::getString(ev, "sender");
    auto content = ev.find("content");
    // The end test stands before the dereference of content, so an event without that member is
    // skipped and the iterator is not read.
    if (!type || *type != "m.room.member" || !key || !sender || content == ev.end() || !content->is_object()) continue;
    auto membership = brask::json::getString(*content, "membership");
    if (membership && *membership == "invite") out[*key] = *sender;
  }
  return out;
}

// Returns bare causes; parseSyncResponse puts the common prefix on them. A null document yields an
// empty response, and a malformed joined room fails the whole answer, while a malformed invitation
// only loses its inviter.
Result<matrixSyncResponse> parseSyncBody(std::string_view body) {
  BRASK_TRY_ASSIGN(Json doc, brask::json::parse(body));
  matrixSyncResponse out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return fail("expected an object");
  BRASK_TRY_ASSIGN(out.nextBatch, brask::json::getString(doc, "next_batch"));
  BRASK_TRY_ASSIGN(Json * rooms, objectMember(doc, "rooms"));
  if (rooms == nullptr) return out;
  BRASK_TRY_ASSIGN(Json * join, objectMember(*rooms, "join"));
  if (join != nullptr) {
    for (auto& [roomID, room] : join->items()) {
      if (room.is_null()) {
        // A room without events is still listed, because Run takes the rooms to watch from the
        // first answer's join list, whether or not anything happened in them.
        out.join.emplace_back(roomID, std::vector<matrixRoomEvent>{});
        continue;
      }
      if (!room.is_object()) return fail("join: expected objects");
      BRASK_TRY_ASSIGN(auto events, parseTimeline(room));
      out.join.emplace_back(roomID, std::move(events));
    }
  }
  BRASK_TRY_ASSIGN(const Json* invite, objectMember(*rooms, "invite"));
  if (invite != nullptr)
    for (const auto& [roomID, room] : invite->items()) {
      out.invite.push_back(roomID);
      // An entry is made for every invited room, even when no inviter could be read; its inner map
      // is then empty and acceptInvites treats the inviter as unknown.
      out.inviters[roomID] = inviteMembers(room);
    }
  return out;
}

// The text of a plain message, or "" for anything that is not one.
std::string textBody(const Json& content) {
  if (!content.is_object()) return "";
  auto msgtype = brask::json::getString(content, "msgtype");
  auto body = brask::json::getString(content, "body");
  // Other message types, such as m.image or m.notice, give "" just like an empty text, and deliver
  // drops both.
  if (!msgtype || !body || *msgtype != "m.text") return "";
  return *body;
}

// Calls the homeserver. A status of 300 or more fails with "Matrix <method>
// <path>: HTTP <status>: <trimmed body>"; transport errors come back as the
// client words them.
Result<std::string> call(const matrixSyncClient& c, const std::string& method, const std::string& path,
                         const std::string& query, const std::string* body) {
  http::Request req;
  req.method = method;
  // Relies on the base URL having no trailing slash and on each path beginning with one.
  req.url = c.homeserver + path;
  if (!query.empty()) req.url += "?" + query;
  req.headers.emplace_back("Authorization", "Bearer " + c.token);
  // A null pointer means no body at all. The join request passes "{}", so it does get a content
  // type.
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  BRASK_TRY_ASSIGN(http::Response resp, c.http->send(req));
  if (resp.status >= 300)
    return fail(fmt::format("Matrix {} {}: HTTP {}: {}", method, path, resp.status, text::trimSpace(resp.body)),
                ErrorKind::http);
  return std::move(resp.body);
}

}  // namespace

Result<matrixSyncResponse> parseSyncResponse(std::string_view body) {
  return wrap(parseSyncBody(body), "parsing sync response");
}

Result<matrixSyncResponse> matrixSyncClient::sync(const std::string& since) const {
  // The server may hold the request for these 8000 ms when nothing is new. The value has to stay
  // well below the client's 30-second time-out, or a quiet poll would end as a transport error.
  std::multimap<std::string, std::string> q{{"timeout", "8000"}};
  if (!since.empty()) q.emplace("since", since);
  BRASK_TRY_ASSIGN(std::string body, call(*this, "GET", "/_matrix/client/v3/sync", http::encodeQuery(q), nullptr));
  return parseSyncResponse(body);
}

// Only the status decides the outcome; the body of a successful answer is discarded.
Result<void> matrixSyncClient::joinRoom(const std::string& roomID) const {
  const std::string body = "{}";
  BRASK_TRY(call(*this, "POST", "/_matrix/client/v3/join/" + http::escapePathSegment(roomID), "", &body));
  return {};
}

Result<std::string> matrixSyncClient::whoami() const {
  BRASK_TRY_ASSIGN(std::string body, call(*this, "GET", "/_matrix/client/v3/account/whoami", "", nullptr));
  auto doc = brask::json::parse(body);
  if (!doc) return fail("parsing whoami response", std::move(doc.error()));
  // Tested separately because valid JSON need not be an object, and the member lookup below needs
  // one.
  if (!doc->is_object()) return fail("parsing whoami response: expected an object");
  auto user = brask::json::getString(*doc, "user_id");
  if (!user) return fail("parsing whoami response", std::move(user.error()));
  return *user;
}

matrixSyncClient newMatrixSyncClient(std::string homeserver, std::string token) {
  while (!homeserver.empty() && homeserver.back() == '/') homeserver.pop_back();
  return matrixSyncClient{std::move(homeserver), std::move(token),
                          http::newClient({std::chrono::duration_cast<std::chrono::milliseconds>(kSyncClientTimeout)})};
}

// Inside the parentheses the names mean the parameters, not the members. The default logf discards
// lines, while onSync and onBatch start out empty, so Run tests them before each call.
matrixSyncer::matrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll, MessageFunc onMessage)
    : client(std::move(client)),
      mxid(std::move(mxid)),
      watchAll(watchAll),
      onMessage(std::move(onMessage)),
      logf([](std::string_view) {}) {}

std::unique_ptr<matrixSyncer> newMatrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
                                              matrixSyncer::MessageFunc onMessage) {
  // Built on the heap because the shared_mutex member makes the class impossible to copy or move.
  return std::make_unique<matrixSyncer>(std::move(client), std::move(mxid), watchAll, std::move(onMessage));
}

void matrixSyncer::SetAllowedSenders(const std::vector<std::string>& senders) {
  // Replaces the whole earlier list and takes no lock, so a call during Run would race with the
  // reads in deliver and acceptInvites.
  allowedSenders_ = std::set<std::string, std::less<>>(senders.begin(), senders.end());
}

void matrixSyncer::AddRoom(const std::string& roomID) {
  if (roomID.empty()) return;
  // Exclusive, because the insert changes the set that shouldProcess reads under a shared lock.
  std::unique_lock lock(mu_);
  rooms_.insert(roomID);
}

bool matrixSyncer::shouldProcess(const std::string& roomID) const {
  // With watchAll the set is not consulted, so no lock is needed.
  if (watchAll) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(roomID);
}

void matrixSyncer::log(std::string line) const {
  // The owner may assign an empty function, and calling one would throw.
  if (logf) logf(line);
}

void matrixSyncer::acceptInvites(const matrixSyncResponse& resp, std::string_view what) {
  for (const std::string& roomID : resp.invite) {
    // Both conditions are needed: with an empty sender list there is nobody to compare with, so
    // every invitation is accepted even when the flag is set.
    if (joinOnlyAllowedInviters && !allowedSenders_.empty()) {
      std::string inviter;
      // Looks for the invitation addressed to this account, which is why mxid must be known before
      // the first call. If none is recorded, inviter stays empty and is looked up in the list like
      // any other name.
      if (auto room = resp.inviters.find(roomID); room != resp.inviters.end())
        if (auto it = room->second.find(mxid); it != room->second.end()) inviter = it->second;
      if (!allowedSenders_.contains(inviter)) {
        log(fmt::format("matrix sync: ignoring {} to {} from unlisted sender {}", what, roomID,
                        inviter.empty() ? "(unknown)" : inviter));
        continue;
      }
    }
    log(fmt::format("matrix sync: accepting {} to {}", what, roomID));
    // A failed join is logged and skipped, so one bad room does not hold up the others or end the
    // loop; the room is added only after the join succeeded.
    if (auto r = client.joinRoom(roomID); !r) {
      log(fmt::format("matrix sync: join {} failed: {}", roomID, r.error().message()));
      continue;
    }
    AddRoom(roomID);
  }
}

// The lock taken by shouldProcess is released before any callback runs, so onMessage can itself
// call AddRoom without blocking.
void matrixSyncer::deliver(const matrixSyncResponse& resp, std::vector<message>* batch) {
  for (const auto& [roomID, events] : resp.join) {
    if (!shouldProcess(roomID)) continue;
    for (const matrixRoomEvent& ev : events) {
      if (ev.type != "m.room.message") continue;
      // The account's own messages (its replies) would otherwise loop back.
      if (ev.sender == mxid) continue;
      // Comes after the own-account test, so the account's replies are not logged as messages from
      // an unlisted sender.
      if (!allowedSenders_.empty() && !allowedSenders_.contains(ev.sender)) {
        log(fmt::format("matrix sync: dropping message from unlisted sender {}", ev.sender));
        continue;
      }
      std::string body = textBody(ev.content);
      if (body.empty()) continue;
      // A given batch takes precedence, and onMessage is then not called even if it is set.
      if (batch != nullptr)
        batch->push_back({roomID, ev.sender, std::move(body)});
      else if (onMessage)
        onMessage(roomID, ev.sender, body);
    }
  }
}

Result<void> matrixSyncer::Run(std::stop_token stop) {
  // The ID must be settled before any events are handled: deliver uses it to skip the account's
  // own messages and acceptInvites to find who invited it.
  if (mxid.empty()) {
    auto who = client.whoami();
    if (!who) return fail("whoami", std::move(who.error()));
    mxid = *who;
  }
  log(fmt::format("matrix sync: running as {}", mxid));

  // The first sync only sets the starting point: what happened before the
  // loop started is history, not requests.
  auto initial = client.sync("");
  if (onSync) onSync(initial.has_value());
  if (!initial) return fail("initial sync", std::move(initial.error()));
  // The first sync is needed even when resuming, since it supplies the joined rooms and pending
  // invitations; only its position is set aside in favour of the saved one.
  std::string since = resumeFrom.empty() ? initial->nextBatch : resumeFrom;
  // Skipped when resuming, because recording the newer position would lose the messages between
  // the saved one and now. A failure is only logged, as no messages are at stake yet.
  if (onBatch && resumeFrom.empty() && !onBatch(since, {})) log("matrix sync: saving the sync position failed");
  if (!watchAll)
    for (const auto& [roomID, events] : initial->join) AddRoom(roomID);
  acceptInvites(*initial, "pending invite");
  log("matrix sync: initial sync complete, entering loop");

  // The mutex protects no data; it exists because a condition variable needs a lock to wait on.
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    auto resp = client.sync(since);
    // A sync cut short because the service is stopping is no error.
    if (!resp && stop.stop_requested()) break;
    if (onSync) onSync(resp.has_value());
    if (!resp) {
      log(fmt::format("matrix sync: sync error: {} — retrying in {}", resp.error().message(),
                      text::formatDuration(retryDelay)));
      std::unique_lock lock(waitMu);
      // The predicate is always false, so the wait ends only after the full delay or as soon as a
      // stop is requested; the loop condition then tells the two apart.
      waitCv.wait_for(lock, stop, retryDelay, [] { return false; });
      continue;
    }
    acceptInvites(*resp, "invite");
    // A server that leaves out next_batch must not send the loop back to a
    // sync from nothing, which would replay history as new messages.
    const std::string next = resp->nextBatch.empty() ? since : resp->nextBatch;
    if (onBatch) {
      std::vector<message> msgs;
      // The batch may be empty, and onBatch is still called, so that the new position gets saved.
      deliver(*resp, &msgs);
      // On false, since is left alone: if it was "s1" and next is "s2", the following round asks
      // from "s1" again and brings these messages back. The callback should therefore save
      // messages and position together or neither.
      if (!onBatch(next, msgs)) {
        log(fmt::format("matrix sync: saving {} message(s) failed — retrying in {}", msgs.size(),
                        text::formatDuration(retryDelay)));
        std::unique_lock lock(waitMu);
        waitCv.wait_for(lock, stop, retryDelay, [] { return false; });
        continue;
      }
    } else {
      // onMessage returns nothing, so on this path the position advances whatever became of the
      // messages.
      deliver(*resp);
    }
    // Kept as the last step, so every earlier continue repeats the round from the old position.
    since = next;
  }
  // A requested stop is the normal end and counts as success; once the loop has begun, failures
  // are retried and not returned.
  return {};
}

}  // namespace brask::matrix

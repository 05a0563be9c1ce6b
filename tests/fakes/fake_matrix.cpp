/*
 * Plays a Matrix homeserver whose answers the test scripts while a client polls it. The
 * constructor registers the whoami, sync and join routes, each wrapped in a bearer token check.
 * Whoami and join answers persist until replaced, whereas each queued sync answer is used once, in
 * order. One mutex guards the script and the sync count, and one condition variable serves both a
 * sync waiting for an answer and a test waiting for syncs.
 */
#include "fakes/fake_matrix.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace brask::fakes {

FakeMatrix::FakeMatrix(std::string token, std::string userID) : token_(std::move(token)) {
  whoami_ = {200, nlohmann::json{{"user_id", userID}}.dump()};
  server_.offer("GET", "/_matrix/client/v3/account/whoami", authorized([this](const FakeRequest&) {
                  std::lock_guard lock(mu_);
                  return FakeAnswer::json(whoami_.status, whoami_.body);
                }));
  server_.offer("GET", "/_matrix/client/v3/sync", authorized([this](const FakeRequest& r) { return sync(r); }));
  server_.offer("POST", "/_matrix/client/v3/join/*", authorized([this](const FakeRequest& r) {
                  // The room is cut from the raw path and then unescaped, so "!r%3Aexample.org"
                  // looks up "!r:example.org", the form setJoin takes.
                  std::string room = httplib::detail::decode_url(r.path.substr(r.path.rfind('/') + 1), false);
                  std::lock_guard lock(mu_);
                  auto it = joins_.find(room);
                  if (it != joins_.end()) return FakeAnswer::json(it->second.status, it->second.body);
                  return FakeAnswer::json(200, nlohmann::json{{"room_id", room}}.dump());
                }));
}

FakeMatrix::~FakeMatrix() {
  {
    // Setting the flag under the lock keeps a sync from missing it between testing its condition
    // and going to sleep. The lock is released before the server stops, because a woken sync needs
    // it to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

FakeHandler FakeMatrix::authorized(std::function<FakeAnswer(const FakeRequest&)> answer) const {
  return [this, answer = std::move(answer)](const FakeRequest& r) {
    // A refused request never reaches the wrapped handler, so a sync with a wrong token neither
    // uses up a queued answer nor counts as answered.
    if (r.header("Authorization") != "Bearer " + token_)
      return FakeAnswer::json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})");
    return answer(r);
  };
}

FakeAnswer FakeMatrix::sync(const FakeRequest& r) {
  std::unique_lock lock(mu_);
  // Waiting releases the mutex, which lets pushSync add an answer meanwhile. The condition is
  // tested first, so an answer already queued is served without delay.
  cv_.wait_for(lock, idleWait, [this] { return stopping_ || !syncs_.empty(); });
  Answer a;
  if (!syncs_.empty()) {
    a = syncs_.front();
    syncs_.pop_front();
  } else {
    a = {200, nlohmann::json{{"next_batch", r.queryParam("since")}}.dump()};
  }
  // Counted before the answer is sent, so waitForSyncs can return slightly before the client has
  // received it.
  ++syncsAnswered_;
  lock.unlock();
  // Wakes waitForSyncs, which sleeps on the same condition variable.
  cv_.notify_all();
  return FakeAnswer::json(a.status, a.body);
}

void FakeMatrix::setWhoami(int status, std::string body) {
  std::lock_guard lock(mu_);
  whoami_ = {status, std::move(body)};
}

void FakeMatrix::pushSync(int status, std::string body) {
  {
    std::lock_guard lock(mu_);
    syncs_.push_back({status, std::move(body)});
  }
  cv_.notify_all();
}

void FakeMatrix::setJoin(const std::string& roomID, int status, std::string body) {
  std::lock_guard lock(mu_);
  joins_[roomID] = {status, std::move(body)};
}

std::vector<RecordedRequest> FakeMatrix::requestsTo(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  // The prefix is compared with the unescaped path, but the copies returned keep the raw one.
  for (auto& r : requests())
    if (httplib::detail::decode_url(r.path, false).starts_with(prefix)) out.push_back(r);
  return out;
}

bool FakeMatrix::waitForSyncs(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The count runs from construction, not from this call, so n is a running total. Returns false
  // if the limit passes first.
  return cv_.wait_for(lock, limit, [&] { return syncsAnswered_ >= n; });
}

std::string syncBody(const std::string& nextBatch, const std::map<std::string, std::vector<std::string>>& joined,
                     const std::vector<std::string>& invited) {
  nlohmann::json body = {{"next_batch", nextBatch}};
  nlohmann::json rooms = nlohmann::json::object();
  if (!joined.empty()) {
    nlohmann::json join = nlohmann::json::object();
    for (const auto& [room, events] : joined) {
      nlohmann::json list = nlohmann::json::array();
      // Each event must be valid JSON text, as produced by textEvent; parse throws otherwise.
      for (const auto& e : events) list.push_back(nlohmann::json::parse(e));
      join[room] = {{"timeline", {{"events", list}}}};
    }
    rooms["join"] = join;
  }
  if (!invited.empty()) {
    nlohmann::json invite = nlohmann::json::object();
    for (const auto& room : invited) invite[room] = {{"invite_state", {{"events", nlohmann::json::array()}}}};
    rooms["invite"] = invite;
  }
  // "rooms" is present even when empty, while "join" and "invite" appear only if they have
  // entries.
  body["rooms"] = rooms;
  return body.dump();
}

std::string textEvent(const std::string& sender, const std::string& body, const std::string& msgtype) {
  return nlohmann::json{
      {"type", "m.room.message"}, {"sender", sender}, {"content", {{"msgtype", msgtype}, {"body", body}}}}
      .dump();
}

}  // namespace brask::fakes

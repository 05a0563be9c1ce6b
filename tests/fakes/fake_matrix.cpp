#include "fakes/fake_matrix.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace brask::fakes {

FakeMatrix::FakeMatrix(std::string token, std::string userID)
    : server_(std::make_unique<httplib::Server>()), token_(std::move(token)) {
  whoami_ = {200, nlohmann::json{{"user_id", userID}}.dump()};

  // Records the request; false (and a 401 answer) when the token is wrong.
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    std::tie(r.path, r.query) = splitTarget(req.target);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    if (req.get_header_value("Authorization") != "Bearer " + token_) {
      res.status = 401;
      res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})", "application/json");
      return false;
    }
    return true;
  };
  auto answer = [](httplib::Response& res, const Answer& a) {
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };

  server_->Get("/_matrix/client/v3/account/whoami", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!record(req, res)) return;
    std::lock_guard lock(mu_);
    answer(res, whoami_);
  });
  server_->Get("/_matrix/client/v3/sync", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!record(req, res)) return;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, idleWait, [this] { return stopping_ || !syncs_.empty(); });
    Answer a;
    if (!syncs_.empty()) {
      a = syncs_.front();
      syncs_.pop_front();
    } else {
      a = {200, nlohmann::json{{"next_batch", req.get_param_value("since")}}.dump()};
    }
    ++syncsAnswered_;
    answer(res, a);
    lock.unlock();
    cv_.notify_all();
  });
  server_->Post(R"(/_matrix/client/v3/join/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!record(req, res)) return;
    std::string room = req.matches[1];
    std::lock_guard lock(mu_);
    auto it = joins_.find(room);
    answer(res, it != joins_.end() ? it->second : Answer{200, nlohmann::json{{"room_id", room}}.dump()});
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  waitRunning(*server_);
}

FakeMatrix::~FakeMatrix() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeMatrix::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

std::vector<RecordedRequest> FakeMatrix::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeMatrix::requestsTo(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (httplib::detail::decode_url(r.path, false).starts_with(prefix)) out.push_back(r);
  return out;
}

bool FakeMatrix::waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& cond,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return cond(requests_); });
}

bool FakeMatrix::waitForSyncs(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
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
  body["rooms"] = rooms;
  return body.dump();
}

std::string textEvent(const std::string& sender, const std::string& body, const std::string& msgtype) {
  return nlohmann::json{
      {"type", "m.room.message"}, {"sender", sender}, {"content", {{"msgtype", msgtype}, {"body", body}}}}
      .dump();
}

}  // namespace brask::fakes

// The slot control API: slots report themselves free or their opened pull
// request, the operator lists slots and queue and broadcasts to every slot.
#include <fmt/format.h>

#include "core/text.h"
#include "dispatcher/answers.h"
#include "dispatcher/state.h"

namespace brask::dispatcher {

http::ServerResponse Dispatcher::HandleSlotFree(const http::ServerRequest& req) {
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  std::string name;
  if (auto m = message::decodeSlotFree(req.body)) name = std::move(m->slot);
  if (name.empty()) return errorAnswer(400, "slot is required");
  // The slot table is fixed: every replica knows it.
  if (!slots_.contains(name)) return errorAnswer(404, "unknown slot");
  if (store_) return storeEvent("slot_free", message::encodeSlotFree({.slot = name}));
  markSlotFree(name);
  save();
  log_->logf("dispatcher: slot {} marked free", name);
  startDrain();
  return emptyAnswer();
}

bool Dispatcher::markSlotFree(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return false;
  slotState& s = *it->second;
  // Whatever it was doing; the opened pull request stays so follow-ups on it
  // still find this slot.
  s.Status = kStatusFree;
  s.AssignedIssue = 0;
  s.AssignedRepo.clear();
  s.AssignedAt = timefmt::Time{};
  // It answers again: routing and drains may call it at once.
  s.misses = 0;
  s.quietUntil = {};
  return true;
}

bool Dispatcher::markOpenedPR(const std::string& name, std::int64_t pr) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(name);
  if (it == slots_.end()) return false;
  it->second->OpenedPR = pr;
  return true;
}

http::ServerResponse Dispatcher::HandleSlotOpenedPR(const http::ServerRequest& req) {
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  auto report = message::decodeSlotOpenedPR(req.body);
  if (!report || report->slot.empty() || report->pr < 1) return errorAnswer(400, "slot and pr are required");
  const std::string& name = report->slot;
  const std::int64_t pr = report->pr;
  if (!slots_.contains(name)) return errorAnswer(404, "unknown slot");
  if (store_) return storeEvent("slot_opened_pr", message::encodeSlotOpenedPR(*report));
  markOpenedPR(name, pr);
  save();
  log_->logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return emptyAnswer();
}

http::ServerResponse Dispatcher::HandleSlots(const http::ServerRequest& req) {
  if (req.method != "GET") return errorAnswer(405, "method not allowed");
  http::ServerResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  std::string& out = r.body;
  out.reserve(512);
  auto list = [&out](std::size_t queued, const std::map<std::string, std::shared_ptr<slotState>>& slots) {
    out.append(R"({"queue_length":)").append(std::to_string(queued)).append(R"(,"slots":{)");
    bool first = true;
    for (const auto& [name, s] : slots) {
      if (!first) out += ',';
      first = false;
      json::appendQuoted(out, name);
      out += ':';
      appendJSON(out, *s);
    }
  };
  if (store_) {
    auto st = sharedSnapshot();
    if (!st) return errorAnswer(503, "database unavailable");
    // The configured slots with what the store holds of each.
    std::map<std::string, std::shared_ptr<slotState>> slots;
    for (const auto& [name, live] : slots_) {
      auto s = std::make_shared<slotState>();
      s->Config = live->Config;
      if (auto it = st->Slots.find(name); it != st->Slots.end()) {
        s->Status = it->second.Status.empty() ? std::string(kStatusFree) : it->second.Status;
        s->AssignedIssue = it->second.AssignedIssue;
        s->AssignedRepo = it->second.AssignedRepo;
        s->AssignedAt = it->second.AssignedAt;
        s->OpenedPR = it->second.OpenedPR;
      }
      slots.emplace(name, std::move(s));
    }
    list(st->Queue.size(), slots);
  } else {
    // Slots are few; written under the lock rather than copied out first.
    std::lock_guard lock(mu_);
    list(queue_.size(), slots_);
  }
  out += "}}\n";
  return r;
}

http::ServerResponse Dispatcher::HandleQueue(const http::ServerRequest& req) {
  if (req.method != "GET") return errorAnswer(405, "method not allowed");
  std::vector<queuedWork> queue;
  if (store_) {
    auto st = sharedSnapshot();
    if (!st) return errorAnswer(503, "database unavailable");
    queue = std::move(st->Queue);
  } else {
    queue = queueSnapshot();
  }
  json::Value v = json::Value::array();
  for (const queuedWork& w : queue) v.push_back(toJSON(w));
  return jsonAnswer(v);
}

http::ServerResponse Dispatcher::HandleBroadcast(const http::ServerRequest& req) {
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  std::string_view body = req.body;
  if (body.size() > kMaxEventBody) body = body.substr(0, kMaxEventBody);
  auto parsed = message::decodeBroadcast(body);
  if (!parsed) return errorAnswer(400, "invalid JSON");
  const std::string payload = message::encodeBroadcast(*parsed);

  std::vector<std::shared_ptr<slotState>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_) targets.push_back(s);
  }
  // Delivered without the lock: only the slots' fixed URLs are read.
  int sent = 0;
  int failed = 0;
  for (const auto& s : targets) {
    if (auto r = postToSlot(*s, payload); r) {
      ++sent;
    } else {
      ++failed;
      log_->logf("dispatcher: broadcast to slot {} failed: {}", s->Config.Name, r.error().message());
    }
  }
  log_->logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  json::Value v = json::Value::object();
  v["failed"] = failed;
  v["sent"] = sent;
  return jsonAnswer(v);
}

http::ServerResponse Dispatcher::HandleHealth(const http::ServerRequest&) { return emptyAnswer(); }

http::ServerResponse Dispatcher::HandleMetrics(const http::ServerRequest& req) {
  return metrics::answer(*registry_, req);
}

std::vector<std::pair<std::string, http::Handler>> Dispatcher::Router() {
  auto bind = [this](http::ServerResponse (Dispatcher::*fn)(const http::ServerRequest&)) {
    return http::Handler([this, fn](const http::ServerRequest& r) { return (this->*fn)(r); });
  };
  std::vector<std::pair<std::string, http::Handler>> routes = {
      {"/wakeup", bind(&Dispatcher::HandleWakeup)},
      {"/slot/free", bind(&Dispatcher::HandleSlotFree)},
      {"/slot/opened-pr", bind(&Dispatcher::HandleSlotOpenedPR)},
      {"/slots", bind(&Dispatcher::HandleSlots)},
      {"/queue", bind(&Dispatcher::HandleQueue)},
      {"/broadcast", bind(&Dispatcher::HandleBroadcast)},
      {"/healthz", http::Handler(&Dispatcher::HandleHealth)},
      {"/metrics", bind(&Dispatcher::HandleMetrics)},
  };
  // Every route added above is behind the token unless named here: probes
  // carry no token, and the relay carries only its key.
  for (auto& [path, handler] : routes) {
    identity::RouteAccess rule = identity::RouteAccess::bearer;
    if (path == "/healthz" || path == "/readyz")
      rule = identity::RouteAccess::open;
    else if (path == "/wakeup")
      rule = identity::RouteAccess::events;
    handler = identity::guardRoute(auth_, rule, std::move(handler));
  }
  return routes;
}

http::RouteOptions Dispatcher::routeOptions(std::string_view path) {
  const bool takesBody = path == "/wakeup" || path == "/broadcast" || path.starts_with("/slot/");
  return {.maxBodyBytes = takesBody ? kMaxEventBody : http::kSmallBodyBytes};
}

void Dispatcher::registerRoutes(http::Server& server) {
  for (auto& [path, handler] : Router()) server.handle(path, std::move(handler), routeOptions(path));
}

}  // namespace brask::dispatcher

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

  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(name); it != slots_.end()) {
      slotState& s = *it->second;
      // Whatever it was doing; the opened pull request stays so follow-ups
      // on it still find this slot.
      s.Status = kStatusFree;
      s.AssignedIssue = 0;
      s.AssignedRepo.clear();
      s.AssignedAt = timefmt::Time{};
      // It answers again: routing and drains may call it at once.
      s.misses = 0;
      s.quietUntil = {};
      known = true;
    }
  }
  if (!known) return errorAnswer(404, "unknown slot");
  save();
  log_->logf("dispatcher: slot {} marked free", name);
  startDrain();
  return emptyAnswer();
}

http::ServerResponse Dispatcher::HandleSlotOpenedPR(const http::ServerRequest& req) {
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  auto report = message::decodeSlotOpenedPR(req.body);
  if (!report || report->slot.empty() || report->pr < 1) return errorAnswer(400, "slot and pr are required");
  const std::string& name = report->slot;
  const std::int64_t pr = report->pr;

  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(name); it != slots_.end()) {
      it->second->OpenedPR = pr;
      known = true;
    }
  }
  if (!known) return errorAnswer(404, "unknown slot");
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
  {
    // Slots are few; written under the lock rather than copied out first.
    std::lock_guard lock(mu_);
    out.append(R"({"queue_length":)").append(std::to_string(queue_.size())).append(R"(,"slots":{)");
    bool first = true;
    for (const auto& [name, s] : slots_) {
      if (!first) out += ',';
      first = false;
      json::appendQuoted(out, name);
      out += ':';
      appendJSON(out, *s);
    }
  }
  out += "}}\n";
  return r;
}

http::ServerResponse Dispatcher::HandleQueue(const http::ServerRequest& req) {
  if (req.method != "GET") return errorAnswer(405, "method not allowed");
  json::Value v = json::Value::array();
  for (const queuedWork& w : queueSnapshot()) v.push_back(toJSON(w));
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

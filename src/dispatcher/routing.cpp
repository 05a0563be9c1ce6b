// Slot choice, delivery, the bounded queue and its drain, stops, and the
// acknowledgement comments that tell the Forgejo user what happened.
#include <fmt/format.h>

#include "core/text.h"
#include "dispatcher/state.h"

namespace brask::dispatcher {

namespace {

bool isFree(const slotState& s) { return s.Status == kStatusFree && !s.reserved; }

bool holds(const slotState& s, const std::string& repo, std::int64_t issue) {
  return s.Status == kStatusBusy && s.AssignedRepo == repo && s.AssignedIssue == issue;
}

}  // namespace

ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) {
  auto it = slotCommenters_.find(slotName);
  return it != slotCommenters_.end() ? *it->second : *commenter_;
}

void Dispatcher::comment(ForgejoCommenter& c, const std::string& repo, std::int64_t issue, const std::string& text,
                         std::string_view failPrefix) {
  // The repository comes from an unauthenticated event; it must not be able
  // to steer the comment to another API path.
  if (!validRepo(repo)) {
    log_->logf("dispatcher: refusing comment on invalid repo {}", text::quote(repo));
    return;
  }
  if (auto r = c.PostComment(repo, issue, text); !r) log_->logf("{}{}", failPrefix, r.error().message());
}

Result<void> Dispatcher::postToSlot(const slotState& slot, std::string_view body) {
  http::Request req;
  req.method = "POST";
  req.url = slot.Config.URL + "/wakeup";
  req.headers = {{"Content-Type", "application/json"}};
  if (auth_.protects()) req.headers.emplace_back("Authorization", auth_.authorization());
  req.body = std::string(body);
  BRASK_TRY_ASSIGN(auto resp, client_->send(req));
  if (resp.status < 300) return {};
  return fail(fmt::format("slot returned HTTP {}: {}", resp.status, text::trimSpace(resp.body)), ErrorKind::http);
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const wakeupEvent& evt) const {
  const SlotConfig* cfg = nullptr;
  if (auto it = slots_.find(slotName); it != slots_.end()) cfg = &it->second->Config;
  std::string room = evt.MatrixRoomID;
  if (room.empty() && cfg != nullptr) room = cfg->MatrixRoomID;

  // Members in ascending key order.
  json::Value m = json::Value::object();
  m["dispatcher_url"] = selfURL_;
  m["event"] = "dispatch";
  if (cfg != nullptr && !cfg->Token.empty()) m["forgejo_token"] = cfg->Token;
  m["intent"] = intent;
  m["issue"] = evt.Issue;
  if (!room.empty() && !matrixBotToken_.empty()) m["matrix_bot_token"] = matrixBotToken_;
  if (!room.empty()) m["matrix_room_id"] = room;
  if (!evt.MatrixRoomID.empty()) m["matrix_source"] = true;
  m["repo"] = evt.Repo;
  m["title"] = evt.Title;
  m["user"] = evt.User;
  return json::write(m);
}

std::string Dispatcher::stopMsg(const std::string& repo, std::int64_t issue) {
  json::Value m = json::Value::object();
  m["event"] = "stop";
  m["issue"] = issue;
  m["repo"] = repo;
  return json::write(m);
}

void Dispatcher::assignLocked(slotState& slot, const wakeupEvent& evt) {
  slot.Status = kStatusBusy;
  slot.AssignedIssue = evt.Issue;
  slot.AssignedRepo = evt.Repo;
  slot.AssignedAt = localTime_(now_());
}

Dispatcher::Outcome Dispatcher::enqueueLocked(const std::string& intent, const wakeupEvent& evt, std::size_t& len) {
  for (queuedWork& w : queue_) {
    if (w.Evt.Repo == evt.Repo && w.Evt.Issue == evt.Issue) {
      w.Intent = intent;
      w.Evt = evt;
      return Outcome::merged;
    }
  }
  if (queue_.size() >= kQueueLimit) return Outcome::full;
  queue_.push_back({evt, intent});
  len = queue_.size();
  return Outcome::queued;
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  Outcome outcome = Outcome::dropped;
  std::string slotName;
  std::size_t queueLen = 0;
  {
    // Held across identity checks and deliveries, so concurrent requests
    // reach slots one at a time and never pick the same free slot.
    std::lock_guard lock(mu_);
    std::shared_ptr<slotState> holder;
    for (const auto& [name, s] : slots_) {
      if (holds(*s, evt.Repo, evt.Issue)) {
        holder = s;
        break;
      }
    }
    std::shared_ptr<slotState> owner;
    if (!holder && evt.Issue != 0) {
      for (const auto& [name, s] : slots_) {
        if (isFree(*s) && s->OpenedPR == evt.Issue) {
          owner = s;
          break;
        }
      }
    }

    bool enqueue = false;
    if (holder) {
      const std::string& name = holder->Config.Name;
      if (auto r = postToSlot(*holder, dispatchMsg(intent, name, evt)); r) {
        outcome = Outcome::followUp;
        slotName = name;
      } else {
        log_->logf("dispatcher: sticky slot {} unreachable, falling back to queue: {}", name, r.error().message());
        enqueue = true;
      }
    } else if (owner) {
      const std::string& name = owner->Config.Name;
      if (auto id = verifySlotIdentity(*owner); !id) {
        log_->logf("dispatcher: PR-owner slot {} identity check failed: {}", name, id.error().message());
      } else if (auto r = postToSlot(*owner, dispatchMsg(intent, name, evt)); !r) {
        log_->logf("dispatcher: PR-owner slot {} unreachable: {}", name, r.error().message());
      } else {
        assignLocked(*owner, evt);
        owner->OpenedPR = 0;
        outcome = Outcome::owner;
        slotName = name;
      }
    } else {
      for (const auto& [name, s] : slots_) {
        if (!isFree(*s)) continue;
        if (auto id = verifySlotIdentity(*s); !id) {
          log_->logf("dispatcher: slot {} identity check failed: {}", name, id.error().message());
          continue;
        }
        if (auto r = postToSlot(*s, dispatchMsg(intent, name, evt)); !r) {
          log_->logf("dispatcher: slot {} unreachable: {}", name, r.error().message());
          continue;
        }
        assignLocked(*s, evt);
        outcome = Outcome::assigned;
        slotName = name;
        break;
      }
      enqueue = outcome != Outcome::assigned;
    }
    if (enqueue) outcome = enqueueLocked(intent, evt, queueLen);
  }

  switch (outcome) {
    case Outcome::followUp:
    case Outcome::owner:
    case Outcome::assigned:
    case Outcome::queued:
    case Outcome::merged: save(); break;
    case Outcome::full:
    case Outcome::dropped: break;
  }

  // Chat requests routed this way have no repository and get no comment.
  const bool ack = !evt.Repo.empty();
  switch (outcome) {
    case Outcome::followUp:
      log_->logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.Issue, evt.Repo,
                 slotName);
      if (ack)
        comment(commenterFor(slotName), evt.Repo, evt.Issue,
                fmt::format("**{}** received your follow-up: {}", slotName, intent),
                "dispatcher: post follow-up ack comment failed: ");
      break;
    case Outcome::owner:
      log_->logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.Issue, evt.Repo,
                 slotName);
      if (ack)
        comment(commenterFor(slotName), evt.Repo, evt.Issue,
                fmt::format("Picked up by **{}** — I'll get started on: {}", slotName, intent),
                "dispatcher: post PR-owner ack comment failed: ");
      break;
    case Outcome::assigned:
      log_->logf("dispatcher: assigned issue={} repo={} to slot={}", evt.Issue, evt.Repo, slotName);
      if (ack)
        comment(commenterFor(slotName), evt.Repo, evt.Issue,
                fmt::format("Picked up by **{}** — I'll get started on: {}", slotName, intent),
                "dispatcher: post ack comment failed: ");
      break;
    case Outcome::queued:
      log_->logf("dispatcher: queued issue={} repo={} (queue len={})", evt.Issue, evt.Repo, queueLen);
      if (ack)
        comment(*commenter_, evt.Repo, evt.Issue,
                "All slots are currently busy — your request has been queued and will be picked "
                "up when one becomes available.",
                "dispatcher: post queued-ack comment failed: ");
      break;
    case Outcome::merged:
      log_->logf("dispatcher: updated queued intent for issue={} repo={}", evt.Issue, evt.Repo);
      if (ack)
        comment(*commenter_, evt.Repo, evt.Issue,
                fmt::format("Your request is already queued — updated the intent to: {}", intent),
                "dispatcher: post queue-update-ack comment failed: ");
      break;
    case Outcome::full:
      log_->logf("dispatcher: queue full ({} items), rejected issue={} repo={}", kQueueLimit, evt.Issue, evt.Repo);
      if (ack)
        comment(*commenter_, evt.Repo, evt.Issue,
                fmt::format("The request queue is full ({} items). Please retry later.", kQueueLimit),
                "dispatcher: post queue-full-ack comment failed: ");
      break;
    case Outcome::dropped: break;
  }
}

void Dispatcher::dispatchMatrixBound(const std::string& intent, const wakeupEvent& evt) {
  std::unique_lock lock(mu_);
  std::shared_ptr<slotState> slot;
  for (const auto& [name, s] : slots_) {
    if (!s->Config.MatrixRoomID.empty() && s->Config.MatrixRoomID == evt.MatrixRoomID) {
      slot = s;
      break;
    }
  }
  if (!slot) {
    lock.unlock();
    log_->logf("dispatcher: matrix_message room={} bound to no slot — dropped (room-bound routing)", evt.MatrixRoomID);
    return;
  }
  const std::string& name = slot->Config.Name;
  std::string msg = dispatchMsg(intent, name, evt);

  if (slot->Status == kStatusBusy) {
    // The running session takes it as a follow-up; nothing changes here.
    auto r = postToSlot(*slot, msg);
    lock.unlock();
    if (r)
      log_->logf("dispatcher: delivered matrix follow-up room={} to busy slot={}", evt.MatrixRoomID, name);
    else
      log_->logf("dispatcher: matrix follow-up to busy slot {} failed: {}", name, r.error().message());
    return;
  }

  if (auto id = verifySlotIdentity(*slot); !id) {
    lock.unlock();
    log_->logf("dispatcher: matrix dispatch: slot {} identity check failed: {}", name, id.error().message());
    return;
  }
  if (auto r = postToSlot(*slot, msg); !r) {
    lock.unlock();
    log_->logf("dispatcher: matrix dispatch: slot {} unreachable: {}", name, r.error().message());
    return;
  }
  slot->Status = kStatusBusy;
  slot->AssignedIssue = 0;
  slot->AssignedRepo.clear();
  slot->AssignedAt = localTime_(now_());
  lock.unlock();
  save();
  log_->logf("dispatcher: matrix dispatch room={} assigned to slot={}", evt.MatrixRoomID, name);
}

void Dispatcher::tryDrainQueue() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return;
  // Each drain starts at the next free slot in turn, so a free slot whose
  // listener is down cannot hold the queue up for good.
  std::vector<std::shared_ptr<slotState>> free;
  for (const auto& [name, s] : slots_)
    if (isFree(*s)) free.push_back(s);
  if (free.empty()) return;
  std::shared_ptr<slotState> slot = free[drainTurn_++ % free.size()];
  queuedWork item = std::move(queue_.front());
  queue_.pop_front();
  // The slot stays "free" while it is checked without the lock; reserving it
  // keeps routing calls and other drains from sending it a second request.
  slot->reserved = true;
  lock.unlock();

  const std::string& name = slot->Config.Name;
  auto putBack = [&] {
    // The file still holds the entry, so nothing is saved.
    std::lock_guard relock(mu_);
    slot->reserved = false;
    queue_.push_front(std::move(item));
  };
  if (auto id = verifySlotIdentity(*slot); !id) {
    log_->logf("dispatcher: queue drain: slot {} identity check failed: {}", name, id.error().message());
    putBack();
    return;
  }
  if (auto r = postToSlot(*slot, dispatchMsg(item.Intent, name, item.Evt)); !r) {
    log_->logf("dispatcher: queue drain: slot {} unreachable: {}", name, r.error().message());
    putBack();
    return;
  }
  lock.lock();
  slot->reserved = false;
  assignLocked(*slot, item.Evt);
  lock.unlock();
  save();
  log_->logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", item.Evt.Issue, item.Evt.Repo, name);
  if (!item.Evt.Repo.empty())
    comment(commenterFor(name), item.Evt.Repo, item.Evt.Issue,
            fmt::format("Picked up by **{}** — I'll get started on: {}", name, item.Intent),
            "dispatcher: post queue-drain ack failed: ");
}

void Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  std::string msg = stopMsg(repo, issue);
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : slots_) {
      if (!holds(*s, repo, issue)) continue;
      if (auto r = postToSlot(*s, msg); !r)
        log_->logf("dispatcher: stop signal to slot {} failed: {}", name, r.error().message());
      // Freed whether or not the slot heard the stop.
      s->Status = kStatusFree;
      s->AssignedIssue = 0;
      s->AssignedRepo.clear();
      s->OpenedPR = 0;
      log_->logf("dispatcher: slot {} marked free after stop", name);
      freed = true;
      break;
    }
  }
  if (!freed) {
    log_->logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  save();
  startDrain();
}

void Dispatcher::startDrain() {
  tasks_.spawn([this] { tryDrainQueue(); });
}

void Dispatcher::waitTasks() { tasks_.close(); }

}  // namespace brask::dispatcher

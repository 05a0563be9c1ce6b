// Slot choice, delivery, the bounded queue and its drain, stops, and the
// acknowledgement comments that tell the Forgejo user what happened.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "dispatcher/state.h"

namespace brask::dispatcher {

namespace {

bool isFree(const slotState& s) { return s.Status == kStatusFree && !s.reserved; }

// How long the walk over free slots waits for one identity check before it
// asks the slots after it too.
constexpr auto kCheckGrace = std::chrono::milliseconds(300);
// When a drain that found its slot still reserved by a former leader tries
// again: about when such a reservation has ended.
constexpr auto kClaimRetry = std::chrono::seconds(13);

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
    metrics_->comments.with({"refused"}).inc();
    log_->logf("dispatcher: refusing comment on invalid repo {}", text::quote(repo));
    return;
  }
  if (sharedBatch* b = batch_) {
    // Stored with the outcome it acknowledges, posted once that is committed.
    std::string slot;
    for (const auto& [name, sc] : slotCommenters_)
      if (sc.get() == &c) slot = name;
    b->acks.push_back({0, slot, repo, issue, text});
    b->failPrefixes.emplace_back(failPrefix);
    return;
  }
  auto r = c.PostComment(repo, issue, text);
  metrics_->comments.with({r ? "ok" : "failed"}).inc();
  if (!r) log_->logf("{}{}", failPrefix, r.error().message());
}

Result<void> Dispatcher::postToSlot(const slotState& slot, std::string_view body) {
  http::Request req;
  req.method = "POST";
  req.url = slot.Config.URL + "/wakeup";
  req.headers = {{"Content-Type", "application/json"}};
  if (auth_.protects()) req.headers.emplace_back("Authorization", auth_.authorization());
  req.body = std::string(body);
  auto resp = callSlot(slot, req, "wakeup");
  metrics_->deliveries.with({resp && resp->status < 300 ? "ok" : "failed"}).inc();
  if (!resp) return std::unexpected(std::move(resp.error()));
  if (resp->status < 300) return {};
  return fail(fmt::format("slot returned HTTP {}: {}", resp->status, text::trimSpace(resp->body)), ErrorKind::http);
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const wakeupEvent& evt) const {
  const SlotConfig* cfg = nullptr;
  if (auto it = slots_.find(slotName); it != slots_.end()) cfg = &it->second->Config;
  // The event's own room, else the slot's; the bot token goes only with a
  // room.
  std::string room = evt.MatrixRoomID;
  if (room.empty() && cfg != nullptr) room = cfg->MatrixRoomID;
  return message::encodeDispatch({
      .dispatcherURL = selfURL_,
      .forgejoToken = cfg != nullptr ? cfg->Token : "",
      .intent = intent,
      .issue = evt.Issue,
      .matrixBotToken = room.empty() ? "" : matrixBotToken_,
      .matrixRoomID = room,
      .matrixSource = !evt.MatrixRoomID.empty(),
      .repo = evt.Repo,
      .title = evt.Title,
      .user = evt.User,
  });
}

std::string Dispatcher::stopMsg(const std::string& repo, std::int64_t issue) {
  return message::encodeStop({.issue = issue, .repo = repo});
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

Dispatcher::pick Dispatcher::reserveLocked(const std::shared_ptr<slotState>& s) {
  s->reserved = true;
  pick p{s, std::nullopt};
  auto now = std::chrono::steady_clock::now();
  if (now < s->quietUntil) {
    auto left = std::chrono::ceil<std::chrono::seconds>(s->quietUntil - now);
    p.quiet = Error(
        fmt::format("not called: it did not answer its last {} call(s); next call in {}s", s->misses, left.count()),
        ErrorKind::timeout);
  }
  return p;
}

bool Dispatcher::releaseLocked(const std::vector<pick>& picks) {
  for (const pick& p : picks) p.slot->reserved = false;
  released_.notify_all();
  return std::exchange(drainMissed_, false);
}

Result<http::Response> Dispatcher::callSlot(const slotState& slot, const http::Request& req, std::string_view call) {
  auto t0 = std::chrono::steady_clock::now();
  auto resp = client_->send(req);
  metrics_->slotCalls.with({call}).observeDuration(std::chrono::steady_clock::now() - t0);
  noteAnswer(slot, resp.has_value());
  return resp;
}

void Dispatcher::noteAnswer(const slotState& slot, bool answered) {
  // The table is fixed after construction; only its records change.
  auto it = slots_.find(slot.Config.Name);
  if (it == slots_.end()) return;
  slotState& s = *it->second;
  std::unique_lock lock(mu_);
  if (answered) {
    s.misses = 0;
    s.quietUntil = {};
    return;
  }
  auto period = backoff_;
  for (int i = 0; i < s.misses && period < backoffMax_; ++i) period *= 2;
  period = std::min(period, backoffMax_);
  ++s.misses;
  auto until = std::chrono::steady_clock::now() + period;
  s.quietUntil = until;
  if (stopping_) return;
  lock.unlock();
  // Queued work waits for no /slot/free from a slot that went quiet: the
  // queue is tried again once the slot may be called.
  retryDrainAt(until);
}

void Dispatcher::retryDrainAt(std::chrono::steady_clock::time_point until) {
  tasks_.spawn([this, until] {
    std::unique_lock wait(mu_);
    if (released_.wait_until(wait, until, [this] { return stopping_; })) return;
    bool work = !queue_.empty();
    wait.unlock();
    if (work) startDrain();
  });
}

Result<void> Dispatcher::checkPick(const pick& p) {
  if (p.quiet) return std::unexpected(*p.quiet);
  return verifySlotIdentity(*p.slot);
}

Result<void> Dispatcher::deliverPick(const pick& p, std::string_view body) {
  if (p.quiet) {
    metrics_->deliveries.with({"skipped"}).inc();
    return std::unexpected(*p.quiet);
  }
  if (auto held = claimHeld(p.claimed); !held) {
    metrics_->deliveries.with({"skipped"}).inc();
    return held;
  }
  return postToSlot(*p.slot, body);
}

std::shared_ptr<slotState> Dispatcher::firstTaker(const std::vector<pick>& picks,
                                                  const std::function<std::string(const std::string&)>& message,
                                                  std::string_view failedCheck, std::string_view failedPost) {
  // Results of the checks, each made on a task of its own. A slot that
  // answers at once is the only one asked, as before; one that keeps the
  // walk waiting past kCheckGrace has the checks of all the slots after it
  // started beside its own, so slots that never answer cost one client
  // time-out together rather than one each.
  struct checks {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Result<void>>> done;
  };
  auto shared = std::make_shared<checks>();
  shared->done.resize(picks.size());
  std::vector<bool> started(picks.size(), false);
  auto start = [&](std::size_t i) {
    started[i] = true;
    // A check left running when an earlier slot took the work only notes
    // whether its slot answered.
    auto run = [this, shared, i, p = picks[i]] {
      auto r = checkPick(p);
      std::lock_guard lock(shared->mu);
      shared->done[i] = std::move(r);
      shared->cv.notify_all();
    };
    if (picks[i].quiet || !tasks_.spawn(run)) run();  // no call, or no more tasks: here
  };
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (!started[i]) start(i);
    Result<void> id;
    {
      std::unique_lock lock(shared->mu);
      auto ready = [&] { return shared->done[i].has_value(); };
      if (!shared->cv.wait_for(lock, kCheckGrace, ready)) {
        lock.unlock();
        for (std::size_t j = i + 1; j < picks.size(); ++j)
          if (!started[j]) start(j);
        lock.lock();
        shared->cv.wait(lock, ready);
      }
      id = std::move(*shared->done[i]);
    }
    const std::string& name = picks[i].slot->Config.Name;
    if (!id) {
      log_->logf(fmt::runtime(failedCheck), name, id.error().message());
      continue;
    }
    if (auto r = deliverPick(picks[i], message(name)); !r) {
      log_->logf(fmt::runtime(failedPost), name, r.error().message());
      continue;
    }
    return picks[i].slot;
  }
  return nullptr;
}

void Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& evt) {
  Outcome outcome = Outcome::dropped;
  std::string slotName;
  std::size_t queueLen = 0;
  bool drain = false;
  {
    // Requests are routed one at a time, each seeing what the one before
    // chose; the record's lock is held only to choose, reserve and commit,
    // never while a slot is called.
    std::lock_guard route(routeMu_);
    std::unique_lock lock(mu_);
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
    std::vector<pick> picks;
    if (holder) {
      picks.push_back(reserveLocked(holder));
    } else if (owner) {
      picks.push_back(reserveLocked(owner));
    } else {
      for (const auto& [name, s] : slots_)
        if (isFree(*s)) picks.push_back(reserveLocked(s));
    }
    lock.unlock();
    claimShared(picks);

    bool enqueue = false;
    std::shared_ptr<slotState> taker;
    if (holder) {
      const std::string& name = holder->Config.Name;
      if (auto r = deliverPick(picks[0], dispatchMsg(intent, name, evt)); r) {
        outcome = Outcome::followUp;
        slotName = name;
      } else {
        log_->logf("dispatcher: sticky slot {} unreachable, falling back to queue: {}", name, r.error().message());
        enqueue = true;
      }
    } else if (owner) {
      const std::string& name = owner->Config.Name;
      if (auto id = checkPick(picks[0]); !id) {
        log_->logf("dispatcher: PR-owner slot {} identity check failed: {}", name, id.error().message());
      } else if (auto r = deliverPick(picks[0], dispatchMsg(intent, name, evt)); !r) {
        log_->logf("dispatcher: PR-owner slot {} unreachable: {}", name, r.error().message());
      } else {
        taker = owner;
        outcome = Outcome::owner;
      }
    } else {
      taker = firstTaker(
          picks, [&](const std::string& name) { return dispatchMsg(intent, name, evt); },
          "dispatcher: slot {} identity check failed: {}", "dispatcher: slot {} unreachable: {}");
      if (taker) outcome = Outcome::assigned;
      enqueue = !taker;
    }

    lock.lock();
    drain = releaseLocked(picks);
    if (taker) {
      assignLocked(*taker, evt);
      if (outcome == Outcome::owner) taker->OpenedPR = 0;
      slotName = taker->Config.Name;
    }
    if (enqueue) outcome = enqueueLocked(intent, evt, queueLen);
  }
  if (drain) startDrain();

  switch (outcome) {
    case Outcome::followUp:
    case Outcome::owner:
    case Outcome::assigned: countEvent(evt.Event, "routed"); break;
    case Outcome::queued: countEvent(evt.Event, "queued"); break;
    case Outcome::merged: countEvent(evt.Event, "merged"); break;
    case Outcome::full:
    case Outcome::dropped: countEvent(evt.Event, "refused"); break;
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
  std::lock_guard route(routeMu_);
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
    countEvent(evt.Event, "refused");
    log_->logf("dispatcher: matrix_message room={} bound to no slot — dropped (room-bound routing)", evt.MatrixRoomID);
    return;
  }
  // A drain may be handing the slot queued work; its outcome decides
  // whether this is a follow-up.
  released_.wait(lock, [&] { return !slot->reserved; });
  const std::string& name = slot->Config.Name;
  std::vector<pick> picks{reserveLocked(slot)};
  const bool busy = slot->Status == kStatusBusy;
  lock.unlock();
  claimShared(picks);
  std::string msg = dispatchMsg(intent, name, evt);

  if (busy) {
    // The running session takes it as a follow-up; nothing changes here.
    auto r = deliverPick(picks[0], msg);
    lock.lock();
    bool drain = releaseLocked(picks);
    lock.unlock();
    if (drain) startDrain();
    countEvent(evt.Event, r ? "routed" : "refused");
    if (r)
      log_->logf("dispatcher: delivered matrix follow-up room={} to busy slot={}", evt.MatrixRoomID, name);
    else
      log_->logf("dispatcher: matrix follow-up to busy slot {} failed: {}", name, r.error().message());
    return;
  }

  Result<void> taken;
  std::string_view failLine;
  if (taken = checkPick(picks[0]); !taken) {
    failLine = "dispatcher: matrix dispatch: slot {} identity check failed: {}";
  } else if (taken = deliverPick(picks[0], msg); !taken) {
    failLine = "dispatcher: matrix dispatch: slot {} unreachable: {}";
  }
  lock.lock();
  bool drain = releaseLocked(picks);
  if (taken) {
    slot->Status = kStatusBusy;
    slot->AssignedIssue = 0;
    slot->AssignedRepo.clear();
    slot->AssignedAt = localTime_(now_());
  }
  lock.unlock();
  if (drain) startDrain();
  countEvent(evt.Event, taken ? "routed" : "refused");
  if (!taken) {
    log_->logf(fmt::runtime(failLine), name, taken.error().message());
    return;
  }
  save();
  log_->logf("dispatcher: matrix dispatch room={} assigned to slot={}", evt.MatrixRoomID, name);
}

void Dispatcher::tryDrainQueue() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return;
  // Each drain starts at the next free slot in turn, so a free slot whose
  // listener is down cannot hold the queue up for good. Slots in their
  // back-off period are left out; the drain that ends the period tries them.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<slotState>> free;
  bool reservedFree = false;
  for (const auto& [name, s] : slots_) {
    if (isFree(*s) && now >= s->quietUntil) free.push_back(s);
    reservedFree = reservedFree || (s->Status == kStatusFree && s->reserved);
  }
  if (free.empty()) {
    // Routing holds them for now; it starts a drain when it lets them go.
    if (reservedFree) drainMissed_ = true;
    return;
  }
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
    released_.notify_all();
    queue_.push_front(std::move(item));
  };
  const auto claimed = std::chrono::steady_clock::now();
  if (!claimOne(*slot)) {
    putBack();
    retryDrainAt(claimed + kClaimRetry);
    return;
  }
  if (auto id = verifySlotIdentity(*slot); !id) {
    log_->logf("dispatcher: queue drain: slot {} identity check failed: {}", name, id.error().message());
    putBack();
    return;
  }
  if (auto held = claimHeld(claimed); !held) {
    log_->logf("dispatcher: queue drain: slot {}: {}", name, held.error().message());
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
  released_.notify_all();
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
  std::lock_guard route(routeMu_);
  std::unique_lock lock(mu_);
  std::vector<pick> picks;
  for (const auto& [name, s] : slots_) {
    if (holds(*s, repo, issue)) {
      picks.push_back(reserveLocked(s));
      break;
    }
  }
  if (picks.empty()) {
    lock.unlock();
    log_->logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  lock.unlock();
  claimShared(picks);
  slotState& s = *picks[0].slot;
  if (auto r = deliverPick(picks[0], msg); !r)
    log_->logf("dispatcher: stop signal to slot {} failed: {}", s.Config.Name, r.error().message());
  lock.lock();
  releaseLocked(picks);
  // Freed whether or not the slot heard the stop.
  s.Status = kStatusFree;
  s.AssignedIssue = 0;
  s.AssignedRepo.clear();
  s.OpenedPR = 0;
  lock.unlock();
  log_->logf("dispatcher: slot {} marked free after stop", s.Config.Name);
  save();
  startDrain();
}

void Dispatcher::startDrain() {
  tasks_.spawn([this] {
    if (store_)
      (void)runBatch([this] { tryDrainQueue(); });
    else
      tryDrainQueue();
  });
}

void Dispatcher::waitTasks() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    released_.notify_all();
  }
  tasks_.close();
}

}  // namespace brask::dispatcher

// The record in shared mode: requests stored as events by any replica, and
// the leader's working copy, committed under its epoch with the comments
// each outcome owes, posted once the outcome is stored.
#include <fmt/format.h>

#include <thread>

#include "core/text.h"
#include "dispatcher/answers.h"
#include "dispatcher/state.h"

namespace brask::dispatcher {

namespace {

// How long a slot stays reserved in the store for one call: the identity
// check and the delivery, each bounded by the slot client's time-out, and a
// margin. A leader paused past it finds the slot taken back when it wakes.
constexpr auto kReservation = std::chrono::seconds(12);
// A delivery starts only while this much of the reservation is left.
constexpr auto kReservationMargin = std::chrono::seconds(3);
// How long a commit is retried while the database cannot be reached; by
// then the lease has lapsed and the outcome is the next leader's to redo.
constexpr auto kCommitPatience = std::chrono::seconds(12);
constexpr auto kCommitRetry = std::chrono::milliseconds(300);

}  // namespace

thread_local Dispatcher::sharedBatch* Dispatcher::batch_ = nullptr;

http::ServerResponse Dispatcher::storeEvent(const std::string& kind, const std::string& body) {
  if (auto r = store_->addEvent(kind, body); !r) {
    log_->logf("dispatcher: storing a {} event failed: {}", kind, r.error().message());
    return errorAnswer(503, "database unavailable");
  }
  return emptyAnswer();
}

Result<dispatcherState> Dispatcher::sharedSnapshot() {
  auto st = store_->snapshot();
  if (!st) log_->logf("dispatcher: reading the shared record failed: {}", st.error().message());
  return st;
}

Result<void> Dispatcher::lead(std::int64_t epoch) {
  BRASK_TRY_ASSIGN(dispatcherState st, store_->snapshot());
  {
    std::lock_guard route(routeMu_);
    std::lock_guard lock(mu_);
    for (auto& [name, s] : slots_) {
      s->Status = std::string(kStatusFree);
      s->AssignedIssue = 0;
      s->AssignedRepo.clear();
      s->AssignedAt = timefmt::Time{};
      s->OpenedPR = 0;
      s->misses = 0;
      s->quietUntil = {};
      auto it = st.Slots.find(name);
      if (it == st.Slots.end()) continue;
      if (it->second.Status == kStatusBusy) {
        s->Status = std::string(kStatusBusy);
        s->AssignedIssue = it->second.AssignedIssue;
        s->AssignedRepo = it->second.AssignedRepo;
        s->AssignedAt = it->second.AssignedAt;
      }
      s->OpenedPR = it->second.OpenedPR;
    }
    queue_.assign(st.Queue.begin(), st.Queue.end());
    epoch_ = epoch;
  }
  // What a former leader committed and did not live to post.
  auto owed = store_->pendingAcks(epoch);
  if (!owed) return fail("reading pending acknowledgements", std::move(owed.error()));
  if (!owed->empty()) {
    log_->logf("dispatcher: posting {} acknowledgement(s) a former leader left", owed->size());
    postAcks(epoch, *owed, {});
  }
  std::lock_guard lock(mu_);
  if (!queue_.empty()) startDrain();
  return {};
}

void Dispatcher::stepDown() { epoch_ = 0; }

Result<void> Dispatcher::handleStored(const storedEvent& ev) {
  auto parsed = json::parse(ev.Body);
  if (!parsed) {
    log_->logf("dispatcher: stored event {} is not JSON — skipped", ev.ID);
    return {};
  }
  return runBatch([&] {
    const nlohmann::json& j = *parsed;
    if (ev.Kind == "wakeup") {
      if (auto evt = parseWakeupEvent(j); evt)
        routeEvent(*evt);
      else
        countEvent("", "refused");
    } else if (ev.Kind == "chat") {
      handleChatMessage(json::getString(j, "room").value_or(""), json::getString(j, "sender").value_or(""),
                        json::getString(j, "body").value_or(""));
    } else if (ev.Kind == "slot_free") {
      auto m = message::decodeSlotFree(ev.Body);
      const std::string name = m ? m->slot : "";
      if (markSlotFree(name)) {
        save();
        log_->logf("dispatcher: slot {} marked free", name);
        startDrain();
      }
    } else if (ev.Kind == "slot_opened_pr") {
      auto m = message::decodeSlotOpenedPR(ev.Body);
      const std::string name = m ? m->slot : "";
      const std::int64_t pr = m ? m->pr : 0;
      if (markOpenedPR(name, pr)) {
        save();
        log_->logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
      }
    } else {
      log_->logf("dispatcher: stored event {} of unknown kind {} — skipped", ev.ID, text::quote(ev.Kind));
    }
  });
}

Result<void> Dispatcher::runBatch(const std::function<void()>& fn) {
  sharedBatch b{.epoch = epoch_.load()};
  if (b.epoch == 0) return fail("not leading", ErrorKind::conflict);
  sharedBatch* outer = std::exchange(batch_, &b);
  fn();
  batch_ = outer;
  return commitBatch(b);
}

Result<void> Dispatcher::commitBatch(sharedBatch& b) {
  if (!b.dirty && b.acks.empty()) return {};
  std::vector<pendingAck> stored;
  {
    // Commits go one at a time, each with the record as it is then, so that
    // an older copy never lands after a newer one.
    std::lock_guard saveLock(saveMu_);
    const auto until = std::chrono::steady_clock::now() + kCommitPatience;
    bool told = false;
    for (;;) {
      if (epoch_.load() != b.epoch) return fail("the lead was lost before the commit", ErrorKind::conflict);
      auto t0 = std::chrono::steady_clock::now();
      auto r = store_->commit(b.epoch, currentState(), b.acks);
      metrics_->saveDuration.with({}).observeDuration(std::chrono::steady_clock::now() - t0);
      metrics_->saves.with({r ? "ok" : "failed"}).inc();
      if (r) {
        stored = std::move(*r);
        break;
      }
      if (r.error().is(ErrorKind::conflict)) {
        stepDown();
        return fail("commit", std::move(r.error()));
      }
      if (std::chrono::steady_clock::now() >= until) {
        stepDown();
        return fail("commit", std::move(r.error()));
      }
      if (!told) log_->logf("dispatcher: commit failed, retrying: {}", r.error().message());
      told = true;
      std::this_thread::sleep_for(kCommitRetry);
    }
  }
  postAcks(b.epoch, stored, b.failPrefixes);
  return {};
}

void Dispatcher::postAcks(std::int64_t epoch, const std::vector<pendingAck>& acks,
                          const std::vector<std::string>& prefixes) {
  for (std::size_t i = 0; i < acks.size(); ++i) {
    const pendingAck& a = acks[i];
    ForgejoCommenter& c = a.Slot.empty() ? *commenter_ : commenterFor(a.Slot);
    auto r = c.PostComment(a.Repo, a.Issue, a.Text);
    metrics_->comments.with({r ? "ok" : "failed"}).inc();
    if (!r)
      log_->logf("{}{}", i < prefixes.size() ? prefixes[i] : std::string("dispatcher: post ack comment failed: "),
                 r.error().message());
    // Posted or not, it is not tried again: a comment is acknowledged once
    // at most, as in a single dispatcher.
    if (auto done = store_->ackPosted(epoch, a.ID); !done)
      log_->logf("dispatcher: recording a posted acknowledgement failed: {}", done.error().message());
  }
}

bool Dispatcher::claimOne(const slotState& slot) {
  if (!store_) return true;
  sharedBatch* b = batch_;
  const std::int64_t epoch = b ? b->epoch : epoch_.load();
  auto r = store_->reserve(epoch, slot.Config.Name, kReservation);
  if (r && *r) return true;
  log_->logf("dispatcher: slot {} not reserved: {}", slot.Config.Name,
             r ? std::string("an earlier leader's reservation has not ended") : r.error().message());
  return false;
}

void Dispatcher::claimShared(std::vector<pick>& picks) {
  if (!store_) return;
  for (pick& p : picks) {
    if (p.quiet) continue;
    p.claimed = std::chrono::steady_clock::now();
    if (!claimOne(*p.slot))
      p.quiet = Error("not called: reserved in the shared record by another", ErrorKind::conflict);
  }
}

Result<void> Dispatcher::claimHeld(std::chrono::steady_clock::time_point claimed) {
  if (!store_) return {};
  sharedBatch* b = batch_;
  if (b && epoch_.load() != b->epoch) return fail("not called: this dispatcher no longer leads", ErrorKind::conflict);
  if (std::chrono::steady_clock::now() - claimed > kReservation - kReservationMargin)
    return fail("not called: its reservation has run out", ErrorKind::conflict);
  return {};
}

}  // namespace brask::dispatcher

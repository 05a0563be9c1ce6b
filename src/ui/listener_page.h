// A slot listener's live page: its slot name and pending-queue length,
// read every 750 ms from GET /ui/state, and the panel of its own thought
// stream, read from GET /ui/thoughts: the listener's /thoughts under the
// page's access rule (page.h), so that a browser that came in through the
// token form can read it with its session cookie.
#pragma once

#include <memory>
#include <string>

#include "agent/pending.h"
#include "agent/wakeup.h"
#include "core/context.h"
#include "core/http.h"
#include "identity/api_token.h"

namespace brask::ui {

// The body of GET /ui/state, compact JSON and a line feed:
//   {"now": the server's time (RFC 3339, UTC), "pending": events waiting in
//    the pending queue, "slot": the slot name ("" when not detected),
//    "thoughts": "/ui/thoughts"}
std::string listenerPageState(const std::string& slot, std::size_t pending, std::chrono::system_clock::time_point now);

// Registers "/", its assets and the token form (page.h), "/ui/state" and
// "/ui/thoughts" (the listener's own thought stream) on `server`. `pending`
// is the listener's queue. `now` null: the system clock.
void registerListenerPage(http::Server& server, std::shared_ptr<agent::wakeupListener> listener,
                          std::shared_ptr<agent::pendingQueue> pending, const identity::serviceAuth& auth,
                          Clock now = nullptr);

}  // namespace brask::ui

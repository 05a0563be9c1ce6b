// The dispatcher's live page: the slot table and the queue, read every
// 750 ms from GET /ui/state, and a panel per slot with its thought stream,
// relayed through GET /slots/{name}/thoughts (thought_relay.h) so that the
// browser reaches the dispatcher alone.
//
// The page reads the dispatcher through its snapshots (slotsSnapshot,
// queueSnapshot), never its members, so it shows whatever the dispatcher
// holds the table in.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "dispatcher/state.h"
#include "identity/api_token.h"
#include "ui/thought_relay.h"

namespace brask::ui {

struct DispatcherPageOptions {
  // Forgejo's base URL (--forgejo-url): the page links issues and pull
  // requests there.
  std::string forgejoURL;
  // The repository the dispatcher serves (--repo), where a slot's opened
  // pull request lives.
  std::string repo;
  Clock now;  // null: the system clock
  RelayOptions relay;
};

// The path of a slot's relayed thought stream: "/slots/<name>/thoughts",
// the name escaped as one path segment.
std::string relayPath(std::string_view slot);

// The body of GET /ui/state, compact JSON and a line feed, keys in ascending
// order:
//   {"now": the server's time (RFC 3339, UTC),
//    "queue": [{"intent", "issue"?, "issue_url"?, "repo"?, "title"?, "user"?}…] oldest first,
//    "slots": [{"issue"?, "issue_url"?, "name", "opened_pr"?, "pr_url"?, "repo"?,
//               "since"?, "status", "thoughts"}…] in name order}
// Members marked "?" are left out when empty or zero; links only for an
// "owner/name" repository and an http(s) Forgejo URL. Nothing secret: no
// slot URL, no token.
std::string dispatcherPageState(const std::map<std::string, dispatcher::slotState>& slots,
                                const std::vector<dispatcher::queuedWork>& queue, const DispatcherPageOptions& opts,
                                std::chrono::system_clock::time_point now);

// Registers the page's routes on `server`: "/", its assets and the token
// form (page.h), "/ui/state", and "/slots/<name>/thoughts" for every slot
// the dispatcher has now (its table is fixed at start). Every route follows
// accessFor; the relay carries auth.authorization() to the slot.
void registerDispatcherPage(http::Server& server, std::shared_ptr<dispatcher::Dispatcher> d,
                            const identity::serviceAuth& auth, DispatcherPageOptions opts);

}  // namespace brask::ui

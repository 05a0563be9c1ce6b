/*
 * Answers the listener page's two routes from live objects: each state request reads the slot
 * name, the queue's length and the clock afresh and writes them as JSON, while the stream route
 * hands the request to the listener's own handler. Both handlers share ownership of the listener,
 * so it lives as long as they do.
 */
#include "ui/listener_page.h"

#include <utility>

#include "core/json.h"
#include "core/timefmt.h"
#include "ui/page.h"

namespace brask::ui {

std::string listenerPageState(const std::string& slot, std::size_t pending, std::chrono::system_clock::time_point now) {
  json::Value out = json::Value::object();
  out["now"] = timefmt::formatRFC3339Nano(timefmt::Time::utc(now));
  out["pending"] = pending;
  out["slot"] = slot;
  out["thoughts"] = "/ui/thoughts";
  return json::write(out) + "\n";
}

void registerListenerPage(http::Server& server, std::shared_ptr<agent::wakeupListener> listener,
                          std::shared_ptr<agent::pendingQueue> pending, const identity::serviceAuth& auth, Clock now) {
  // Filled in before the handlers are built, because the state handler takes its own copy of the
  // clock.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  registerPageRoutes(server, auth, "listener.html");
  server.handle("/ui/state",
                guarded(auth, Resource::data,
                        [listener, pending, now](const http::ServerRequest& req) {
                          // Runs behind guarded(), so a client without access gets 401 or 403
                          // here, not 405.
                          if (req.method != "GET" && req.method != "HEAD")
                            return http::ServerResponse::text(405, "method not allowed\n");
                          return http::ServerResponse::json(
                              200, listenerPageState(listener->config().slot, pending->Len(), now()));
                        }),
                kPageRoute);
  server.handle("/ui/thoughts",
                guarded(auth, Resource::data,
                        [listener](const http::ServerRequest& req) { return listener->HandleThoughts(req); }),
                kPageStreamRoute);
}

}  // namespace brask::ui

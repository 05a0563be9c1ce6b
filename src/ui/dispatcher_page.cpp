/*
 * Turns the dispatcher's slot table and queue into JSON for a live page, and registers the HTTP
 * routes that serve it. Each state request takes fresh snapshots and passes them to
 * dispatcherPageState, which has no side effects and gets the time as an argument. The relay
 * routes, by contrast, are fixed at registration, one per slot in the snapshot taken then. Rows
 * name those routes through relayPath, so the path it builds and the one registered have to stay
 * in step.
 */
#include "ui/dispatcher_page.h"

#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "ui/page.h"

namespace brask::ui {

namespace {

// "<forgejo>/<owner>/<name>/<kind>/<number>", or "" where no link can be made
// safely: the repository comes from outside, in events.
std::string forgeLink(std::string_view forgejo, std::string_view repo, std::string_view kind, std::int64_t number) {
  // Zero stands for "no issue" or "no pull request", so callers can pass the field unchecked: the
  // "" returned here makes put leave the link out.
  if (number <= 0 || !dispatcher::validRepo(repo)) return "";
  // The scheme test is case-sensitive and keeps anything but a web address out of the page's
  // links.
  if (!text::startsWith(forgejo, "https://") && !text::startsWith(forgejo, "http://")) return "";
  while (!forgejo.empty() && forgejo.back() == '/') forgejo.remove_suffix(1);
  // Relies on validRepo above for the slash: "a/b" gives slash 1, owner "a" and name "b". Each
  // half is escaped by itself so that the separator stays a separator.
  auto slash = repo.find('/');
  return std::string(forgejo) + "/" + http::escapePathSegment(repo.substr(0, slash)) + "/" +
         http::escapePathSegment(repo.substr(slash + 1)) + "/" + std::string(kind) + "/" + std::to_string(number);
}

// Adds a member unless it is empty or zero.
void put(json::Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}
void put(json::Value& v, const char* key, std::int64_t n) {
  if (n != 0) v[key] = n;
}

}  // namespace

std::string relayPath(std::string_view slot) { return "/slots/" + http::escapePathSegment(slot) + "/thoughts"; }

std::string dispatcherPageState(const std::map<std::string, dispatcher::slotState>& slots,
                                const std::vector<dispatcher::queuedWork>& queue, const DispatcherPageOptions& opts,
                                std::chrono::system_clock::time_point now) {
  // Members are added in ascending key order: the writer keeps that order.
  json::Value out = json::Value::object();
  out["now"] = timefmt::formatRFC3339Nano(timefmt::Time::utc(now));
  json::Value items = json::Value::array();
  for (const dispatcher::queuedWork& w : queue) {
    json::Value q = json::Value::object();
    q["intent"] = w.Intent;
    put(q, "issue", w.Evt.Issue);
    put(q, "issue_url", forgeLink(opts.forgejoURL, w.Evt.Repo, "issues", w.Evt.Issue));
    put(q, "repo", w.Evt.Repo);
    put(q, "title", w.Evt.Title);
    put(q, "user", w.Evt.User);
    items.push_back(std::move(q));
  }
  out["queue"] = std::move(items);
  json::Value rows = json::Value::array();
  for (const auto& [name, s] : slots) {
    json::Value r = json::Value::object();
    put(r, "issue", s.AssignedIssue);
    put(r, "issue_url", forgeLink(opts.forgejoURL, s.AssignedRepo, "issues", s.AssignedIssue));
    r["name"] = name;
    put(r, "opened_pr", s.OpenedPR);
    // The pull request link uses the served repository, the issue link the slot's assigned one, so
    // the two may differ within a row.
    put(r, "pr_url", forgeLink(opts.forgejoURL, opts.repo, "pulls", s.OpenedPR));
    put(r, "repo", s.AssignedRepo);
    if (!s.AssignedAt.isZero()) r["since"] = timefmt::formatRFC3339Nano(s.AssignedAt);
    r["status"] = s.Status;
    r["thoughts"] = relayPath(name);
    rows.push_back(std::move(r));
  }
  out["slots"] = std::move(rows);
  return json::write(out) + "\n";
}

void registerDispatcherPage(http::Server& server, std::shared_ptr<dispatcher::Dispatcher> d,
                            const identity::serviceAuth& auth, DispatcherPageOptions opts) {
  // Must come before the state handler captures its copy of opts, which calls now on each request.
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  registerPageRoutes(server, auth, "dispatcher.html");
  server.handle("/ui/state",
                guarded(auth, Resource::data,
                        [d, opts](const http::ServerRequest& req) {
                          if (req.method != "GET" && req.method != "HEAD")
                            return http::ServerResponse::text(405, "method not allowed\n");
                          return http::ServerResponse::json(
                              200, dispatcherPageState(d->slotsSnapshot(), d->queueSnapshot(), opts, opts.now()));
                        }),
                kPageRoute);
  // Each handler keeps its own copy of the slot's URL and the bearer, because s ends with its loop
  // pass while the handler runs later.
  for (const auto& [name, s] : d->slotsSnapshot()) {
    // The server matches the path with its escapes decoded, so the route
    // holds the name as it is, while the page asks for relayPath(name).
    // A relay counts against the stream cap.
    server.handle("/slots/" + name + "/thoughts",
                  guarded(auth, Resource::data,
                          [url = s.Config.URL, bearer = auth.authorization(), relay = opts.relay](
                              const http::ServerRequest&) { return serveRelayedThoughts(url, bearer, relay); }),
                  kPageStreamRoute);
  }
}

}  // namespace brask::ui

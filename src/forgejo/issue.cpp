/*
 * Runs the issue and comment commands against Forgejo's HTTP API. The make functions build the
 * commands, whose flags fill option structs shared with the run closures. A run function settles
 * the repository first and the token later, then hands both to one of the request functions and
 * prints the answer as text or JSON. The request functions build the API path, send it through a
 * fresh client and pass the answer through a decoder. Each step yields a Result, and the BRASK_TRY
 * macros return at the first error, so a bad argument ends a command before a request goes out.
 */
#include "forgejo/issue.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <ostream>

#include "core/json.h"
#include "core/terminal.h"
#include "core/text.h"
#include "forgejo/client.h"
#include "identity/credentials.h"

namespace brask::forgejo {

namespace {

constexpr const char* kViewLong =
    "Fetch and display a Forgejo issue including its body text.\n"
    "\n"
    "The repository is the optional first argument, else --repo, else inferred\n"
    "from the current git remote (origin).\n"
    "\n"
    "Examples:\n"
    "  brask issue view 112\n"
    "  brask issue view tenvik/brask 112\n"
    "  brask issue view 112 --comments\n";

// The 50 named in this text repeats the default given to --limit in makeIssueCommand; change both
// together.
constexpr const char* kListLong =
    "List issues in a Forgejo repository.\n"
    "\n"
    "Shows at most --limit issues, 50 unless told otherwise (pull requests are not\n"
    "included), in the order the server returns them. On a terminal, a line on\n"
    "standard error tells how many there are when that is more.\n"
    "\n"
    "Examples:\n"
    "  brask issue list\n"
    "  brask issue list --state closed\n"
    "  brask issue list --state all\n"
    "  brask issue list --json\n";

constexpr const char* kCreateLong =
    "Create an issue on Forgejo.\n"
    "\n"
    "The token is found automatically: FORGEJO_TOKEN when set, else the current\n"
    "slot's entry in credentials.json, else the tea config for --host. Each slot\n"
    "therefore acts as its own bot account without extra flags.\n"
    "\n"
    "Examples:\n"
    "  brask issue create --title \"bug: something broken\" --body \"Details here.\"\n"
    "  brask issue create --title \"bug: something broken\" --stdin < body.md\n"
    "  brask issue create tenvik/brask --title \"feat: add X\"\n";

constexpr const char* kCommentLong =
    "Post a comment on a Forgejo issue or PR.\n"
    "\n"
    "The repository is the optional first argument, else --repo, else inferred\n"
    "from the current git remote (origin). The body comes from --body, or from\n"
    "standard input with --stdin (for multiline content). On success only the\n"
    "new comment's ID is printed, so scripts can capture it.\n"
    "\n"
    "Examples:\n"
    "  brask comment 123 --body \"short note\"\n"
    "  brask comment tenvik/brask 123 --body \"short note\"\n"
    "  cat comment.md | brask comment 123 --stdin\n"
    "  brask comment 123 --stdin <<'EOF'\n"
    "  A longer comment, over several lines.\n"
    "  EOF\n";

// `[repo] <issue>`: the repository (argument, flag or git remote), then the
// number.
struct IssueRef {
  std::string repo;
  std::int64_t number = 0;
};

// Needs at least one argument, since args.back() is undefined on an empty vector; the callers'
// ArgRule of one to two arguments guarantees it. With "tenvik/brask 112" the first is the
// repository and the last the number; with "112" alone, the last is still the number and the
// repository comes from the flag.
Result<IssueRef> issueRef(const Context& ctx, const std::string& repoFlag, const std::vector<std::string>& args) {
  std::string repo = args.size() == 2 ? args[0] : repoFlag;
  // The chosen text may be empty here, when neither argument nor flag was given; resolveRepo then
  // has the git remote to go by.
  BRASK_TRY_ASSIGN(repo, resolveRepo(ctx, repo));
  BRASK_TRY_ASSIGN(std::int64_t n, positiveNumber(args.back(), "issue"));
  return IssueRef{std::move(repo), n};
}

// Prefixes a decoder's error with "parsing response", so that an unreadable answer can be told
// from a failed request, whose error reaches the caller without that prefix. A good value passes
// through unchanged.
template <class T>
Result<T> parsed(Result<T> r) {
  if (!r) return fail("parsing response", std::move(r.error()));
  return r;
}

// The members shared by the list and the single view. The body is left out here and added by
// jsonIssueView, so `issue list --json` stays short.
json::Value jsonIssue(const issueResponse& is) {
  json::Value v = json::Value::object();
  v["number"] = is.Number;
  v["title"] = is.Title;
  v["state"] = is.State;
  v["author"] = is.UserLogin;
  v["created_at"] = timefmt::formatRFC3339(is.CreatedAt);
  v["url"] = is.HTMLURL;
  return v;
}

// The --json form of `issue view`: jsonIssue's members and the body.
json::Value jsonIssueView(const issueResponse& is) {
  json::Value v = jsonIssue(is);
  v["body"] = is.Body;
  return json::sortKeys(v);
}

}  // namespace

Result<issueResponse> getIssue(std::string_view baseURL, std::string_view repo, std::int64_t issue, std::string token) {
  BRASK_TRY_ASSIGN(std::string body,
                   newForgejoClient(baseURL, std::move(token)).Get(fmt::format("repos/{}/issues/{}", repo, issue)));
  return parsed(decodeIssue(body));
}

// Sends one request and keeps at most the first kMaxComments entries of the answer, in the
// server's order. A longer answer is cut without an error or a note to the caller.
Result<std::vector<issueComment>> getIssueComments(std::string_view baseURL, std::string_view repo, std::int64_t issue,
                                                   std::string token) {
  BRASK_TRY_ASSIGN(
      std::string body,
      newForgejoClient(baseURL, std::move(token)).Get(fmt::format("repos/{}/issues/{}/comments", repo, issue)));
  BRASK_TRY_ASSIGN(auto comments, parsed(decodeComments(body)));
  if (comments.size() > kMaxComments) comments.resize(kMaxComments);
  return comments;
}

Result<issueResponse> createIssue(std::string_view baseURL, std::string_view repo, std::string_view title,
                                  std::string_view body, std::string token) {
  // Building the body as a JSON value leaves the escaping of quotes and line breaks in the title
  // and text to json::write.
  json::Value req = json::Value::object();
  req["body"] = body;
  req["title"] = title;
  // The reply is turned into a Result first, so that an error status returns here and its body
  // never reaches the issue decoder.
  BRASK_TRY_ASSIGN(std::string answer, newForgejoClient(baseURL, std::move(token))
                                           .Post(fmt::format("repos/{}/issues", repo), json::write(req))
                                           .result());
  return parsed(decodeIssue(answer));
}

// Forgejo's issues endpoint also returns pull requests; type=issues keeps them out, so they
// neither appear nor use up the limit. getList does the paging and calls the lambda to decode a
// page, which gives a bad page the same "parsing response" prefix as the single calls.
Result<Listed<issueResponse>> listIssues(std::string_view baseURL, std::string_view repo, std::string_view state,
                                         std::string token, int limit) {
  return getList<issueResponse>(newForgejoClient(baseURL, std::move(token)),
                                fmt::format("repos/{}/issues?type=issues&state={}", repo, state), limit,
                                [](std::string_view body) { return parsed(decodeIssues(body)); });
}

// Forgejo numbers issues and pull requests in one sequence and serves the comments of both under
// the issues path, so a pull request's number works here too.
Result<std::int64_t> postCommentTo(std::string_view baseURL, std::string_view repo, std::int64_t issue,
                                   std::string_view body, std::string token) {
  json::Value req = json::Value::object();
  req["body"] = body;
  BRASK_TRY_ASSIGN(std::string answer,
                   newForgejoClient(baseURL, std::move(token))
                       .Post(fmt::format("repos/{}/issues/{}/comments", repo, issue), json::write(req))
                       .result());
  BRASK_TRY_ASSIGN(issueComment c, parsed(decodeComment(answer)));
  return c.ID;
}

// Takes a bare host name, turns it into the base URL and leaves the work to postCommentTo.
Result<std::int64_t> postComment(std::string_view host, std::string_view repo, std::int64_t issue,
                                 std::string_view body, std::string token) {
  return postCommentTo(baseURLForHost(host), repo, issue, body, std::move(token));
}

// Text mode prints the issue before it asks for comments, so a failure there leaves the issue on
// the output along with the error. JSON mode writes once, at the end, so a failure leaves no
// partial document.
Result<void> runIssueView(Context& ctx, const issueOptions& o, const std::vector<std::string>& args,
                          const issueViewOptions& v) {
  BRASK_TRY_ASSIGN(IssueRef ref, issueRef(ctx, o.repo, args));
  BRASK_TRY_ASSIGN(std::string token, identity::resolveForgejoToken(ctx, o.host));
  const std::string base = baseURLForHost(o.host);
  // The token is passed as a copy, not moved, because the comments request below needs it again.
  BRASK_TRY_ASSIGN(issueResponse is, getIssue(base, ref.repo, ref.number, token));
  if (!v.json) {
    ctx.out << fmt::format("# #{} {} ({})\n\n", is.Number, outsideText(ctx.out, is.Title), is.State);
    ctx.out << fmt::format("@{} · {} · {}\n\n", outsideText(ctx.out, is.UserLogin),
                           timefmt::formatLayout(is.CreatedAt, "2006-01-02"), is.HTMLURL);
    printBody(ctx.out, is.Body);
  }
  json::Value doc = jsonIssueView(is);
  if (v.comments) {
    // Pushes out the issue text already written, so that a reader sees it while the second request
    // is under way.
    ctx.out.flush();
    auto list = getIssueComments(base, ref.repo, ref.number, token);
    // This prefix tells a failed comments request from a failed issue request. An unreadable
    // answer carries both prefixes, "fetching comments" and then "parsing response".
    if (!list) return fail("fetching comments", std::move(list.error()));
    if (!v.json) {
      printComments(ctx.out, *list);
      return {};
    }
    json::Value comments = json::Value::array();
    for (const auto& c : *list) comments.push_back(jsonComment(c));
    doc["comments"] = std::move(comments);
  }
  // jsonIssueView has already sorted its members, but "comments" was added afterwards; sorting
  // again moves it to its place between "body" and "created_at".
  if (v.json) ctx.out << json::write(json::sortKeys(doc), 2) << '\n';
  return {};
}

// The limit is checked first, so a bad value is reported before the repository or the token is
// looked up.
Result<void> runIssueList(Context& ctx, const issueOptions& o, const issueListOptions& l) {
  BRASK_TRY(checkLimit(l.limit));
  BRASK_TRY_ASSIGN(std::string repo, resolveRepo(ctx, o.repo));
  BRASK_TRY_ASSIGN(std::string token, identity::resolveForgejoToken(ctx, o.host));
  BRASK_TRY_ASSIGN(auto listed, listIssues(baseURLForHost(o.host), repo, l.state, token, l.limit));
  const std::vector<issueResponse>& issues = listed.items;
  // Runs ahead of both output forms, so it applies to --json as well. With a limit of 50 and 73
  // issues on the server it receives 50 and 73; the total is -1 when the server gave none.
  noteShown(ctx, issues.size(), listed.total);
  // This branch comes before the empty check, so a script gets an empty array and not the "No
  // issues found." sentence.
  if (l.json) {
    json::Value list = json::Value::array();
    for (const auto& is : issues) list.push_back(jsonIssue(is));
    ctx.out << json::write(list, 2) << '\n';
    return {};
  }
  if (issues.empty()) {
    ctx.out << "No issues found.\n";
    return {};
  }
  // The columns take 6, 10 and 50 places with a blank after each, so AUTHOR starts after 69 places
  // and the rule of 90 dashes leaves 21 for it. The rows below must use the same widths.
  std::string out = fmt::format("{:<6} {:<10} {:<50} {}\n", "INDEX", "STATE", "TITLE", "AUTHOR");
  out += std::string(90, '-') + "\n";
  // Titles are cut before they are padded, because padding alone would let a long title push the
  // author out of line. Titles and logins are written by other people, so both go through
  // outsideText for this stream first.
  for (const auto& is : issues)
    out += fmt::format("{:<6} {} {} {}\n", is.Number, text::padRight(is.State, 10),
                       text::padRight(cutCell(outsideText(ctx.out, is.Title), 49), 50),
                       outsideText(ctx.out, is.UserLogin));
  ctx.out << out;
  return {};
}

// args holds at most one entry, the repository, which wins over --repo.
Result<void> runIssueCreate(Context& ctx, const issueOptions& o, const std::vector<std::string>& args,
                            const issueCreateOptions& c) {
  BRASK_TRY_ASSIGN(std::string repo, resolveRepo(ctx, args.empty() ? o.repo : args[0]));
  BRASK_TRY_ASSIGN(std::string token, identity::resolveForgejoToken(ctx, o.host));
  std::string body = c.body;
  if (c.fromStdin) {
    BRASK_TRY_ASSIGN(body, bodyFromStdin(ctx.in));
  }
  BRASK_TRY_ASSIGN(issueResponse is, createIssue(baseURLForHost(o.host), repo, c.title, body, token));
  ctx.out << fmt::format("#{} {}\n{}\n", is.Number, outsideText(ctx.out, is.Title), is.HTMLURL);
  return {};
}

// Checks run from cheap to costly: the reference, then the body, then the token, then the request.
// Standard output gets the new ID alone, and nothing when a step fails.
Result<void> runComment(Context& ctx, const commentOptions& o, const std::vector<std::string>& args) {
  BRASK_TRY_ASSIGN(IssueRef ref, issueRef(ctx, o.repo, args));
  std::string body = o.body;
  if (o.fromStdin) {
    // The test looks at the value, not at whether the flag was typed: an empty --body together
    // with --stdin passes and standard input is read.
    if (!o.body.empty()) return fail("--body and --stdin are mutually exclusive");
    BRASK_TRY_ASSIGN(body, bodyFromStdin(ctx.in));
  }
  // Covers both sources, an absent --body as well as standard input that gave no text.
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");
  // Only a comment that is ready to go looks for credentials.
  BRASK_TRY_ASSIGN(std::string token, identity::resolveForgejoToken(ctx, o.host));
  BRASK_TRY_ASSIGN(std::int64_t id, postComment(o.host, ref.repo, ref.number, body, token));
  ctx.out << id << '\n';
  return {};
}

namespace {

// The flags are tied to the addresses of these two strings, so the strings must outlive parsing;
// callers pass members of their shared option structs.
void addTargetFlags(cli::FlagSet& flags, std::string& host, std::string& repo) {
  flags.string(&host, "host", site::kForgejoHost, "Forgejo hostname");
  flags.string(&repo, "repo", "", "repo in owner/name form (default: inferred from git remote)");
}

}  // namespace

std::unique_ptr<cli::Command> makeIssueCommand() {
  auto group = std::make_unique<cli::Command>(kIssueSummary);
  group->environment = {{"FORGEJO_TOKEN", kForgejoTokenVar}};

  auto view = std::make_unique<cli::Command>("view [repo] <issue>", "View a Forgejo issue with its full body");
  view->longDesc = kViewLong;
  view->args = cli::ArgRule::between(1, 2);
  // Shared pointers, because the flags write into these structs and the run closure reads them
  // after this function has returned. The closure's copies keep them alive.
  auto vo = std::make_shared<issueOptions>();
  auto vv = std::make_shared<issueViewOptions>();
  addTargetFlags(view->flags(), vo->host, vo->repo);
  view->flags().boolean(&vv->comments, "comments", false, "also print comments");
  view->flags().boolean(&vv->json, "json", false, "emit the issue as a JSON object");
  view->run = [vo, vv](Context& ctx, cli::Command&, const cli::Args& args) {
    return runIssueView(ctx, *vo, args, *vv);
  };

  auto list = std::make_unique<cli::Command>("list", "List issues");
  list->longDesc = kListLong;
  list->aliases = {"ls"};
  auto lo = std::make_shared<issueOptions>();
  auto ll = std::make_shared<issueListOptions>();
  addTargetFlags(list->flags(), lo->host, lo->repo);
  list->flags().string(&ll->state, "state", "open", "filter by state: open, closed, all");
  list->flags().boolean(&ll->json, "json", false, "emit results as a JSON array");
  list->flags().integer(&ll->limit, "limit", 50, "show at most this many, reading as many pages as that takes");
  // The arguments are ignored: unlike view and create, list takes its repository from --repo or
  // the git remote.
  list->run = [lo, ll](Context& ctx, cli::Command&, const cli::Args&) { return runIssueList(ctx, *lo, *ll); };

  auto create = std::make_unique<cli::Command>("create [owner/repo]", "Create a Forgejo issue");
  create->longDesc = kCreateLong;
  create->args = cli::ArgRule::between(0, 1);
  auto co = std::make_shared<issueOptions>();
  auto cc = std::make_shared<issueCreateOptions>();
  addTargetFlags(create->flags(), co->host, co->repo);
  // runIssueCreate does not test the title itself, so this mark is what enforces its presence.
  create->flags().string(&cc->title, "title", "", "issue title (required)").required = true;
  create->flags().string(&cc->body, "body", "", "issue body text");
  create->flags().boolean(&cc->fromStdin, "stdin", false, "read issue body from stdin");
  create->run = [co, cc](Context& ctx, cli::Command&, const cli::Args& args) {
    return runIssueCreate(ctx, *co, args, *cc);
  };

  group->addAll(std::move(view), std::move(list), std::move(create));
  return group;
}

std::unique_ptr<cli::Command> makeCommentCommand() {
  auto cmd = std::make_unique<cli::Command>(kCommentSummary);
  cmd->environment = {{"FORGEJO_TOKEN", kForgejoTokenVar}};
  cmd->longDesc = kCommentLong;
  cmd->args = cli::ArgRule::between(1, 2);
  auto o = std::make_shared<commentOptions>();
  addTargetFlags(cmd->flags(), o->host, o->repo);
  cmd->flags().string(&o->body, "body", "", "comment body text");
  cmd->flags().boolean(&o->fromStdin, "stdin", false, "read comment body from stdin");
  cmd->run = [o](Context& ctx, cli::Command&, const cli::Args& args) { return runComment(ctx, *o, args); };
  return cmd;
}

}  // namespace brask::forgejo

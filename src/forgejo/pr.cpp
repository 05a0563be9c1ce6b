/*
 * Runs the pull request subcommands against a Forgejo server. makePRCommand builds the command
 * tree and binds flags to shared option objects, which the run callbacks pass to the functions
 * above it. Those functions check their arguments, resolve the repository and token, send
 * requests, decode the answers through the models and write to the context's output. A failure at
 * any step returns an error with a short prefix or the cause as it came, and the steps after it do
 * not run.
 */
#include "forgejo/pr.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "core/fs.h"
#include "core/json.h"
#include "core/terminal.h"
#include "core/text.h"
#include "forgejo/client.h"
#include "forgejo/models.h"
#include "identity/credentials.h"

namespace brask::forgejo {

namespace {

// The order of body sources given here is the one runPRCreate follows, so the two have to change
// together.
constexpr const char* kCreateLong =
    "Create a pull request on Forgejo.\n"
    "\n"
    "The token is found automatically: FORGEJO_TOKEN when set, else the current\n"
    "slot's entry in credentials.json, else the tea config for --host. Each slot\n"
    "therefore acts as its own bot account without extra flags.\n"
    "\n"
    "The head branch defaults to the current git branch. The body comes from\n"
    "--stdin, else --body-file, else --body.\n"
    "\n"
    "Examples:\n"
    "  brask pr create --title \"feat: my change\" --body \"See description.\" --head feat/my-branch\n"
    "  brask pr create --title \"feat: my change\" --head feat/my-branch --stdin < body.md\n";

// The number argument of view, merge and close, checked before anything else.
Result<std::int64_t> prNumber(std::string_view arg) { return positiveNumber(arg, "PR number"); }

// The repository, then the token: the first steps of every subcommand.
struct Target {
  std::string baseURL;
  // Goes into API paths as it is, as in "repos/{repo}/pulls", so it has to be in owner/name form.
  std::string repo;
  std::string token;
};

// The repository is resolved first, so when both it and the token are missing, the repository
// error is the one reported and no token lookup takes place.
Result<Target> target(const Context& ctx, const prOptions& g) {
  BRASK_TRY_ASSIGN(std::string repo, resolveRepo(ctx, g.repo));
  BRASK_TRY_ASSIGN(std::string token, identity::resolveForgejoToken(ctx, g.host));
  return Target{baseURLForHost(g.host), std::move(repo), std::move(token)};
}

// Shared by list and view. runPRList writes the object as built here, while jsonPRView adds the
// body and sorts the keys, so the key order of the two outputs differs.
json::Value jsonPR(const pullRequest& pr) {
  json::Value v = json::Value::object();
  v["number"] = pr.Number;
  v["title"] = pr.Title;
  v["state"] = pr.State;
  v["author"] = pr.UserLogin;
  v["head"] = pr.HeadRef;
  v["base"] = pr.BaseRef;
  v["created_at"] = timefmt::formatRFC3339(pr.CreatedAt);
  v["url"] = pr.HTMLURL;
  return v;
}

}  // namespace

Result<void> runPRCreate(Context& ctx, const prOptions& g, const prCreateOptions& opts) {
  BRASK_TRY_ASSIGN(Target t, target(ctx, g));
  std::string head = opts.head;
  // The current branch is looked up only when --head is empty, so a given head works outside a git
  // checkout too, as long as the repository can be resolved.
  if (head.empty()) {
    auto branch = currentBranch(ctx);
    if (!branch) return fail("--head not set and could not determine current branch", std::move(branch.error()));
    head = *branch;
  }
  std::string body;
  // The first source that applies wins and the others are ignored without a message: with both
  // --stdin and --body given, the text of --body is not used.
  if (opts.fromStdin) {
    BRASK_TRY_ASSIGN(body, bodyFromStdin(ctx.in));
  } else if (!opts.bodyFile.empty()) {
    auto file = fs::readFile(opts.bodyFile);
    if (!file) return fail(fmt::format("reading {}", opts.bodyFile), std::move(file.error()));
    body = std::move(*file);
  } else {
    body = opts.body;
  }
  json::Value req = json::Value::object();
  req["base"] = opts.base;
  req["body"] = body;
  req["head"] = head;
  req["title"] = opts.title;
  // result() turns the reply into either the body text or an error, which lets the request and the
  // decoding below fail with different prefixes, "create PR" and "parsing response".
  auto answer = forgejoPost(t.baseURL, fmt::format("repos/{}/pulls", t.repo), t.token, json::write(req)).result();
  if (!answer) return fail("create PR", std::move(answer.error()));
  auto pr = decodePullRequest(*answer);
  if (!pr) return fail("parsing response", std::move(pr.error()));
  ctx.out << fmt::format("#{} {}\n{}\n", pr->Number, outsideText(ctx.out, pr->Title), pr->HTMLURL);
  return {};
}

Result<void> runPRList(Context& ctx, const prOptions& g, const prListOptions& opts) {
  // Checked before the repository and token are resolved, so a bad --limit is reported without any
  // lookup or request.
  BRASK_TRY(checkLimit(opts.limit));
  BRASK_TRY_ASSIGN(Target t, target(ctx, g));
  // Wrapping the decoder here puts "parsing response" on decoding errors alone; a failed request
  // inside getList passes through without that prefix.
  auto decode = [](std::string_view body) -> Result<std::vector<pullRequest>> {
    auto prs = decodePullRequests(body);
    if (!prs) return fail("parsing response", std::move(prs.error()));
    return prs;
  };
  BRASK_TRY_ASSIGN(auto listed, getList<pullRequest>(newForgejoClient(t.baseURL, t.token),
                                                     fmt::format("repos/{}/pulls?state={}", t.repo, opts.state),
                                                     opts.limit, decode));
  const std::vector<pullRequest>& prs = listed.items;
  // Told both how many are shown and the total that getList reported. It runs before the choice of
  // output format, so it applies to JSON and table alike.
  noteShown(ctx, prs.size(), listed.total);
  // This branch comes before the empty check so that --json with no results prints an empty array,
  // which a program can parse, and not the sentence below.
  if (opts.json) {
    json::Value list = json::Value::array();
    for (const auto& pr : prs) list.push_back(jsonPR(pr));
    ctx.out << json::write(list, 2) << '\n';
    return {};
  }
  if (prs.empty()) {
    ctx.out << "No pull requests found.\n";
    return {};
  }
  // The whole table is gathered in one string and written at once. The widths 6, 10 and 40 here
  // have to match those in the row format below.
  std::string out = fmt::format("{:<6} {:<10} {:<40} {}\n", "INDEX", "STATE", "TITLE", "URL");
  out += std::string(90, '-') + "\n";
  // outsideText runs before the cut so that the limit applies to the text as printed. Cutting at
  // 39 bytes and padding to 40 keeps a long title from pushing the URL out of its column.
  for (const auto& pr : prs)
    out += fmt::format("{:<6} {} {} {}\n", pr.Number, text::padRight(pr.State, 10),
                       text::padRight(cutCell(outsideText(ctx.out, pr.Title), 39), 40), pr.HTMLURL);
  ctx.out << out;
  return {};
}

namespace {

// A strict order, as std::stable_sort requires: whole seconds decide, and nanoseconds count only
// when the seconds are equal. Equal times give false both ways, so such items keep the order they
// arrived in.
bool earlier(const timefmt::Time& a, const timefmt::Time& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

// The reviews of pull request `n`, page by page, oldest first, each with its
// inline comments. A review request (state REQUEST_REVIEW) is no review and
// is left out.
Result<std::vector<pullReview>> getReviews(const Target& t, std::int64_t n) {
  const forgejoClient client = newForgejoClient(t.baseURL, t.token);
  // The largest int as limit means no practical cap, so getList reads on until the pages run out.
  BRASK_TRY_ASSIGN(auto listed, getList<pullReview>(client, fmt::format("repos/{}/pulls/{}/reviews", t.repo, n),
                                                    std::numeric_limits<int>::max(), decodeReviews));
  std::vector<pullReview> reviews;
  for (auto& r : listed.items) {
    // Skipped before the comments request below, so a mere review request costs no further call.
    if (r.State == "REQUEST_REVIEW") continue;
    // Each review with inline comments takes one more request, and comments_count spares the call
    // for the rest. If one of these calls fails the whole function fails, so callers do not see a
    // partial list.
    if (r.CommentsCount > 0) {
      BRASK_TRY_ASSIGN(std::string body,
                       client.Get(fmt::format("repos/{}/pulls/{}/reviews/{}/comments", t.repo, n, r.ID)));
      BRASK_TRY_ASSIGN(r.Comments, decodeReviewComments(body));
      std::stable_sort(r.Comments.begin(), r.Comments.end(),
                       [](const auto& a, const auto& b) { return earlier(a.CreatedAt, b.CreatedAt); });
    }
    // Moves out of listed.items, which is not read again; that is why the loop variable is a
    // non-const reference.
    reviews.push_back(std::move(r));
  }
  // Sorted across all pages once they are gathered, since an order within single pages would not
  // put the whole list oldest first.
  std::stable_sort(reviews.begin(), reviews.end(),
                   [](const auto& a, const auto& b) { return earlier(a.SubmittedAt, b.SubmittedAt); });
  return reviews;
}

// The --json form of `pr view`: a list entry's members and the body.
json::Value jsonPRView(const pullRequest& pr) {
  json::Value v = jsonPR(pr);
  v["body"] = pr.Body;
  // "body" was appended last, so sorting puts it in its place. runPRView adds more keys to this
  // object and sorts again.
  return json::sortKeys(v);
}

}  // namespace

// Text and JSON differ in when they write. Text is printed piece by piece as answers arrive, so
// the pull request may already be on screen when a later request fails. JSON is written in one go
// after the last request, so a failure leaves no half-finished object in the output.
Result<void> runPRView(Context& ctx, const prOptions& g, std::string_view number, const prViewOptions& opts) {
  BRASK_TRY_ASSIGN(std::int64_t n, prNumber(number));
  BRASK_TRY_ASSIGN(Target t, target(ctx, g));
  BRASK_TRY_ASSIGN(std::string answer, forgejoGet(t.baseURL, fmt::format("repos/{}/pulls/{}", t.repo, n), t.token));
  auto pr = decodePullRequest(answer);
  if (!pr) return fail("parsing response", std::move(pr.error()));
  if (!opts.json) {
    ctx.out << fmt::format("# #{} {} ({})\n\n", pr->Number, outsideText(ctx.out, pr->Title), pr->State);
    ctx.out << fmt::format("@{} · {} → {} · {}\n\n", outsideText(ctx.out, pr->UserLogin),
                           outsideText(ctx.out, pr->HeadRef), outsideText(ctx.out, pr->BaseRef), pr->HTMLURL);
    printBody(ctx.out, pr->Body);
  }
  if (!opts.comments) {
    if (opts.json) ctx.out << json::write(jsonPRView(*pr), 2) << '\n';
    return {};
  }
  // Hands over what is already printed before the next request, so the reader is not kept waiting
  // for it.
  ctx.out.flush();
  // Forgejo numbers pull requests and issues in one sequence and keeps the conversation under the
  // issue, which is why this path says "issues" with a pull request's number.
  auto got = forgejoGet(t.baseURL, fmt::format("repos/{}/issues/{}/comments", t.repo, n), t.token);
  if (!got) return fail("fetching comments", std::move(got.error()));
  auto list = decodeComments(*got);
  if (!list) return fail("parsing comments", std::move(list.error()));
  // The endpoint returns every comment, so the cap is applied here: of 63 comments the first 50
  // stay and the last 13 are dropped. Reviews and their inline comments are not capped.
  if (list->size() > kMaxComments) list->resize(kMaxComments);
  if (!opts.json) printComments(ctx.out, *list);
  // getReviews may make several requests, so the comments are sent out first.
  ctx.out.flush();
  auto reviews = getReviews(t, n);
  if (!reviews) return fail("fetching reviews", std::move(reviews.error()));
  if (!opts.json) {
    printReviews(ctx.out, *reviews);
    return {};
  }
  json::Value v = jsonPRView(*pr);
  json::Value comments = json::Value::array();
  for (const auto& c : *list) comments.push_back(jsonComment(c));
  json::Value rv = json::Value::array();
  for (const auto& r : *reviews) rv.push_back(jsonReview(r));
  v["comments"] = std::move(comments);
  v["reviews"] = std::move(rv);
  // "comments" and "reviews" were added after the sort in jsonPRView, hence the second sort over
  // the full object.
  ctx.out << json::write(json::sortKeys(v), 2) << '\n';
  return {};
}

// The style is sent to the server unchanged, so an unknown one is not caught here.
Result<void> runPRMerge(Context& ctx, const prOptions& g, std::string_view number, const std::string& style) {
  BRASK_TRY_ASSIGN(std::int64_t n, prNumber(number));
  BRASK_TRY_ASSIGN(Target t, target(ctx, g));
  json::Value req = json::Value::object();
  req["Do"] = style;
  auto r = forgejoPost(t.baseURL, fmt::format("repos/{}/pulls/{}/merge", t.repo, n), t.token, json::write(req));
  // `error` is dereferenced only once ok() has returned false; on success the reply's body is not
  // read.
  if (!r.ok()) return fail(fmt::format("merge PR #{}", n), std::move(*r.error));
  ctx.out << fmt::format("PR #{} merged.\n", n);
  return {};
}

// Sends the state alone as a partial update, leaving the title, body and branches out of the
// request.
Result<void> runPRClose(Context& ctx, const prOptions& g, std::string_view number) {
  BRASK_TRY_ASSIGN(std::int64_t n, prNumber(number));
  BRASK_TRY_ASSIGN(Target t, target(ctx, g));
  auto r = forgejoPatch(t.baseURL, fmt::format("repos/{}/pulls/{}", t.repo, n), t.token, R"({"state":"closed"})");
  if (!r.ok()) return fail(fmt::format("close PR #{}", n), std::move(*r.error));
  ctx.out << fmt::format("PR #{} closed.\n", n);
  return {};
}

std::unique_ptr<cli::Command> makePRCommand() {
  auto group = std::make_unique<cli::Command>(kPRSummary);
  group->environment = {{"FORGEJO_TOKEN", kForgejoTokenVar}};
  // The flags keep raw pointers into this object while each run callback holds a share of it. The
  // options therefore live on the heap at a fixed address and outlast this function; capturing a
  // local by reference would leave both dangling.
  auto g = std::make_shared<prOptions>();
  group->persistentFlags().string(&g->host, "host", site::kForgejoHost, "Forgejo hostname");
  group->persistentFlags().string(&g->repo, "repo", "", "repo in owner/name form (default: inferred from git remote)");

  auto create = std::make_unique<cli::Command>("create", "Create a pull request");
  create->longDesc = kCreateLong;
  auto co = std::make_shared<prCreateOptions>();
  // Marking the flag required puts the check on the command layer; runPRCreate does not test for
  // an empty title itself.
  create->flags().string(&co->title, "title", "", "PR title (required)").required = true;
  create->flags().string(&co->body, "body", "", "PR body text");
  create->flags().string(&co->bodyFile, "body-file", "", "read PR body from file");
  create->flags().boolean(&co->fromStdin, "stdin", false, "read PR body from stdin");
  create->flags().string(&co->base, "base", "main", "base branch");
  create->flags().string(&co->head, "head", "", "head branch (default: current branch)");
  create->run = [g, co](Context& ctx, cli::Command&, const cli::Args&) { return runPRCreate(ctx, *g, *co); };

  auto list = std::make_unique<cli::Command>("list", "List pull requests");
  list->aliases = {"ls"};
  auto lo = std::make_shared<prListOptions>();
  list->flags().string(&lo->state, "state", "open", "filter by state: open, closed, all");
  list->flags().boolean(&lo->json, "json", false, "emit results as a JSON array");
  list->flags().integer(&lo->limit, "limit", 20, "show at most this many, reading as many pages as that takes");
  list->run = [g, lo](Context& ctx, cli::Command&, const cli::Args&) { return runPRList(ctx, *g, *lo); };

  auto view = std::make_unique<cli::Command>("view <number>", "View a pull request");
  // Exactly one argument is what makes args.at(0) below valid. The same holds for merge and close.
  view->args = cli::ArgRule::exactly(1);
  auto vo = std::make_shared<prViewOptions>();
  view->flags().boolean(&vo->comments, "comments", false, "also print comments");
  view->flags().boolean(&vo->json, "json", false, "emit the pull request as a JSON object");
  view->run = [g, vo](Context& ctx, cli::Command&, const cli::Args& args) {
    return runPRView(ctx, *g, args.at(0), *vo);
  };

  auto merge = std::make_unique<cli::Command>("merge <number>", "Merge a pull request");
  merge->args = cli::ArgRule::exactly(1);
  // A single string needs the same shared ownership as the option structs, because the flag writes
  // through a raw pointer to it.
  auto style = std::make_shared<std::string>();
  merge->flags().string(style.get(), "style", "squash", "merge style: merge, squash, rebase");
  merge->run = [g, style](Context& ctx, cli::Command&, const cli::Args& args) {
    return runPRMerge(ctx, *g, args.at(0), *style);
  };

  auto close = std::make_unique<cli::Command>("close <number>", "Close a pull request without merging");
  close->args = cli::ArgRule::exactly(1);
  close->run = [g](Context& ctx, cli::Command&, const cli::Args& args) { return runPRClose(ctx, *g, args.at(0)); };

  // Ownership of the subcommands passes to the group here, so their flags and callbacks must be
  // set up before this line; the local pointers are empty afterwards.
  group->addAll(std::move(create), std::move(list), std::move(view), std::move(merge), std::move(close));
  return group;
}

}  // namespace brask::forgejo

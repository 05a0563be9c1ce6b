/*
 * Sends the Forgejo API requests and works out which repository a command is about. The client
 * methods and the one-shot functions end in exchange, which builds the URL and headers, sends the
 * request and applies the policy to the status; newPostRequest shares only the header building.
 * The repository comes from the caller or, failing that, from git's origin remote through
 * parseRemoteURL. Failures are returned as values, and the git helpers add context at each level
 * that a user would need.
 */
#include "forgejo/client.h"

#include <fmt/format.h>

#include <istream>
#include <iterator>

#include "core/process.h"
#include "core/text.h"

namespace brask::forgejo {

std::string baseURLForHost(std::string_view host) { return "https://" + std::string(host); }

// Moves the error or body out, so the Reply is spent afterwards. The status and headers are lost
// here; a caller that needs them reads the Reply instead.
Result<std::string> Reply::result() && {
  if (error) return fail(std::move(*error));
  return std::move(body);
}

namespace {

// The request as a client with `policy` sends it: Authorization (unless
// Basic credentials stand in for the token), Content-Type, Accept.
http::Request buildRequest(const clientPolicy& policy, std::string_view method, std::string url, std::string_view token,
                           std::optional<std::string_view> body, std::optional<http::BasicAuth> basic) {
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (!basic) req.headers.emplace_back("Authorization", "token " + std::string(token));
  if (body || policy.contentTypeAlways) req.headers.emplace_back("Content-Type", "application/json");
  if (policy.accept) req.headers.emplace_back("Accept", "application/json");
  if (body) req.body = std::string(*body);
  req.basicAuth = std::move(basic);
  return req;
}

}  // namespace

forgejoClient newForgejoClient(std::string_view baseURL, std::string token, const clientPolicy& policy) {
  if (policy.trimBaseURL)
    while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return forgejoClient{std::string(baseURL), std::move(token), policy, nullptr};
}

Reply forgejoClient::Do(std::string_view method, std::string_view path, std::optional<std::string_view> body) const {
  return exchange(method, path, body, std::nullopt);
}

Reply forgejoClient::doBasicAuth(std::string_view method, std::string_view path, std::string_view user,
                                 std::string_view password, std::optional<std::string_view> body) const {
  // Passing credentials makes buildRequest leave out the token header, so a request carries one
  // kind of authentication.
  return exchange(method, path, body, http::BasicAuth{std::string(user), std::string(password)});
}

Reply forgejoClient::exchange(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                              std::optional<http::BasicAuth> basic) const {
  // Lets callers write the path either way: "/repos/a/b" and "repos/a/b" both become
  // BASE/api/v1/repos/a/b.
  if (path.starts_with('/')) path.remove_prefix(1);
  const http::Request req =
      buildRequest(policy, method, fmt::format("{}/api/v1/{}", baseURL, path), token, body, std::move(basic));
  if (!httpClient) httpClient = http::newClient({.timeout = policy.timeout});
  Reply reply;
  auto resp = httpClient->send(req);
  // The status stays 0 and the body empty, which is how a caller tells a transport failure from an
  // answer with an error status.
  if (!resp) {
    reply.error = std::move(resp.error());
    return reply;
  }
  // Filled in before the status is judged, so a caller can still inspect, say, a 409 and its body
  // next to the error.
  reply.status = resp->status;
  reply.body = std::move(resp->body);
  reply.headers = std::move(resp->headers);
  // The first test turns the check off for a bound of 0; without it each status would count as an
  // error. A 302 fails under a bound of 300 but passes under 400.
  if (policy.successBelow > 0 && reply.status >= policy.successBelow)
    reply.error = Error(fmt::format("{} {}: {}", policy.errorPrefix, reply.status,
                                    policy.trimErrorBody ? text::trimSpace(reply.body) : reply.body),
                        ErrorKind::http);
  return reply;
}

Result<std::string> forgejoClient::Get(std::string_view path) const { return Do("GET", path).result(); }

Reply forgejoClient::Post(std::string_view path, std::string_view body) const { return Do("POST", path, body); }

Reply forgejoClient::Patch(std::string_view path, std::string_view body) const { return Do("PATCH", path, body); }

// Each of these three functions makes a client for a single call, and with it a new HTTP client.
// For several requests, keeping one forgejoClient reuses the connection client.
Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path, std::string token) {
  return newForgejoClient(baseURL, std::move(token)).Get(path);
}

Reply forgejoPost(std::string_view baseURL, std::string_view path, std::string token, std::string_view body) {
  return newForgejoClient(baseURL, std::move(token)).Post(path, body);
}

Reply forgejoPatch(std::string_view baseURL, std::string_view path, std::string token, std::string_view body) {
  return newForgejoClient(baseURL, std::move(token)).Patch(path, body);
}

Result<void> checkLimit(int limit) {
  // With a limit of 0, getList would skip its loop and return an empty list that looks like a real
  // answer.
  if (limit < 1) return fail(fmt::format("--limit must be at least 1, got {}", limit));
  return {};
}

void noteShown(Context& ctx, std::size_t shown, std::int64_t total) {
  // The cast keeps the comparison signed, so an unknown total of -1 is below any count and prints
  // nothing. Standard output is the one tested, though the note goes to standard error, since the
  // list is what may be piped.
  if (total <= static_cast<std::int64_t>(shown) || !ctx.terminal(1)) return;
  ctx.err << fmt::format("showing {} of {}\n", shown, total);
}

std::int64_t totalCount(const http::Headers& headers) {
  auto n = text::parseDecimal(text::trimSpace(http::headerValue(headers, "X-Total-Count")));
  // A negative number is treated like unreadable text. getList relies on the difference between 0,
  // which means nothing is left, and -1, which makes it judge by whether the page was full.
  return n && *n >= 0 ? *n : -1;
}

http::Request newPostRequest(std::string url, std::string_view token, std::string body) {
  // Only the policy's header settings matter here: the URL is used as given, and the time-out is
  // that of the client which sends the request.
  return buildRequest(kCommandPolicy, "POST", std::move(url), token, body, std::nullopt);
}

Result<std::string> parseRemoteURL(std::string_view remote) {
  if (remote.size() >= 4 && remote.ends_with(".git")) remote.remove_suffix(4);
  const auto lastSlash = remote.rfind('/');
  if (lastSlash == std::string_view::npos)
    return fail(fmt::format("cannot parse repo from remote URL {}", text::quote(remote)));
  const std::string_view before = remote.substr(0, lastSlash);
  const auto colon = before.rfind(':');
  std::string result;
  if (colon != std::string_view::npos && before.find('/') == std::string_view::npos) {
    // scp-like: host:owner/name
    result = fmt::format("{}/{}", before.substr(colon + 1), remote.substr(lastSlash + 1));
  } else {
    const auto prev = before.rfind('/');
    result = std::string(prev == std::string_view::npos ? remote : remote.substr(prev + 1));
  }
  if (std::count(result.begin(), result.end(), '/') != 1)
    return fail(fmt::format("cannot parse repo from remote URL {}", text::quote(remote)));
  return result;
}

namespace {

// Runs git with `args` in the working directory and returns its standard
// output; git's own error output is not shown.
Result<std::string> git(const Context& ctx, std::vector<std::string> args) {
  process::ProcessOptions opts;
  opts.argv = std::move(args);
  // Callers pass only git's arguments; the program name is put in front here.
  opts.argv.insert(opts.argv.begin(), "git");
  if (auto wd = ctx.workingDir()) opts.dir = *wd;
  opts.err = process::Output::discard;
  BRASK_TRY_ASSIGN(process::ProcessResult r, ctx.runProcess(opts));
  // The line above catches a process that could not be run, this one a git that ran and reported
  // failure.
  BRASK_TRY(r.status());
  return std::move(r.out);
}

}  // namespace

Result<std::string> repoFromGitRemote(const Context& ctx) {
  auto out = git(ctx, {"remote", "get-url", "origin"});
  if (!out) return fail("git remote get-url origin", std::move(out.error()));
  // Git ends its output with a newline, which has to go first, or the ".git" suffix would not be
  // recognised.
  return parseRemoteURL(text::trimSpace(*out));
}

Result<std::string> resolveRepo(const Context& ctx, std::string_view repo) {
  // An explicit value is returned without a check of its form, and git is not run, so the command
  // also works outside a working copy.
  if (!repo.empty()) return std::string(repo);
  auto inferred = repoFromGitRemote(ctx);
  if (!inferred) return fail("--repo not set and could not infer from git remote", std::move(inferred.error()));
  return inferred;
}

Result<std::string> currentBranch(const Context& ctx) {
  BRASK_TRY_ASSIGN(std::string out, git(ctx, {"branch", "--show-current"}));
  return text::trimSpace(out);
}

Result<std::string> readAll(std::istream& in) {
  // Reads the raw characters, so white space and line breaks are kept. Empty input gives an empty
  // string, not an error.
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("read error");
  return data;
}

Result<std::string> bodyFromStdin(std::istream& in) {
  auto body = readAll(in);
  if (!body) return fail("reading stdin", std::move(body.error()));
  return body;
}

}  // namespace brask::forgejo

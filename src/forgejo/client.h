// Access to the Forgejo REST API (version 1) shared by the forge commands
// and the dispatcher's comments: one token-authenticated client, the POST
// request builder, and the "owner/name" repository inferred from the working
// copy's git remote.
//
// Every use of the API goes through forgejoClient. The uses differ on
// purpose, each keeping the conventions its callers and tests know; the
// differences are a clientPolicy value per use, all of them here:
//
//   policy          used by                 base URL  success  error for another status         time-out  headers
//   kCommandPolicy  pr, issue, comment      trimmed   < 300    "Forgejo returned HTTP %d: %s",  15 s      Accept;
//                                                              body trimmed                               Content-Type
//                                                                                                         with a body
//   kCIPolicy       ci logs, status,        as given  < 400    "HTTP %d: %s", body as sent      15 s      the same
//                   workflow
//   kAdminPolicy    forgejo provision       trimmed   any      none: each operation expects     15 s      Accept and
//                                                              its own status                             Content-Type
//                                                                                                         always
//   kMirrorPolicy   forgejo mirror-repo     trimmed   < 300    "Forgejo returned HTTP %d: %s",  30 s      as commands
//                                                              body trimmed; the caller tells
//                                                              409 apart
//   kCommentPolicy  the dispatcher's        as given  < 300    "Forgejo returned HTTP %d: %s",  10 s (*)  Content-Type
//                   acknowledgements                           body trimmed                               with a body;
//                                                                                                         no Accept
//
// (*) The dispatcher hands its commenter an HTTP client of its own with
// this time-out; the policy's is used only when it hands none.
//
// "Trimmed" base URLs lose every trailing "/"; one leading "/" of a path is
// dropped in all uses. In all of them a transport failure (a time-out
// included) is returned unwrapped and nothing is retried.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace brask::forgejo {

// How one use of the API reads statuses, words its errors and builds its
// requests (the table above).
struct clientPolicy {
  // A status below this is success; any other is the error below. 0: no
  // status is an error, the caller judges each.
  int successBelow = 300;
  // The error for another status: "<errorPrefix> <status>: <body>".
  std::string_view errorPrefix = "Forgejo returned HTTP";
  bool trimErrorBody = true;  // the body in that error trimmed of white space
  // The overall time-out of an HTTP client the forgejoClient makes itself.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  bool trimBaseURL = true;         // every trailing "/" of the base URL removed
  bool contentTypeAlways = false;  // Content-Type on requests without a body too
  bool accept = true;              // Accept "application/json"
};

inline constexpr clientPolicy kCommandPolicy{};
inline constexpr clientPolicy kCIPolicy{
    .successBelow = 400, .errorPrefix = "HTTP", .trimErrorBody = false, .trimBaseURL = false};
inline constexpr clientPolicy kAdminPolicy{.successBelow = 0, .contentTypeAlways = true};
// A migration can take the server a while (it clones the remote first), so
// the mirror request gets twice the usual time.
inline constexpr clientPolicy kMirrorPolicy{.timeout = std::chrono::seconds(30)};
inline constexpr clientPolicy kCommentPolicy{
    .timeout = std::chrono::seconds(10), .trimBaseURL = false, .accept = false};

// What the man pages of the pull request, issue and comment commands say of
// FORGEJO_TOKEN.
inline constexpr const char* kForgejoTokenVar =
    "the Forgejo API token, ahead of the slot's credentials and the tea login";

// "https://" + host: the base URL every forge command builds from --host.
std::string baseURLForHost(std::string_view host);

// A repository named by its two parts.
struct repoRef {
  std::string owner;
  std::string name;
};

// What one exchange gave: the answer body and status even when the status
// was an error (status 0 when no answer came), and the error if any.
struct Reply {
  std::string body;
  int status = 0;
  http::Headers headers;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  // The body, or the error.
  Result<std::string> result() &&;
};

// One configured endpoint with its credentials and the policy of its use,
// made per call (or per command) and dropped.
struct forgejoClient {
  std::string baseURL;  // as newForgejoClient leaves it
  std::string token;
  clientPolicy policy = kCommandPolicy;
  // Made with the policy's time-out by the first request when not given, so
  // that a command that ends before asking anything never loads the HTTP
  // module. A client is not shared between threads before that request.
  mutable std::shared_ptr<http::Client> httpClient;

  // One request to baseURL + "/api/v1/" + path (one leading "/" of `path`
  // dropped; a query is part of `path`). Sends Authorization "token …",
  // Content-Type "application/json" with a body (an empty body still
  // counts) or always, and Accept "application/json", as the policy says.
  // A status the policy does not take for success gives its error (kind
  // http), the answer kept alongside. A transport failure comes back
  // unwrapped, with status 0.
  Reply Do(std::string_view method, std::string_view path, std::optional<std::string_view> body = std::nullopt) const;
  // The same, authenticated with HTTP Basic as `user` instead of the token.
  Reply doBasicAuth(std::string_view method, std::string_view path, std::string_view user, std::string_view password,
                    std::optional<std::string_view> body = std::nullopt) const;
  Result<std::string> Get(std::string_view path) const;
  Reply Post(std::string_view path, std::string_view body) const;
  Reply Patch(std::string_view path, std::string_view body) const;

 private:
  Reply exchange(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                 std::optional<http::BasicAuth> basic) const;
};

// A client for `baseURL` (trimmed as the policy says) whose HTTP client is
// made by its first request.
forgejoClient newForgejoClient(std::string_view baseURL, std::string token,
                               const clientPolicy& policy = kCommandPolicy);

// The value of X-Total-Count, -1 when it is absent or no count.
std::int64_t totalCount(const http::Headers& headers);

// The largest page Forgejo serves unless its administrator raised the bound.
inline constexpr int kMaxPageSize = 50;

// The first `limit` items of a list endpoint and the total the server
// reported in X-Total-Count (-1 when it did not).
template <class T>
struct Listed {
  std::vector<T> items;
  std::int64_t total = -1;
};

// Reads up to `limit` items of the list at `path` (a query may be part of
// it), following Forgejo's pages: each request asks for "limit=" the smaller
// of `limit` and kMaxPageSize, the second and later ones for "page=" N as
// well, so a list that fits one page is asked for as one request without a
// page. Reading stops at `limit` items, at an empty page, and at a page
// shorter than asked for unless the reported total says more are left (a
// server whose pages are smaller still serves them in order). `decode`
// reads one page's body; its failure comes back unchanged, and so do the
// client's.
template <class T, class Decode>
Result<Listed<T>> getList(const forgejoClient& c, std::string_view path, int limit, Decode decode) {
  Listed<T> out;
  const int size = std::min(limit, kMaxPageSize);
  const char sep = path.find('?') == std::string_view::npos ? '?' : '&';
  for (int page = 1; static_cast<int>(out.items.size()) < limit; ++page) {
    std::string url = fmt::format("{}{}limit={}", path, sep, size);
    if (page > 1) url += fmt::format("&page={}", page);
    Reply reply = c.Do("GET", url);
    if (!reply.ok()) return fail(std::move(*reply.error));
    out.total = totalCount(reply.headers);
    BRASK_TRY_ASSIGN(std::vector<T> items, decode(reply.body));
    const std::size_t got = items.size();
    for (auto& item : items) {
      if (static_cast<int>(out.items.size()) == limit) break;
      out.items.push_back(std::move(item));
    }
    const bool moreLeft = out.total >= 0 ? static_cast<std::int64_t>(out.items.size()) < out.total
                                         : got == static_cast<std::size_t>(size);
    if (got == 0 || !moreLeft) break;
  }
  return out;
}

Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path, std::string token);
Reply forgejoPost(std::string_view baseURL, std::string_view path, std::string token, std::string_view body);
Reply forgejoPatch(std::string_view baseURL, std::string_view path, std::string token, std::string_view body);

// Checks a --limit value. Error: "--limit must be at least 1, got %d".
Result<void> checkLimit(int limit);

// After a list on a terminal that shows fewer items than the server has,
// one line on standard error: "showing N of M". Off a terminal, nothing, so
// piped output stays as it was.
void noteShown(Context& ctx, std::size_t shown, std::int64_t total);

// A POST of `body` to the full `url` with Authorization "token …",
// Content-Type and Accept "application/json", in that order, as
// forgejoClient sends it. The caller sends it with its own client.
http::Request newPostRequest(std::string url, std::string_view token, std::string body);

// "owner/name" from an https, ssh or scp-like remote URL. Error: "cannot
// parse repo from remote URL %q" (quoting the URL without its ".git").
Result<std::string> parseRemoteURL(std::string_view remote);

// parseRemoteURL over `git remote get-url origin` run in the working
// directory. Error when git fails: "git remote get-url origin: %w".
Result<std::string> repoFromGitRemote(const Context& ctx);

// The repository of a forge command: `repo` when not empty, else inferred
// from the git remote. Error: "--repo not set and could not infer from git
// remote: %w".
Result<std::string> resolveRepo(const Context& ctx, std::string_view repo);

// `git branch --show-current` in the working directory, trimmed; "" on a
// detached HEAD. Error when git fails: its failure ("exit status 128").
Result<std::string> currentBranch(const Context& ctx);

// Reads all of `in`. Error: the stream's failure ("read error").
Result<std::string> readAll(std::istream& in);
// readAll of a command's standard input, as a --stdin body. Error: "reading
// stdin: %w".
Result<std::string> bodyFromStdin(std::istream& in);

}  // namespace brask::forgejo

// Access to the Forgejo REST API (version 1) shared by the forge commands:
// the token-authenticated client, the POST request builder of the workflow
// dispatch and the mirror, and the "owner/name" repository inferred from the
// working copy's git remote.
//
// Forgejo's clients differ on purpose, each keeping its own conventions:
//
//   forgejoClient   base URL (trailing "/" trimmed) + /api/v1/; success
//                   below 300; 15 s; "Forgejo returned HTTP %d: %s", body
//                   trimmed.
//   CI reads        https://HOST/api/v1/ with the host as given; success
//                   below 400; 15 s; "HTTP %d: %s", body untrimmed.
//   admin client    base URL + /api/v1/, Content-Type on every request; each
//                   operation expects its own status; 15 s.
//   mirror request  base URL + /api/v1/repos/migrate; success below 300,
//                   409 reported apart; 30 s.
//
// In all of them a transport failure is returned unwrapped and nothing is
// retried.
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

inline constexpr std::chrono::seconds kClientTimeout{15};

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

// One configured endpoint with its credentials, made per call and dropped.
struct forgejoClient {
  std::string baseURL;  // every trailing "/" removed
  std::string token;
  std::shared_ptr<http::Client> httpClient;  // 15-second overall time-out

  // One request to baseURL + "/api/v1/" + path (one leading "/" of `path`
  // dropped; a query is part of `path`). Sends Authorization "token …" and
  // Accept, and Content-Type only with a body (an empty body still counts).
  // Success is a status below 300; any other gives "Forgejo returned HTTP
  // %d: %s" with the body trimmed of white space (kind http). A transport
  // failure comes back unwrapped, with status 0.
  Reply Do(std::string_view method, std::string_view path, std::optional<std::string_view> body = std::nullopt) const;
  Result<std::string> Get(std::string_view path) const;
  Reply Post(std::string_view path, std::string_view body) const;
  Reply Patch(std::string_view path, std::string_view body) const;
};

// A client for `baseURL` whose HTTP client has the 15-second time-out.
forgejoClient newForgejoClient(std::string_view baseURL, std::string token);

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
// Content-Type and Accept "application/json", in that order. The caller
// sends it with its own client.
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

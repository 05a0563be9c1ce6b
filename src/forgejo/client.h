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

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace brask::forgejo {

inline constexpr std::chrono::seconds kClientTimeout{15};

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

Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path, std::string token);
Reply forgejoPost(std::string_view baseURL, std::string_view path, std::string token, std::string_view body);
Reply forgejoPatch(std::string_view baseURL, std::string_view path, std::string token, std::string_view body);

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

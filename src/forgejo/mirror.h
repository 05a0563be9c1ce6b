// `forgejo mirror-repo <remote-url>`: asks Forgejo to create a mirror of an
// outside Git repository (one call of its migration endpoint), which Forgejo
// then keeps in step by polling the remote, and prints the repository name
// to add to the code search's configuration.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "forgejo/client.h"

namespace brask::forgejo {

// The mirror request's time-out: twice the usual one (kMirrorPolicy).
inline constexpr std::chrono::milliseconds kMirrorClientTimeout = kMirrorPolicy.timeout;

// The migration request, sent as a JSON object with the members
// "clone_addr", "repo_name", "repo_owner", "mirror", "mirror_interval" and
// "private", in this order. No credentials for the remote are sent.
struct migrateRepoRequest {
  std::string cloneAddr;  // the remote URL, unchanged (a final ".git" stays)
  std::string repoName;
  std::string repoOwner;
  bool mirror = true;
  std::string mirrorInterval;  // unchanged and unchecked: the server reads it
  bool isPrivate = false;
};

// The members of the answer that are read.
struct migrateRepoResponse {
  std::string FullName;  // "full_name"
  std::string HTMLURL;   // "html_url"
};

// POSTs `req` to <baseURL>/api/v1/repos/migrate (trailing "/" of the base
// removed) with a forgejoClient of kMirrorPolicy whose time-out is `timeout`
// (kMirrorClientTimeout for the command). A transport failure, the time-out
// included, comes back unwrapped. Errors: "repository already exists on
// Forgejo" (409), "Forgejo returned HTTP %d: %s" (other statuses of 300 and
// above, body trimmed), "parsing response: …".
Result<migrateRepoResponse> forgejoMirrorRepo(std::string_view baseURL, std::string_view token,
                                              const migrateRepoRequest& req,
                                              std::chrono::milliseconds timeout = kMirrorClientTimeout);

// The repository name a remote URL suggests: the last "/"-separated piece
// after a final ".git" is removed ("" for a URL ending in "/").
std::string inferRepoName(std::string_view remoteURL);

struct MirrorOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool makePrivate = false;
  std::string mirrorInterval = "8h0m0s";
};

// The token (resolveToken, its error unchanged), the name, then the
// "--owner is required" check, then the request; prints "Mirrored: URL" and
// the line for the code search's configuration.
Result<void> runMirrorRepo(Context& ctx, const MirrorOptions& opts, std::string_view remoteURL);

std::unique_ptr<cli::Command> makeMirrorRepoCommand();

}  // namespace brask::forgejo

// `forgejo provision`: one Forgejo bot account per agent slot, made
// declaratively with an administrator token. For each slot, in command-line
// order: derive the user name (identity::slotUsername), create the account
// when it is missing, give it a fresh random password, mint a new API token
// as the bot itself (HTTP Basic under that password), grant it write access
// to each --repo, and with --save store the token and user name in the
// credential store. The first failure ends the run; slots done before it stay
// done (and saved), but nothing is printed. The password never leaves the
// run: it is neither printed nor stored.
//
// The admin client is forgejoClient with kAdminPolicy: it sends Content-Type
// and Accept on every request, treats no status as an error itself, and
// each operation expects its own exact status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "forgejo/client.h"
#include "identity/account_flags.h"

namespace brask::forgejo {

// What one admin request gave: the whole answer body and the status.
struct AdminReply {
  std::string body;
  int status = 0;
};

// The administrator's endpoint, one per command run. User names, owners and
// repository names are escaped where they enter a URL (a query value in the
// user search, one path segment each elsewhere), so letters, digits, "-",
// "_" and "." go out unchanged and nothing else can change the path.
struct forgejoAdminClient {
  forgejoClient api;  // "https://" + host with the administrator's token, kAdminPolicy
  Clock now;          // names the minted tokens

  // One request to baseURL + "/api/v1/" + path (one leading "/" dropped)
  // with Authorization "token …", Content-Type and Accept
  // "application/json". (`do` itself is a C++ keyword.) Only a failure to
  // send is an error, returned unwrapped.
  Result<AdminReply> Do(std::string_view method, std::string_view path,
                        std::optional<std::string_view> body = std::nullopt) const;
  // The same, authenticated with HTTP Basic as `user` instead of the token.
  Result<AdminReply> doBasicAuth(std::string_view method, std::string_view path, std::string_view user,
                                 std::string_view password, std::optional<std::string_view> body) const;

  // Whether the account exists: GET users/NAME (the name escaped as one
  // path segment) answers 200 when it does, 404 when it does not. Any other
  // status: "GET admin/users returned HTTP %d".
  Result<bool> userExists(std::string_view username) const;
  // Creates the account with a throwaway random password (201). Error:
  // "create user %q: HTTP %d: %s".
  Result<void> createUser(std::string_view username, std::string_view email) const;
  // Replaces the account's password (200). Error: "set password for %q:
  // HTTP %d: %s".
  Result<void> setPassword(std::string_view username, std::string_view password) const;
  // Mints a token named "brask-slot-<unix seconds>" with the bot scopes, as
  // the user itself (201); returns its sha1. Errors: "generate token for %q:
  // HTTP %d: %s", "parse token response: …", "generate token for %q:
  // response missing sha1 field".
  Result<std::string> generateToken(std::string_view username, std::string_view password) const;
  // Grants write access (204, or 422 when the server refuses a repeat).
  // Error: "add collaborator %q to %s/%s: HTTP %d: %s".
  Result<void> addCollaborator(std::string_view owner, std::string_view repo, std::string_view username) const;
};

// A client for `baseURL` (trailing "/" removed) with the 15-second time-out,
// made by its first request.
forgejoAdminClient newForgejoAdminClient(std::string_view baseURL, std::string token, Clock now = systemNow);

// 32 characters drawn uniformly from the 62 letters and digits with the
// operating system's cryptographic source: the password guards an account
// that holds write tokens.
Result<std::string> randomPassword();

struct ProvisionOptions {
  std::string host;
  std::string adminToken;
  identity::AccountFlags accounts;  // --slot, --agent, --operator, --save
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format = "table";
};

Result<void> runForgejoProvision(Context& ctx, const ProvisionOptions& opts);

std::unique_ptr<cli::Command> makeForgejoProvisionCommand();

}  // namespace brask::forgejo

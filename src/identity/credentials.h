// The per-slot credential store (credentials.json: slot name → Forgejo and
// Matrix tokens) and the resolvers that pick the token a command runs under:
// environment variables, the current slot's entry, and the tea client's
// configuration. Nothing here prints or logs a token.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace brask::identity {

// One slot's entry. Empty fields are left out of the file.
struct slotCredentials {
  std::string forgejo_token;
  std::string forgejo_username;
  std::string matrix_token;
  std::string matrix_mxid;

  bool operator==(const slotCredentials&) const = default;
};

using CredentialMap = std::map<std::string, slotCredentials>;

// BRASK_CREDENTIALS_PATH when set and not empty (unchanged, so a relative
// value is relative to the working directory), else
// $HOME/.config/brask/credentials.json, or that path relative to the working
// directory when there is no home directory.
std::string credentialsPath(const Env& env);

// Every slot's entry. A missing file gives an empty map; any other open error
// is returned as is ("open PATH: …"); a file that does not decode gives
// "parsing PATH: …" with the decoder's error. Only the first JSON value of the
// file is read; members other than the four known ones are ignored.
Result<CredentialMap> loadAllCredentials(const Env& env);

// Merges the non-empty arguments into `slot`'s entry and replaces the whole
// file through a temporary file flushed to the disk and renamed over it
// (directory created 0700, file created 0600; an existing file keeps its
// owner and a private mode, a symbolic link keeps pointing at it), so that a reader,
// a crash or a full disk never meets an empty or half-written store.
// Serialised within the process by one lock. A store that cannot be loaded
// is left untouched and its error returned unchanged. A store that others
// (group or world) may read or write is tightened to 0600 before the tokens
// go in; the result is then a one-line notice for standard error saying so
// (else empty). Failing to tighten it fails the save: "chmod PATH: …".
Result<std::string> saveSlotCredentials(const Env& env, std::string_view slot, std::string_view forgejoToken,
                                        std::string_view forgejoUsername, std::string_view matrixToken,
                                        std::string_view matrixMXID);

// The token of the first tea login whose URL's host name equals `host`
// (exact, case-sensitive; port and IPv6 brackets ignored), searching
// $HOME/.config/tea/config.yml then
// "$HOME/Library/Application Support/tea/config.yml". Empty when there is no
// home directory or no login matches; a matching login with an empty token
// ends the search all the same. Unreadable or malformed files are skipped.
std::string tokenFromTeaConfig(const Env& env, std::string_view host);

// FORGEJO_TOKEN, then the tea login for `host`. Error:
// "no token found; set FORGEJO_TOKEN or configure tea".
Result<std::string> resolveToken(const Context& ctx, std::string_view host);

// FORGEJO_TOKEN, then the current slot's "forgejo_token", then the tea login
// for `host`. A slot that cannot be detected or a store that cannot be read
// only skips the middle step.
Result<std::string> resolveForgejoToken(const Context& ctx, std::string_view host);

// MATRIX_TOKEN, then the current slot's "matrix_token", then MATRIX_BOT_TOKEN.
Result<std::string> resolveMatrixToken(const Context& ctx);

}  // namespace brask::identity

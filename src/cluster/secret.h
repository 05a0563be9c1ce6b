// `secret generate` and `secret grant`: create or update a Kubernetes Secret
// in an experimental namespace (one whose name begins with "experimental-",
// where secrets are not kept in the repository) by handing its manifest to
// `kubectl apply -f -` on standard input, so a run creates the Secret or
// updates it in place.
//
// `generate` fills each key with 32 bytes from the OS random source, encoded
// as unpadded base64url, and prints a Jsonnet snippet that maps the keys to
// container environment variables. `grant` reads one value per key from
// standard input. Values are never printed, logged or put on a command line.
//
// The manifest is YAML with every text written as a JSON string, which YAML
// reads back as that text. The namespace, the name and the keys are also
// held to letters, digits, "-", "_" and "." (and "/" in the name, which
// kubectl judges) before anything is read or run.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cluster/kubectl.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

struct NamespacedName {
  std::string ns;
  std::string name;
};

// Splits "namespace/name" at the first "/"; both parts must be non-empty
// (the name may hold further slashes). Error: expected namespace/name, got "…".
Result<NamespacedName> parseNamespacedName(std::string_view arg);

// The argument and keys of both commands, checked in order: the argument's
// form, the "experimental-" prefix of the namespace, then the characters of
// the namespace, the name and each key. Errors name the offending value:
//   namespace "default" does not begin with "experimental-"; this command is
//   restricted to experimental namespaces (see CLAUDE.md)
//   invalid key "a: b": only letters, digits, "-", "_" and "." are allowed
Result<NamespacedName> checkSecretTarget(std::string_view arg, const std::vector<std::string>& keys);

// One fresh value per key (a key named twice gets the later value). Error:
// generating random value for "key": getrandom: …
Result<std::map<std::string, std::string>> generateSecretValues(const std::vector<std::string>& keys);

// The Secret manifest: a fixed head with name and namespace, then one line
// per key under stringData; name, namespace, keys and values are written as
// JSON strings, which YAML reads back as the same text (unquoted, a key such
// as "y" or "1e3" would be read as a boolean or a number).
std::string buildSecretManifest(std::string_view ns, std::string_view name,
                                const std::map<std::string, std::string>& values);

// The env+ block that maps each key (in flag order) to an environment
// variable named after it ("db.url" gives DB_URL); ends in "]," without a
// newline.
std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys);

// `secret generate ARG --key …`: applies fresh values and prints the snippet.
Result<void> runSecretGenerate(Context& ctx, const cli::Args& args, const std::vector<std::string>& keys,
                               const KubectlRunner& runner);

// `secret grant ARG --key …`: prompts "Value for "key": " on standard error
// for each key and reads one line from `in`, all keys through that one
// reader, so values can be piped in one per line. Trailing CR and LF
// characters are dropped; at end of input the rest of the values are empty.
// When standard input is a terminal the answers are not echoed (echo comes
// back on every path, a signal included) and a newline follows each one.
Result<void> runSecretGrant(Context& ctx, const cli::Args& args, const std::vector<std::string>& keys, std::istream& in,
                            const KubectlRunner& runner);

// The `secret` group with `generate` and `grant`.
inline constexpr cli::CommandSummary kSecretSummary{"secret",
                                                    "Manage secrets in experimental namespaces (no SOPS required)"};
std::unique_ptr<cli::Command> makeSecretCommand();

}  // namespace brask::cluster

#include "cluster/secret.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <ostream>

#include "core/json.h"
#include "core/random.h"
#include "core/text.h"

namespace brask::cluster {

namespace {

constexpr const char* kGenerateLong =
    "Generate a Kubernetes Secret with cryptographically random values (32 bytes, base64url).\n"
    "\n"
    "The namespace must begin with \"experimental-\": experimental namespaces are the\n"
    "convention for secrets that do not flow through SOPS and git. The Secret is\n"
    "applied with kubectl apply, an idempotent create-or-update. The values are never\n"
    "printed; the command prints a Jsonnet snippet that maps each key to a container\n"
    "environment variable.\n"
    "\n"
    "The namespace, the name and the keys may hold letters, digits, \"-\", \"_\" and \".\"\n"
    "(the name also \"/\").\n"
    "\n"
    "Example:\n"
    "  brask secret generate experimental-myapp/db-creds --key password --key api-key\n";

constexpr const char* kGrantLong =
    "Create or update a Kubernetes Secret with operator-provided values.\n"
    "\n"
    "The namespace must begin with \"experimental-\". For each --key the command\n"
    "prompts on standard error and reads one line from standard input, so the values\n"
    "never appear on a command line or in shell history. Typed values are not echoed;\n"
    "piped input gives one value per line, and input that ends early leaves the\n"
    "remaining keys empty. The Secret is applied with kubectl apply, an idempotent\n"
    "create-or-update; the values are never printed.\n"
    "\n"
    "The namespace, the name and the keys may hold letters, digits, \"-\", \"_\" and \".\"\n"
    "(the name also \"/\").\n"
    "\n"
    "Examples:\n"
    "  brask secret grant experimental-myapp/api-creds --key openai-key\n"
    "  brask secret grant experimental-myapp/db-creds --key user --key password < creds.txt\n";

constexpr std::string_view kNamespacePrefix = "experimental-";

// What the manifest may carry unquoted (letters, digits, "-", "_", "." and
// the `extra` characters): a line break, ": ", "#" or a quote would let the
// text add or change fields.
bool onlyNameChars(std::string_view s, std::string_view extra = "") {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

constexpr const char* kAllowed = "only letters, digits, \"-\", \"_\" and \".\" are allowed";

// ---- Unechoed answers ----
//
// The terminal state to put back, kept where a signal handler can reach it:
// an interrupt while echo is off must not leave the user's terminal silent.
termios gSavedTerminal;
volatile std::sig_atomic_t gRestoreOnSignal = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminalAndReraise(int sig) {
  if (gRestoreOnSignal) ::tcsetattr(0, TCSANOW, &gSavedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with its default action once the handler returns
}

// Turns echo of descriptor 0 off for its lifetime, as password prompts do.
// Signals that would end the process with echo off restore it first; a
// signal the process ignores or handles itself is left alone.
class EchoOff {
 public:
  EchoOff() {
    termios t;
    if (::tcgetattr(0, &t) != 0) return;
    gSavedTerminal = t;
    gRestoreOnSignal = 1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction old {};
      ::sigaction(kEndingSignals[i], nullptr, &old);
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = restoreTerminalAndReraise;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(kEndingSignals[i], &sa, &old_[i]) == 0) installed_[i] = true;
    }
    // ECHONL too: the line feed after each answer is ours to write.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSANOW: typed-ahead answers stay in the input queue.
    active_ = ::tcsetattr(0, TCSANOW, &t) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(0, TCSANOW, &gSavedTerminal);
    gRestoreOnSignal = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (installed_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  bool installed_[std::size(kEndingSignals)] = {};
  struct sigaction old_[std::size(kEndingSignals)] = {};
};

// One answer through the shared reader: the line without its line feed and
// any trailing carriage returns; a last line without a line feed counts.
// Input that ends before the line begins is an error: applying an empty
// value the user never gave would pass for success.
Result<std::string> readAnswer(std::istream& in) {
  std::string line;
  errno = 0;
  std::getline(in, line);
  if (in.bad()) return fail(Error::fromErrno("read", "/dev/stdin", errno != 0 ? errno : EIO));
  // getline sets failbit only when it took nothing, not even a line feed.
  if (in.fail()) return fail("unexpected end of input");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

Result<void> applyManifest(Context& ctx, const KubectlRunner& runner, const std::string& manifest) {
  // kubectl writes to our descriptors directly; what we buffered goes first.
  ctx.out.flush();
  ctx.err.flush();
  auto r = runner(manifest, {"apply", "-f", "-"});
  if (!r) return fail("kubectl apply", std::move(r.error()));
  return {};
}

std::string envVarName(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '-' || c == '.') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using SecretRun = Result<void> (*)(Context&, const cli::Args&, const std::vector<std::string>& keys);

std::unique_ptr<cli::Command> makeSecretSubcommand(std::string use, std::string shortDesc, const char* longDesc,
                                                   const char* keyHelp, SecretRun run) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(shortDesc));
  cmd->longDesc = longDesc;
  cmd->args = cli::ArgRule::exactly(1);
  auto keys = std::make_shared<std::vector<std::string>>();
  cmd->flags().stringArray(keys.get(), "key", keyHelp).required = true;
  cmd->run = [keys, run](Context& ctx, cli::Command&, const cli::Args& args) { return run(ctx, args, *keys); };
  return cmd;
}

}  // namespace

Result<NamespacedName> parseNamespacedName(std::string_view arg) {
  const auto slash = arg.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == arg.size())
    return fail(fmt::format("expected namespace/name, got {}", text::quote(arg)));
  return NamespacedName{std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

Result<NamespacedName> checkSecretTarget(std::string_view arg, const std::vector<std::string>& keys) {
  BRASK_TRY_ASSIGN(NamespacedName t, parseNamespacedName(arg));
  if (t.ns.size() <= kNamespacePrefix.size() || !t.ns.starts_with(kNamespacePrefix))
    return fail(
        fmt::format("namespace {} does not begin with \"experimental-\"; this command is restricted to experimental "
                    "namespaces (see CLAUDE.md)",
                    text::quote(t.ns)));
  if (!onlyNameChars(t.ns)) return fail(fmt::format("invalid namespace {}: {}", text::quote(t.ns), kAllowed));
  if (!onlyNameChars(t.name, "/"))
    return fail(fmt::format("invalid name {}: only letters, digits, \"-\", \"_\", \".\" and \"/\" are allowed",
                            text::quote(t.name)));
  for (const auto& key : keys) {
    if (key.empty()) return fail("invalid key \"\": a key cannot be empty");
    if (!onlyNameChars(key)) return fail(fmt::format("invalid key {}: {}", text::quote(key), kAllowed));
  }
  return t;
}

Result<std::map<std::string, std::string>> generateSecretValues(const std::vector<std::string>& keys) {
  std::map<std::string, std::string> values;
  for (const auto& key : keys) {
    auto bytes = random::secureBytes(32);
    if (!bytes)
      return fail(
          Error::wrap(fmt::format("generating random value for {}", text::quote(key)), std::move(bytes.error())));
    values[key] = random::base64URLNoPad(*bytes);
  }
  return values;
}

std::string buildSecretManifest(std::string_view ns, std::string_view name,
                                const std::map<std::string, std::string>& values) {
  // Every text is quoted: kubectl's YAML reader types a plain scalar, so a
  // key such as y, 010 or 1e3 would arrive as true, 8 or 1000.
  std::string out =
      fmt::format("apiVersion: v1\nkind: Secret\nmetadata:\n  name: {}\n  namespace: {}\ntype: Opaque\nstringData:\n",
                  json::quote(name), json::quote(ns));
  for (const auto& [key, value] : values) out += fmt::format("  {}: {}\n", json::quote(key), json::quote(value));
  return out;
}

std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys) {
  std::string out = "// In your container spec:\nenv+: [\n";
  for (const auto& key : keys)
    out += fmt::format("  {{ name: {}, valueFrom: {{ secretKeyRef: {{ name: {}, key: {} }} }} }},\n",
                       text::quote(envVarName(key)), text::quote(secretName), text::quote(key));
  out += "],";
  return out;
}

Result<void> runSecretGenerate(Context& ctx, const cli::Args& args, const std::vector<std::string>& keys,
                               const KubectlRunner& runner) {
  BRASK_TRY_ASSIGN(NamespacedName t, checkSecretTarget(args.at(0), keys));
  BRASK_TRY_ASSIGN(auto values, generateSecretValues(keys));
  BRASK_TRY(applyManifest(ctx, runner, buildSecretManifest(t.ns, t.name, values)));
  ctx.out << fmt::format("\nSecret {}/{} applied. Jsonnet snippet:\n\n{}\n", t.ns, t.name,
                         jsonnetEnvSnippet(t.name, keys));
  return {};
}

Result<void> runSecretGrant(Context& ctx, const cli::Args& args, const std::vector<std::string>& keys, std::istream& in,
                            const KubectlRunner& runner) {
  BRASK_TRY_ASSIGN(NamespacedName t, checkSecretTarget(args.at(0), keys));
  std::map<std::string, std::string> values;
  {
    const bool typed = ctx.terminal(0);
    std::optional<EchoOff> noEcho;
    if (typed) noEcho.emplace();
    for (const auto& key : keys) {
      ctx.err << "Value for " << text::quote(key) << ": " << std::flush;
      auto value = readAnswer(in);
      // The line feed the user typed was not echoed.
      if (typed) ctx.err << '\n' << std::flush;
      if (!value) return fail(fmt::format("reading value for {}", text::quote(key)), std::move(value.error()));
      values[key] = std::move(*value);
    }
  }
  BRASK_TRY(applyManifest(ctx, runner, buildSecretManifest(t.ns, t.name, values)));
  ctx.out << fmt::format("Secret {}/{} applied with key(s): {}\n", t.ns, t.name, fmt::join(keys, ", "));
  return {};
}

std::unique_ptr<cli::Command> makeSecretCommand() {
  auto g = std::make_unique<cli::Command>(kSecretSummary);
  g->add(makeSecretSubcommand("generate <namespace>/<name>",
                              "Generate a k8s Secret with random values in an experimental namespace", kGenerateLong,
                              "key name to generate (repeatable, required)",
                              [](Context& ctx, const cli::Args& args, const std::vector<std::string>& keys) {
                                return runSecretGenerate(ctx, args, keys, kubectlRunner(ctx));
                              }));
  g->add(makeSecretSubcommand("grant <namespace>/<name>",
                              "Set secret key values from interactive input in an experimental namespace", kGrantLong,
                              "key name to set (repeatable, required)",
                              [](Context& ctx, const cli::Args& args, const std::vector<std::string>& keys) {
                                return runSecretGrant(ctx, args, keys, ctx.in, kubectlRunner(ctx));
                              }));
  return g;
}

}  // namespace brask::cluster

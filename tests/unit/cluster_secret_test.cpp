// `secret generate` and `secret grant` against a recording fake kubectl: the
// argument rules (injection attempts included) checked before anything is
// read or run, the manifest read back by a real YAML parser, the piped-input
// rules of grant, and unechoed answers on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <streambuf>

#include "cluster/secret.h"
#include "fakes/fake_runner.h"
#include "support/command.h"
#include "support/fake_kubectl.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/scoped_env.h"

namespace brask::cluster {
namespace {

using fakes::FakeRunner;
using testing::CommandHarness;
using testing::FakeKubectl;
using testing::ScopedEnv;

// The Secret as kubectl would read it, with its shape checked: nothing but
// the fixed fields, and stringData holding exactly `keys`.
YAML::Node readManifest(const std::string& manifest, const std::set<std::string>& keys) {
  YAML::Node doc = YAML::Load(manifest);
  std::set<std::string> top, meta, data;
  for (const auto& kv : doc) top.insert(kv.first.as<std::string>());
  for (const auto& kv : doc["metadata"]) meta.insert(kv.first.as<std::string>());
  for (const auto& kv : doc["stringData"]) data.insert(kv.first.as<std::string>());
  EXPECT_EQ(top, (std::set<std::string>{"apiVersion", "kind", "metadata", "type", "stringData"}));
  EXPECT_EQ(meta, (std::set<std::string>{"name", "namespace"}));
  EXPECT_EQ(data, keys);
  EXPECT_EQ(doc["kind"].as<std::string>(), "Secret");
  return doc;
}

TEST(ClusterSecret, HelpTexts) {
  CommandHarness h;
  for (const char* verb : {"generate", "grant"}) {
    SCOPED_TRACE(verb);
    auto r = h.run({"secret", verb, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    testing::expectGolden(std::string("cluster/secret_") + verb + "_help.txt", r.out);
  }
}

// Every rejected target fails before a prompt is shown or kubectl runs; the
// mend's cases are values that, written unquoted into the manifest, would add
// or change fields.
TEST(ClusterSecret, TargetRulesRejectBeforeAnyPromptOrChild) {
  const std::string prefixRule =
      "\" does not begin with \"experimental-\"; this command is restricted to experimental namespaces (see "
      "CLAUDE.md)";
  const std::string only = ": only letters, digits, \"-\", \"_\" and \".\" are allowed";
  struct Case {
    std::string arg;
    std::vector<std::string> keys;
    std::string want;  // "" when accepted
  } cases[] = {
      {"experimental-myapp/db-creds", {"password"}, ""},
      {"experimental-a/team/b", {"A_b-1.c"}, ""},
      {"experimental-/x", {"k"}, "namespace \"experimental-" + prefixRule},
      {"experimentalx/y", {"k"}, "namespace \"experimentalx" + prefixRule},
      {"default/x", {"k"}, "namespace \"default" + prefixRule},
      {"/x", {"k"}, "expected namespace/name, got \"/x\""},
      {"x/", {"k"}, "expected namespace/name, got \"x/\""},
      {"x", {"k"}, "expected namespace/name, got \"x\""},
      // A second namespace line that escapes the experimental- rule.
      {"experimental-a\n  namespace: kube-system/x",
       {"k"},
       "invalid namespace \"experimental-a\\n  namespace: kube-system\"" + only},
      {"experimental-a #c/x", {"k"}, "invalid namespace \"experimental-a #c\"" + only},
      {"experimental-a/x\n  namespace: default",
       {"k"},
       "invalid name \"x\\n  namespace: default\": only letters, digits, \"-\", \"_\", \".\" and \"/\" are allowed"},
      {"experimental-a/x: y",
       {"k"},
       "invalid name \"x: y\": only letters, digits, \"-\", \"_\", \".\" and \"/\" are allowed"},
      {"experimental-a/x", {"ok", "a: b"}, "invalid key \"a: b\"" + only},
      {"experimental-a/x", {"a\ntype: kubernetes.io/tls"}, "invalid key \"a\\ntype: kubernetes.io/tls\"" + only},
      {"experimental-a/x", {"#k"}, "invalid key \"#k\"" + only},
      {"experimental-a/x", {"k\"q"}, "invalid key \"k\\\"q\"" + only},
      {"experimental-a/x", {""}, "invalid key \"\": a key cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    for (const char* verb : {"grant", "generate"}) {
      SCOPED_TRACE(verb);
      FakeRunner k;
      if (c.want.empty()) k.on("kubectl apply -f -", {});
      CommandHarness h;
      h.runProcess = k.runner();
      h.input = "value\nvalue\n";
      std::vector<std::string> argv{"secret", verb, c.arg};
      for (const auto& key : c.keys) argv.insert(argv.end(), {"--key", key});
      auto r = h.run(argv);
      if (c.want.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(k.calls().size(), 1u);
        continue;
      }
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.message, c.want);
      EXPECT_EQ(r.err.find("Value for"), std::string::npos);
      EXPECT_TRUE(k.calls().empty());
    }
  }
}

TEST(ClusterSecret, KeyFlagIsRequired) {
  CommandHarness h;
  auto r = h.run({"secret", "generate", "experimental-a/b"});
  EXPECT_EQ(r.message, "required flag(s) \"key\" not set");
}

// Values that mean something to YAML, or need escapes, come back unchanged.
TEST(ClusterSecret, ManifestReadsBackEveryValueUnchanged) {
  const std::map<std::string, std::string> values{
      {"quotes", "say \"hi\" and 'bye'"},
      {"backslash", "C:\\path\\ and \\n literally\\"},
      {"lines", "line1\nline2\r\nline3\n"},
      {"html", "<script>a && b</script>"},
      {"controls", "tab\there\x01\x1f\x7f"},
      {"padded", "  both ends  "},
      {"yaml-like", "key: value # not a comment"},
      {"seq", "- item"},
      {"refs", "&anchor *alias !!int 1"},
      {"flow", "{a: [1, 2]}"},
      {"doc", "---\n...\n"},
      {"null-word", "null"},
      {"bool-word", "true"},
      {"hex-word", "0x10"},
      {"empty", ""},
      {"unicode", "ünïcödé ✓ \u2028 😀"},
  };
  const std::string manifest = buildSecretManifest("experimental-x", "app-creds", values);
  std::set<std::string> keys;
  for (const auto& [key, value] : values) keys.insert(key);
  YAML::Node doc = readManifest(manifest, keys);
  EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), "app-creds");
  EXPECT_EQ(doc["metadata"]["namespace"].as<std::string>(), "experimental-x");
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    EXPECT_EQ(doc["stringData"][key].as<std::string>(), value);
  }
  EXPECT_EQ(buildSecretManifest("experimental-a", "b", {{"k", "<v>"}}),
            "apiVersion: v1\nkind: Secret\nmetadata:\n  name: \"b\"\n  namespace: \"experimental-a\"\ntype: Opaque\n"
            "stringData:\n  \"k\": \"\\u003cv\\u003e\"\n");
}

// kubectl's YAML reader types plain scalars: unquoted, the key y would land
// under "true", 010 under "8" and 1e3 under "1000", and the name 123 would be
// a number.
TEST(ClusterSecret, ManifestQuotesNameAndKeys) {
  const std::map<std::string, std::string> values = {
      {"y", "1"}, {"010", "2"}, {"1e3", "3"}, {"null", "4"}, {"on", "5"}, {".inf", "6"},
  };
  YAML::Node doc = YAML::Load(buildSecretManifest("experimental-x", "123", values));
  EXPECT_EQ(doc["metadata"]["name"].Tag(), "!");
  EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), "123");
  EXPECT_EQ(doc["metadata"]["namespace"].Tag(), "!");
  std::size_t read = 0;
  for (const auto& kv : doc["stringData"]) {
    const auto key = kv.first.as<std::string>();
    SCOPED_TRACE(key);
    EXPECT_EQ(kv.first.Tag(), "!");
    ASSERT_TRUE(values.contains(key));
    EXPECT_EQ(kv.second.as<std::string>(), values.at(key));
    ++read;
  }
  EXPECT_EQ(read, values.size());
}

TEST(ClusterSecret, GenerateAppliesRandomValuesAndPrintsSnippet) {
  FakeRunner k;
  k.on("kubectl apply -f -", {.out = "secret/db-creds created\n"});
  CommandHarness h;
  h.runProcess = k.runner();
  std::set<std::string> seen;
  for (int run = 0; run < 2; ++run) {
    auto r = h.run({"secret", "generate", "experimental-myapp/db-creds", "--key", "api-key", "--key", "db.url"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    testing::expectGolden("cluster/secret_generate_out.txt", r.out);
    auto call = k.calls().at(run);
    EXPECT_EQ(call.argv, (std::vector<std::string>{"kubectl", "apply", "-f", "-"}));
    YAML::Node doc = readManifest(call.input, {"api-key", "db.url"});
    for (const char* key : {"api-key", "db.url"}) {
      const auto v = doc["stringData"][key].as<std::string>();
      EXPECT_EQ(v.size(), 43u);
      EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << v;
      EXPECT_EQ(r.out.find(v), std::string::npos);
      EXPECT_EQ(r.err.find(v), std::string::npos);
      seen.insert(v);
    }
  }
  EXPECT_EQ(seen.size(), 4u);  // fresh values per key and per run
  // kubectl's own line goes straight to our descriptors, not through the
  // command's streams.
  EXPECT_EQ(k.shown(), "secret/db-creds created\nsecret/db-creds created\n");
}

TEST(ClusterSecret, JsonnetSnippetFollowsFlagOrder) {
  EXPECT_EQ(jsonnetEnvSnippet("app", {"z.key", "a-key", "z.key"}),
            "// In your container spec:\nenv+: [\n"
            "  { name: \"Z_KEY\", valueFrom: { secretKeyRef: { name: \"app\", key: \"z.key\" } } },\n"
            "  { name: \"A_KEY\", valueFrom: { secretKeyRef: { name: \"app\", key: \"a-key\" } } },\n"
            "  { name: \"Z_KEY\", valueFrom: { secretKeyRef: { name: \"app\", key: \"z.key\" } } },\n"
            "],");
}

// `secret grant experimental-myapp/api-creds --key K...` with `input` on
// standard input, kubectl faked by `k`.
testing::CommandRun runGrant(FakeRunner& k, const std::vector<std::string>& keys, const std::string& input) {
  CommandHarness h;
  h.runProcess = k.runner();
  h.input = input;
  std::vector<std::string> argv{"secret", "grant", "experimental-myapp/api-creds"};
  for (const auto& key : keys) argv.insert(argv.end(), {"--key", key});
  return h.run(argv);
}

// Piped answers: one line per key through one reader, trailing CR/LF gone,
// nothing else trimmed; a last line without a line feed still counts.
TEST(ClusterSecret, GrantReadsPipedAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string input;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"last line without final newline", {"k1", "k2"}, "first\nsecond", {{"k1", "first"}, {"k2", "second"}}},
      {"an empty line is an empty value", {"k1", "k2"}, "first\n\n", {{"k1", "first"}, {"k2", ""}}},
      {"CRLF line ends", {"k1", "k2"}, "a\r\nb\r\r\n", {{"k1", "a"}, {"k2", "b"}}},
      {"spaces kept, empty line kept",
       {"k1", "k2", "k3"},
       "  sp  \n\nlast\n",
       {{"k1", "  sp  "}, {"k2", ""}, {"k3", "last"}}},
      {"quote and backslash", {"k"}, "a\"b\\c'd\n", {{"k", "a\"b\\c'd"}}},
      {"same key twice: the later answer wins", {"k", "k"}, "one\ntwo\n", {{"k", "two"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner k;
    k.on("kubectl apply -f -", {});
    std::string prompts, listed;
    for (const auto& key : c.keys) {
      prompts += "Value for \"" + key + "\": ";
      listed += (listed.empty() ? "" : ", ") + key;
    }
    auto r = runGrant(k, c.keys, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, prompts);
    EXPECT_EQ(r.out, "Secret experimental-myapp/api-creds applied with key(s): " + listed + "\n");
    auto calls = k.calls();
    ASSERT_EQ(calls.size(), 1u);
    std::set<std::string> keys(c.keys.begin(), c.keys.end());
    YAML::Node doc = readManifest(calls[0].input, keys);
    for (const auto& [key, value] : c.want) EXPECT_EQ(doc["stringData"][key].as<std::string>(), value) << key;
  }
}

// Input that ends before a key's line names that key and applies nothing:
// an empty value the user never gave must not pass for success.
TEST(ClusterSecret, GrantFailsWhenInputEndsBeforeAKey) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string input;
    std::string failedKey;
    std::string prompts;
  } cases[] = {
      {"no input at all", {"k1", "k2"}, "", "k1", "Value for \"k1\": "},
      {"one line for two keys", {"k1", "k2"}, "first", "k2", "Value for \"k1\": Value for \"k2\": "},
      {"the line feed of the last key is there", {"k1", "k2"}, "first\n", "k2", "Value for \"k1\": Value for \"k2\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner k;
    auto r = runGrant(k, c.keys, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, "reading value for \"" + c.failedKey + "\": unexpected end of input");
    EXPECT_TRUE(r.err.starts_with(c.prompts + "Error: " + r.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(k.calls().empty());
  }
}

// A stream whose reads fail, as a read(2) error does under std::cin.
struct FailingBuf : std::streambuf {
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read failed");
  }
};

TEST(ClusterSecret, GrantReportsReadErrors) {
  FailingBuf buf;
  std::istream in(&buf);
  std::ostringstream out, err;
  MapEnv env;
  Context ctx{in, out, err, env, systemHostname, systemWorkingDir, systemNow};
  bool ran = false;
  auto r = runSecretGrant(ctx, {"experimental-a/b"}, {"k"}, in, [&](auto, const auto&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading value for \"k\": read /dev/stdin: input/output error");
  EXPECT_FALSE(ran);
}

TEST(ClusterSecret, KubectlFailures) {
  struct Case {
    const char* name;
    const char* respond;
    bool noKubectl;
    std::string want;
  } cases[] = {
      {"kubectl refuses", "echo 'error: forbidden' >&2; exit 1", false, "kubectl apply: exit status 1"},
      {"kubectl killed", "kill -TERM $$", false, "kubectl apply: signal: terminated"},
      {"kubectl missing", "", true, "kubectl apply: exec: \"kubectl\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKubectl k;
    k.respond(c.respond);
    const std::string emptyDir = testing::makeTempDir("brask-nopath");
    ScopedEnv path("PATH", c.noKubectl ? emptyDir : k.pathValue());
    for (const char* verb : {"generate", "grant"}) {
      CommandHarness h;
      h.input = "v\n";
      auto r = h.run({"secret", verb, "experimental-a/b", "--key", "k"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.message, c.want);
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- Typed answers on a real terminal ----

TEST(ClusterSecretTerminal, TypedAnswersAreNotEchoed) {
  FakeKubectl k;
  k.respond(R"(echo "secret/api-creds configured")");
  auto env = testing::baseEnv(testing::makeTempDir("brask-pty-home"));
  env["PATH"] = k.pathValue();
  testing::PtyRun run({BRASK_BINARY, "secret", "grant", "experimental-a/api-creds", "--key", "user", "--key", "pass"},
                      env);
  ASSERT_TRUE(run.echoOn());
  ASSERT_TRUE(run.waitFor("Value for \"user\": ")) << run.output();
  EXPECT_FALSE(run.echoOn());
  run.type("alice-typed\n");
  ASSERT_TRUE(run.waitFor("Value for \"pass\": ")) << run.output();
  run.type("s3cret typed\n");
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.output();
  EXPECT_TRUE(run.echoOn());
  // The terminal turns each newline into CR LF.
  EXPECT_EQ(run.output(),
            "Value for \"user\": \r\nValue for \"pass\": \r\nsecret/api-creds configured\r\n"
            "Secret experimental-a/api-creds applied with key(s): user, pass\r\n");
  auto calls = k.calls();
  ASSERT_EQ(calls.size(), 1u);
  YAML::Node doc = readManifest(calls[0].input, {"user", "pass"});
  EXPECT_EQ(doc["stringData"]["user"].as<std::string>(), "alice-typed");
  EXPECT_EQ(doc["stringData"]["pass"].as<std::string>(), "s3cret typed");
}

TEST(ClusterSecretTerminal, InterruptAtThePromptRestoresEcho) {
  FakeKubectl k;
  auto env = testing::baseEnv(testing::makeTempDir("brask-pty-home"));
  env["PATH"] = k.pathValue();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testing::PtyRun run({BRASK_BINARY, "secret", "grant", "experimental-a/b", "--key", "k"}, env);
    ASSERT_TRUE(run.waitFor("Value for \"k\": ")) << run.output();
    EXPECT_FALSE(run.echoOn());
    run.signal(sig);
    const int status = run.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(run.echoOn());
  }
  EXPECT_TRUE(k.calls().empty());
}

}  // namespace
}  // namespace brask::cluster

// `keycloak add-user` through a fake kubectl that does what the pod does:
// it runs the script it was handed in a real bash, with kcadm.sh replaced by
// a stub that records each call's argument vector. So the quoting is proven
// by a shell, not by comparing strings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cluster/keycloak.h"
#include "support/command.h"
#include "support/fake_kubectl.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask::cluster {
namespace {

using testing::CommandHarness;
using testing::FakeKubectl;
using testing::ScopedEnv;

using Argv = std::vector<std::string>;

// A fake kubectl whose exec runs the script ($8 of "-n NS exec WL -- bash -c
// SCRIPT") in bash, in an environment that holds the pod's admin password.
struct FakePod {
  FakeKubectl kubectl;
  // kcadmBody runs after the stub has recorded its arguments, so a call that the body makes fail
  // is still found by kcadmCalls().
  explicit FakePod(const std::string& kcadmBody = "exit 0") {
    const std::string stub = kubectl.fixtures() + "/kcadm.sh";
    // The stub numbers its calls by counting the call.* files already beside it: the first call
    // finds 0 and writes call.0, the next writes call.1. Each argument ends in a NUL byte, the one
    // byte an argument cannot contain, so values with line breaks or spaces can be split again
    // without doubt.
    std::ofstream(stub) << "#!/bin/bash\n"
                           "n=$(ls \"$(dirname \"$0\")\" | grep -c '^call\\.')\n"
                           "printf '%s\\0' \"$@\" > \"$(dirname \"$0\")/call.$n\"\n"
                        << kcadmBody << "\n";
    ::chmod(stub.c_str(), 0755);
    // The password holds a space and $$, so an expansion left unquoted in the script would arrive
    // as two words; the single quotes keep this shell from turning $$ into its process id. The //
    // form replaces every occurrence of the kcadm.sh path, so the login and the create step both
    // reach the stub.
    kubectl.respond(R"(export KEYCLOAK_ADMIN_PASSWORD='pod-only pa$$word'
script="$8"
exec bash -c "${script//"/opt/bitnami/keycloak/bin/kcadm.sh"/"$FIXTURES/kcadm.sh"}")");
  }
  // The argument vectors kcadm.sh was called with, in order.
  std::vector<Argv> kcadmCalls() const {
    std::vector<Argv> out;
    // Reads call.0, call.1 and so on until a file is missing, which relies on the stub numbering
    // without gaps.
    for (int n = 0;; ++n) {
      std::ifstream in(kubectl.fixtures() + "/call." + std::to_string(n), std::ios::binary);
      if (!in) break;
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string raw = ss.str();
      Argv args;
      std::size_t start = 0;
      // Cuts at each NUL, so empty arguments are kept: the bytes a, NUL, NUL, b, NUL give "a", ""
      // and "b". Anything after the last NUL would be dropped.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\0') continue;
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
      out.push_back(args);
    }
    return out;
  }
};

// The last word is the password after the pod's shell has expanded it, so it must match the value
// FakePod exports.
const Argv kLogin{"config",  "credentials", "--config", "/tmp/kcadm.config", "--server",   "http://localhost:8080",
                  "--realm", "master",      "--user",   "keycloak",          "--password", "pod-only pa$$word"};

// The email serves as the username too. An empty first or last name still gives a word,
// "firstName=" or "lastName=", since the command sends both even when the flags are absent.
Argv createCall(const std::string& realm, const std::string& email, const std::string& first, const std::string& last) {
  return {"create",   "users",
          "--config", "/tmp/kcadm.config",
          "-r",       realm,
          "-s",       "email=" + email,
          "-s",       "username=" + email,
          "-s",       "enabled=true",
          "-s",       "emailVerified=true",
          "-s",       "firstName=" + first,
          "-s",       "lastName=" + last};
}

TEST(ClusterKeycloak, HelpText) {
  auto r = CommandHarness().run({"keycloak", "add-user", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  testing::expectGolden("cluster/keycloak_add_user_help.txt", r.out);
}

// Each value reaches kcadm.sh as one unchanged word, whatever it holds, and
// nothing in it runs.
TEST(ClusterKeycloak, ValuesSurviveARealShell) {
  // Each hostile value tries to touch this path, so the file exists only if some part of a value
  // was run as a command.
  const std::string marker = testing::makeTempDir("brask-kc") + "/pwned";
  struct Case {
    const char* name;
    std::string email, first, last, realm;
  } cases[] = {
      {"plain, names not given", "alice@gmail.com", "", "", ""},
      {"quote in the address", "o'brien@gmail.com", "Seán", "O'Brien", ""},
      {"space in the realm", "bob@gmail.com", "Bob", "Smith", "my realm"},
      {"command substitution", "x$(touch " + marker + ")@e.org", "`touch " + marker + "`", "$HOME", "r"},
      {"breaking out of the quotes", "a'; touch " + marker + "; echo '@e.org", "'\"'\"", "\\'",
       "r' && touch " + marker},
      {"line breaks and globs", "a\nb@e.org", "*", "x\n&& touch " + marker, "?"},
      {"the pod's variable", "$KEYCLOAK_ADMIN_PASSWORD", "${KEYCLOAK_ADMIN_PASSWORD}", "\"$x\"", "kube"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pod for each case starts the call numbering at 0 again; a shared one would add two
    // calls per turn.
    FakePod pod;
    ScopedEnv path("PATH", pod.kubectl.pathValue());
    Argv argv{"keycloak", "add-user", "--email", c.email};
    // Flags are passed only for values that are set, so the first case runs with all three left
    // out and covers their defaults.
    if (!c.first.empty()) argv.insert(argv.end(), {"--first-name", c.first});
    if (!c.last.empty()) argv.insert(argv.end(), {"--last-name", c.last});
    if (!c.realm.empty()) argv.insert(argv.end(), {"--realm", c.realm});
    const std::string realm = c.realm.empty() ? "kube" : c.realm;
    auto r = CommandHarness().run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The success line shows the email and realm as given, without the quoting applied for the
    // shell.
    EXPECT_EQ(r.out, "user " + c.email + " created in realm " + realm + "\n");
    auto calls = pod.kcadmCalls();
    // One login and one create; the assertion also guards the two index accesses that follow.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], kLogin);
    EXPECT_EQ(calls[1], createCall(realm, c.email, c.first, c.last));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(ClusterKeycloak, ExecArgumentsAndScript) {
  // Used without FakePod, so the script is only recorded, not run, and its exact text can be
  // compared.
  FakeKubectl k;
  ScopedEnv path("PATH", k.pathValue());
  auto r = CommandHarness().run({"keycloak", "add-user", "--email", "a@b.c", "--namespace", "auth2", "--workload",
                                 "pod/keycloak-0", "--realm", "dev"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = k.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Nothing is sent on standard input, as the script travels as an argument.
  EXPECT_EQ(calls[0].input, "");
  // The password stays a variable for the pod's shell to expand.
  EXPECT_EQ(calls[0].args,
            (Argv{"-n", "auth2", "exec", "pod/keycloak-0", "--", "bash", "-c",
                  "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config --server "
                  "http://localhost:8080 --realm master --user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\" && "
                  "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config -r 'dev' -s "
                  "email='a@b.c' -s username='a@b.c' -s enabled=true -s emailVerified=true -s firstName='' -s "
                  "lastName=''"}));
  r = CommandHarness().run({"keycloak", "add-user", "--email", "a@b.c"});
  // With -n NS exec WL as the first four arguments, index 1 is the namespace and index 3 the
  // workload; both flags were left out of this second run, so these are the defaults.
  EXPECT_EQ(k.calls().at(1).args.at(1), "authentication");
  EXPECT_EQ(k.calls().at(1).args.at(3), "statefulset/keycloak");
}

// Each block has its own scope, so its PATH change ends before the next block sets up another.
TEST(ClusterKeycloak, Failures) {
  {
    FakePod pod;
    ScopedEnv path("PATH", pod.kubectl.pathValue());
    auto r = CommandHarness().run({"keycloak", "add-user", "--realm", "x"});
    EXPECT_EQ(r.message, "--email is required");
    // The missing flag is noticed before kubectl is started at all.
    EXPECT_TRUE(pod.kubectl.calls().empty());
  }
  {
    // A failed login stops the script before the create step.
    FakePod pod(R"([ "$1" = config ] && { echo "Invalid user credentials" >&2; exit 1; }; exit 0)");
    ScopedEnv path("PATH", pod.kubectl.pathValue());
    auto r = CommandHarness().run({"keycloak", "add-user", "--email", "a@b.c"});
    EXPECT_EQ(r.message, "kubectl exec failed: exit status 1");
    EXPECT_EQ(r.out, "");
    // The stub records before it fails, so a count of 1 means that the login was tried and the
    // create step never ran.
    ASSERT_EQ(pod.kcadmCalls().size(), 1u);
    EXPECT_EQ(pod.kcadmCalls()[0].at(0), "config");
  }
  {
    // Creating a user that exists fails inside the pod.
    FakePod pod(R"([ "$1" = create ] && { echo "User exists with same username" >&2; exit 1; }; exit 0)");
    ScopedEnv path("PATH", pod.kubectl.pathValue());
    auto r = CommandHarness().run({"keycloak", "add-user", "--email", "a@b.c"});
    // The same message as for the failed login: it carries only kubectl's exit status and does not
    // say which step failed.
    EXPECT_EQ(r.message, "kubectl exec failed: exit status 1");
  }
  {
    // PATH is a single new directory without a kubectl in it, so the lookup fails even on a
    // machine that has one installed.
    ScopedEnv path("PATH", testing::makeTempDir("brask-nopath"));
    auto r = CommandHarness().run({"keycloak", "add-user", "--email", "a@b.c"});
    EXPECT_EQ(r.message, "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH");
  }
}

}  // namespace
}  // namespace brask::cluster

// `forgejo mirror-repo` against an HTTPS fake: the migration request, names
// inferred from the URL, the order of its checks, the statuses it reports and
// its own client time-out.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/forgejo_api.h"
#include "fakes/test_ca.h"
#include "forgejo/mirror.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/scoped_env.h"

namespace brask::forgejo {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using testing::CommandHarness;
using testing::ScopedEnv;

constexpr const char* kMigrate = "/api/v1/repos/migrate";

class ForgejoMirror : public ::testing::Test {
 protected:
  ScopedEnv ca_{"SSL_CERT_FILE", fakes::TestCA::shared().caFile()};
  FakeServer srv_{FakeServer::Scheme::https};
  fakes::ForgejoAPICheck apiCheck_{srv_};
  CommandHarness h_;

  ForgejoMirror() { h_.env.set("FORGEJO_TOKEN", "tok"); }

  std::string host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }
  testing::CommandRun mirror(std::vector<std::string> args) {
    args.insert(args.begin(), {"forgejo", "mirror-repo", "--host", host()});
    return h_.run(args);
  }
};

TEST(ForgejoMirrorName, InferredFromTheURL) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://github.com/golang/go.git", "go"},
      {"https://github.com/golang/go", "go"},
      {"git@github.com:golang/tools.git", "tools"},
      {"https://host/o/name.git.bak", "name.git.bak"},
      {"https://host/o/r/", ""},
      {"plain.git", "plain"},
      {".git", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inferRepoName(c.url), c.want) << c.url;
}

TEST_F(ForgejoMirror, RequestAndOutput) {
  srv_.on("POST", kMigrate,
          FakeAnswer::json(201, R"({"id":9,"full_name":"someone/go","html_url":"https://forge.test/someone/go"})"));
  // The URL keeps its ".git"; the name drops it; the owner of the second line
  // is always tenvik.
  auto r = mirror({"https://github.com/golang/go.git", "--owner", "someone"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Mirrored: https://forge.test/someone/go\nAdd to sourcebot configmap: \"tenvik/go\"\n");
  // --name wins; the flags go out as given.
  r = mirror({"https://github.com/golang/go.git", "--owner", "tenvik", "--name", "golang-go", "--private",
              "--mirror-interval", "every now and then"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Mirrored: https://forge.test/someone/go\nAdd to sourcebot configmap: \"tenvik/golang-go\"\n");

  auto reqs = srv_.requests("POST", kMigrate);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"clone_addr":"https://github.com/golang/go.git","repo_name":"go","repo_owner":"someone",)"
                          R"("mirror":true,"mirror_interval":"8h0m0s","private":false})");
  EXPECT_EQ(reqs[1].body,
            R"({"clone_addr":"https://github.com/golang/go.git","repo_name":"golang-go","repo_owner":"tenvik",)"
            R"("mirror":true,"mirror_interval":"every now and then","private":true})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(ForgejoMirror, Failures) {
  struct Case {
    FakeAnswer answer;
    const char* want;
  } cases[] = {
      {FakeAnswer::json(409, R"({"message":"The repository with the same name already exists."})"),
       "repository already exists on Forgejo"},
      {FakeAnswer::json(422, "{\"message\":\"invalid clone address\"}\n"),
       "Forgejo returned HTTP 422: {\"message\":\"invalid clone address\"}"},
      {FakeAnswer::json(201, "not json"), "parsing response: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    srv_.on("POST", kMigrate, c.answer);
    auto r = mirror({"https://github.com/golang/go", "--owner", "tenvik"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.out, "");
  }
}

// The token is resolved first, then the name, and only then is --owner
// checked.
TEST_F(ForgejoMirror, OwnerIsCheckedAfterTheToken) {
  CommandHarness noToken;
  auto r = noToken.run({"forgejo", "mirror-repo", "--host", host(), "https://github.com/golang/go"});
  EXPECT_EQ(r.message, "no token found; set FORGEJO_TOKEN or configure tea");
  r = mirror({"https://github.com/golang/go"});
  EXPECT_EQ(r.message, "--owner is required");
  EXPECT_EQ(srv_.requests().size(), 0u);
}

// A server slower than the client's time-out ends in the time-out. The
// command's client waits kMirrorClientTimeout; the call takes the limit as a
// parameter so that the test need not wait that long.
TEST_F(ForgejoMirror, SlowServerEndsInTheClientsTimeout) {
  srv_.on("POST", kMigrate, FakeAnswer{.status = 201, .body = "{}", .delay = std::chrono::seconds(30)});
  migrateRepoRequest req{"https://github.com/golang/go", "go", "tenvik", true, "8h0m0s", false};
  auto r = forgejoMirrorRepo(srv_.url(), "tok", req, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + srv_.url() + kMigrate + "\": ")) << r.error().message();
  srv_.stop();  // ends the delay
}

TEST(ForgejoMirrorHelp, Golden) {
  CommandHarness h;
  auto r = h.run({"forgejo", "mirror-repo", "--help"});
  ASSERT_EQ(r.exitCode, 0);
  testing::expectGolden("forgejo/mirror_repo_help.txt",
                        testing::withPlaceholders(r.out, {{site::kForgejoHost, "<forgejo-host>"}}));
}

}  // namespace
}  // namespace brask::forgejo

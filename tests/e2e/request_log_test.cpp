// BRASK_DEBUG=api in the built executable: one line per request on standard
// error as it completes, the URL redacted and no header shown; with "body"
// the bodies as well, cut at 4 KiB; without it, standard error stays quiet.
#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_forgejo.h"
#include "support/process.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;

class RequestLog : public ::testing::Test {
 protected:
  fakes::FakeForgejo forge_;

  ProcessResult brask(std::vector<std::string> args, const std::string& debug) {
    auto env = baseEnv(makeTempDir("brask-e2e-debug"));
    env["FORGEJO_TOKEN"] = "secret-token-123";
    env["SSL_CERT_FILE"] = fakes::TestCA::shared().caFile();
    if (!debug.empty()) env["BRASK_DEBUG"] = debug;
    args.insert(args.begin(), BRASK_BINARY);
    args.insert(args.end(), {"--host", forge_.host(), "--repo", "o/r"});
    return runProcess(args, {.env = env});
  }
};

TEST_F(RequestLog, OneLinePerRequest) {
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));
  forge_.srv.on("POST", "/api/v1/repos/o/r/issues/3/comments", FakeAnswer::json(500, "nope"));
  const std::string base = "https://" + forge_.host() + "/api/v1/repos/o/r/";

  auto quiet = brask({"pr", "list"}, "");
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  for (const char* debug : {"api", "x,api", " api , other"}) {
    SCOPED_TRACE(debug);
    auto r = brask({"pr", "list"}, debug);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No pull requests found.\n");
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("api: GET " + std::regex_replace(base, std::regex(R"([.?+])"), R"(\$&)") +
                                           R"(pulls\?state=open&limit=20 200 [0-9.]+m?s\n)")))
        << r.err;
  }

  // A failing request is logged with its status before the command fails.
  auto r = brask({"comment", "3", "--body", "hi <there>"}, "api,body");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("api: POST " + base + "issues/3/comments 500 ")) << r.err;
  EXPECT_NE(r.err.find("\n> {\"body\":\"hi \\u003cthere\\u003e\"}\n< nope\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret-token-123"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Authorization"), std::string::npos) << r.err;
}

TEST_F(RequestLog, BodiesAreCutAt4KiB) {
  const std::string big = "[" + std::string(5000, ' ') + "]";
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, big));
  auto r = brask({"pr", "list"}, "api,body");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.err.substr(nl + 1), "< [" + std::string(4095, ' ') + " [… 5002 bytes in all]\n");
  // "body" alone logs nothing.
  EXPECT_EQ(brask({"pr", "list"}, "body").err, "");
}

}  // namespace
}  // namespace brask::testing

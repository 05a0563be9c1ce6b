// `ci workflow list` and `ci workflow run` against an HTTPS fake Forgejo.
#include <gtest/gtest.h>

#include "forgejo_ci_fixture.h"
#include "support/golden.h"

namespace brask::forgejo {
namespace {

using namespace citest;
using fakes::FakeAnswer;

// The folder is listed as a directory of repository contents. The commands in this test name no
// repository, so the o/r in the path has to agree with what the fixture's ci() supplies.
constexpr const char* kWorkflowsPath = "/api/v1/repos/o/r/contents/.forgejo/workflows";

class CiWorkflow : public CiFixture {};

// A later on() for the same method and path replaces the earlier answer, so the three server
// states are played one after another on one server and their order matters.
TEST_F(CiWorkflow, ListShowsEveryEntryInServerOrder) {
  // Nothing is filtered: a file that is no workflow is listed too.
  srv.on("GET", kWorkflowsPath, FakeAnswer::json(200, R"([
      {"name":"publish-homebrew-packages.yml","path":".forgejo/workflows/publish-homebrew-packages.yml","type":"file"},
      {"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file","size":812},
      {"name":"README.md","path":".forgejo/workflows/README.md","type":"file"}])"));
  auto r = ci({"workflow", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("ci/workflow_list.txt", r.out);
  // The log is taken before the second listing, so the count of one proves that a single request
  // fetched the whole list.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");

  srv.on("GET", kWorkflowsPath, FakeAnswer::json(200, "[]"));
  EXPECT_EQ(ci({"workflow", "list"}).out, "no workflows found\n");

  // A repository without the folder.
  srv.on("GET", kWorkflowsPath, FakeAnswer::json(404, R"({"message":"GetContentsOrList","url":"x"})"));
  // A missing folder is an error with exit status 1, unlike the empty array above, which prints a
  // notice on standard output.
  r = ci({"workflow", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message, R"(listing workflows: HTTP 404: {"message":"GetContentsOrList","url":"x"})");
}

TEST_F(CiWorkflow, RunDispatchesOnTheRef) {
  const char* path = "/api/v1/repos/o/r/actions/workflows/ci.yml/dispatches";
  srv.on("POST", path, FakeAnswer::json(204, ""));
  struct Case {
    std::vector<std::string> args;
    const char* wantBody;
    const char* wantOut;
  } cases[] = {
      {{"workflow", "run", "ci.yml"}, R"({"ref":"main"})", "Dispatched ci.yml on ref \"main\"\n"},
      {{"workflow", "run", "ci.yml", "--ref", "feat/<my>-branch"},
       R"({"ref":"feat/\u003cmy\u003e-branch"})",
       "Dispatched ci.yml on ref \"feat/<my>-branch\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantBody);
    // The fake keeps its log across cases. Without this the second case would find two POSTs and
    // fail the count of one.
    srv.clearRequests();
    auto r = ci(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    auto reqs = srv.requests("POST", path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  }

  // A workflow without a dispatch trigger: the refusal, body untrimmed.
  srv.on("POST", path, FakeAnswer::json(422, "{\"message\":\"workflow has no workflow_dispatch trigger\"}\n"));
  auto r = ci({"workflow", "run", "ci.yml"});
  EXPECT_EQ(r.exitCode, 1);
  // Empty output shows that the "Dispatched" line is not printed once the server has refused.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.message, "dispatching workflow: HTTP 422: {\"message\":\"workflow has no workflow_dispatch trigger\"}\n");
}

}  // namespace
}  // namespace brask::forgejo

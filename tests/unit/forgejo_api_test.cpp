// The check of the fake Forgejo's requests against Forgejo's API definition:
// what it finds in a small table, and that the published table holds the
// operations the forge commands use and refuses what the real server
// ignores.
#include "fakes/forgejo_api.h"

#include <gtest/gtest.h>

namespace brask::fakes {
namespace {

FakeRequest request(std::string method, std::string path, std::string query = "", std::string body = "") {
  FakeRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

TEST(ForgejoAPICheck, FindsWhatTheDefinitionLacks) {
  const ForgejoAPI api = ForgejoAPI::parse(
      "# comment\n"
      "GET\t/repos/{owner}/{repo}/pulls\tlimit,page,state\t-\n"
      "GET\t/repos/{owner}/{repo}/pulls/{index}\t\t-\n"
      "GET\t/repos/{owner}/{repo}/pulls/pinned\tpage\t-\n"
      "POST\t/repos/{owner}/{repo}/pulls\t\tbase,body,head,title\n"
      "POST\t/markdown/raw\t\t*\n"
      "GET\t/repos/{owner}/{repo}/contents/{filepath}\tref\t-\n");
  EXPECT_EQ(api.size(), 6u);
  struct Case {
    FakeRequest r;
    std::vector<std::string> want;
  } cases[] = {
      {request("GET", "/api/v1/repos/o/r/pulls", "state=open&limit=20"), {}},
      {request("GET", "/api/v1/repos/o/r/pulls/7"), {}},
      {request("GET", "/api/v1/repos/o/r/pulls/pinned", "page=2"), {}},
      {request("POST", "/api/v1/repos/o/r/pulls", "", R"({"base":"main","title":"t"})"), {}},
      {request("POST", "/api/v1/markdown/raw", "", R"({"anything":1})"), {}},
      {request("GET", "/api/v1/repos/o/r/contents/.forgejo/workflows"), {}},
      {request("GET", "/api/v1/repos/o/r/pulls", "state=open&search=x&limit=5"),
       {"GET /api/v1/repos/o/r/pulls?state=open&search=x&limit=5: query key \"search\" is not one of GET "
        "/repos/{owner}/{repo}/pulls"}},
      // The fixed segment wins over the parameter: "pinned" takes no state.
      {request("GET", "/api/v1/repos/o/r/pulls/pinned", "state=open"),
       {"GET /api/v1/repos/o/r/pulls/pinned?state=open: query key \"state\" is not one of GET "
        "/repos/{owner}/{repo}/pulls/pinned"}},
      {request("POST", "/api/v1/repos/o/r/pulls", "", R"({"title":"t","draft":true})"),
       {"POST /api/v1/repos/o/r/pulls: body member \"draft\" is not one of POST /repos/{owner}/{repo}/pulls"}},
      {request("GET", "/api/v1/repos/o/r/pulls/7", "", "x"),
       {"GET /api/v1/repos/o/r/pulls/7: GET /repos/{owner}/{repo}/pulls/{index} takes no body"}},
      {request("GET", "/api/v1/repos/o/r/pulls/7/files"),
       {"GET /api/v1/repos/o/r/pulls/7/files: no such operation in Forgejo's API definition"}},
      {request("PATCH", "/api/v1/repos/o/r/pulls/7"),
       {"PATCH /api/v1/repos/o/r/pulls/7: no such operation in Forgejo's API definition"}},
      // Values are not checked, an empty one neither; a doubled slash in front
      // is cleaned away by the server.
      {request("GET", "/api/v1/repos/o//pulls/7"), {}},
      {request("GET", "//api/v1/repos/o/r/pulls", "limit=1"), {}},
      {request("GET", "/repos/o/r/pulls"), {"GET /repos/o/r/pulls: not under /api/v1/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.method + " " + c.r.path + "?" + c.r.query);
    EXPECT_EQ(api.unknown(c.r), c.want);
  }
  EXPECT_THROW(ForgejoAPI::parse("GET /x\n"), std::runtime_error);
}

// The published definition: the requests of the forge commands are in it,
// and the ones Forgejo ignores are not.
TEST(ForgejoAPICheck, PublishedDefinition) {
  const ForgejoAPI& api = ForgejoAPI::published();
  EXPECT_GT(api.size(), 400u);
  const FakeRequest known[] = {
      request("GET", "/api/v1/repos/o/r/pulls", "state=open&limit=20&page=2"),
      request("GET", "/api/v1/repos/o/r/issues", "type=issues&state=open&limit=50"),
      request("GET", "/api/v1/repos/o/r/issues/4/comments"),
      request("GET", "/api/v1/repos/o/r/pulls/4/reviews", "limit=50&page=2"),
      request("GET", "/api/v1/repos/o/r/pulls/4/reviews/9/comments"),
      request("GET", "/api/v1/users/claude-kdx-1"),
      request("POST", "/api/v1/repos/o/r/pulls/4/merge", "", R"({"Do":"squash"})"),
      request("GET", "/api/v1/repos/o/r/actions/runs", "run_number=12&limit=1"),
  };
  for (const auto& r : known) EXPECT_EQ(api.unknown(r), std::vector<std::string>{}) << r.path << "?" << r.query;
  EXPECT_EQ(api.unknown(request("GET", "/api/v1/admin/users", "limit=50&search=claude")).size(), 1u);
  EXPECT_EQ(api.unknown(request("GET", "/api/v1/repos/o/r/issues/4/comments", "limit=50")).size(), 1u);
}

}  // namespace
}  // namespace brask::fakes

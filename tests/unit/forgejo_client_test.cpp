// The Forgejo access layer: the client's URL, headers and status rule against
// an HTTPS fake, the POST builder, and the repository inferred from a real
// git checkout's remote.
#include <gtest/gtest.h>

#include <sstream>

#include "core/process.h"
#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "forgejo/client.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask::forgejo {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using testing::ScopedEnv;

TEST(ForgejoRemoteURL, Table) {
  struct Case {
    const char* remote;
    const char* want;  // "" for an error
    const char* wantErr;
  } cases[] = {
      {"https://host/owner/name.git", "owner/name", ""},
      {"https://host/owner/name", "owner/name", ""},
      {"https://user@host/owner/name.git", "owner/name", ""},
      {"ssh://host:2222/owner/name.git", "owner/name", ""},
      {"ssh://git@host:2222/owner/name.git", "owner/name", ""},
      {"host:owner/name.git", "owner/name", ""},
      {"git@host:owner/name.git", "owner/name", ""},
      {"host:group/owner/name", "owner/name", ""},
      {"https://host/group/sub/owner/name", "owner/name", ""},
      {"owner/name", "owner/name", ""},
      {"https://host/owner/name.git.bak", "owner/name.git.bak", ""},
      {"https://host/owner/name/", "name/", ""},
      {".git/x", ".git/x", ""},
      {"host:name.git", "", "cannot parse repo from remote URL \"host:name\""},
      {".git", "", "cannot parse repo from remote URL \"\""},
      {"", "", "cannot parse repo from remote URL \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto r = parseRemoteURL(c.remote);
    // An empty want selects the error branch, so a row must fill exactly one of want and wantErr,
    // except that the failing row for an empty remote still needs its message.
    if (*c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
    }
  }
}

// A context whose working directory is `dir`.
struct DirContext {
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  std::string dir;
  // Members are initialised in the order they are declared, so the streams, env and dir must stay
  // above ctx. The working-directory lambda captures this and reads dir when it is called, so the
  // object has to stay where it was built.
  Context ctx{in,
              out,
              err,
              env,
              [] { return Result<std::string>("workstation"); },
              [this] { return Result<std::string>(dir); },
              systemNow,
              {},
              http::newClient,
              process::runProcess};
  explicit DirContext(std::string d) : dir(std::move(d)) {}
};

// Runs git inside dir and expects it to succeed. A failed ASSERT returns from this helper only;
// the calling test carries on.
void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir});
  auto r = testing::runProcess(args, {.env = testing::baseEnv(dir)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

TEST(ForgejoRemoteURL, FromARealCheckout) {
  // Four spellings of one repository: HTTPS, SSH with a port, the scp-like form with a user, and
  // the same form without a user but with an extra leading group. Each must come out as
  // tenvik/brask.
  const char* remotes[] = {"https://forgejo.example.org/tenvik/brask.git",
                           "ssh://git@forgejo.example.org:2222/tenvik/brask.git",
                           "git@forgejo.example.org:tenvik/brask.git", "forgejo.example.org:group/tenvik/brask"};
  for (const char* remote : remotes) {
    SCOPED_TRACE(remote);
    std::string dir = testing::makeTempDir("brask-remote");
    git(dir, {"init", "-q"});
    git(dir, {"remote", "add", "origin", remote});
    // The trailing slash checks that a working directory written this way still works as the place
    // where git is run.
    DirContext c(dir + "/");
    auto r = resolveRepo(c.ctx, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "tenvik/brask");
    // A flag value wins without asking git.
    EXPECT_EQ(*resolveRepo(c.ctx, "o/r"), "o/r");
  }
}

// All three failures carry the same prefix, and the tail tells them apart: git exits with 128
// outside a repository and with 2 when there is no such remote, while in the third git succeeds
// and the URL parser refuses. Git also searches parent directories, so the first part needs a
// temporary directory that lies in no checkout.
TEST(ForgejoRemoteURL, FailuresAreWrapped) {
  std::string plain = testing::makeTempDir("brask-nogit");
  DirContext outside(plain);
  auto r = resolveRepo(outside.ctx, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128");

  std::string noOrigin = testing::makeTempDir("brask-noorigin");
  git(noOrigin, {"init", "-q"});
  DirContext c2(noOrigin);
  r = resolveRepo(c2.ctx, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--repo not set and could not infer from git remote: git remote get-url origin: exit status 2");

  std::string bad = testing::makeTempDir("brask-badremote");
  git(bad, {"init", "-q"});
  git(bad, {"remote", "add", "origin", "host:name.git"});
  DirContext c3(bad);
  r = resolveRepo(c3.ctx, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "--repo not set and could not infer from git remote: cannot parse repo from remote URL \"host:name\"");
}

TEST(ForgejoCurrentBranch, BranchAndDetachedHead) {
  std::string dir = testing::makeTempDir("brask-branch");
  git(dir, {"init", "-q", "-b", "feat/x"});
  // Detaching HEAD needs a commit to point at. The identity is passed with -c so that the commit
  // does not depend on any git configuration, and --allow-empty spares creating a file.
  git(dir, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  DirContext c(dir);
  EXPECT_EQ(*currentBranch(c.ctx), "feat/x");
  git(dir, {"checkout", "-q", "--detach"});
  // A detached HEAD is a success with an empty name, not an error, so callers have to check for
  // the empty string themselves.
  EXPECT_EQ(*currentBranch(c.ctx), "");
  DirContext outside(testing::makeTempDir("brask-nobranch"));
  auto r = currentBranch(outside.ctx);
  ASSERT_FALSE(r);
  // The bare exit status comes back here, without the prefix that resolveRepo adds.
  EXPECT_EQ(r.error().message(), "exit status 128");
}

class ForgejoClientTest : public ::testing::Test {
 protected:
  // Makes the certificate of the HTTPS fake verify against the test CA. It must be set before a
  // test sends its first request.
  ScopedEnv ca_{"SSL_CERT_FILE", fakes::TestCA::shared().caFile()};
  FakeServer srv_{FakeServer::Scheme::https};
};

TEST_F(ForgejoClientTest, RequestShape) {
  // The wildcard method lets one route answer both the GET and the POST below. Its 201 also shows
  // that a GET accepts a success status other than 200.
  srv_.on("*", "/api/v1/repos/o/r/pulls", FakeAnswer::json(201, R"({"number":1})"));
  // Trailing slashes of the base URL and one leading slash of the path go.
  auto c = newForgejoClient(srv_.url() + "//", "tok");
  EXPECT_EQ(c.baseURL, srv_.url());
  auto got = c.Get("/repos/o/r/pulls?state=open&limit=20");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"number":1})");
  auto post = c.Post("repos/o/r/pulls", "");
  EXPECT_TRUE(post.ok());
  EXPECT_EQ(post.status, 201);
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "state=open&limit=20");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // No body means no Content-Type; the fake reports an absent header as an empty string. The POST
  // below has a body of length zero and does send the header.
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
  // An empty body still counts as a body.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "");

  // Two leading slashes keep one: a path no route serves.
  srv_.clearRequests();
  // The next request matches no route on purpose, and only the path recorded by the fake is of
  // interest, so its result is discarded.
  srv_.allowUnmatched();
  (void)c.Get("//repos/o/r/pulls");
  ASSERT_EQ(srv_.requests().size(), 1u);
  EXPECT_EQ(srv_.requests()[0].path, "/api/v1//repos/o/r/pulls");
}

// Every row from 200 to 299 succeeds, and 300 is already an error. The error text holds the body
// with surrounding white space removed, while Reply keeps it untouched: " moved \n" stays so in
// r.body but reads "moved" in the message.
TEST_F(ForgejoClientTest, StatusRule) {
  struct Case {
    int status;
    const char* body;
    const char* wantErr;  // "" for success
  } cases[] = {
      {200, "", ""},
      {204, "", ""},
      {299, "x", ""},
      {300, " moved \n", "Forgejo returned HTTP 300: moved"},
      {404, "{\"message\":\"Not Found\"}\n", "Forgejo returned HTTP 404: {\"message\":\"Not Found\"}"},
      {500, "", "Forgejo returned HTTP 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv_.on("PATCH", "/api/v1/x", FakeAnswer::json(c.status, c.body));
    auto r = forgejoPatch(srv_.url(), "x", "t", "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);  // kept alongside an error
    if (*c.wantErr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->message(), c.wantErr);
      EXPECT_TRUE(r.error->is(ErrorKind::http));
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
}

// Each use's policy, as the table in client.h states it: the base URL's
// trailing "/", the status rule and its error text, and the headers.
TEST_F(ForgejoClientTest, PolicyPerUse) {
  // A default answer is used because the policies ask for different paths, /api/v1/x and
  // //api/v1/x, and a single route would not match both.
  srv_.setDefault(FakeAnswer::json(404, " not found \n"));
  struct Case {
    const char* name;
    clientPolicy policy;
    const char* wantPath;
    // With the admin policy a 404 sets no error at all, so code using it must look at the status
    // itself.
    const char* wantErr;  // "" when the status is the caller's to judge
    const char* wantContentTypeOnGet;
    const char* wantAccept;
  } cases[] = {
      {"commands", kCommandPolicy, "/api/v1/x", "Forgejo returned HTTP 404: not found", "", "application/json"},
      {"ci", kCIPolicy, "//api/v1/x", "HTTP 404:  not found \n", "", "application/json"},
      {"admin", kAdminPolicy, "/api/v1/x", "", "application/json", "application/json"},
      {"mirror", kMirrorPolicy, "/api/v1/x", "Forgejo returned HTTP 404: not found", "", "application/json"},
      {"comments", kCommentPolicy, "//api/v1/x", "Forgejo returned HTTP 404: not found", "",
       "*/*"},  // the HTTP client's own default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.clearRequests();
    // The added slash exposes the base URL rule: a policy that trims it requests /api/v1/x, one
    // that keeps it requests //api/v1/x.
    auto client = newForgejoClient(srv_.url() + "/", "tok", c.policy);
    // The GET must come first, since the checks below read it as reqs[0] and the POST as reqs[1].
    // nullopt stands for no body, which differs from an empty one.
    for (auto [method, body] :
         {std::pair<const char*, std::optional<std::string_view>>{"GET", std::nullopt}, {"POST", "{}"}}) {
      Reply r = client.Do(method, "/x", body);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, " not found \n");
      EXPECT_EQ(r.error ? r.error->message() : "", c.wantErr);
    }
    auto reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& q : reqs) {
      EXPECT_EQ(q.path, c.wantPath);
      EXPECT_EQ(q.header("Authorization"), "token tok");
      EXPECT_EQ(q.header("Accept"), c.wantAccept);
    }
    // Only the admin row expects a Content-Type on a GET, which has no body; the POST has one
    // under every policy.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.wantContentTypeOnGet);
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].body, "{}");
  }

  // HTTP Basic stands in for the token.
  srv_.clearRequests();
  (void)newForgejoClient(srv_.url(), "tok", kAdminPolicy).doBasicAuth("POST", "users/u/tokens", "u", "pw", "{}");
  ASSERT_EQ(srv_.requests().size(), 1u);
  // The value is the Base64 form of "u:pw". The client was built with a token, and the Basic
  // header is sent in its place.
  EXPECT_EQ(srv_.requests()[0].header("Authorization"), "Basic dTpwdw==");
}

// The address is copied before the server stops, so the request goes to a port where nothing
// answers. No HTTP status was received, hence 0, and the message lacks the "Forgejo returned"
// prefix. Only its start is compared because the tail depends on how the connection fails.
TEST_F(ForgejoClientTest, TransportFailureIsUnwrapped) {
  std::string url = srv_.url();
  srv_.stop();
  auto r = forgejoPost(url, "repos/o/r/issues", "t", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.error->message().starts_with("Post \"" + url + "/api/v1/repos/o/r/issues\": ")) << r.error->message();
}

// The builder takes a complete URL and uses it unchanged: unlike the client, it adds no /api/v1
// prefix.
TEST(ForgejoPostRequest, HeadersInOrder) {
  auto req = newPostRequest("https://h/api/v1/repos/migrate", "tok", R"({"a":1})");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://h/api/v1/repos/migrate");
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.headers,
            (http::Headers{
                {"Authorization", "token tok"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}}));
}

}  // namespace
}  // namespace brask::forgejo

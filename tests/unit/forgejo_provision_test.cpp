// `forgejo provision` against a fake Forgejo that keeps its accounts: the
// request sequence for new and existing bots (the token minted with Basic
// auth under the password just set), escaping of names in URLs, the exact
// statuses of each admin operation, a failure on a later slot, the output
// formats and the credential store.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "fakes/fake_forgejo_admin.h"
#include "fakes/test_ca.h"
#include "forgejo/provision.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask::forgejo {
namespace {

using fakes::FakeAnswer;
using fakes::FakeRequest;
using testing::CommandHarness;
using testing::ScopedEnv;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "METHOD /path?query" of every request, in order.
std::vector<std::string> trail(const std::vector<FakeRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

// A result without its value.
template <class T>
Result<void> drop(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

class ForgejoProvision : public ::testing::Test {
 protected:
  ScopedEnv ca_{"SSL_CERT_FILE", fakes::TestCA::shared().caFile()};
  fakes::FakeForgejoAdmin forge_{"admin-tok"};
  CommandHarness h_;
  std::string store_ = testing::makeTempDir("brask-provision") + "/conf/credentials.json";

  ForgejoProvision() { h_.env.set("BRASK_CREDENTIALS_PATH", store_); }

  testing::CommandRun provision(std::vector<std::string> args) {
    args.insert(args.begin(), {"forgejo", "provision", "--host", forge_.host(), "--email-domain", "bots.test"});
    return h_.run(args);
  }
};

TEST_F(ForgejoProvision, NewAndExistingAccounts) {
  forge_.addUser("claude-kdx-2");
  auto r = provision({"--admin-token", "admin-tok", "--operator", "kdx", "--slot", "brask-slot-1", "--slot",
                      "brask-slot-2", "--repo", "tenvik/brask"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(trail(forge_.server().requests()), (std::vector<std::string>{
                                                   "GET /api/v1/admin/users?limit=50&search=claude-kdx-1",
                                                   "POST /api/v1/admin/users",
                                                   "PATCH /api/v1/admin/users/claude-kdx-1",
                                                   "POST /api/v1/users/claude-kdx-1/tokens",
                                                   "PUT /api/v1/repos/tenvik/brask/collaborators/claude-kdx-1",
                                                   "GET /api/v1/admin/users?limit=50&search=claude-kdx-2",
                                                   "PATCH /api/v1/admin/users/claude-kdx-2",
                                                   "POST /api/v1/users/claude-kdx-2/tokens",
                                                   "PUT /api/v1/repos/tenvik/brask/collaborators/claude-kdx-2",
                                               }));
  auto reqs = forge_.server().requests();
  for (const auto& q : reqs) {
    SCOPED_TRACE(q.method + " " + q.path);
    // Both JSON headers on every request, bodiless ones included.
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("Accept"), "application/json");
    if (q.path.ends_with("/tokens")) {
      EXPECT_TRUE(q.header("Authorization").starts_with("Basic ")) << q.header("Authorization");
    } else {
      EXPECT_EQ(q.header("Authorization"), "token admin-tok");
    }
  }

  // The account is created with a throwaway password, then given another;
  // the token is minted under the second (the fake refuses anything else).
  auto create = nlohmann::json::parse(reqs[1].body);
  const std::string createPassword = create["password"];
  EXPECT_EQ(reqs[1].body, nlohmann::json({{"email", "claude-kdx-1@bots.test"},
                                          {"login_name", "claude-kdx-1"},
                                          {"must_change_password", false},
                                          {"password", createPassword},
                                          {"send_notify", false},
                                          {"source_id", 0},
                                          {"username", "claude-kdx-1"}})
                              .dump());
  const std::string pw1 = nlohmann::json::parse(reqs[2].body)["password"];
  const std::string pw2 = nlohmann::json::parse(reqs[6].body)["password"];
  EXPECT_EQ(reqs[2].body, nlohmann::json({{"login_name", "claude-kdx-1"}, {"password", pw1}, {"source_id", 0}}).dump());
  const std::regex passwordForm("[A-Za-z0-9]{32}");
  for (const auto& pw : {createPassword, pw1, pw2}) EXPECT_TRUE(std::regex_match(pw, passwordForm)) << pw;
  EXPECT_NE(createPassword, pw1);
  EXPECT_NE(pw1, pw2);
  EXPECT_EQ(forge_.password("claude-kdx-1"), pw1);
  EXPECT_EQ(forge_.password("claude-kdx-2"), pw2);  // the old password is replaced
  EXPECT_EQ(reqs[3].header("Authorization"), "Basic " + fakes::base64("claude-kdx-1:" + pw1));

  auto token = nlohmann::json::parse(reqs[3].body);
  EXPECT_TRUE(std::regex_match(token["name"].get<std::string>(), std::regex("brask-slot-[0-9]{10}"))) << token["name"];
  EXPECT_EQ(token["scopes"], nlohmann::json({"write:repository", "write:issue", "write:package", "read:user"}));
  EXPECT_EQ(reqs[4].body, R"({"permission":"write"})");

  EXPECT_EQ(r.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" + std::string(90, '-') +
                       "\n"
                       "brask-slot-1         claude-kdx-1                   yes      sha1-claude-kdx-1-1\n"
                       "brask-slot-2         claude-kdx-2                   no       sha1-claude-kdx-2-2\n");
  EXPECT_EQ(r.err, "");
  // The passwords never leave the run, and nothing was saved without --save.
  for (const auto& pw : {pw1, pw2}) EXPECT_EQ(r.out.find(pw), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(store_));

  // A second run finds both accounts, replaces the passwords, adds a token
  // each and repeats the grants without error.
  forge_.server().clearRequests();
  r = provision(
      {"--admin-token", "admin-tok", "--operator", "kdx", "--slot", "brask-slot-1", "--repo", "tenvik/brask"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(forge_.server().requests("POST", "/api/v1/admin/users").size(), 0u);
  EXPECT_EQ(forge_.tokens("claude-kdx-1"), (std::vector<std::string>{"sha1-claude-kdx-1-1", "sha1-claude-kdx-1-3"}));
  EXPECT_NE(forge_.password("claude-kdx-1"), pw1);
  EXPECT_NE(r.out.find("brask-slot-1         claude-kdx-1                   no       sha1-claude-kdx-1-3\n"),
            std::string::npos);
}

TEST_F(ForgejoProvision, OutputFormats) {
  struct Case {
    const char* format;
    std::string want;
  } cases[] = {
      {"json",
       "[\n  {\n    \"Slot\": \"brask-slot-1\",\n    \"Username\": \"brask-slot-1-bot\",\n    \"Token\": "
       "\"sha1-brask-slot-1-bot-1\",\n    \"Created\": true\n  },\n  {\n    \"Slot\": \"reviewer\",\n    "
       "\"Username\": \"reviewer-bot\",\n    \"Token\": \"sha1-reviewer-bot-2\",\n    \"Created\": false\n  }\n]\n"},
      {"shell", "--slot-token brask-slot-1=sha1-brask-slot-1-bot-1\n--slot-token reviewer=sha1-reviewer-bot-2\n"},
      {"yaml", "SLOT                 USERNAME                       CREATED  TOKEN\n" + std::string(90, '-') +
                   "\nbrask-slot-1         brask-slot-1-bot               yes      sha1-brask-slot-1-bot-1\n"
                   "reviewer             reviewer-bot                   no       sha1-reviewer-bot-2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    fakes::FakeForgejoAdmin forge("admin-tok");
    forge.addUser("reviewer-bot");
    h_.env.set("FORGEJO_TOKEN", "admin-tok");  // the fallback of --admin-token
    auto r = h_.run({"forgejo", "provision", "--host", forge.host(), "--slot", "brask-slot-1", "--slot", "reviewer",
                     "--format", c.format});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(ForgejoProvision, FailureOnALaterSlotKeepsTheEarlierOnesAndPrintsNothing) {
  forge_.server().on("POST", "/api/v1/users/claude-kdx-2/tokens", FakeAnswer::json(500, " {\"message\":\"boom\"}\n"));
  // The store already holds the slot's Matrix account.
  std::filesystem::create_directories(std::filesystem::path(store_).parent_path());
  std::ofstream(store_) << R"({"brask-slot-1":{"matrix_token":"mt","matrix_mxid":"@m:x"}})";
  auto r = provision({"--admin-token", "admin-tok", "--operator", "kdx", "--slot", "brask-slot-1", "--slot",
                      "brask-slot-2", "--save"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message,
            "generating token for \"claude-kdx-2\": generate token for \"claude-kdx-2\": HTTP 500: "
            "{\"message\":\"boom\"}");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(forge_.hasUser("claude-kdx-2"));  // nothing is rolled back
  EXPECT_EQ(readFile(store_),
            "{\n  \"brask-slot-1\": {\n    \"forgejo_token\": \"sha1-claude-kdx-1-1\",\n    \"forgejo_username\": "
            "\"claude-kdx-1\",\n    \"matrix_token\": \"mt\",\n    \"matrix_mxid\": \"@m:x\"\n  }\n}\n");
}

TEST_F(ForgejoProvision, SaveCreatesAPrivateStoreAndWarnsWhenItCannot) {
  auto r = provision({"--admin-token", "admin-tok", "--slot", "brask-slot-1", "--save", "--format", "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(store_).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(store_).parent_path()).permissions(), fs::perms(0700));
  EXPECT_NE(readFile(store_).find("\"forgejo_token\": \"sha1-brask-slot-1-bot-1\""), std::string::npos);

  // A store that does not parse is left alone; the run goes on and prints.
  std::ofstream(store_, std::ios::trunc) << "{broken";
  r = provision({"--admin-token", "admin-tok", "--slot", "brask-slot-1", "--save", "--format", "shell"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.starts_with("warning: could not save credentials for brask-slot-1: parsing " + store_ + ": "))
      << r.err;
  EXPECT_EQ(r.out, "--slot-token brask-slot-1=sha1-brask-slot-1-bot-2\n");
  EXPECT_EQ(readFile(store_), "{broken");
}

// Tokens never go into a store others can read: it is closed first, and
// the run says so once, however many slots it saves.
TEST_F(ForgejoProvision, SaveTightensAStoreOthersCanRead) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(store_).parent_path());
  std::ofstream(store_) << "{}";
  fs::permissions(store_, fs::perms(0644));
  auto r = provision({"--admin-token", "admin-tok", "--slot", "brask-slot-1", "--slot", "brask-slot-2", "--save",
                      "--format", "shell"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "warning: credential store " + store_ +
                       " could be read or written by others (mode 0644); tightened to 0600\n");
  EXPECT_EQ(fs::status(store_).permissions(), fs::perms(0600));
  EXPECT_NE(readFile(store_).find("\"brask-slot-2\""), std::string::npos);
}

TEST_F(ForgejoProvision, ChecksBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"--admin-token", "admin-tok"}, "at least one --slot is required"},
      {{"--slot", "brask-slot-1"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token or FORGEJO_TOKEN, or "
       "configure tea)"},
      {{"--admin-token", "admin-tok", "--slot", "brask-slot-1", "--repo", "tenvik/brask", "--repo", "norepo"},
       "--repo \"norepo\" must be in owner/repo format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = provision(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(forge_.server().requests().size(), 0u);
  }
}

// Names enter URLs escaped: a query value in the search, one path segment
// each elsewhere; plain names go out unchanged.
TEST_F(ForgejoProvision, NamesAreEscapedInURLs) {
  struct Case {
    std::string user, owner, repo;
    const char *search, *patch, *tokens, *collab;
  } cases[] = {
      {"claude-kdx_1.a", "tenvik", "brask", "claude-kdx_1.a", "/api/v1/admin/users/claude-kdx_1.a",
       "/api/v1/users/claude-kdx_1.a/tokens", "/api/v1/repos/tenvik/brask/collaborators/claude-kdx_1.a"},
      {"a/../b?c=d&e", "o w", "r/x#y", "a%2F..%2Fb%3Fc%3Dd%26e", "/api/v1/admin/users/a%2F..%2Fb%3Fc=d&e",
       "/api/v1/users/a%2F..%2Fb%3Fc=d&e/tokens", "/api/v1/repos/o%20w/r%2Fx%23y/collaborators/a%2F..%2Fb%3Fc=d&e"},
      {"x y%z", "tenvik", "", "x+y%25z", "/api/v1/admin/users/x%20y%25z", "/api/v1/users/x%20y%25z/tokens",
       "/api/v1/repos/tenvik//collaborators/x%20y%25z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    forge_.server().clearRequests();
    auto client = newForgejoAdminClient(forge_.server().url(), "admin-tok");
    (void)client.userExists(c.user);
    (void)client.setPassword(c.user, "pw");
    (void)client.generateToken(c.user, "pw");
    (void)client.addCollaborator(c.owner, c.repo, c.user);
    auto reqs = forge_.server().requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].query, std::string("limit=50&search=") + c.search);
    EXPECT_EQ(reqs[0].queryParam("search"), c.user);
    EXPECT_EQ(reqs[1].path, c.patch);
    EXPECT_EQ(reqs[2].path, c.tokens);
    EXPECT_EQ(reqs[3].path, c.collab);
  }
}

// Each operation expects its own status; anything else is its own error.
TEST_F(ForgejoProvision, OperationStatuses) {
  auto client = newForgejoAdminClient(forge_.server().url() + "/", "admin-tok");
  auto& srv = forge_.server();
  struct Case {
    std::string method, path;
    FakeAnswer answer;
    std::function<Result<void>()> call;
    const char* wantErr;  // "" for success
  } cases[] = {
      {"GET", "/api/v1/admin/users", FakeAnswer::json(201, "[]"), [&] { return drop(client.userExists("u")); },
       "GET admin/users returned HTTP 201"},
      {"GET", "/api/v1/admin/users", FakeAnswer::json(200, "{}"), [&] { return drop(client.userExists("u")); },
       "parse admin users: expected a JSON array of users"},
      {"POST", "/api/v1/admin/users", FakeAnswer::json(200, "{}\n"), [&] { return client.createUser("u", "u@x"); },
       "create user \"u\": HTTP 200: {}"},
      {"PATCH", "/api/v1/admin/users/u", FakeAnswer::json(204, ""), [&] { return client.setPassword("u", "p"); },
       "set password for \"u\": HTTP 204: "},
      {"POST", "/api/v1/users/u/tokens", FakeAnswer::json(200, R"({"sha1":"x"})"),
       [&] { return drop(client.generateToken("u", "p")); }, "generate token for \"u\": HTTP 200: {\"sha1\":\"x\"}"},
      {"POST", "/api/v1/users/u/tokens", FakeAnswer::json(201, R"({"id":1})"),
       [&] { return drop(client.generateToken("u", "p")); }, "generate token for \"u\": response missing sha1 field"},
      {"POST", "/api/v1/users/u/tokens", FakeAnswer::json(201, "<html>"),
       [&] { return drop(client.generateToken("u", "p")); },
       "parse token response: invalid character '<' looking for beginning of value"},
      {"PUT", "/api/v1/repos/o/r/collaborators/u", FakeAnswer::json(204, ""),
       [&] { return client.addCollaborator("o", "r", "u"); }, ""},
      {"PUT", "/api/v1/repos/o/r/collaborators/u", FakeAnswer::json(422, R"({"message":"exists"})"),
       [&] { return client.addCollaborator("o", "r", "u"); }, ""},
      {"PUT", "/api/v1/repos/o/r/collaborators/u", FakeAnswer::json(403, "\tno\n"),
       [&] { return client.addCollaborator("o", "r", "u"); }, "add collaborator \"u\" to o/r: HTTP 403: no"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(c.answer.status));
    srv.on(c.method, c.path, c.answer);
    auto r = c.call();
    if (*c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // Only an exact login counts as existing.
  srv.on("GET", "/api/v1/admin/users",
         FakeAnswer::json(200, R"([{"login":"claude-kdx-10"},{"login":"Claude-kdx-1"},null])"));
  EXPECT_EQ(client.userExists("claude-kdx-1"), false);
  srv.on("GET", "/api/v1/admin/users", FakeAnswer::json(200, R"([{"login":"x"},{"login":"claude-kdx-1"}])"));
  EXPECT_EQ(client.userExists("claude-kdx-1"), true);
}

TEST(ForgejoProvisionHelp, Golden) {
  CommandHarness h;
  auto r = h.run({"forgejo", "provision", "--help"});
  ASSERT_EQ(r.exitCode, 0);
  testing::expectGolden("forgejo/provision_help.txt",
                        testing::withPlaceholders(r.out, {{site::kForgejoHost, "<forgejo-host>"},
                                                          {site::kBaseDomain, "<base-domain>"},
                                                          {site::kDefaultRepo, "<default-repo>"}}));
}

}  // namespace
}  // namespace brask::forgejo

// The service token: SHA-256 and HMAC against published vectors, where the
// token is found, and the request checks the services make with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/sha256.h"
#include "identity/api_token.h"

namespace brask::identity {
namespace {

namespace stdfs = std::filesystem;

// Starts with the digest helpers, because a later test computes the expected relay key with them,
// then moves on to finding the token and checking requests with it. The lookup tests share a
// fixture that gives each test a fresh home directory and an environment passed in as an object,
// and they cover which source wins and which failures are reported. The request tests build small
// requests with request() and hand them to serviceAuth or to the free functions beside it. A
// default-constructed serviceAuth holds no token, and its checks refuse even an empty credential.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The input's size labels a failure, since one input is a million bytes long.
  for (const auto& c : cases) EXPECT_EQ(sha256::hex(sha256::hash(c.input)), c.want) << c.input.size();
  // The padding edges against the system's own digest.
  for (std::size_t n : {55, 56, 63, 64, 65, 119, 120}) {
    std::string path = ::testing::TempDir() + "/sha-" + std::to_string(n);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // sha256sum opens the file.
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
    std::string cmd = "sha256sum " + path;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // One byte more than the 64 hex digits read below; it stays zero and ends the string.
    char buf[65] = {};
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    EXPECT_EQ(sha256::hex(sha256::hash(std::string(n, 'x'))), std::string(buf)) << n;
  }
}

// Keys of 4 and 20 bytes are shorter than the 64-byte block and get padded with zeros; the
// 131-byte key takes the other path.
TEST(Sha256, HmacRfc4231) {
  struct Case {
    std::string key, data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than a block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256::hex(sha256::hmac(c.key, c.data)), c.want);
}

// Gives each test its own home directory, with env's HOME pointing there, so a token in the real
// home is not picked up.
class ApiTokenResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; removing the directory first clears
    // what an interrupted run with the same id may have left.
    home = ::testing::TempDir() + "/api-token-home-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stdfs::remove_all(home);
    stdfs::create_directories(home + "/.config/brask");
    env.set("HOME", home);
  }
  void TearDown() override { stdfs::remove_all(home); }
  // Relies on the directory SetUp made, since an ofstream does not create parent directories.
  void writeDefault(const std::string& text) { std::ofstream(home + "/.config/brask/api-token") << text; }

  std::string home;
  MapEnv env;
};

// Sets up three sources at once, then takes away the winner step by step, so each result shows the
// next one in order. The file and environment values carry extra whitespace to show that it is
// trimmed.
TEST_F(ApiTokenResolve, FileThenEnvironmentThenDefaultFile) {
  std::string file = home + "/named";
  std::ofstream(file) << "  from-file\n";
  env.set("BRASK_API_TOKEN", " from-env ");
  writeDefault("from-default\n");
  EXPECT_EQ(resolveAPIToken(env, &file).value(), "from-file");
  EXPECT_EQ(resolveAPIToken(env).value(), "from-env");
  // An empty variable counts as unset and lets the default file answer.
  env.set("BRASK_API_TOKEN", "");
  EXPECT_EQ(resolveAPIToken(env).value(), "from-default");
  stdfs::remove(home + "/.config/brask/api-token");
  EXPECT_EQ(resolveAPIToken(env).value(), "");  // no token: the API is open
}

// A file named by the caller has to yield a token. Falling back or returning an empty one would
// leave the API open although a token was asked for.
TEST_F(ApiTokenResolve, NamedFileFailures) {
  std::string missing = home + "/missing";
  auto r = resolveAPIToken(env, &missing);
  ASSERT_FALSE(r);
  // The path shows up twice: once in the resolver's prefix and once in the open error it wraps.
  EXPECT_EQ(r.error().message(),
            "reading --api-token-file " + missing + ": open " + missing + ": no such file or directory");

  std::string empty = home + "/empty";
  // Only whitespace, so nothing is left after trimming; that is an error here, not "no token".
  std::ofstream(empty) << " \n\t";
  r = resolveAPIToken(env, &empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--api-token-file " + empty + " is empty");

  // A FIFO is refused at once, never waited on.
  std::string fifo = home + "/fifo";
  // A plain open for reading blocks until a writer comes, and there is none here, so a resolver
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = resolveAPIToken(env, &fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading --api-token-file " + fifo + ": open " + fifo + ": not a regular file");

  // The default file, present but not a file, is an error too.
  stdfs::create_directories(home + "/.config/brask/api-token");
  // Only an absent default file means "no token"; a directory in its place must not be taken for
  // one.
  r = resolveAPIToken(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + home + "/.config/brask/api-token: open " + home +
                                     "/.config/brask/api-token: not a regular file");
}

// A secret flag's value as given, or read from the file "@PATH" names.
TEST_F(ApiTokenResolve, SecretFlagValues) {
  const std::string file = home + "/forgejo-token";
  std::ofstream(file) << "\n  from-file \t\n";
  const std::string blank = home + "/blank";
  std::ofstream(blank) << " \n\t";
  const std::string missing = home + "/missing";
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An empty error marks a case that must succeed, so the case with three empty strings expects
  // success with an empty value.
  struct Case {
    std::string value;
    std::string want;   // the value, when it succeeds
    std::string error;  // else the message
  };
  const std::vector<Case> cases = {
      {"plain-token", "plain-token", ""},
      {"", "", ""},  // not given: the caller's own fallbacks apply
      {"@" + file, "from-file", ""},
      {"@" + missing, "", "--forgejo-token: reading " + missing + ": open " + missing + ": no such file or directory"},
      {"@" + blank, "", "--forgejo-token: " + blank + " is empty"},
      {"@" + fifo, "", "--forgejo-token: reading " + fifo + ": open " + fifo + ": not a regular file"},
      {"@", "", "--forgejo-token: \"@\" names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = secretFlagValue("--forgejo-token", c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Builds a GET with just the parts the checks look at; remote is "address:port", with IPv6
// addresses in brackets.
http::ServerRequest request(std::string remote, http::Headers headers = {}, std::string query = {}) {
  http::ServerRequest r;
  r.method = "GET";
  r.path = "/x";
  r.remoteAddr = std::move(remote);
  r.headers = std::move(headers);
  r.query = std::move(query);
  return r;
}

TEST(ServiceAuth, BearerRelayKeyAndCookie) {
  serviceAuth auth("s3cret");
  ASSERT_TRUE(auth.protects());
  // The relay key is an HMAC of a fixed label keyed with the token, so a URL can carry it without
  // showing the token itself.
  EXPECT_EQ(auth.relayKey(), sha256::hex(sha256::hmac("s3cret", "brask relay key v1")));
  EXPECT_EQ(auth.relayKey().size(), 64u);
  // The two derived values must differ, or a key seen in a URL would also work as the session
  // cookie.
  EXPECT_NE(auth.cookieValue(), auth.relayKey());
  EXPECT_EQ(auth.authorization(), "Bearer s3cret");

  // Both checks run on each request, so a case also shows that one kind of credential does not
  // pass as the other. "s3cre" and "s3cretx" are one byte short and one byte long, which catches a
  // comparison that stops at a common prefix.
  struct Case {
    const char* name;
    http::Headers headers;
    std::string query;
    bool bearer, key;
  } cases[] = {
      {"none", {}, "", false, false},
      {"right token", {{"Authorization", "Bearer s3cret"}}, "", true, false},
      {"scheme in any case", {{"authorization", "bearer s3cret"}}, "", true, false},
      {"wrong token", {{"Authorization", "Bearer s3cre"}}, "", false, false},
      {"token as Forgejo sends it", {{"Authorization", "token s3cret"}}, "", false, false},
      {"longer token", {{"Authorization", "Bearer s3cretx"}}, "", false, false},
      {"relay key", {}, "key=" + auth.relayKey(), false, true},
      {"relay key among others", {}, "a=1&key=" + auth.relayKey(), false, true},
      {"token as relay key", {}, "key=s3cret", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request("10.0.0.5:4000", c.headers, c.query);
    EXPECT_EQ(auth.bearer(req), c.bearer);
    EXPECT_EQ(auth.relayKeyIn(req), c.key);
  }

  // A token as long as real ones are: the header is read from a copy that
  // outlives the check, not from a temporary.
  const std::string longToken(64, 'k');
  EXPECT_TRUE(serviceAuth(longToken).bearer(request("10.0.0.5:4000", {{"Authorization", "Bearer " + longToken}})));
  EXPECT_TRUE(serviceAuth(longToken).matches(longToken));
  EXPECT_FALSE(serviceAuth(longToken).matches(longToken + "x"));
  // Two empty strings are equal, so without a token the match has to be refused explicitly.
  EXPECT_FALSE(serviceAuth().matches(""));

  auto withCookie = [&](std::string v) { return request("10.0.0.5:1", {{"Cookie", std::move(v)}}); };
  EXPECT_TRUE(auth.cookie(withCookie("a=b; brask_session=" + auth.cookieValue()), "brask_session"));
  // The cookie must hold the derived value; the raw token is refused, and so is the right value
  // under another name.
  EXPECT_FALSE(auth.cookie(withCookie("brask_session=s3cret"), "brask_session"));
  EXPECT_FALSE(auth.cookie(withCookie("other=" + auth.cookieValue()), "brask_session"));

  // Without a token nothing passes: the caller decides what an open API means.
  serviceAuth open;
  EXPECT_FALSE(open.protects());
  // An empty credential against an empty token is the case a plain comparison would let through,
  // here and for "key=" below.
  EXPECT_FALSE(open.bearer(request("127.0.0.1:1", {{"Authorization", "Bearer "}})));
  EXPECT_FALSE(open.relayKeyIn(request("127.0.0.1:1", {}, "key=")));
  EXPECT_EQ(open.authorization(), "");
}

TEST(ServiceAuth, LoopbackClients) {
  EXPECT_TRUE(isLoopbackClient(request("127.0.0.1:5000")));
  EXPECT_TRUE(isLoopbackClient(request("[::1]:5000")));
  EXPECT_FALSE(isLoopbackClient(request("127.0.0.2:5000")));
  EXPECT_FALSE(isLoopbackClient(request("10.1.2.3:5000")));
  EXPECT_FALSE(isLoopbackClient(request("[::ffff:10.1.2.3]:5000")));
  EXPECT_FALSE(isLoopbackClient(request("")));
}

// The key joins with "?" or with "&" depending on whether a query exists, and goes before "#",
// because a client does not send the fragment to the server.
TEST(ServiceAuth, RelayKeyInURLs) {
  EXPECT_EQ(withRelayKey("http://h:1/wakeup", "ab"), "http://h:1/wakeup?key=ab");
  EXPECT_EQ(withRelayKey("http://h:1/wakeup?x=1#f", "ab"), "http://h:1/wakeup?x=1&key=ab#f");
  EXPECT_EQ(redactRelayKey("http://h:1/wakeup?key=ab"), "http://h:1/wakeup?key=REDACTED");
  // "monkey=2" contains "key=", so redaction has to match the whole parameter name.
  EXPECT_EQ(redactRelayKey("http://h:1/wakeup?x=1&key=ab&monkey=2"), "http://h:1/wakeup?x=1&key=REDACTED&monkey=2");
  EXPECT_EQ(redactRelayKey("http://h:1/wakeup"), "http://h:1/wakeup");
}

TEST(ServiceAuth, Answers) {
  auto u = unauthorizedAnswer();
  EXPECT_EQ(u.status, 401);
  EXPECT_EQ(u.body, "unauthorized\n");
  // HTTP requires a 401 to name the scheme to use; the 403 below needs no such header.
  EXPECT_EQ(http::headerValue(u.headers, "WWW-Authenticate"), "Bearer");
  auto f = forbiddenAnswer();
  EXPECT_EQ(f.status, 403);
  EXPECT_EQ(f.body, "forbidden\n");
}

}  // namespace
}  // namespace brask::identity

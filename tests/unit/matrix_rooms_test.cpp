// The Matrix room commands against an HTTPS homeserver fake: exact paths for
// room IDs and aliases, send bodies and transaction IDs, the body checks that
// come before any token, matrix-read's order and skipping in local time,
// matrix-rooms' name lookups, and the server's errors.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "matrix/rooms.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask::matrix {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using testing::CommandHarness;
using testing::ScopedEnv;

// Ends in a slash so that the escaped room can be appended directly: !abc:server gives
// /_matrix/client/v3/rooms/%21abc:server.
constexpr const char* kRoomsPrefix = "/_matrix/client/v3/rooms/";

// Each test runs commands through h_ against srv_, which answers by path or from its default and
// records the requests for the assertions afterwards. Members are built in declaration order, so
// SSL_CERT_FILE already names the test CA's file when the HTTPS server and the harness come up.
class MatrixRooms : public ::testing::Test {
 protected:
  ScopedEnv ca_{"SSL_CERT_FILE", fakes::TestCA::shared().caFile()};
  FakeServer srv_{FakeServer::Scheme::https};
  CommandHarness h_;

  // The token lives in the harness's environment, so commands run through h_ send "Bearer mtok".
  // Tests about other token sources build a harness of their own.
  MatrixRooms() { h_.env.set("MATRIX_TOKEN", "mtok"); }
};

// Aliases are looked up here and not under the rooms prefix. Their leading '#' has to arrive as
// %23, since a bare one would begin a URL fragment.
constexpr const char* kDirectoryPrefix = "/_matrix/client/v3/directory/room/";

// Runs three sends, by room ID, by alias and with a slot's token, and then checks all the recorded
// requests together. They make four requests, because the alias costs a lookup.
TEST_F(MatrixRooms, SendPutsOneTextMessage) {
  // A send's path ends in a transaction ID that isn't known in advance, so the sends are answered
  // by the default and the lookup alone has a fixed path.
  srv_.setDefault(FakeAnswer::json(200, R"({"event_id":"$ev1"})"));
  srv_.on("GET", std::string(kDirectoryPrefix) + "%23room:server",
          FakeAnswer::json(200, R"({"room_id":"!room:server"})"));
  // The doubled slash at the end of the URL must not reach the request: sendPath has to match the
  // whole path and would fail on an extra one. The body holds quotes, angle brackets and an
  // ampersand to pin down the JSON escaping checked at the end.
  auto r = h_.run({"matrix-send", "!abc:server", "--homeserver", srv_.url() + "//", "--body", "Hello <b> & \"you\""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "$ev1\n");

  // From standard input, the body is sent as read, trailing newline included.
  h_.input = "line one\nline two\n";
  r = h_.run({"matrix-send", "#room:server", "--homeserver", srv_.url(), "--stdin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The current slot's own token, when no variable names one.
  std::string dir = testing::makeTempDir("brask-mrooms");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir + "/credentials.json") << R"({"brask-slot-2":{"matrix_token":"slot-tok"}})";
  // A second harness with its own env, so the MATRIX_TOKEN set on h_ isn't in it and the token has
  // to come from the credentials file.
  CommandHarness slot;
  slot.env = {{"BRASK_SLOT", "brask-slot-2"}, {"BRASK_CREDENTIALS_PATH", dir + "/credentials.json"}};
  slot.input = "x";
  r = slot.run({"matrix-send", "!abc:server", "--homeserver", srv_.url(), "--stdin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The alias was resolved first.
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, std::string("GET ") + kDirectoryPrefix + "%23room:server");
  // With the lookup taken out, the three sends are left in order, so reqs[i] lines up with
  // rooms[i] below.
  reqs.erase(reqs.begin() + 1);
  // Group 1 is the escaped room and group 2 the transaction ID. Nineteen digits is the width of a
  // present-day Unix time in nanoseconds, such as 1700000000123456789.
  const std::regex sendPath(std::string(kRoomsPrefix) + R"(([^/]+)/send/m\.room\.message/([0-9]{19}))");
  std::set<std::string> txnIDs;
  const char* rooms[] = {"%21abc:server", "%21room:server", "%21abc:server"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reqs[i].path, m, sendPath)) << reqs[i].path;
    EXPECT_EQ(m[1], rooms[i]);
    txnIDs.insert(m[2]);
    EXPECT_EQ(reqs[i].method, "PUT");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
  }
  EXPECT_EQ(txnIDs.size(), 3u);  // a new transaction each time
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer mtok");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer slot-tok");
  EXPECT_EQ(reqs[0].body, R"({"body":"Hello \u003cb\u003e \u0026 \"you\"","msgtype":"m.text"})");
  EXPECT_EQ(reqs[1].body, R"({"body":"line one\nline two\n","msgtype":"m.text"})");
}

// Calls matrixSendMessage directly with a Context whose clock is fixed, so the whole path can be
// compared. The token is passed as an argument, which is why the empty env is enough.
TEST_F(MatrixRooms, TransactionIDIsTheClockInNanoseconds) {
  srv_.setDefault(FakeAnswer::json(200, R"({"event_id":"$e"})"));
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  // The time point is built from nanoseconds without a cast, which compiles only where
  // system_clock is at least that fine, as in libstdc++. A coarser clock would lose the final 789.
  Context ctx{in, out, err, env, systemHostname, systemWorkingDir, [] {
                return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
              }};
  ASSERT_TRUE(matrixSendMessage(ctx, srv_.url(), "t", "!r:s", "hi"));
  ASSERT_EQ(srv_.requests().size(), 1u);
  EXPECT_EQ(srv_.requests()[0].path, std::string(kRoomsPrefix) + "%21r:s/send/m.room.message/1700000000123456789");
  EXPECT_EQ(out.str(), "$e\n");
}

// The body checks come first, so they need no token and make no request.
TEST_F(MatrixRooms, SendChecksBeforeTheToken) {
  // The flags are appended to one fixed command line. In the last row the body is good, so the run
  // gets as far as the missing token. That shows the harness has none, and so that the rows before
  // it failed ahead of the token lookup.
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    const char* want;
  } cases[] = {
      {{"--stdin", "--body", "x"}, "ignored", "--body and --stdin are mutually exclusive"},
      {{"--stdin"}, "", "message body is empty; use --body or --stdin"},
      {{"--body", ""}, "", "message body is empty; use --body or --stdin"},
      {{}, "not read without --stdin", "message body is empty; use --body or --stdin"},
      {{"--body", "hi"},
       "",
       "no Matrix token found; set MATRIX_TOKEN, run 'brask matrix provision --save', or set MATRIX_BOT_TOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CommandHarness h;  // no token anywhere
    h.input = c.input;
    std::vector<std::string> argv = {"matrix-send", "!r:s", "--homeserver", srv_.url()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
  }
  // Checked once after the loop, so a request made by any row fails here.
  EXPECT_EQ(srv_.requests().size(), 0u);
}

// A room ID or alias is one path segment with exactly these bytes kept; an
// alias goes to the directory, and the room ID it answers to the room.
TEST_F(MatrixRooms, RoomsAreEscapedAsOnePathSegment) {
  // One handler serves both endpoints, told apart by prefix. The room ID it resolves to contains a
  // slash, so the alias rows also check that an ID taken from the directory is escaped:
  // !re/solved:s has to be requested as %21re%2Fsolved:s.
  srv_.setDefault([](const fakes::FakeRequest& r) {
    if (r.path.starts_with(kDirectoryPrefix)) return FakeAnswer::json(200, R"({"room_id":"!re/solved:s"})");
    return FakeAnswer::json(200, R"({"chunk":[]})");
  });
  // The rows mark out the escape set. Letters, digits and $&+:=@-_.~ stay as they are, while ! # /
  // ; , ? % and the space are escaped. Text outside ASCII is escaped byte by byte with upper-case
  // hex, so the two bytes C3 A9 become %C3%A9.
  struct Case {
    const char* room;
    const char* directory;  // "" for a room ID, which needs no lookup
    const char* want;
  } cases[] = {
      {"!abc:server", "", "%21abc:server"},
      {"#room:server", "%23room:server", "%21re%2Fsolved:s"},
      {"!a/b;c,d?e f%g", "", "%21a%2Fb%3Bc%2Cd%3Fe%20f%25g"},
      {"$&+:=@-_.~Az09", "", "$&+:=@-_.~Az09"},
      {"#caf\xc3\xa9:s", "%23caf%C3%A9:s", "%21re%2Fsolved:s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    // The fake's record carries over from row to row, so without this the counts below would
    // include earlier rooms.
    srv_.clearRequests();
    auto r = h_.run({"matrix-read", c.room, "--homeserver", srv_.url() + "/"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = srv_.requests();
    // An alias costs a lookup and a read, a room ID the read alone; either way the read is the
    // last request.
    ASSERT_EQ(reqs.size(), *c.directory ? 2u : 1u);
    if (*c.directory) {
      EXPECT_EQ(reqs[0].method + " " + reqs[0].path, std::string("GET ") + kDirectoryPrefix + c.directory);
      EXPECT_EQ(reqs[0].header("Authorization"), "Bearer mtok");
    }
    EXPECT_EQ(reqs.back().path, std::string(kRoomsPrefix) + c.want + "/messages");
  }
}

// What the directory answers for an alias: a room ID to use, an unknown
// alias named in the error, or a failure that names the alias; the room
// itself is then never asked.
TEST_F(MatrixRooms, AliasResolution) {
  // Both verbs are run through every row and must word the errors alike, so one wantErr serves the
  // two.
  struct Case {
    const char* name;
    FakeAnswer directory;
    const char* wantErr;  // "" for success
  } cases[] = {
      {"200", FakeAnswer::json(200, R"({"room_id":"!xyz:server","servers":["server"]})"), ""},
      {"404", FakeAnswer::json(404, R"({"errcode":"M_NOT_FOUND","error":"Room alias not found"})"),
       "room alias \"#ops:server\" not found"},
      {"500", FakeAnswer::json(500, "  broken\n"),
       "resolving room alias \"#ops:server\": Matrix returned HTTP 500: broken"},
      {"no room_id", FakeAnswer::json(200, R"({"servers":[]})"),
       "resolving room alias \"#ops:server\": parsing response: no room_id"},
  };
  for (const char* verb : {"matrix-send", "matrix-read"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(verb) + " " + c.name);
      srv_.clearRequests();
      srv_.on("GET", std::string(kDirectoryPrefix) + "%23ops:server", c.directory);
      // Answers either command, with an event_id for the send and a chunk for the read, so the
      // directory's answer is what decides the outcome.
      srv_.setDefault(FakeAnswer::json(200, R"({"event_id":"$e","chunk":[]})"));
      std::vector<std::string> argv{verb, "#ops:server", "--homeserver", srv_.url()};
      if (std::string(verb) == "matrix-send") argv.insert(argv.end(), {"--body", "hi"});
      auto r = h_.run(argv);
      auto reqs = srv_.requests();
      // One request means the lookup was made and the room was left alone; a command that went on
      // after the failure would show two.
      if (*c.wantErr) {
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.message, c.wantErr);
        EXPECT_EQ(reqs.size(), 1u);
        continue;
      }
      ASSERT_EQ(r.exitCode, 0) << r.err;
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_TRUE(reqs[1].path.starts_with(std::string(kRoomsPrefix) + "%21xyz:server/")) << reqs[1].path;
    }
  }
}

TEST_F(MatrixRooms, ReadPrintsMessagesOldestFirstInLocalTime) {
  // POSIX TZ strings count the offset westward, so -2 lies ahead of UTC and t1, 22:13:20 UTC, is
  // printed as 00:13:20.
  ScopedEnv tz("TZ", "XYZ-2");            // two hours east of UTC
  const std::int64_t t1 = 1700000000000;  // 2023-11-14 22:13:20 UTC
  // The content is pasted in as raw JSON, so a test can pass malformed values such as a bare
  // string. An empty string leaves the key out altogether, which the command treats differently
  // from null.
  auto ev = [](const std::string& type, const std::string& sender, std::int64_t ts, const std::string& content) {
    std::string e =
        R"({"type":")" + type + R"(","sender":")" + sender + R"(","origin_server_ts":)" + std::to_string(ts);
    if (!content.empty()) e += R"(,"content":)" + content;
    return e + "}";
  };
  // Newest first, as the server answers.
  const std::string chunk =
      "[" + ev("m.room.message", "@c:s", t1 + 3600001, R"({"msgtype":"m.text","body":"third\nline"})") + "," +
      ev("m.reaction", "@b:s", t1 + 3000, R"({"m.relates_to":{}})") + "," +
      ev("m.room.message", "@b:s", t1 + 2000, R"({"body":42})") + "," + ev("m.room.message", "@b:s", t1 + 1500, "") +
      "," + ev("m.room.message", "@b:s", t1 + 1200, R"("text")") + "," +
      ev("m.room.message", "@n:s", t1 + 65000, "null") + "," +
      ev("m.room.member", "@n:s", t1 + 1000, R"({"membership":"join"})") + "," +
      ev("m.room.message ", "@x:s", t1 + 500, R"({"body":"near miss"})") + "," +
      ev("m.room.message", "@a:s", t1, R"({"msgtype":"m.notice","body":"first <ok>"})") + "]";
  // Three of the nine events are printed. Skipped are the other types, including m.room.message
  // with a trailing space, and messages whose content is absent, is a bare string or has a numeric
  // body. A null content is not skipped and prints as an empty body.
  srv_.setDefault(FakeAnswer::json(200, R"({"chunk":)" + chunk + R"(,"start":"s1","end":"e1"})"));
  auto r = h_.run({"matrix-read", "!r:s", "--homeserver", srv_.url(), "--limit", "-3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The second event is 65 seconds after the first, hence 00:14:25, and the third an hour after it
  // with the odd millisecond dropped. A newline inside a body is printed as it is, so one message
  // can span lines.
  EXPECT_EQ(r.out, "[00:13:20] @a:s: first <ok>\n[00:14:25] @n:s: \n[01:13:20] @c:s: third\nline\n");
  ASSERT_EQ(srv_.requests().size(), 1u);
  EXPECT_EQ(srv_.requests()[0].method, "GET");
  EXPECT_EQ(srv_.requests()[0].query, "dir=b&limit=-3");  // sent as given
  EXPECT_EQ(srv_.requests()[0].header("Authorization"), "Bearer mtok");

  // Nothing but state and reactions: nothing printed, no failure.
  srv_.setDefault(FakeAnswer::json(
      200, R"({"chunk":[)" + ev("m.room.create", "@a:s", t1, "{}") + "," + ev("m.reaction", "@a:s", t1, "{}") + "]}"));
  r = h_.run({"matrix-read", "!r:s", "--homeserver", srv_.url()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  // Without --limit, 50 is sent.
  EXPECT_EQ(srv_.requests().back().query, "dir=b&limit=50");

  // Timestamps at the ends of the range still print a time of day.
  srv_.setDefault(FakeAnswer::json(200, R"({"chunk":[)" +
                                            ev("m.room.message", "@a:s", INT64_MAX, R"({"body":"late"})") + "," +
                                            ev("m.room.message", "@a:s", INT64_MIN, R"({"body":"early"})") + "]}"));
  r = h_.run({"matrix-read", "!r:s", "--homeserver", srv_.url()});
  EXPECT_EQ(r.exitCode, 0);
  // Only the shape is checked. A negative remainder from INT64_MIN would put a minus sign where
  // two digits are required.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[\d\d:\d\d:\d\d\] @a:s: early\n\[\d\d:\d\d:\d\d\] @a:s: late\n)")))
      << r.out;
}

// Goes through the ways a name can be unusable: a 404, an empty string, a 201 and a number. Such a
// room is still listed by its ID, and the command still succeeds.
TEST_F(MatrixRooms, RoomsAreListedWithTheirNames) {
  srv_.on("GET", "/_matrix/client/v3/joined_rooms",
          FakeAnswer::json(200, R"({"joined_rooms":["!a:s","!b:s","!c:s","!d:s","!e:s"]})"));
  // The slash at the end is followed by an empty state key, the one under which a room's name is
  // kept.
  const std::string state = "/state/m.room.name/";
  srv_.on("GET", kRoomsPrefix + std::string("%21a:s") + state, FakeAnswer::json(200, R"({"name":"Alpha & co"})"));
  srv_.on("GET", kRoomsPrefix + std::string("%21b:s") + state,
          FakeAnswer::json(404, R"({"errcode":"M_NOT_FOUND","error":"Event not found."})"));
  srv_.on("GET", kRoomsPrefix + std::string("%21c:s") + state, FakeAnswer::json(200, R"({"name":""})"));
  // The name itself is valid here, so its absence from the output shows that a 201 does not count
  // as a good answer.
  srv_.on("GET", kRoomsPrefix + std::string("%21d:s") + state, FakeAnswer::json(201, R"({"name":"Not 200"})"));
  srv_.on("GET", kRoomsPrefix + std::string("%21e:s") + state, FakeAnswer::json(200, R"({"name":7})"));
  auto r = h_.run({"matrix-rooms", "--homeserver", srv_.url() + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Two spaces separate ID and name, and a room without a name gets no trailing blanks.
  EXPECT_EQ(r.out, "!a:s  Alpha & co\n!b:s\n!c:s\n!d:s\n!e:s\n");
  std::vector<std::string> paths;
  for (const auto& q : srv_.requests()) {
    paths.push_back(q.path);
    EXPECT_EQ(q.header("Authorization"), "Bearer mtok");
  }
  // Fixes order and number as well: the list first, then one lookup per room in the list's order,
  // with no retries.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/_matrix/client/v3/joined_rooms", kRoomsPrefix + std::string("%21a:s") + state,
                       kRoomsPrefix + std::string("%21b:s") + state, kRoomsPrefix + std::string("%21c:s") + state,
                       kRoomsPrefix + std::string("%21d:s") + state, kRoomsPrefix + std::string("%21e:s") + state}));
}

TEST_F(MatrixRooms, ServerErrors) {
  // For an HTTP error the message quotes the body with the whitespace around it trimmed, so an
  // empty body leaves a message that ends in a space. A 200 with bad JSON becomes a parsing error,
  // which names the field if its type is wrong.
  struct Case {
    std::vector<std::string> argv;
    FakeAnswer answer;
    const char* want;
  } cases[] = {
      {{"matrix-send", "!r:s", "--body", "hi"},
       FakeAnswer::json(401, "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid access token\"}\n"),
       "Matrix returned HTTP 401: {\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid access token\"}"},
      {{"matrix-read", "!r:s"},
       FakeAnswer::json(401, " {\"errcode\":\"M_MISSING_TOKEN\"} \n"),
       "Matrix returned HTTP 401: {\"errcode\":\"M_MISSING_TOKEN\"}"},
      {{"matrix-rooms"}, FakeAnswer::json(403, ""), "Matrix returned HTTP 403: "},
      {{"matrix-send", "!r:s", "--body", "hi"},
       FakeAnswer::json(200, "<html>"),
       "parsing response: invalid character '<' looking for beginning of value"},
      {{"matrix-send", "!r:s", "--body", "hi"},
       FakeAnswer::json(200, R"({"event_id":1})"),
       "parsing response: json: cannot unmarshal number into field \"event_id\" of type string"},
      {{"matrix-read", "!r:s"},
       FakeAnswer::json(200, R"({"chunk":[{"origin_server_ts":"soon"}]})"),
       "parsing response: json: cannot unmarshal string into field \"origin_server_ts\" of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    srv_.setDefault(c.answer);
    auto argv = c.argv;
    argv.insert(argv.end(), {"--homeserver", srv_.url()});
    auto r = h_.run(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
    // A failed command leaves standard output empty, so a script reading it never takes an error
    // for data.
    EXPECT_EQ(r.out, "");
  }

  // A transport failure comes back as the client words it.
  const std::string url = srv_.url();
  srv_.stop();
  auto r = h_.run({"matrix-rooms", "--homeserver", url});
  EXPECT_TRUE(r.message.starts_with("Get \"" + url + "/_matrix/client/v3/joined_rooms\": ")) << r.message;
}

// Needs no fixture, since --help asks for neither server nor token. Dashes become underscores in
// the file name, so matrix-send is compared with matrix/matrix_send_help.txt.
TEST(MatrixRoomsHelp, Golden) {
  for (const char* cmd : {"matrix-send", "matrix-read", "matrix-rooms"}) {
    SCOPED_TRACE(cmd);
    CommandHarness h;
    auto r = h.run({cmd, "--help"});
    ASSERT_EQ(r.exitCode, 0);
    std::string file = cmd;
    std::replace(file.begin(), file.end(), '-', '_');
    // The homeserver and server name come from the site defaults, so they are replaced by
    // placeholders first; otherwise the golden files would match a single site's build.
    testing::expectGolden("matrix/" + file + "_help.txt",
                          testing::withPlaceholders(r.out, {{site::kMatrixHomeserver, "<matrix-homeserver>"},
                                                            {site::kMatrixServerName, "<matrix-server-name>"}}));
  }
}

}  // namespace
}  // namespace brask::matrix

// Text from servers and peers as the client commands print it: on a
// terminal every control character from outside is shown escaped, so no
// escape sequence (OSC 52 writes the clipboard) reaches the terminal; to a
// pipe, and as --json, it passes byte for byte.
#include <gtest/gtest.h>

#include "fakes/fake_forgejo.h"
#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "support/command.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask {
namespace {

using fakes::FakeAnswer;
using testing::CommandHarness;

// OSC 52: "put cGF5 on the clipboard", as JSON carries it and as it arrives.
constexpr const char* kOscJSON = R"(\u001b]52;c;cGF5\u0007)";
constexpr const char* kOscRaw = "\x1b]52;c;cGF5\a";
// The doubled backslashes make this plain text: the one ESC byte becomes the four characters \x1b,
// and the closing BEL becomes \x07.
constexpr const char* kOscShown = "\\x1b]52;c;cGF5\\x07";

// The results of one command line run twice, differing only in whether its output counts as a
// terminal.
struct Both {
  testing::CommandRun pipe, tty;
};

// The harness is taken by value, so switching terminal here leaves the caller's copy and its
// environment as they were. The command runs twice in full, so a fake server has to answer the
// same requests both times.
Both runBoth(CommandHarness h, const std::vector<std::string>& argv) {
  Both b;
  h.terminal = false;
  b.pipe = h.run(argv);
  h.terminal = true;
  b.tty = h.run(argv);
  EXPECT_EQ(b.pipe.exitCode, 0) << b.pipe.err;
  EXPECT_EQ(b.tty.exitCode, 0) << b.tty.err;
  return b;
}

TEST(TerminalText, ForgejoTitlesBodiesAndCommentsAreEscapedOnATerminalOnly) {
  fakes::FakeForgejo forge;
  // The body mixes what a terminal may get (CR LF, tab) with what it may not (ESC [2J, clear the
  // screen), and the login carries an ESC as well. The date is already 2 March in UTC, but the
  // expected text says 2024-03-01: dates are printed in the offset they came with.
  const std::string issue = std::string(R"({"number":7,"title":"t)") + kOscJSON +
                            R"(","state":"open","body":"line1\r\nline2\u001b[2J\ttab","user":{"login":"ann\u001b[8m"},)"
                            R"("created_at":"2024-03-01T23:30:00-02:00","html_url":"https://forge/o/r/issues/7"})";
  forge.srv.on("GET", "/api/v1/repos/o/r/issues/7", FakeAnswer::json(200, issue));
  // U+009B is the single-character form of ESC [, so a filter that looks for the ESC byte alone
  // would miss it. The time is 19:35 UTC on the day before, yet 2024-03-02 01:05 is expected,
  // again in its own offset.
  forge.srv.on("GET", "/api/v1/repos/o/r/issues/7/comments",
               FakeAnswer::json(200, R"([{"id":1,"body":"\u009b31mhi\nthere","user":{"login":"bob"},)"
                                     R"("created_at":"2024-03-02T01:05:00+05:30"}])"));
  forge.srv.on("GET", "/api/v1/repos/o/r/issues", FakeAnswer::json(200, "[" + issue + "]"));
  forge.srv.on("GET", "/api/v1/repos/o/r/pulls",
               FakeAnswer::json(200, std::string(R"([{"number":3,"title":"p)") + kOscJSON +
                                         R"(","state":"open","html_url":"https://forge/o/r/pulls/3"}])"));
  CommandHarness h;
  h.env.set("FORGEJO_TOKEN", "tok");
  // A fresh home directory keeps settings in the real one from influencing the run.
  h.env.set("HOME", testing::makeTempDir("brask-tty-home"));

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string pipe;  // what a pipe gets: the server's bytes
    // Compared only when pipe is not empty, so a row that fills in this field alone checks nothing
    // with it.
    std::string tty;   // what a terminal gets
  };
  const Case cases[] = {
      {"issue view with comments",
       {"issue", "view", "o/r", "7", "--comments"},
       std::string("# #7 t") + kOscRaw +
           " (open)\n\n@ann\x1b[8m · 2024-03-01 · https://forge/o/r/issues/7\n\nline1\r\nline2\x1b[2J\ttab\n"
           "\n---\n**@bob** · 2024-03-02 01:05\n\n\u009b31mhi\nthere\n",
       std::string("# #7 t") + kOscShown +
           " (open)\n\n@ann\\x1b[8m · 2024-03-01 · https://forge/o/r/issues/7\n\nline1\r\nline2\\x1b[2J\ttab\n"
           "\n---\n**@bob** · 2024-03-02 01:05\n\n\\u009b31mhi\nthere\n"},
      {"issue list",
       {"issue", "list", "--repo", "o/r"},
       "",  // "": only the checks every case gets
       ""},
      {"pr list", {"pr", "list", "--repo", "o/r"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.argv;
    // Added here because the fake server's address is known only at run time.
    argv.insert(argv.end(), {"--host", forge.host()});
    Both b = runBoth(h, argv);
    if (!c.pipe.empty()) {
      EXPECT_EQ(b.pipe.out, c.pipe);
      EXPECT_EQ(b.tty.out, c.tty);
    }
    // Shows that the sequence really reached the output; without this, a command that dropped the
    // title would pass the next check.
    EXPECT_NE(b.pipe.out.find(kOscRaw), std::string::npos) << b.pipe.out;
    // No ESC byte at all may be left, so these commands cannot colour their own output on a
    // terminal without failing here.
    EXPECT_EQ(b.tty.out.find('\x1b'), std::string::npos) << b.tty.out;
    EXPECT_NE(b.tty.out.find(kOscShown), std::string::npos) << b.tty.out;
  }

  // --json is for programs: the same bytes wherever it goes.
  Both json = runBoth(h, {"issue", "list", "--repo", "o/r", "--json", "--host", forge.host()});
  EXPECT_EQ(json.tty.out, json.pipe.out);
  EXPECT_NE(json.tty.out.find(R"(\u001b]52)"), std::string::npos) << json.tty.out;
}

TEST(TerminalText, MatrixSendersBodiesAndRoomNames) {
  // The client has to accept the fake server's certificate, so the test CA is put in place before
  // the first request. The variable is set for the whole process and put back at the end of the
  // scope.
  testing::ScopedEnv ca("SSL_CERT_FILE", fakes::TestCA::shared().caFile());
  fakes::FakeServer srv(fakes::FakeServer::Scheme::https);
  // %21 is the ! of the room ID !r:s as the client escapes it in a path; the colon stays as it is.
  // The sender is hostile text too, not just the body.
  srv.on("GET", "/_matrix/client/v3/rooms/%21r:s/messages",
         FakeAnswer::json(200, std::string(R"({"chunk":[{"type":"m.room.message","sender":"@e\u001b[2J:s",)") +
                                   R"("origin_server_ts":0,"content":{"body":"hi)" + kOscJSON + R"(\nbye"}}]})"));
  srv.on("GET", "/_matrix/client/v3/joined_rooms", FakeAnswer::json(200, R"({"joined_rooms":["!r:s"]})"));
  // The path ends in a slash because the state key of a room's name is empty.
  srv.on("GET", "/_matrix/client/v3/rooms/%21r:s/state/m.room.name/",
         FakeAnswer::json(200, std::string(R"({"name":"room)") + kOscJSON + R"("})"));
  CommandHarness h;
  h.env.set("MATRIX_TOKEN", "mtok");
  // Keeps the printed time of a message independent of the machine's zone.
  h.env.set("TZ", "UTC");

  Both read = runBoth(h, {"matrix-read", "!r:s", "--homeserver", srv.url()});
  // The first 11 characters stand before the sender and are not compared. Shorter output makes
  // substr throw, which also fails the test. The line break inside the body passes through in both
  // runs.
  EXPECT_EQ(read.pipe.out.substr(11), std::string("@e\x1b[2J:s: hi") + kOscRaw + "\nbye\n");
  EXPECT_EQ(read.tty.out.substr(11), std::string("@e\\x1b[2J:s: hi") + kOscShown + "\nbye\n");

  Both rooms = runBoth(h, {"matrix-rooms", "--homeserver", srv.url()});
  // The list call yields only the ID; the name comes from the second request, for the room's
  // state.
  EXPECT_EQ(rooms.pipe.out, std::string("!r:s  room") + kOscRaw + "\n");
  EXPECT_EQ(rooms.tty.out, std::string("!r:s  room") + kOscShown + "\n");
}

TEST(TerminalText, SearchResults) {
  fakes::FakeServer srv;
  // One answer for any path, so the request itself is not checked here, just how the hit is
  // printed.
  srv.setDefault(
      FakeAnswer::json(200, std::string(R"({"found":1,"hits":[{"document":{"repo":"o/r","kind":"issue","title":"x)") +
                                kOscJSON + R"(","state":"open","url":"https://forge/o/r/issues/1"}}]})"));
  CommandHarness h;
  h.env.set("HOME", testing::makeTempDir("brask-tty-home"));
  h.env.set("TYPESENSE_API_KEY", "k");
  h.env.set("TYPESENSE_URL", srv.url());
  Both b = runBoth(h, {"search", "--forgejo", "q"});
  const std::string head = "## Forgejo issues/PRs (1 result(s))\n\n  [o/r/issue] x";
  // The blank line, the indent and the heading come from the client and are the same in both runs;
  // only the title differs.
  EXPECT_EQ(b.pipe.out, head + kOscRaw + " (open)\n  https://forge/o/r/issues/1\n\n");
  EXPECT_EQ(b.tty.out, head + kOscShown + " (open)\n  https://forge/o/r/issues/1\n\n");
}

// Logs keep their colours on a terminal; every other sequence goes.
TEST(TerminalText, PodLogsKeepColourAndLoseOtherSequences) {
  fakes::FakeServer loki;
  // Two colour codes, one clipboard sequence and one clear-screen sequence in a single log line.
  loki.on("GET", "/loki/api/v1/query_range",
          FakeAnswer::json(200, R"({"status":"success","data":{"resultType":"streams","result":[{"stream":)"
                                R"({"pod":"p","container":"c"},"values":[["100","\u001b[31mred\u001b[0m ok)"
                                R"(\u001b]52;c;cGF5\u0007 \u001b[2Jdone"]]}],"stats":{}}})"));
  Both b = runBoth(CommandHarness{}, {"logs", "-n", "agents", "--loki-url", loki.url()});
  EXPECT_EQ(b.pipe.out, "[p][c] \x1b[31mred\x1b[0m ok\x1b]52;c;cGF5\a \x1b[2Jdone\n");
  // Other sequences are removed here, not shown escaped as in the tests above. Of "ok", OSC 52, a
  // space, ESC [2J and "done", what is left is "ok done", while ESC [31m and ESC [0m stay.
  EXPECT_EQ(b.tty.out, "[p][c] \x1b[31mred\x1b[0m ok done\n");
}

}  // namespace
}  // namespace brask

/*
 * Checks how an event reaches a listening session or a shell command. Two pure functions turn the
 * raw JSON into a pipe line and into environment entries. The router tests use a real FIFO and
 * real commands: route() tries the pipe first, and when nobody takes the event, a dispatch or chat
 * message starts the command unless one is still running, while a push is dropped. Commands run in
 * the background, so the tests count runs in a file, poll running() through eventually(), and hold
 * a command open until a gate file exists.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/dispatch_router.h"
#include "support/process.h"

namespace brask::agent {
namespace {

using namespace std::chrono_literals;

const char kTimedOut[] = "event pipe write timed out \xe2\x80\x94 treating as no reader\n";

// quotedText goes in as it is, so it must already carry its quotes and escapes. The newline ends
// the record and is part of the comparison.
std::string userLine(const std::string& quotedText) {
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + quotedText + "}}\n";
}

TEST(AgentRouterTest, FormatsStreamJSONMessages) {
  struct Case {
    const char* name;
    std::string raw;
    std::string content;  // the JSON string written as "content"
  };
  const Case cases[] = {
      {"dispatch", R"({"event":"dispatch","intent":"fix the flaky test"})", R"("[Dispatch] fix the flaky test")"},
      {"dispatch with room", R"({"event":"dispatch","intent":"go","matrix_room_id":"!r:x"})",
       R"("[Dispatch] go\nMatrix room: !r:x")"},
      {"dispatch without intent", R"({"event":"dispatch","comment":"/claude hi"})", R"("[Dispatch] ")"},
      {"action_run", R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})",
       R"("[CI notification] CI on branch \"main\": failure")"},
      {"action_run with run URL",
       R"({"event":"action_run","title":"CI","branch":"a\"b","status":"success","run_url":"https://f/r/1"})",
       R"("[CI notification] CI on branch \"a\\\"b\": success\nhttps://f/r/1")"},
      {"issue_comment", R"({"event":"issue_comment","user":"ann","comment":"looks <good> & done"})",
       R"("[Issue comment from ann]\nlooks \u003cgood\u003e \u0026 done")"},
      {"matrix_message", R"({"comment":"hi","event":"matrix_message","matrix_room_id":"!r:x","user":"@a:x"})",
       R"("[Matrix message from @a:x]\nhi\nMatrix room: !r:x")"},
      {"pull_request_closed", R"({"event":"pull_request_closed","status":"merged","title":"Fix it"})",
       R"("[PR merged] Fix it")"},
      {"other event keeps the whole body", "{\"event\":\"push\",\n \"repo\":\"o/r\"}",
       R"("[Wakeup event: push]\n{\"event\":\"push\",\n \"repo\":\"o/r\"}")"},
      {"not JSON", "hello\xff", R"("[Wakeup event: ]\nhello\ufffd")"},
      {"member of another type is skipped", R"({"event":"dispatch","intent":5,"matrix_room_id":"!r"})",
       R"("[Dispatch] \nMatrix room: !r")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatStreamJSONMessage(c.raw), userLine(c.content));
  }
}

// All seven entries are present in a fixed order, empty when the event lacks the value. An intent
// wins over the comment, so "do it" is passed and not "/claude do it"; without an intent the
// comment takes its place.
TEST(AgentRouterTest, BuildsTheDispatchEnvironment) {
  using Env = std::vector<std::string>;
  EXPECT_EQ(dispatchEnvironment(R"({"event":"dispatch","intent":"do it","comment":"/claude do it","user":"ann",)"
                                R"("repo":"o/r","issue":42,"matrix_room_id":"!r:x","dispatcher_url":"http://d"})"),
            (Env{"DISPATCH_INTENT=do it", "DISPATCH_SENDER=ann", "DISPATCH_REPO=o/r", "DISPATCH_ISSUE=42",
                 "DISPATCH_SLOT=", "DISPATCH_MATRIX_ROOM_ID=!r:x", "DISPATCH_DISPATCHER_URL=http://d"}));
  // A chat message has no intent; a non-integer issue reads as 0.
  EXPECT_EQ(dispatchEnvironment(R"({"comment":"hello","event":"matrix_message","issue":1.5,"slot_name":"s-1"})"),
            (Env{"DISPATCH_INTENT=hello", "DISPATCH_SENDER=", "DISPATCH_REPO=", "DISPATCH_ISSUE=0", "DISPATCH_SLOT=s-1",
                 "DISPATCH_MATRIX_ROOM_ID=", "DISPATCH_DISPATCHER_URL="}));
}

// Collects the router's messages.
struct Messages {
  // Guards lines, because a failed command is reported while the test thread is already polling
  // get().
  std::mutex mu;
  std::vector<std::string> lines;
  ErrSink sink() {
    // Captures this, so the Messages object must outlive the router. As a fixture member it does:
    // the router is a local of the test body.
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

bool eventually(const std::function<bool()>& cond) {
  // Up to 1000 tries 10 ms apart, so about 10 s, with one last look after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A file that does not exist reads as an empty string, which is why runs() is 0 before the first
// command.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentRouterPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("brask-router");
    fifo_ = dir_ + "/events";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
  }
  // Opens the reading side without waiting for a writer.
  void openReader() {
    // Without O_NONBLOCK this open would block until a writer came. O_CLOEXEC keeps the started
    // commands from inheriting the reading end, which would make the pipe look read.
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }
  // Whatever the pipe holds right now.
  std::string readAvailable() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(reader_, buf, sizeof buf);
      // Zero means that no writer has the pipe open, and -1 that it is empty for now; either way
      // there is nothing more to take.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Fills the pipe's buffer so that the next write blocks.
  void fillPipe() {
    // A non-blocking open for writing fails when nobody reads, so openReader() must come first.
    // The loop ends when a write would block, and the data stays in the pipe after the close
    // because the reader is still open. The filler holds no newline and no brace, which the
    // stalled-reader test relies on.
    int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    std::string chunk(4096, 'x');
    while (::write(w, chunk.data(), chunk.size()) > 0) {
    }
    ::close(w);
  }
  // A command line that appends one line per run to a file and then waits
  // for `gate` to exist when it is not empty.
  std::string countingCommand(const std::string& gate = "") {
    // The line is written before the wait, so runs() == 1 says that the command has started, not
    // that it has ended.
    std::string cmd = "echo run >> " + dir_ + "/runs";
    if (!gate.empty()) cmd += "; while [ ! -e " + gate + " ]; do sleep 0.01; done";
    return cmd;
  }
  int runs() {
    std::string s = readFile(dir_ + "/runs");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  std::string dir_, fifo_;
  int reader_ = -1;
  Messages messages_;
};

TEST_F(AgentRouterPipeTest, TryWriteEventPipe) {
  EXPECT_FALSE(tryWriteEventPipe("", "{}"));
  EXPECT_FALSE(tryWriteEventPipe(dir_ + "/missing", "{}"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));  // never created
  EXPECT_FALSE(tryWriteEventPipe(fifo_, "{}"));              // nobody reads: fails at once
  openReader();
  const std::string raw = R"({"event":"dispatch","intent":"go"})";
  EXPECT_TRUE(tryWriteEventPipe(fifo_, raw));
  // The session receives the formatted line, not the raw event.
  EXPECT_EQ(readAvailable(), formatStreamJSONMessage(raw));
}

// The 300000-byte comment is larger than the usual 65536-byte Linux pipe buffer, so the write can
// finish only while the thread drains it.
TEST_F(AgentRouterPipeTest, ReaderThreadGetsALineLargerThanThePipeBuffer) {
  openReader();
  const std::string body =
      "{\"event\":\"issue_comment\",\"user\":\"u\",\"comment\":\"" + std::string(300000, 'c') + "\"}";
  std::string got;
  std::thread reader([&] {
    int flags = ::fcntl(reader_, F_GETFL);
    ::fcntl(reader_, F_SETFL, flags & ~O_NONBLOCK);
    char buf[65536];
    // End-of-file only means no writer has opened the pipe yet.
    for (int idle = 0; (got.empty() || got.back() != '\n') && idle < 10000;) {
      ssize_t n = ::read(reader_, buf, sizeof buf);
      if (n < 0) break;
      if (n == 0) {
        // Bounds the wait for a writer to 10000 tries of 1 ms, so a router that does not write
        // fails the test instead of hanging it.
        ++idle;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  dispatchRouter router({.eventPipe = fifo_, .onDispatch = countingCommand(), .err = messages_.sink()});
  router.route("issue_comment", body);
  // After the join, got can be read without a lock.
  reader.join();
  EXPECT_EQ(got, formatStreamJSONMessage(body));
  EXPECT_EQ(messages_.get(), std::vector<std::string>{});
}

TEST_F(AgentRouterPipeTest, DeliveredDispatchStartsNoCommand) {
  openReader();
  std::vector<std::string> ways;  // route() tells them on the calling thread
  dispatchRouter router({.eventPipe = fifo_,
                         .onDispatch = countingCommand(),
                         .err = messages_.sink(),
                         .onRouted = [&](std::string_view via) { ways.emplace_back(via); }});
  const std::string raw = R"({"event":"dispatch","intent":"go"})";
  router.route("dispatch", raw);
  EXPECT_EQ(readAvailable(), formatStreamJSONMessage(raw));
  EXPECT_FALSE(router.running());
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(ways, std::vector<std::string>{"pipe"});
}

TEST_F(AgentRouterPipeTest, UnreadPipeFallsBackToTheCommand) {
  std::vector<std::string> ways;
  dispatchRouter router({.eventPipe = fifo_,
                         .onDispatch = countingCommand(),
                         .err = messages_.sink(),
                         .onRouted = [&](std::string_view via) { ways.emplace_back(via); }});
  router.route("dispatch", R"({"event":"dispatch"})");
  // Waits for the command to end as well, since the matrix_message below would otherwise be
  // skipped as a second run.
  EXPECT_TRUE(eventually([&] { return runs() == 1 && !router.running(); }));
  router.route("push", R"({"event":"push"})");  // not a work request
  router.route("matrix_message", R"({"event":"matrix_message"})");
  EXPECT_TRUE(eventually([&] { return runs() == 2 && !router.running(); }));
  EXPECT_EQ(messages_.get(), std::vector<std::string>{});
  // The callback is told "none" for the push, which neither the pipe nor the command took.
  EXPECT_EQ(ways, (std::vector<std::string>{"on-dispatch", "none", "on-dispatch"}));
}

TEST_F(AgentRouterPipeTest, StalledReaderCostsABoundedWaitAndTheNextEventIsHandled) {
  openReader();
  fillPipe();
  const std::string gate = dir_ + "/gate";
  dispatchRouter router({.eventPipe = fifo_, .onDispatch = countingCommand(gate), .err = messages_.sink()});
  const std::string first = R"({"event":"dispatch","intent":"first"})";
  router.route("dispatch", first);
  // route() has given up on the pipe by the time it returns, and the event then goes to the
  // command.
  EXPECT_EQ(messages_.get(), std::vector<std::string>{kTimedOut});
  EXPECT_TRUE(eventually([&] { return runs() == 1; }));

  // The first write still holds the pipe; the next event waits its own
  // bounded time, then meets the running command.
  router.route("dispatch", R"({"event":"dispatch","intent":"second"})");
  EXPECT_EQ(messages_.get(),
            (std::vector<std::string>{kTimedOut, kTimedOut,
                                      "dispatch received but on-dispatch already running \xe2\x80\x94 skipping\n"}));

  // Once the session reads again, the stalled line arrives after the filler
  // and new events are delivered through the pipe.
  std::string got;
  // The filler has no newline, so the first one found ends the stalled line; find('{') below then
  // skips the filler in front of it.
  ASSERT_TRUE(eventually([&] {
    got += readAvailable();
    return got.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(got.substr(got.find('{')), formatStreamJSONMessage(first));
  const std::string third = R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})";
  router.route("action_run", third);
  // Nothing but the third line is here, so the second event's text was dropped and does not turn
  // up late.
  EXPECT_EQ(readAvailable(), formatStreamJSONMessage(third));
  EXPECT_EQ(messages_.get().size(), 3u);

  std::ofstream(gate).put('\n');
  EXPECT_TRUE(eventually([&] { return !router.running(); }));
  EXPECT_EQ(runs(), 1);
}

// Same fixture under another name. These tests set no eventPipe, so work requests go straight to
// the command.
class AgentRouterCommandTest : public AgentRouterPipeTest {};

TEST_F(AgentRouterCommandTest, CommandGetsEnvironmentInputAndOutputDescriptor) {
  const std::string out = dir_ + "/out";
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  // cat ends only at end of input, so the command finishes only if the router closes its standard
  // input after the body.
  const std::string cmd = "env | sort > " + dir_ + "/env; cat > " + dir_ + "/stdin; echo to-out; echo to-err >&2";
  // PATH is needed to find env, sort and cat. DISPATCH_REPO=stale checks that the event's value
  // replaces an inherited one and does not just join it.
  dispatchRouter router({.onDispatch = cmd,
                         .err = messages_.sink(),
                         .commandOutputFd = outFd,
                         .baseEnv = std::vector<std::string>{"PATH=/usr/bin:/bin", "KEEP=1", "DISPATCH_REPO=stale"}});
  const std::string raw =
      "{\"event\":\"dispatch\",\"comment\":\"/claude go\",\"user\":\"ann\",\"repo\":\"o/r\",\n"
      "\"issue\":7,\"dispatcher_url\":\"http://d:1\"}";
  router.route("dispatch", raw);
  // The stdin file shows that the command got going, and running() that it has ended; the files
  // are complete only then.
  ASSERT_TRUE(eventually([&] { return !router.running() && std::filesystem::exists(dir_ + "/stdin"); }));
  ::close(outFd);

  EXPECT_EQ(readFile(dir_ + "/stdin"), raw);
  const std::string env = readFile(dir_ + "/env");
  for (const char* want :
       {"DISPATCH_INTENT=/claude go\n", "DISPATCH_SENDER=ann\n", "DISPATCH_REPO=o/r\n", "DISPATCH_ISSUE=7\n",
        "DISPATCH_SLOT=\n", "DISPATCH_MATRIX_ROOM_ID=\n", "DISPATCH_DISPATCHER_URL=http://d:1\n", "KEEP=1\n"}) {
    // The wanted texts end in a newline, so "DISPATCH_ISSUE=7" would not match a value of 70.
    EXPECT_NE(env.find(want), std::string::npos) << want << " in\n" << env;
  }
  EXPECT_EQ(env.find("stale"), std::string::npos);
  EXPECT_EQ(readFile(out), "to-out\nto-err\n");
  EXPECT_EQ(messages_.get(), std::vector<std::string>{});
}

TEST_F(AgentRouterCommandTest, OneCommandAtATime) {
  const std::string gate = dir_ + "/gate";
  dispatchRouter router({.onDispatch = countingCommand(gate), .err = messages_.sink()});
  router.route("dispatch", R"({"event":"dispatch"})");
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  EXPECT_TRUE(router.running());
  router.route("matrix_message", R"({"event":"matrix_message"})");
  // Dispatches and chat messages share the single command, and the message names the event that
  // was skipped.
  EXPECT_EQ(messages_.get(), std::vector<std::string>{
                                 "matrix_message received but on-dispatch already running \xe2\x80\x94 skipping\n"});

  std::ofstream(gate).put('\n');
  ASSERT_TRUE(eventually([&] { return !router.running(); }));
  router.route("dispatch", R"({"event":"dispatch"})");  // skipped events are not replayed; new ones run
  EXPECT_TRUE(eventually([&] { return runs() == 2 && !router.running(); }));
  EXPECT_EQ(messages_.get().size(), 1u);
}

TEST_F(AgentRouterCommandTest, ReportsAFailedCommand) {
  dispatchRouter router({.onDispatch = "exit 3", .err = messages_.sink()});
  // The body is empty, so the event name passed to route() is what makes this a work request.
  router.route("dispatch", "{}");
  ASSERT_TRUE(eventually([&] { return !messages_.get().empty() && !router.running(); }));
  EXPECT_EQ(messages_.get(), std::vector<std::string>{"on-dispatch script failed: exit status 3\n"});
}

}  // namespace
}  // namespace brask::agent

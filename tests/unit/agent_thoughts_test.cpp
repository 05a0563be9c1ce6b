// The session thought stream: stripping terminal codes, the record built for
// each log line, following the log through a stepped writer, and /thoughts
// end to end through the real HTTP server and an httplib client.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/thoughts.h"
#include "support/process.h"

namespace brask::agent {
namespace {

using namespace std::chrono_literals;

TEST(AgentThoughts, LogPath) {
  EXPECT_EQ(thoughtLogPath("brask-slot-3"), "/tmp/claude-brask-slot-3.log");
  EXPECT_EQ(thoughtLogPath(""), "/tmp/claude-.log");
}

TEST(AgentThoughts, StripANSI) {
  struct Case {
    std::string in, want;
  };
  // Carriage returns go wherever they stand. ESC [ is dropped up to and including its final
  // letter, so "\x1b[1;31mred\x1b[0m" gives "red". Any other ESC takes just the next character
  // with it: "\x1b(B" leaves "B". A sequence cut off by the end of the text disappears.
  const Case cases[] = {
      {"plain text", "plain text"},    {"a\r\nb\r", "a\nb"},     {"\x1b[?25lhidden", "hidden"},
      {"\x1b[1;31mred\x1b[0m", "red"}, {"\x1b(B", "B"},          {"\x1b[K|", "|"},
      {"\x1b[>4;2m{}", "{}"},          {"tail\x1b", "tail"},     {"tail\x1b[", "tail"},
      {"tail\x1b[12;", "tail"},        {"\x1b\x1b[2Jx", "[2Jx"},  // the first ESC takes the second with it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripANSI(c.in), c.want);
  }
}

TEST(AgentThoughts, FormatThoughtEvent) {
  struct Case {
    std::string name, line;
    // No value means that the line yields no record, which differs from a record whose content is
    // null.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"init", R"({"type":"system","subtype":"init","session_id":"abc","tools":[]})",
       R"({"kind":"init","session_id":"abc"})"},
      {"init without session", R"({"type":"system","subtype":"init"})", R"({"kind":"init","session_id":""})"},
      {"other system line", R"({"type":"system","subtype":"compact"})", std::nullopt},
      {"assistant, content compacted and escaped",
       R"({"type":"assistant","message":{"role":"assistant","content":[ {"type":"text", "text":"a <b> & c"} ]}})",
       R"({"content":[{"type":"text","text":"a \u003cb\u003e \u0026 c"}],"kind":"assistant"})"},
      {"content bytes kept", R"({"type":"user","message":{"content":{"n":1.0,"s":"\u00e9\/ x"}}})",
       R"({"content":{"n":1.0,"s":"\u00e9\/ x"},"kind":"user"})"},
      {"line separators in content",
       "{\"type\":\"user\",\"message\":{\"content\":\"a\xe2\x80\xa8"
       "b\"}}",
       R"({"content":"a\u2028b","kind":"user"})"},
      {"invalid UTF-8 in content", "{\"type\":\"user\",\"message\":{\"content\":[\"a\xa2\xe2\x80\"]}}",
       R"({"content":["a\ufffd\ufffd\ufffd"],"kind":"user"})"},
      {"message without content", R"({"type":"assistant","message":{"role":"assistant"}})",
       R"({"content":null,"kind":"assistant"})"},
      {"escaped key, last duplicate wins",
       R"({"type":"assistant","message":{"content":1,"\u0063ontent":"x","contents":2}})",
       R"({"content":"x","kind":"assistant"})"},
      {"content of the line is not the message's", R"({"type":"user","content":"outer","message":{}})",
       R"({"content":null,"kind":"user"})"},
      {"assistant without message", R"({"type":"assistant","content":"x"})", std::nullopt},
      {"assistant with null message", R"({"type":"assistant","message":null})", std::nullopt},
      {"message not an object", R"({"type":"assistant","message":"hi"})", std::nullopt},
      {"tool without content", R"({"type":"tool","tool_use_id":"t1"})",
       R"({"content":null,"is_error":false,"kind":"tool_result","tool_use_id":"t1"})"},
      {"tool result", R"({"type":"tool","tool_use_id":"t<2>","is_error":true,"content":[{"a" : "&"}]})",
       R"({"content":[{"a":"\u0026"}],"is_error":true,"kind":"tool_result","tool_use_id":"t\u003c2\u003e"})"},
      {"result", R"({"type":"result","subtype":"success","result":"done\n","session_id":"abc"})",
       R"({"kind":"result","result":"done\n","subtype":"success"})"},
      {"unknown type", R"({"type":"stream_event","event":{}})", std::nullopt},
      {"no type", R"({"message":{"content":"x"}})", std::nullopt},
      {"member of the wrong type", R"({"type":"tool","is_error":"yes"})", std::nullopt},
      {"wrong type in an unused member", R"({"type":"result","result":"ok","session_id":7})", std::nullopt},
      {"not JSON", R"({"type":"result",)", std::nullopt},
      {"trailing text", R"({"type":"result"} x)", std::nullopt},
      {"not an object", R"(["type","result"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatThoughtEvent(c.line), c.want);
  }
}

// --- following the log ----------------------------------------------------------

// A writer whose every wait blocks until the test lets one through, so that
// each step() runs exactly one poll (or one retry of opening the log).
class SteppedWriter : public http::StreamWriter {
 public:
  bool write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // A false result is how the stream learns that its client has left; the data is not recorded
    // then.
    if (gone_) return false;
    out_ += data;
    return true;
  }
  bool flush() override {
    std::lock_guard lock(mu_);
    return !gone_;
  }
  bool stopping() const override {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Ignores the interval. The stream announces its wait, then parks until there is a permit or a
  // stop. Stop is tested first and returns true; otherwise one permit is used up and false tells
  // the stream to carry on.
  bool waitStop(std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return allowed_ > 0 || stop_; });
    if (stop_) return true;
    --allowed_;
    return false;
  }

  // Waits until the stream has reached its `n`th wait; false after 10 s.
  bool waitForWait(int n) {
    std::unique_lock lock(mu_);
    // waits_ only grows, so a wait reached before this call still counts.
    return cv_.wait_for(lock, 10s, [&] { return waits_ >= n; });
  }
  // Lets one wait end and returns once the stream waits again.
  bool step() {
    // The stream must be parked in wait number waits_ here, so call waitForWait() or step() first.
    // From wait 1, next is 2, and reaching it means that one whole poll has run. The inner scope
    // frees mu_, which waitForWait() locks again.
    int next;
    {
      std::lock_guard lock(mu_);
      ++allowed_;
      next = waits_ + 1;
    }
    cv_.notify_all();
    return waitForWait(next);
  }
  // The client goes away; the next wait lets the stream find out.
  void leave() {
    // The flag and the permit are set under one lock, so the stream wakes to a client that is
    // already gone.
    std::lock_guard lock(mu_);
    gone_ = true;
    ++allowed_;
    cv_.notify_all();
  }
  void shutDown() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  // Mutable so that the const stopping() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  int waits_ = 0;
  int allowed_ = 0;
  bool stop_ = false;
  bool gone_ = false;
};

void append(const std::string& path, const std::string& text) {
  // Creates the file if needed, and closes it on return, so the text is in the log before the next
  // step.
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

const std::string kInit = R"({"type":"system","subtype":"init","session_id":"abc"})";
const std::string kInitEvent = "data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n";
// One log line in two halves, so that tests can write it in two appends and look at the stream in
// between.
const std::string kResultHead = R"({"type":"result","subtype":"success",)";
const std::string kResultTail = R"("result":"all done"})";
const std::string kResultEvent = "data: {\"kind\":\"result\",\"result\":\"all done\",\"subtype\":\"success\"}\n\n";

class AgentThoughtsTail : public ::testing::Test {
 protected:
  void start() {
    // SteppedWriter ignores the intervals; the hour for keep-alives keeps them out of the exact
    // output comparisons.
    ThoughtOptions opts{.pollInterval = 1ms, .waitInterval = 1ms, .keepAliveInterval = 1h};
    // opts is copied into the lambda because the local is gone when start() returns.
    done = std::async(std::launch::async, [this, opts] { tailThoughts(w, path, opts); });
  }
  bool ended() { return done.wait_for(10s) == std::future_status::ready; }

  std::string path = testing::makeTempDir("brask-thoughts") + "/claude-slot.log";
  SteppedWriter w;
  // Must stay the last member. It is destroyed first, and the future of std::async waits for its
  // thread, which still uses w and path. The stream therefore has to be ended with leave() or
  // shutDown().
  std::future<void> done;
};

TEST_F(AgentThoughtsTail, WaitsThenStreamsCompleteLines) {
  start();
  ASSERT_TRUE(w.waitForWait(1));
  EXPECT_EQ(w.out(), ": waiting for session\n\n");
  // Each retry that finds no log sends another waiting comment, which also lets the stream notice
  // a lost client.
  ASSERT_TRUE(w.step());
  EXPECT_EQ(w.out(), ": waiting for session\n\n: waiting for session\n\n");

  // What the log already holds goes out first; only recognised lines count.
  append(path, kInit + "\n" + "not json\n" + "note: " + kInit + "\n" +
                   "\x1b[32m{\"type\":\"assistant\",\"message\":{\"content\":\"hi\"}}\x1b[0m\r\r\n" + "{\"type\":\n" +
                   kResultHead);
  // One step opens the log and reads all it holds. The plain text, the line with a prefix and the
  // broken JSON give nothing; the assistant line counts once its colour codes and carriage returns
  // are stripped; the half line at the end has no newline and is held back.
  ASSERT_TRUE(w.step());
  const std::string before = ": waiting for session\n\n: waiting for session\n\n: connected\n\n" + kInitEvent +
                             "data: {\"content\":\"hi\",\"kind\":\"assistant\"}\n\n";
  EXPECT_EQ(w.out(), before);

  // The half-written line stays held until its newline arrives.
  append(path, kResultTail);
  ASSERT_TRUE(w.step());
  EXPECT_EQ(w.out(), before);
  append(path, "\n");
  ASSERT_TRUE(w.step());
  EXPECT_EQ(w.out(), before + kResultEvent);
  // A poll that finds nothing new must not send anything again.
  ASSERT_TRUE(w.step());
  EXPECT_EQ(w.out(), before + kResultEvent);

  w.leave();
  EXPECT_TRUE(ended());
}

TEST_F(AgentThoughtsTail, ClientLeavingWhileWaitingEndsTheStream) {
  start();
  ASSERT_TRUE(w.waitForWait(1));
  w.leave();
  EXPECT_TRUE(ended());
  EXPECT_EQ(w.out(), ": waiting for session\n\n");
}

TEST_F(AgentThoughtsTail, ShutdownEndsTheStream) {
  // The log exists before the stream starts, so no waiting comment is expected, just ":
  // connected".
  append(path, kInit + "\n");
  start();
  ASSERT_TRUE(w.waitForWait(1));
  w.shutDown();
  EXPECT_TRUE(ended());
  EXPECT_EQ(w.out(), ": connected\n\n" + kInitEvent);
}

// A log another user planted (or points a link at) is never read: the
// stream says so once and goes on waiting; once the planted file is gone and
// the session writes its own, that one is followed.
TEST_F(AgentThoughtsTail, PlantedLogIsNamedOnceAndNeverRead) {
  // The link's target holds a valid init line, so following the link would show up as kInitEvent
  // in the output.
  const std::string secret = path + ".secret";
  append(secret, kInit + "\n");
  std::filesystem::create_symlink(secret, path);
  start();
  ASSERT_TRUE(w.waitForWait(1));
  ASSERT_TRUE(w.step());
  const std::string refused = ": not reading the log: " + path + " is a symbolic link\n\n: waiting for session\n\n" +
                              ": waiting for session\n\n";
  EXPECT_EQ(w.out(), refused);

  // Removes the link and not its target; the append below then creates a regular file at path.
  std::filesystem::remove(path);
  append(path, kInit + "\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "tests run as root";
  ASSERT_TRUE(w.step());
  EXPECT_EQ(w.out(), refused + ": waiting for session\n\n");  // a stranger's file: said once already

  // With the file owned by the process's own user again, the next retry accepts it.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_TRUE(w.step());
  EXPECT_EQ(w.out(), refused + ": waiting for session\n\n: connected\n\n" + kInitEvent);
  w.leave();
  EXPECT_TRUE(ended());
}

// --- /thoughts over HTTP --------------------------------------------------------

// What an httplib client has received of a stream so far.
struct Received {
  // Guards the members below while the client thread fills them and the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;

  // Waits until `pred(body)` holds; false after 10 s.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    // pred runs with mu held, so it must not lock it again.
    return cv.wait_for(lock, 10s, [&] { return pred(body); });
  }
  bool waitForText(const std::string& text) {
    return waitFor([&](const std::string& b) { return b.find(text) != std::string::npos; });
  }
};

// The stream's pieces, each without its blank-line end.
std::vector<std::string> pieces(const std::string& body) {
  std::vector<std::string> out;
  std::size_t start = 0, end;
  while ((end = body.find("\n\n", start)) != std::string::npos) {
    out.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  // A leftover without its blank line is marked and kept, so it ends up among the events and fails
  // their comparison.
  if (start < body.size()) out.push_back("unterminated: " + body.substr(start));
  return out;
}

TEST(AgentThoughtsServer, StreamsTheGrowingLogUntilShutdown) {
  const std::string path = testing::makeTempDir("brask-thoughts") + "/claude-slot.log";
  auto made = http::newServer();
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<http::Server> server = std::move(*made);
  const ThoughtOptions opts{.pollInterval = 5ms, .waitInterval = 10ms, .keepAliveInterval = 100ms};
  // path and opts are captured by reference and must live until serving has ended.
  server->handle("/thoughts", [&](const http::ServerRequest& req) { return serveThoughts(req, path, opts); });
  // Port 0 lets the system choose a free port, which the client then asks for through
  // server->port().
  auto bound = server->bind("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().message();
  auto serving = std::async(std::launch::async, [&] { return server->serve(); });

  Received got;
  auto reader = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(20, 0);
    // The two callbacks get the headers and then each chunk as it arrives, so the test can look at
    // the body while the response is still open.
    auto res = c.Get(
        "/thoughts",
        [&](const httplib::Response& r) {
          std::lock_guard lock(got.mu);
          got.status = r.status;
          for (const char* name : {"Content-Type", "Cache-Control", "X-Accel-Buffering"})
            got.headers.emplace_back(name, r.get_header_value(name));
          return true;
        },
        [&](const char* data, size_t n) {
          std::lock_guard lock(got.mu);
          got.body.append(data, n);
          got.cv.notify_all();
          return true;
        });
    // An empty string means that the response ended normally; otherwise this is the client's
    // error.
    return res ? std::string() : httplib::to_string(res.error());
  });

  EXPECT_TRUE(got.waitForText(": waiting for session\n\n"));
  append(path, kInit + "\n" + kResultHead);
  EXPECT_TRUE(got.waitForText(kInitEvent));
  // Keep-alives flow while the last line is still half written.
  EXPECT_TRUE(got.waitFor([](const std::string& b) { return b.find(": \n\n: \n\n") != std::string::npos; }));
  append(path, kResultTail + "\n");
  EXPECT_TRUE(got.waitForText(kResultEvent));

  // The stream has no end of its own here, so the shutdown has to end it within the 5 s.
  auto down = server->shutdown(5s);
  EXPECT_TRUE(down) << down.error().message();
  // Waits for the client thread, after which got can be read without its lock.
  EXPECT_EQ(reader.get(), "");
  auto served = serving.get();
  EXPECT_TRUE(served) << served.error().message();

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/event-stream"},
                             {"Cache-Control", "no-cache"},
                             {"X-Accel-Buffering", "no"},
                         }));

  // Waiting comments, then one ": connected", then the records in order with
  // only keep-alives between them.
  std::vector<std::string> events;
  int waiting = 0, connected = 0, keepAlives = 0;
  for (const std::string& p : pieces(got.body)) {
    if (p == ": waiting for session") {
      EXPECT_EQ(connected, 0) << "waiting after connected";
      ++waiting;
    } else if (p == ": connected") {
      ++connected;
    } else if (p == ": ") {
      EXPECT_EQ(connected, 1) << "keep-alive before connected";
      ++keepAlives;
    } else {
      // Puts back the blank line that pieces() cut off, so the text can be compared with the event
      // constants.
      events.push_back(p + "\n\n");
    }
  }
  EXPECT_GE(waiting, 1);
  EXPECT_EQ(connected, 1);
  // Two are certain, because the test waited above for two in a row.
  EXPECT_GE(keepAlives, 2);
  EXPECT_EQ(events, (std::vector<std::string>{kInitEvent, kResultEvent}));
}

}  // namespace
}  // namespace brask::agent

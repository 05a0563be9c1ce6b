// The dispatcher's relay of a slot's thought stream: the body decoder, and
// the relay against a slot served by our own HTTP server: events passed on
// whole with the bearer sent, refusals and failures told as notices, and the
// relay ending when the browser goes, the slot goes quiet or ends its
// stream, and at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/http.h"
#include "support/process.h"
#include "ui/thought_relay.h"

namespace brask::ui {
namespace {

using namespace std::chrono_literals;
using Framing = httpBodyDecoder::Framing;

TEST(UiRelayDecoder, Framings) {
  struct Case {
    const char* name;
    Framing framing;
    std::size_t length;
    std::string wire;
    std::string body;
    bool done;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"chunks", Framing::chunked, 0, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true},
      {"extensions and upper-case hex", Framing::chunked, 0, "A;name=v\r\n0123456789\r\n0\r\n\r\n", "0123456789", true},
      {"trailers", Framing::chunked, 0, "1\r\nx\r\n0\r\nX-T: 1\r\n\r\nafter", "x", true},
      {"bare line feeds", Framing::chunked, 0, "1\nx\n0\n\n", "x", true},
      {"open stream", Framing::chunked, 0, "3\r\nabc\r\n4\r\nde", "abcde", false},
      {"bad size", Framing::chunked, 0, "zz\r\n", "", false, true},
      {"no size", Framing::chunked, 0, ";x\r\n", "", false, true},
      {"bad chunk end", Framing::chunked, 0, "1\r\nxy", "x", false, true},
      {"size line too long", Framing::chunked, 0, "1;" + std::string(5000, 'e') + "\r\n", "", false, true},
      {"length", Framing::length, 4, "abcdef", "abcd", true},
      {"empty length", Framing::length, 0, "", "", true},
      {"until close", Framing::untilClose, 0, "all\r\n0\r\n\r\nof it", "all\r\n0\r\n\r\nof it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and split after every byte: the decoder keeps what it needs.
    for (bool split : {false, true}) {
      httpBodyDecoder d(c.framing, c.length);
      std::string out;
      bool ok = true;
      if (split) {
        for (char ch : c.wire) ok = ok && d.feed(std::string_view(&ch, 1), out).has_value();
      } else {
        ok = d.feed(c.wire, out).has_value();
      }
      EXPECT_EQ(!ok, c.fails) << "split " << split;
      if (!c.fails) {
        EXPECT_EQ(out, c.body) << "split " << split;
        EXPECT_EQ(d.done(), c.done) << "split " << split;
      }
    }
  }
}

// The browser's side of a relay: what was sent, and a switch that makes it
// go away; the server's shutdown flag.
class BrowserSide final : public http::StreamWriter {
 public:
  bool write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    got_.append(data);
    cv_.notify_all();
    return true;
  }
  bool flush() override {
    std::lock_guard lock(mu_);
    return !gone_;
  }
  bool stopping() const override { return stop_.load(); }
  bool waitStop(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return stop_.load(); });
  }
  void leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::string got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  bool gone_ = false;
  std::atomic<bool> stop_{false};
};

// A slot listener's /thoughts as the test scripts it: the pieces are written
// in order (a pause between them), then the stream is held open until the
// relay goes (end = false) or ended at once. relayLeft_ tells that the slot
// saw the relay go.
class FakeThoughts {
 public:
  FakeThoughts(std::vector<std::string> pieces, bool end, int status = 200, std::string type = "text/event-stream") {
    server_ = http::newServer().value();
    server_->handle("/thoughts", [=, this](const http::ServerRequest& req) {
      {
        std::lock_guard lock(mu_);
        authorization_ = req.header("Authorization");
      }
      http::ServerResponse r;
      r.status = status;
      r.headers = {{"Content-Type", type}};
      if (status != 200) return r;
      r.stream = [=, this](http::StreamWriter& w) {
        for (const auto& p : pieces) {
          if (!w.write(p) || !w.flush()) {
            relayLeft_ = true;
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
        if (end) return;
        while (w.flush() && !w.waitStop(20ms)) {
        }
        relayLeft_ = true;
      };
      return r;
    });
    EXPECT_TRUE(server_->bind("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~FakeThoughts() {
    (void)server_->shutdown(2s);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::atomic<bool> relayLeft_{false};

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::string authorization_;
};

const std::string kEvent1 = "data: {\"kind\":\"init\",\"session_id\":\"abc\"}\n\n";
const std::string kEvent2 = "data: {\"content\":\"<b>hi</b>\",\"kind\":\"assistant\"}\n\n";

struct Relay {
  BrowserSide browser;
  std::thread thread;
  std::atomic<bool> ended{false};
  Relay(const std::string& url, const std::string& auth, RelayOptions opts = {}) {
    thread = std::thread([=, this] {
      relayThoughts(browser, url, auth, opts);
      ended = true;
    });
  }
  ~Relay() {
    browser.stop();
    thread.join();
  }
  bool waitEnded(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ended;
  }
};

TEST(UiRelay, PassesEventsOnWholeWithTheBearer) {
  // The second event arrives in two pieces; the relay passes it on whole.
  FakeThoughts slot({": connected\n\n", kEvent1, kEvent2.substr(0, 10), kEvent2.substr(10)}, /*end=*/true);
  Relay relay(slot.url(), "Bearer tok");
  ASSERT_TRUE(relay.waitEnded());
  EXPECT_EQ(relay.browser.got(), "retry: 3000\n\nevent: relay\ndata: connected\n\n: connected\n\n" + kEvent1 + kEvent2 +
                                     "event: relay\ndata: the slot ended the stream\n\n");
  EXPECT_EQ(slot.authorization(), "Bearer tok");

  // Without a token, no Authorization header.
  FakeThoughts open({kEvent1}, true);
  Relay bare(open.url(), "");
  ASSERT_TRUE(bare.waitEnded());
  EXPECT_EQ(open.authorization(), "");
}

TEST(UiRelay, TellsWhyItCouldNotRelay) {
  const int closedPort = testing::freePort();
  struct Case {
    const char* name;
    std::unique_ptr<FakeThoughts> slot;
    std::string url;  // when no slot
    std::string notice;
  };
  std::vector<Case> cases;
  cases.push_back({"refused", std::make_unique<FakeThoughts>(std::vector<std::string>{}, true, 401), "",
                   "the slot answered HTTP 401"});
  cases.push_back({"not a stream",
                   std::make_unique<FakeThoughts>(std::vector<std::string>{"x"}, true, 200, "text/html"), "",
                   "the slot's answer is not an event stream"});
  cases.push_back({"half an event at the end",
                   std::make_unique<FakeThoughts>(std::vector<std::string>{kEvent1, "data: {\"kin"}, true), "",
                   "the slot ended the stream"});
  cases.push_back({"nobody listens", nullptr, "http://127.0.0.1:" + std::to_string(closedPort),
                   "cannot reach the slot: connect: Connection refused"});
  cases.push_back({"https", nullptr, "https://127.0.0.1:1", "only http:// slot URLs can be relayed"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(c.slot ? c.slot->url() : c.url, "");
    ASSERT_TRUE(relay.waitEnded());
    std::string got = relay.browser.got();
    EXPECT_TRUE(got.starts_with("retry: 3000\n\n")) << got;
    EXPECT_NE(got.find("event: relay\ndata: " + c.notice), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\n\n")) << got;
    // A half event is never passed on.
    EXPECT_EQ(got.find("{\"kin\n"), std::string::npos) << got;
  }
}

TEST(UiRelay, EndsWhenTheBrowserGoes) {
  FakeThoughts slot({kEvent1}, /*end=*/false);
  RelayOptions opts;
  opts.pollInterval = 20ms;
  Relay relay(slot.url(), "", opts);
  ASSERT_TRUE(relay.browser.waitFor(kEvent1));
  relay.browser.leave();
  ASSERT_TRUE(relay.waitEnded(5s));
  // The slot sees its client go too, so no stream is left behind.
  for (int i = 0; i < 250 && !slot.relayLeft_; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(slot.relayLeft_) << relay.browser.got();
}

TEST(UiRelay, EndsAtShutdownAndWhenTheSlotFallsSilent) {
  FakeThoughts slot({kEvent1}, /*end=*/false);
  {
    Relay relay(slot.url(), "");
    ASSERT_TRUE(relay.browser.waitFor(kEvent1));
    relay.browser.stop();
    EXPECT_TRUE(relay.waitEnded(5s));
  }
  RelayOptions opts;
  opts.idleTimeout = 1s;
  opts.pollInterval = 20ms;
  Relay quiet(slot.url(), "", opts);
  ASSERT_TRUE(quiet.waitEnded());
  EXPECT_TRUE(quiet.browser.got().ends_with(kEvent1 + "event: relay\ndata: the slot sent nothing for 1s\n\n"))
      << quiet.browser.got();
}

}  // namespace
}  // namespace brask::ui

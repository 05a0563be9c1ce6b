// The wakeup listener's handlers in-process: filters, the pending queue as
// /pending serves it, /healthz with and without a slot, wrong methods, the
// Matrix callback, and where slot detection puts the listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/wakeup.h"
#include "support/small_tmpfs.h"

namespace brask::agent {
namespace {

using namespace std::chrono_literals;

// Requests are built by hand and passed straight to a handler, so no socket is opened. The path
// does not choose the handler; each test does that by the method it calls.
http::ServerRequest request(std::string method, std::string path, std::string body = "") {
  http::ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// A listener whose WAKEUP lines, routed events and watched rooms are recorded.
struct Harness {
  // The callbacks capture this, so a Harness has to stay where it was built; its mutex member
  // already rules out copying and moving.
  explicit Harness(wakeupListener::Config cfg) {
    // The queue's clock reads now, which no test here moves, so nothing ages past kPendingTTL
    // during a test. The queue is shared with the listener so that a test can drain it without
    // going through /pending.
    pending = std::make_shared<pendingQueue>(kPendingTTL, [this] { return now; });
    listener = std::make_unique<wakeupListener>(
        std::move(cfg), pending,
        [this](std::string_view line) {
          // The three recording callbacks share this mutex, which keeps the vectors whole if they
          // are called from more than one thread. The tests read the vectors without it, after the
          // handler call has returned.
          std::lock_guard lock(mu);
          // Copied into a string, since the view need not outlive the callback.
          lines.emplace_back(line);
        },
        [this](std::string_view event, std::string_view raw) {
          std::lock_guard lock(mu);
          routed.emplace_back(event, raw);
        });
    // Registered before a test can post anything, so a room named by the very first event is
    // recorded too.
    listener->watchRooms([this](const std::string& room) {
      std::lock_guard lock(mu);
      rooms.push_back(room);
    });
  }

  // Declared ahead of the queue whose clock reads it, so it is set before the queue exists and
  // outlives it.
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<pendingQueue> pending;
  std::unique_ptr<wakeupListener> listener;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> routed;
  std::vector<std::string> rooms;
};

TEST(AgentWakeup, FiltersDecideWakeupLineAndRoute) {
  // The two filters are comma lists as a user would type them. routedEvent is compared only when
  // emitted is true, so the filtered cases leave it empty.
  struct Case {
    std::string name, events, workflows, body;
    bool emitted;
    std::string routedEvent;
  } cases[] = {
      {"no filter", "", "", R"({"event":"dispatch","intent":"x"})", true, "dispatch"},
      {"event in filter", "dispatch,action_run", "", R"({"event":"action_run"})", true, "action_run"},
      {"event not in filter", "dispatch", "", R"({"event":"action_run","workflow":"ci.yml"})", false, ""},
      {"workflow not in filter", "", "ci.yml", R"({"event":"action_run","workflow":"deploy.yml"})", false, ""},
      {"workflow in filter", "", " ci.yml , ", R"({"event":"action_run","workflow":"ci.yml"})", true, "action_run"},
      {"no workflow passes workflow filter", "", "ci.yml", R"({"event":"issue_comment"})", true, "issue_comment"},
      {"body not JSON", "", "", "not json\n{", true, ""},
      {"event of another type reads as empty", "", "", R"({"event":5,"workflow":"x"})", true, ""},
      {"empty event filter names filter nothing", " , ", "", R"({"event":"push"})", true, "push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so the recordings and the queue start empty. The list " ci.yml
    // , " parses to the one name ci.yml, while " , " parses to no names and so lets everything
    // through, like an empty filter.
    Harness h({"brask-slot-1", parseNameList(c.events), parseNameList(c.workflows)});
    auto resp = h.listener->HandleWakeup(request("POST", "/wakeup", c.body));
    // A filtered event gets the same 200 and empty body as an emitted one: the sender cannot tell
    // them apart.
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    if (c.emitted) {
      // The body goes out byte for byte, not re-encoded. For "not json\n{" the recorded text is
      // "WAKEUP not json\n{\n", with the inner line break kept.
      EXPECT_EQ(h.lines, std::vector<std::string>{"WAKEUP " + c.body + "\n"});
      // Must stop the case here on failure, as the next check indexes routed[0].
      ASSERT_EQ(h.routed.size(), 1u);
      EXPECT_EQ(h.routed[0], std::make_pair(c.routedEvent, c.body));
    } else {
      EXPECT_TRUE(h.lines.empty());
      EXPECT_TRUE(h.routed.empty());
    }
    // Filtered or not, every event is kept for a later session.
    EXPECT_EQ(h.pending->Drain(), std::vector<std::string>{c.body});
  }
}

// The event filter admits action_run alone, so both dispatch events are kept from the WAKEUP
// lines. The first still gets its room watched, which shows that rooms are picked up apart from
// the filter.
TEST(AgentWakeup, NamedRoomIsWatchedEvenWhenFilteredOut) {
  Harness h({"brask-slot-1", {"action_run"}, {}});
  h.listener->HandleWakeup(request("POST", "/wakeup", R"({"event":"dispatch","matrix_room_id":"!room:x"})"));
  h.listener->HandleWakeup(request("POST", "/wakeup", R"({"event":"dispatch","matrix_room_id":""})"));
  h.listener->HandleWakeup(request("POST", "/wakeup", R"({"event":"action_run"})"));
  // One entry from three events: the second names an empty room and the third none, and neither
  // may reach the callback.
  EXPECT_EQ(h.rooms, std::vector<std::string>{"!room:x"});
  EXPECT_EQ(h.lines, std::vector<std::string>{"WAKEUP {\"event\":\"action_run\"}\n"});
}

// matrix_message is not in the event filter, yet the message must reach the WAKEUP lines, the
// route and the pending queue alike.
TEST(AgentWakeup, MatrixMessagesBypassTheFilters) {
  Harness h({"brask-slot-1", {"dispatch"}, {"ci.yml"}});
  h.listener->OnMatrixMessage("!r:x", "@alice:x", "fix <b> & \"go\"");
  const std::string ev =
      R"({"comment":"fix \u003cb\u003e \u0026 \"go\"","event":"matrix_message","matrix_room_id":"!r:x",)"
      R"("matrix_source":true,"user":"@alice:x"})";
  EXPECT_EQ(h.lines, std::vector<std::string>{"WAKEUP " + ev + "\n"});
  ASSERT_EQ(h.routed.size(), 1u);
  EXPECT_EQ(h.routed[0], std::make_pair(std::string("matrix_message"), ev));
  EXPECT_EQ(h.pending->Drain(), std::vector<std::string>{ev});
}

TEST(AgentWakeup, PendingDrainsOnceThenAnswersEmpty) {
  Harness h({"brask-slot-1", {}, {}});
  h.listener->HandleWakeup(request("POST", "/wakeup", "{ \"event\" : \"dispatch\",\n \"intent\": \"a<b\" }"));
  h.listener->HandleWakeup(request("POST", "/wakeup", R"({"event":"push"})"));

  auto first = h.listener->HandlePending(request("GET", "/pending"));
  EXPECT_EQ(first.status, 200);
  // One array in order of arrival, closed by a line break.
  EXPECT_EQ(first.body, "[{\"event\":\"dispatch\",\"intent\":\"a\\u003cb\"},{\"event\":\"push\"}]\n");
  EXPECT_EQ(http::headerValue(first.headers, "Content-Type"), "application/json");

  auto second = h.listener->HandlePending(request("GET", "/pending"));
  EXPECT_EQ(second.status, 200);
  // An empty queue still answers with valid JSON, so a client can parse the body without a special
  // case.
  EXPECT_EQ(second.body, "[]\n");

  // A reader is now alive: events that arrive meanwhile are not stored.
  h.listener->HandleWakeup(request("POST", "/wakeup", R"({"event":"push"})"));
  EXPECT_EQ(h.listener->HandlePending(request("GET", "/pending")).body, "[]\n");
}

// Collects what a streamed answer writes.
class CollectingWriter final : public http::StreamWriter {
 public:
  // Takes whatever it is given and remembers the biggest single write, which tells an answer sent
  // in pieces from one sent whole.
  bool write(std::string_view data) override {
    got.append(data);
    largest = std::max(largest, data.size());
    return true;
  }
  bool flush() override { return true; }
  bool stopping() const override { return false; }
  // Returns at once instead of waiting, and agrees with stopping() that no stop was asked for.
  bool waitStop(std::chrono::milliseconds) override { return false; }
  std::string got;
  std::size_t largest = 0;
};

// Covers the other form of the /pending answer, where the body stays empty and a stream callback
// writes the content.
TEST(AgentWakeup, ALargePendingDrainIsStreamedInPieces) {
  Harness h({"brask-slot-1", {}, {}});
  // Control bytes are written six times over: the answer is far larger than
  // the queue, and goes out as it is written.
  const std::vector<std::string> events = {std::string(300 * 1024, '\x01'), R"({"event":"push"})"};
  // The first event alone grows from 300 * 1024 = 307200 bytes to 1843200 characters, at six for
  // each control byte.
  for (const auto& e : events) h.listener->HandleWakeup(request("POST", "/wakeup", e));
  auto r = h.listener->HandlePending(request("GET", "/pending"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "application/json");
  // Fatal on failure, because the callback is called a few lines below.
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.body, "");
  CollectingWriter w;
  r.stream(w);
  // The joined pieces must equal the answer rendered in one go, so nothing is lost, repeated or
  // reordered where one piece ends and the next begins.
  EXPECT_EQ(w.got, renderPendingAnswer(events));
  // Only an upper limit is pinned, so a piece may overshoot kPendingPiece within this margin.
  EXPECT_LE(w.largest, 2 * kPendingPiece + 64);
  // The streamed answer empties the queue as the plain one does, and a short answer comes back in
  // body again.
  EXPECT_EQ(h.listener->HandlePending(request("GET", "/pending")).body, "[]\n");
}

TEST(AgentWakeup, HealthzNamesTheSlotWhenKnown) {
  Harness named({"brask-slot-2", {}, {}});
  for (const char* method : {"GET", "POST"}) {
    auto r = named.listener->HandleHealthz(request(method, "/healthz"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"slot\":\"brask-slot-2\",\"status\":\"ok\"}\n");
    EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "application/json");
  }
  // Without a slot the answer is a bare 200: no JSON and no content type, rather than an object
  // with an empty slot name.
  Harness anonymous({"", {}, {}});
  auto r = anonymous.listener->HandleHealthz(request("GET", "/healthz"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "");
}

TEST(AgentWakeup, WrongMethodsAnswer405) {
  Harness h({"brask-slot-1", {}, {}});
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/wakeup"}, {"PUT", "/wakeup"}, {"POST", "/pending"}, {"DELETE", "/pending"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The request carries a well-formed event even with the wrong method, so the empty recordings
    // at the end show that a refused request has no effect.
    auto req = request(c.method, c.path, R"({"event":"dispatch"})");
    auto r = c.path == "/wakeup" ? h.listener->HandleWakeup(req) : h.listener->HandlePending(req);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
  }
  EXPECT_TRUE(h.lines.empty());
  EXPECT_TRUE(h.pending->Drain().empty());
}

TEST(AgentWakeup, NameLists) {
  // The input splits into five pieces; trimming, dropping the blank ones and merging the repeated
  // dispatch leave two names, joined in sorted order.
  EXPECT_EQ(joinNames(parseNameList(" dispatch, ,action_run ,dispatch,")), "action_run,dispatch");
  EXPECT_EQ(joinNames(parseNameList(", ,")), "");
  EXPECT_TRUE(parseNameList("").empty());
}

TEST(AgentWakeup, SlotDetectionFillsWhatWasNotGiven) {
  // The Given flags tell a value the user typed from a default that happens to be equal: port
  // 19999 gives way to the detected 20001 when portGiven is false, but stays when slot and port
  // are both given. The log path follows the final slot, so slot "mine" leads to
  // /tmp/wakeup-mine.log. A log file given as empty stays empty instead of falling back to that
  // path.
  struct Case {
    std::string name, wd, slot;
    int port;
    std::string logFile;
    bool slotGiven, portGiven, logFileGiven;
    wakeupTarget want;
  } cases[] = {
      {"detected",
       "/w/brask-slot-3/src",
       "",
       19999,
       "",
       false,
       false,
       false,
       {"brask-slot-3", 20001, "/tmp/wakeup-brask-slot-3.log"}},
      {"--slot alone keeps the detected port",
       "/w/brask-slot-3",
       "mine",
       19999,
       "",
       true,
       false,
       false,
       {"mine", 20001, "/tmp/wakeup-mine.log"}},
      {"--port alone keeps the detected slot",
       "/w/brask-slot-3",
       "",
       30000,
       "",
       false,
       true,
       false,
       {"brask-slot-3", 30000, "/tmp/wakeup-brask-slot-3.log"}},
      {"both given: no detection",
       "/w/brask-slot-3",
       "mine",
       19999,
       "",
       true,
       true,
       false,
       {"mine", 19999, "/tmp/wakeup-mine.log"}},
      {"--log-file given empty", "/w/brask-slot-3", "", 19999, "", false, false, true, {"brask-slot-3", 20001, ""}},
      {"--log-file given",
       "/w/brask-slot-3",
       "",
       19999,
       "/x/w.log",
       false,
       false,
       true,
       {"brask-slot-3", 20001, "/x/w.log"}},
      {"outside any slot", "/home/dev", "", 19999, "", false, false, false, {"", 19999, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    std::stringstream in, out, err;
    // The working directory comes from the case through this callback, so the result does not
    // depend on where the test binary runs.
    Context ctx{in,
                out,
                err,
                env,
                [] { return Result<std::string>("devbox"); },
                [&] { return Result<std::string>(c.wd); },
                systemNow};
    WakeupOptions o;
    o.slot = c.slot;
    o.port = c.port;
    o.logFile = c.logFile;
    o.slotGiven = c.slotGiven;
    o.portGiven = c.portGiven;
    o.logFileGiven = c.logFileGiven;
    wakeupTarget t = resolveWakeupTarget(ctx, o);
    EXPECT_EQ(t.slot, c.want.slot);
    EXPECT_EQ(t.port, c.want.port);
    EXPECT_EQ(t.logFile, c.want.logFile);
  }
}

// A full disk under the WAKEUP log: the failure is said once, the listener
// goes on, and lines are written again once there is room.
TEST(AgentWakeup, FullLogIsReportedOnceAndWritingResumes) {
  std::vector<std::string> said;
  ErrSink say = [&](std::string_view l) { said.emplace_back(l); };
  {
    SCOPED_TRACE("/dev/full");
    // On Linux each write to /dev/full fails with "no space left on device", so the failure path
    // runs without filling a real disk.
    int fd = ::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto sink = wakeupLogSink(fd, "/dev/full", say);
    // Three failed writes, one warning expected.
    for (int i = 0; i < 3; i++) sink("WAKEUP {}\n");
    ::close(fd);
    EXPECT_EQ(said, std::vector<std::string>{"warning: writing WAKEUP log failed: write /dev/full: no space left on "
                                             "device (the events stay in /pending; not reported again until a "
                                             "write succeeds)\n"});
  }
  testing::SmallTmpfs disk(16);
  // Mounting can need rights the test run lacks. The /dev/full part above has run by then, so only
  // the recovery part is skipped.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The new sink below starts with its own failure state, and said must start empty too, because
  // its messages are checked by index.
  said.clear();
  const std::string log = disk.path("wakeup.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto sink = wakeupLogSink(fd, log, say);
  sink("WAKEUP {\"n\":1}\n");
  disk.fill();
  // The page that holds the first line may still have room on a full tmpfs, so a short line could
  // fit. More than 8192 bytes overflow what is left of a 4096-byte page, and the part that does
  // fit uses it up, so the short line after it fails as well.
  const std::string big = "WAKEUP {\"n\":2,\"pad\":\"" + std::string(8192, 'x') + "\"}\n";
  sink(big);
  sink("WAKEUP {\"n\":3}\n");
  disk.unfill();
  sink("WAKEUP {\"n\":4}\n");
  ::close(fd);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_TRUE(said[0].starts_with("warning: writing WAKEUP log failed: write " + log + ": no space left on device"))
      << said[0];
  EXPECT_EQ(said[1], "WAKEUP log writable again; 2 line(s) not written\n");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // A line cut short by the full disk is ended before the next one.
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "WAKEUP {\"n\":1}");
  EXPECT_EQ(lines.back(), "WAKEUP {\"n\":4}");
  // Two lines if nothing of the long one was written, three if a cut part of it stands between the
  // first and the last.
  EXPECT_LE(lines.size(), 3u);
}

// The value of the sample written exactly as `series`, or -1.
double sample(const std::string& text, const std::string& series) {
  // The leading line break and trailing space make this a match on the whole series, so a longer
  // name that merely begins the same way is not taken for it.
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the line break, the series and the space; stod then stops at the end of the line.
  return std::stod(text.substr(at + series.size() + 2));
}

// Events by type (a type from outside counted as "other"), the pending
// queue's figures, and the WAKEUP sink's written and failed lines.
TEST(AgentWakeup, MetricsCountEventsQueueAndLines) {
  Harness h({});
  // The fourth body holds a quote and a brace that would break the label syntax if the type were
  // copied into the metrics. It and the body that is not JSON make up the two events counted as
  // "other".
  for (std::string body : {R"({"event":"dispatch"})", R"({"event":"dispatch"})", R"({"event":"stop"})",
                           R"({"event":"made-up\"} 1"})", "not json"})
    h.listener->HandleWakeup(request("POST", "/wakeup", body));
  h.listener->OnMatrixMessage("!r:x", "@u:x", "hello");
  auto& c = h.listener->counters();
  int fd = ::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto full = wakeupLogSink(
      fd, "/dev/full", [](std::string_view) {},
      [&c](bool written) { c.wakeupLines.with({written ? "written" : "failed"}).inc(); });
  full("WAKEUP {}\n");
  ::close(fd);

  auto m = h.listener->HandleMetrics(request("GET", "/metrics"));
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(http::headerValue(m.headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = m.body;
  EXPECT_EQ(sample(text, R"(brask_listener_events_received_total{event="dispatch"})"), 2);
  EXPECT_EQ(sample(text, R"(brask_listener_events_received_total{event="stop"})"), 1);
  EXPECT_EQ(sample(text, R"(brask_listener_events_received_total{event="other"})"), 2);
  EXPECT_EQ(sample(text, R"(brask_listener_events_received_total{event="matrix_message"})"), 1);
  // Five posted events and one Matrix message.
  EXPECT_EQ(sample(text, "brask_listener_pending_events"), 6);
  // A loose lower limit: the five posted bodies alone come to 20 + 20 + 16 + 24 + 8 = 88 bytes.
  EXPECT_GT(sample(text, "brask_listener_pending_bytes"), 60);
  EXPECT_EQ(sample(text, R"(brask_listener_wakeup_lines_total{outcome="failed"})"), 1);
  EXPECT_EQ(sample(text, "brask_listener_thought_observers"), 0);
  // Neither a made-up event type nor a user's name may show up in the metrics.
  EXPECT_EQ(text.find("made-up"), std::string::npos);
  EXPECT_EQ(text.find("@u:x"), std::string::npos);

  // Drained: the queue is empty, and what comes while the reader is live is
  // counted as not kept.
  h.listener->HandlePending(request("GET", "/pending"));
  h.listener->HandleWakeup(request("POST", "/wakeup", R"({"event":"dispatch"})"));
  const std::string after = h.listener->HandleMetrics(request("GET", "/metrics")).body;
  EXPECT_EQ(sample(after, "brask_listener_pending_events"), 0);
  EXPECT_EQ(sample(after, "brask_listener_pending_bytes"), 0);
  EXPECT_EQ(sample(after, R"(brask_listener_pending_dropped_total{reason="reader_live"})"), 1);
  // sample() gives -1 for a missing series, so this also requires the overflow series to be
  // written while it is still zero.
  EXPECT_EQ(sample(after, R"(brask_listener_pending_dropped_total{reason="overflow"})"), 0);
}

}  // namespace
}  // namespace brask::agent

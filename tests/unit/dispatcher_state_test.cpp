// The dispatcher's state file (bytes, restore across a restart, failures),
// the slot identity check and the Forgejo comment call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/text.h"
#include "fakes/fake_relay.h"
#include "fakes/fake_server.h"
#include "fakes/fake_slot.h"
#include "fakes/forgejo_api.h"
#include "support/golden.h"
#include "support/small_tmpfs.h"

namespace brask::dispatcher {
namespace {

using fakes::DispatcherRig;

const std::vector<fakes::SlotSpec> kTwo = {{"slot-a", "tok-a", ""}, {"slot-b", "", "!rb:x"}};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

http::ServerRequest post(std::string body) {
  http::ServerRequest r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

std::string summary(const slotState& s) {
  return fmt::format("{} {}#{} pr={} at={}", s.Status, s.AssignedRepo, s.AssignedIssue, s.OpenedPR,
                     timefmt::formatRFC3339Nano(s.AssignedAt));
}

// slot-a busy with o/r#5, slot-b free having opened #12, a Forgejo request
// and a chat request queued.
void buildBusyAndQueued(DispatcherRig& rig) {
  rig.d->HandleSlotOpenedPR(post(R"({"slot":"slot-b","pr":12})"));
  wakeupEvent e{.Event = "issue_comment", .Repo = "o/r", .Issue = 5, .Title = "T", .User = "alice"};
  rig.d->dispatchIssue("fix it", e);
  rig.slot("slot-b").setIdentity("bad");
  e.Issue = 9;
  e.Comment = "/claude q1 <b> & c";
  e.Branch = "feature";
  e.Status = "open";
  rig.d->handleIssueComment(e);
  rig.d->handleChatMessage("!ra:x", "@u:x", "!claude deploy the docs");
}

TEST(DispatcherState, FileBytesAfterAssignmentsAndQueue) {
  DispatcherRig rig(kTwo);
  buildBusyAndQueued(rig);
  testing::expectGolden("dispatcher/state_busy_queue.json", readFile(rig.stateFile));
}

TEST(DispatcherState, FileBytesWhenIdle) {
  DispatcherRig rig(kTwo);
  // A free report saves; a never-assigned slot shows the zero time.
  rig.d->HandleSlotFree(post(R"({"slot":"slot-a"})"));
  testing::expectGolden("dispatcher/state_idle.json", readFile(rig.stateFile));
}

TEST(DispatcherState, RestartRestoresBusySlotAndQueue) {
  DispatcherRig rig(kTwo);
  writeFile(rig.stateFile, testing::readGolden("dispatcher/state_busy_queue.json"));
  auto d = rig.restart();
  d->load();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"dispatcher: load: restored slot slot-a busy (issue=5 repo=o/r)",
                                                      "dispatcher: load: restored 2 queued items"}));
  auto slots = d->slotsSnapshot();
  EXPECT_EQ(summary(slots.at("slot-a")), "busy o/r#5 pr=0 at=2024-03-05T12:20:30.1234+02:00");
  EXPECT_EQ(summary(slots.at("slot-b")), "free #0 pr=12 at=0001-01-01T00:00:00Z");
  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "q1 <b> & c");
  EXPECT_EQ(queue[1].Evt.MatrixRoomID, "!ra:x");
  EXPECT_TRUE(queue[1].Evt.MatrixSource);

  // Loading writes nothing; the next save gives back the same bytes.
  std::filesystem::remove(rig.stateFile);
  d->save();
  EXPECT_EQ(readFile(rig.stateFile), testing::readGolden("dispatcher/state_busy_queue.json"));
}

TEST(DispatcherState, RestartFreesBusySlotAnsweringAnotherName) {
  DispatcherRig rig(kTwo);
  writeFile(rig.stateFile, testing::readGolden("dispatcher/state_busy_queue.json"));
  rig.slot("slot-a").setIdentity("slot-b");
  auto d = rig.restart();
  d->load();
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"dispatcher: load: slot slot-a was busy (issue=5) but healthz failed (identity "
                                      "mismatch: expected \"slot-a\", got \"slot-b\") — marking free",
                                      "dispatcher: load: restored 2 queued items"}));
  EXPECT_EQ(summary(d->slotsSnapshot().at("slot-a")), "free #0 pr=0 at=0001-01-01T00:00:00Z");
  EXPECT_EQ(d->queueSnapshot().size(), 2u);
}

TEST(DispatcherState, LoadEdgeCases) {
  DispatcherRig rig(kTwo);
  std::string queue;
  for (int i = 0; i < 25; ++i)
    queue +=
        fmt::format(R"({}{{"evt":{{"event":"issue_comment","repo":"o/r","issue":{}}},"intent":"i"}})", i ? "," : "", i);
  writeFile(rig.stateFile, R"({"slots":{"slot-zz":{"status":"busy","assigned_issue":3},)"
                           R"("slot-a":{"status":"free","opened_pr":42}},"queue":[)" +
                               queue + "]}");
  auto d = rig.restart();
  d->load();
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"dispatcher: load: ignoring state for unknown slot \"slot-zz\"",
                                                      "dispatcher: load: restored 25 queued items"}));
  EXPECT_EQ(summary(d->slotsSnapshot().at("slot-a")), "free #0 pr=42 at=0001-01-01T00:00:00Z");
  EXPECT_EQ(d->queueSnapshot().size(), 25u);

  // A file that does not decode restores nothing, not even its good parts.
  writeFile(rig.stateFile, R"({"slots":{"slot-a":{"status":"free","opened_pr":42}},"queue":5})");
  d = rig.restart();
  d->load();
  auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("dispatcher: load: unmarshal failed: ")) << lines[0];
  EXPECT_EQ(d->slotsSnapshot().at("slot-a").OpenedPR, 0);

  // No file: nothing restored, nothing said.
  std::filesystem::remove(rig.stateFile);
  d = rig.restart();
  d->load();
  EXPECT_TRUE(rig.log.take().empty());

  // Not a file at all: refused, naming it.
  std::filesystem::create_directory(rig.stateFile);
  d = rig.restart();
  auto refused = d->load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "state file " + rig.stateFile + ": " + rig.stateFile + " is not a regular file");
  EXPECT_TRUE(rig.log.take().empty());
}

// A state file another user made, or may write, would let them queue work
// for the next start: it is refused, and so is one reached through a link;
// a FIFO there never holds the start-up.
TEST(DispatcherState, LoadRefusesAFileOthersCouldHaveWritten) {
  DispatcherRig rig(kTwo);
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string why;  // after "state file PATH: PATH"
  } cases[] = {
      {"foreign",
       [](const std::string& p) {
         writeFile(p, "{}");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "tests run as root";
       },
       " is owned by uid 65534, not by this user (uid " + me + ")"},
      {"open",
       [](const std::string& p) {
         writeFile(p, "{}");
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       " is writable by others (mode 0666)"},
      {"link",
       [&](const std::string& p) {
         writeFile(rig.dir + "/elsewhere.json", "{}");
         std::filesystem::create_symlink(rig.dir + "/elsewhere.json", p);
       },
       " is a symbolic link"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rig.stateFile);
    c.plant(rig.stateFile);
    auto d = rig.restart();
    auto r = d->load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "state file " + rig.stateFile + ": " + rig.stateFile + c.why);
  }
}

TEST(DispatcherState, EmptyPathDisablesPersistence) {
  DispatcherRig rig(kTwo);
  fakes::LogCapture log;
  DispatcherOptions opts;
  opts.logger = &log.logger();
  auto d = NewDispatcher("o/r", "", "", "", rig.configs,
                         std::make_shared<fakes::FakeCommenter>(rig.comments, "default"), "", opts);
  d->load();
  d->HandleSlotFree(post(R"({"slot":"slot-a"})"));
  d->save();
  d->waitTasks();
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir));
  EXPECT_EQ(log.take(), std::vector<std::string>{"dispatcher: slot slot-a marked free"});
}

// What another user plants beside the state file under the temporary name
// a save used to write (a link to a victim, a file they may write) is never
// opened: the save writes a file of a fresh name and the state file stays
// this user's, with its own mode.
TEST(DispatcherState, PlantedTemporaryFilesAreNeverUsed) {
  DispatcherRig rig(kTwo);
  rig.d->save();
  const std::string victim = rig.dir + "/victim";
  writeFile(victim, "precious");
  std::filesystem::create_symlink(victim, rig.stateFile + ".tmp");
  writeFile(rig.stateFile + ".tmp-AAAAAA", "");
  ASSERT_EQ(::chown((rig.stateFile + ".tmp-AAAAAA").c_str(), 65534, 65534), 0) << "tests run as root";
  ASSERT_EQ(::chmod((rig.stateFile + ".tmp-AAAAAA").c_str(), 0666), 0);
  rig.log.take();

  rig.d->HandleSlotOpenedPR(post(R"({"slot":"slot-a","pr":7})"));
  EXPECT_EQ(rig.log.take(), (std::vector<std::string>{"dispatcher: slot slot-a recorded opened PR #7"}));
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(rig.stateFile + ".tmp-AAAAAA"), "");
  auto st = decodeState(readFile(rig.stateFile));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Slots.at("slot-a").OpenedPR, 7);
  struct stat info {};
  ASSERT_EQ(::lstat(rig.stateFile.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // And the next start takes it.
  auto d = rig.restart();
  EXPECT_TRUE(d->load());
  EXPECT_EQ(d->slotsSnapshot().at("slot-a").OpenedPR, 7);
}

// A full disk under the state file: the failed save is logged, the service
// goes on from memory, the file keeps the last state that was saved, and
// saving works again once there is room.
TEST(DispatcherState, FullDiskIsLoggedAndSavingResumes) {
  testing::SmallTmpfs disk(16);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  DispatcherRig rig(kTwo);
  rig.stateFile = disk.path("state.json");
  rig.d = rig.restart();
  rig.d->dispatchIssue("fix it", {.Event = "issue_comment", .Repo = "o/r", .Issue = 5});
  std::string busy;
  for (const auto& [name, slot] : rig.d->slotsSnapshot())
    if (slot.Status == "busy") busy = name;
  ASSERT_FALSE(busy.empty());
  const std::string saved = readFile(rig.stateFile);
  rig.log.take();

  disk.fill();
  EXPECT_EQ(rig.d->HandleSlotFree(post(R"({"slot":")" + busy + R"("})")).status, 200);
  rig.d->waitTasks();
  auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("dispatcher: save: write failed: write " + rig.stateFile + ".tmp-")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": no space left on device")) << lines[0];
  EXPECT_EQ(lines[1], "dispatcher: slot " + busy + " marked free");
  // Nothing is left behind beside the state file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(disk.dir())) files++;
  EXPECT_EQ(files, 2u);  // the state file and the filler
  EXPECT_EQ(readFile(rig.stateFile), saved);
  EXPECT_EQ(rig.d->slotsSnapshot().at(busy).Status, "free");

  disk.unfill();
  rig.d->HandleSlotOpenedPR(post(R"({"slot":")" + busy + R"(","pr":3})"));
  auto st = decodeState(readFile(rig.stateFile));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Slots.at(busy).Status, "free");
  EXPECT_EQ(st->Slots.at(busy).OpenedPR, 3);
}

TEST(DispatcherState, SlotIdentityCheck) {
  DispatcherRig rig({{"slot-a", "", ""}});
  auto slot = rig.d->slotsSnapshot().at("slot-a");
  struct IdCase {
    int status;
    std::string body;
    std::string want;  // "" passes
  };
  const std::vector<IdCase> cases = {
      {200, R"({"slot":"slot-a"})", ""},
      {200, "", ""},
      {200, "{}", ""},
      {200, R"({"slot":""})", ""},
      {200, "not json", ""},
      {200, R"({"slot":"slot-b"})", "identity mismatch: expected \"slot-a\", got \"slot-b\""},
      {500, R"({"slot":"slot-a"})", "healthz returned 500"},
      {201, R"({"slot":"slot-a"})", "healthz returned 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    rig.slot("slot-a").setHealthz(c.status, c.body);
    auto r = rig.d->verifySlotIdentity(slot);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want);
  }
  rig.slot("slot-a").stop();
  auto r = rig.d->verifySlotIdentity(slot);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("healthz unreachable: Get \"" + slot.Config.URL + "/healthz\": "))
      << r.error().message();
}

TEST(DispatcherState, DuplicateSlotNamesKeepTheLater) {
  auto d = NewDispatcher("o/r", "", "", "", {{"slot-a", "http://one", "", ""}, {"slot-a", "http://two", "", ""}},
                         nullptr, "");
  auto slots = d->slotsSnapshot();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots.at("slot-a").Config.URL, "http://two");
}

TEST(DispatcherComment, ForgejoCall) {
  fakes::FakeRelay forgejo;
  HTTPCommenter c(forgejo.url(), "t0k", http::newClient({.timeout = std::chrono::seconds(10)}));
  ASSERT_TRUE(c.PostComment("o/r", 42, "hi <x>"));
  ASSERT_TRUE(c.PostComment("my org/r#1", 1, "x"));
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/r/issues/42/comments");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "token t0k");
  EXPECT_EQ(reqs[0].body, R"({"body":"hi \u003cx\u003e"})");
  EXPECT_EQ(reqs[1].path, "/api/v1/repos/my%20org/r%231/issues/1/comments");
  EXPECT_EQ(c.author(), "");  // an answer that names no user teaches nothing

  forgejo.respond(404, "  not found\n");
  auto r = c.PostComment("o/r", 42, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Forgejo returned HTTP 404: not found");

  // Only owner/name may reach the URL path.
  for (std::string bad : {"o/r/x", "../o", "o/..", "./r", "/r", "o/", "noslash", ""}) {
    SCOPED_TRACE(bad);
    auto e = c.PostComment(bad, 1, "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "invalid repository " + text::quote(bad));
  }
  EXPECT_EQ(forgejo.requests().size(), 3u);
}

TEST(DispatcherComment, SlotTokenOrDefault) {
  fakes::FakeRelay forgejo;
  fakes::FakeSlot a("slot-a");
  fakes::FakeSlot b("slot-b");
  fakes::LogCapture log;
  DispatcherOptions opts;
  opts.logger = &log.logger();
  auto d = NewDispatcher("o/r", "", "", "", {{"slot-a", a.url(), "tok-a", ""}, {"slot-b", b.url(), "", ""}},
                         std::make_shared<HTTPCommenter>(forgejo.url(), "tok-default",
                                                         http::newClient({.timeout = std::chrono::seconds(10)})),
                         "", opts);
  wakeupEvent e{.Event = "issue_comment", .Repo = "o/r", .Issue = 1};
  d->dispatchIssue("one", e);  // slot-a, its own token
  e.Issue = 2;
  d->dispatchIssue("two", e);  // slot-b, no token of its own
  e.Issue = 3;
  d->dispatchIssue("three", e);  // queued: the default
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-a");
  EXPECT_EQ(reqs[1].header("Authorization"), "token tok-default");
  EXPECT_EQ(reqs[2].header("Authorization"), "token tok-default");
  EXPECT_EQ(reqs[2].path, "/api/v1/repos/o/r/issues/3/comments");
}

// Forgejo sends a webhook for the dispatcher's own acknowledgements too; one
// that quotes an intent holding "/claude stop" must not stop the slot.
TEST(DispatcherComment, OwnAccountsAreLearntFromCreatedComments) {
  fakes::FakeServer forgejo;
  fakes::ForgejoAPICheck apiCheck{forgejo};
  forgejo.setDefault([](const fakes::FakeRequest& r) {
    std::string login = r.header("Authorization") == "token tok-a" ? "bot-a" : "bot-default";
    return fakes::FakeAnswer::json(201, R"({"id":1,"body":"x","user":{"id":3,"login":")" + login + R"("}})");
  });
  fakes::FakeSlot a("slot-a");
  fakes::LogCapture log;
  DispatcherOptions opts;
  opts.logger = &log.logger();
  auto d = NewDispatcher("o/r", "", "", "", {{"slot-a", a.url(), "tok-a", ""}},
                         std::make_shared<HTTPCommenter>(forgejo.url(), "tok-default",
                                                         http::newClient({.timeout = std::chrono::seconds(10)})),
                         "", opts);
  auto comment = [&](std::string user, std::string text) {
    d->handleIssueComment({.Event = "issue_comment", .Repo = "o/r", .Issue = 5, .User = user, .Comment = text});
  };
  auto status = [&] { return d->slotsSnapshot().at("slot-a").Status; };

  comment("alice", "/claude /claude stop");  // assigned; acknowledged under slot-a's token
  ASSERT_EQ(status(), "busy");
  log.take();
  comment("bot-a", "Picked up by **slot-a** — I'll get started on: /claude stop");
  EXPECT_EQ(status(), "busy");
  EXPECT_EQ(log.take(), std::vector<std::string>{"dispatcher: ignoring issue_comment from bot user \"bot-a\""});
  EXPECT_EQ(a.wakeups().size(), 1u);  // no stop message

  // The default account is learnt from the stop acknowledgement it posts.
  comment("bot-default", "/claude look again");  // not yet known: an ordinary request
  EXPECT_EQ(a.wakeups().size(), 2u);
  comment("alice", "/claude stop");
  ASSERT_EQ(status(), "free");
  log.take();
  comment("bot-default", "/claude look again");
  EXPECT_EQ(status(), "free");
  EXPECT_EQ(log.take(), std::vector<std::string>{"dispatcher: ignoring issue_comment from bot user \"bot-default\""});
  comment("alice", "/claude look again");  // everyone else is routed as before
  EXPECT_EQ(status(), "busy");
  EXPECT_EQ(forgejo.requests().size(), 4u);  // the comments only: learning costs no call
}

}  // namespace
}  // namespace brask::dispatcher

// The relay and dispatcher client and the four one-shot agent commands,
// against recording fakes on 127.0.0.1.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/relay_cmd.h"
#include "cli/command.h"
#include "fakes/fake_relay.h"
#include "message/relay.h"

namespace brask::agent {
namespace {

using fakes::FakeRelay;
using message::agentRegistration;
using message::lanIP;
using message::netInterface;
using message::pickLanIP;
using message::systemInterfaces;

// A context whose host name names no slot and whose working directory is /,
// so slot detection fails unless BRASK_SLOT is set.
struct TestContext {
  // Members are initialised in declaration order, so the streams and env must stay above ctx,
  // which is built from them.
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  Context ctx{in,
              out,
              err,
              env,
              [] { return Result<std::string>("workstation"); },
              [] { return Result<std::string>("/"); },
              systemNow};
};

// The closing "current path: /" comes from the working directory that TestContext hands out, so
// the two have to change together.
const std::string kNoSlotError =
    "--slot not set and could not auto-detect from path: not inside a brask-slot-N or "
    "kube-slot-N worktree (current path: /)";

// A URL on which nothing listens: a fake's port after the fake has gone.
std::string closedURL() {
  FakeRelay gone;
  // The returned string is built before gone is destroyed, so it names a port that was really
  // bound and has since been released.
  return gone.url();
}

TEST(AgentRelayRegistration, BodyMembersAndOrder) {
  struct Case {
    const char* name;
    agentRegistration reg;
    const char* want;
  } cases[] = {
      {"issue only",
       {"tenvik/brask", 144, "", "http://10.0.0.5:19999/wakeup"},
       R"({"repo":"tenvik/brask","issue":144,"url":"http://10.0.0.5:19999/wakeup"})"},
      {"branch only",
       {"o/r", 0, "main", "http://h/wakeup"},
       R"({"repo":"o/r","branch":"main","url":"http://h/wakeup"})"},
      {"both", {"o/r", 7, "feat", "u"}, R"({"repo":"o/r","issue":7,"branch":"feat","url":"u"})"},
      {"wildcard", {"o/r", 0, "", "http://h/a?b&c"}, R"({"repo":"o/r","url":"http://h/a?b\u0026c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reg.toJSON(), c.want);
  }
}

TEST(AgentRelayRegister, RunSendsAndReports) {
  struct Case {
    const char* name;
    bool deregister;
    // The initialisers run in the order relay, repo, issue, branch, all, url, so the first case
    // registers issue 144 with no branch.
    RelayOptions opts;  // relay filled in with the fake's URL
    int status;
    const char* answer;
    const char* wantErr;   // "" for success
    // Together with wantErr this separates two kinds of failure: an error with an empty wantBody
    // was found in the options before sending, while an error with a body came from the relay's
    // answer, as in the 409 case.
    const char* wantBody;  // "" when nothing may be sent
  } cases[] = {
      {"register issue",
       false,
       {"", "tenvik/brask", 144, "", false, "http://h:1/wakeup"},
       200,
       "",
       "",
       R"({"repo":"tenvik/brask","issue":144,"url":"http://h:1/wakeup"})"},
      {"register issue and branch",
       false,
       {"", "o/r", 3, "main", false, "http://h/w"},
       201,
       "",
       "",
       R"({"repo":"o/r","issue":3,"branch":"main","url":"http://h/w"})"},
      {"relay 204 is success",
       false,
       {"", "o/r", 0, "main", false, "http://h/w"},
       204,
       "",
       "",
       R"({"repo":"o/r","branch":"main","url":"http://h/w"})"},
      {"relay 409",
       false,
       {"", "o/r", 5, "", false, "http://h/w"},
       409,
       "already registered",
       "registering: relay returned HTTP 409: already registered",
       R"({"repo":"o/r","issue":5,"url":"http://h/w"})"},
      {"all is no substitute",
       false,
       {"", "o/r", 0, "", true, "http://h/w"},
       200,
       "",
       "one of --issue or --branch is required",
       ""},
      {"register without url", false, {"", "o/r", 1, "", false, ""}, 200, "", "--url is required for register", ""},
      {"deregister",
       true,
       {"", "o/r", 9, "", false, "http://h/w"},
       200,
       "",
       "",
       R"({"repo":"o/r","issue":9,"url":"http://h/w"})"},
      {"deregister without url", true, {"", "o/r", 0, "b", false, ""}, 200, "", "--url is required for deregister", ""},
      {"deregister refused",
       true,
       {"", "o/r", 0, "b", false, "http://h/w"},
       500,
       "boom\n",
       "deregistering: relay returned HTTP 500: boom\n",
       R"({"repo":"o/r","branch":"b","url":"http://h/w"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.respond(c.status, c.answer);
    TestContext t;
    c.opts.relay = relay.url();
    auto r = c.deregister ? runDeregister(t.ctx, c.opts) : runRegister(t.ctx, c.opts);
    auto reqs = relay.requests();
    if (*c.wantErr) {
      ASSERT_FALSE(r);
      // The relay's own text is kept as sent, newline included: status 500 with "boom\n" ends the
      // message in "HTTP 500: boom\n".
      EXPECT_EQ(r.error().message(), c.wantErr);
      EXPECT_EQ(t.out.str(), "");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(t.out.str(), std::string(c.deregister ? "deregistered" : "registered") + ": relay=" + relay.url() +
                                 " repo=" + c.opts.repo + " url=" + c.opts.url + "\n");
    }
    if (!*c.wantBody) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    // ASSERT and not EXPECT, because the next lines index reqs[0].
    ASSERT_EQ(reqs.size(), 1u);
    // Both commands use the same path and body format, so the method alone tells the relay which
    // one is meant.
    EXPECT_EQ(reqs[0].method, c.deregister ? "DELETE" : "POST");
    EXPECT_EQ(reqs[0].path, "/register");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, c.wantBody);
  }
}

// An unreachable relay gets the same "registering: " prefix as a refusal, then the method and the
// quoted URL. What follows is the transport's own text, so only the start is compared.
TEST(AgentRelayRegister, UnreachableRelayWrapsTransportError) {
  TestContext t;
  RelayOptions opts{closedURL(), "o/r", 1, "", false, "http://h/w"};
  auto r = runRegister(t.ctx, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("registering: Post \"" + opts.relay + "/register\": "))
      << r.error().message();
}

// The commands as the command line builds them: defaults and flag names.
Result<void> runCommandLine(TestContext& t, std::unique_ptr<cli::Command> cmd, const cli::Args& args) {
  // Builds the nesting root, agent, command, so args must begin with "agent" and leave out the
  // program name. Ownership moves up the tree with each add(), and the tree is gone on return;
  // results are read through t and the fake.
  cli::Command root("brask", "KLAV brask monorepo toolkit");
  auto agent = std::make_unique<cli::Command>("agent", "Agent session utilities (relay registration, wakeup listener)");
  agent->add(std::move(cmd));
  root.add(std::move(agent));
  return cli::execute(root, t.ctx, args);
}

TEST(AgentRelayCommands, RegisterFlagsAndDefaults) {
  FakeRelay relay;
  TestContext t;
  // No --repo is passed, so the default has to fill it in, and the two stray words at the end must
  // not make the command fail.
  auto r = runCommandLine(t, makeRegisterCommand(),
                          {"agent", "register", "--relay", relay.url(), "--issue", "144", "--url",
                           "http://10.1.2.3:20001/wakeup", "extra", "args"});
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Built from the site constant, so the test still holds at a site with another default repo.
  EXPECT_EQ(reqs[0].body, std::string(R"({"repo":")") + site::kDefaultRepo +
                              R"(","issue":144,"url":"http://10.1.2.3:20001/wakeup"})");

  auto cmd = makeDeregisterCommand();
  EXPECT_EQ(cmd->use, "deregister");
  EXPECT_EQ(cmd->shortDesc, "Deregister a wakeup URL from the relay (one-shot)");
  ASSERT_NE(cmd->flags().find("relay"), nullptr);
  EXPECT_EQ(cmd->flags().find("relay")->defValue, site::kRelayURL);
  for (const char* name : {"repo", "issue", "branch", "all", "url"})
    EXPECT_NE(cmd->flags().find(name), nullptr) << name;
}

TEST(AgentRelayCommands, DoneAndOpenedPRFromCommandLine) {
  FakeRelay dispatcher;
  // Both commands share this context and one dispatcher, so the output and the request list below
  // hold two entries in the order of the runs.
  TestContext t;
  ASSERT_TRUE(runCommandLine(t, makeDoneCommand(),
                             {"agent", "done", "--slot", "kube-slot-2", "--dispatcher-url", dispatcher.url()}));
  ASSERT_TRUE(
      runCommandLine(t, makeOpenedPRCommand(),
                     {"agent", "opened-pr", "180", "--slot", "kube-slot-2", "--dispatcher-url", dispatcher.url()}));
  EXPECT_EQ(t.out.str(), "slot kube-slot-2 marked free\nslot kube-slot-2 recorded opened PR #180\n");
  auto reqs = dispatcher.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/slot/free");
  EXPECT_EQ(reqs[1].path, "/slot/opened-pr");

  auto cmd = makeOpenedPRCommand();
  EXPECT_EQ(cmd->use, "opened-pr <pr>");
  EXPECT_EQ(cmd->flags().find("dispatcher-url")->defValue, "http://127.0.0.1:18081");
  // This context offers no slot, yet the error is about the number of arguments: the count is
  // checked before the slot is looked up.
  TestContext t2;
  auto r = runCommandLine(t2, makeOpenedPRCommand(), {"agent", "opened-pr"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accepts 1 arg(s), received 0");
}

// Covers the slot given by flag alone, by BRASK_SLOT alone, and by neither, which fails because
// TestContext's path holds no slot name.
TEST(AgentRelayDispatcher, Done) {
  struct Case {
    const char* name;
    const char* slotFlag;
    const char* envSlot;  // BRASK_SLOT, nullptr when unset
    // Appended to the fake's URL. The command joins URL and path without tidying slashes, so "/"
    // arrives as "//slot/free".
    const char* urlSuffix;
    int status;
    const char* answer;
    const char* wantSlot;  // the slot sent; "" when nothing may be sent
    const char* wantPath;
    const char* wantErr;
  } cases[] = {
      {"slot flag", "brask-slot-3", nullptr, "", 200, "", "brask-slot-3", "/slot/free", ""},
      {"slot from BRASK_SLOT", "", "brask-slot-4", "", 200, "", "brask-slot-4", "/slot/free", ""},
      {"trailing slash kept", "s", nullptr, "/", 200, "", "s", "//slot/free", ""},
      {"no slot anywhere", "", nullptr, "", 200, "", "", "", kNoSlotError.c_str()},
      {"dispatcher refuses", "s", nullptr, "", 404, "unknown slot \"s\"\n", "s", "/slot/free",
       "notifying dispatcher: HTTP 404: unknown slot \"s\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay dispatcher;
    dispatcher.respond(c.status, c.answer);
    TestContext t;
    // A null entry leaves the variable unset altogether, which is not the same as setting it to an
    // empty value.
    if (c.envSlot) t.env.set("BRASK_SLOT", c.envSlot);
    auto r = runDone(t.ctx, {c.slotFlag, dispatcher.url() + c.urlSuffix});
    if (*c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
      EXPECT_EQ(t.out.str(), "");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(t.out.str(), std::string("slot ") + c.wantSlot + " marked free\n");
    }
    auto reqs = dispatcher.requests();
    if (!*c.wantSlot) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.wantPath);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, std::string(R"({"slot":")") + c.wantSlot + "\"}");
  }
}

TEST(AgentRelayDispatcher, OpenedPR) {
  struct Case {
    const char* name;
    const char* slotFlag;
    // The PR number as typed. Leading space, a sign and a 0x prefix are accepted, and reading
    // stops at the first character that does not fit: "180x" gives 180 and " +0x1F" gives 1 * 16 +
    // 15 = 31. Zero, negative, non-numeric and overflowing input share one message that quotes the
    // argument.
    const char* arg;
    int status;
    const char* answer;
    const char* wantBody;  // "" when nothing may be sent
    // The slot is looked up before the number is read, so "abc" without a slot reports the slot. A
    // refusal comes back without the "notifying dispatcher: " prefix that runDone puts in front of
    // it.
    const char* wantErr;
  } cases[] = {
      {"plain", "s1", "180", 200, "", R"({"pr":180,"slot":"s1"})", ""},
      {"trailing text ignored", "s1", "180x", 200, "", R"({"pr":180,"slot":"s1"})", ""},
      {"space, sign and hex", "s1", " +0x1F", 200, "", R"({"pr":31,"slot":"s1"})", ""},
      {"zero", "s1", "0", 200, "", "", "pr must be a positive integer, got \"0\""},
      {"negative", "s1", "-4", 200, "", "", "pr must be a positive integer, got \"-4\""},
      {"not a number", "s1", "abc", 200, "", "", "pr must be a positive integer, got \"abc\""},
      {"too large", "s1", "99999999999999999999", 200, "", "",
       "pr must be a positive integer, got \"99999999999999999999\""},
      {"slot checked before the argument", "", "abc", 200, "", "", kNoSlotError.c_str()},
      {"dispatcher refusal is not wrapped", "s1", "7", 400, "bad pr", R"({"pr":7,"slot":"s1"})", "HTTP 400: bad pr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay dispatcher;
    dispatcher.respond(c.status, c.answer);
    TestContext t;
    auto r = runOpenedPR(t.ctx, {c.slotFlag, dispatcher.url()}, c.arg);
    if (*c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
      EXPECT_EQ(t.out.str(), "");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // The number is taken from the expected body and not from arg, because the output shows the
      // parsed value: " +0x1F" prints #31.
      EXPECT_EQ(t.out.str(), "slot s1 recorded opened PR #" +
                                 std::to_string(nlohmann::json::parse(c.wantBody)["pr"].get<int>()) + "\n");
    }
    auto reqs = dispatcher.requests();
    if (!*c.wantBody) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/slot/opened-pr");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, c.wantBody);
  }
}

// Here both commands add the same prefix, although runOpenedPR leaves a refusal by the dispatcher
// unwrapped.
TEST(AgentRelayDispatcher, UnreachableDispatcherIsWrapped) {
  std::string url = closedURL();
  TestContext t;
  auto done = runDone(t.ctx, {"s1", url});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("notifying dispatcher: Post \"" + url + "/slot/free\": "))
      << done.error().message();
  auto opened = runOpenedPR(t.ctx, {"s1", url}, "12");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("notifying dispatcher: Post \"" + url + "/slot/opened-pr\": "))
      << opened.error().message();
}

// Interface lists in kernel order; addresses as IPv4-mapped or IPv6 bytes.
std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Ten zero bytes and two of 0xff mark an IPv4-mapped address; the last four are the address, so
  // v4(10, 0, 0, 5) ends in ff ff 0a 00 00 05.
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
std::array<std::uint8_t, 16> v6(std::uint8_t first, std::uint8_t last) {
  // The second byte is fixed, so v6(0xfe, 1) is fe80::1, a link-local address.
  return {first, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}
const std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(AgentRelayLanIP, PicksFirstUsableIPv4) {
  struct Case {
    const char* name;
    std::vector<netInterface> ifaces;
    const char* want;  // address, or the error text
  } cases[] = {
      {"loopback interface skipped",
       {{"lo", true, true, {v4(127, 0, 0, 1), kV6Loopback}}, {"eth0", true, false, {v4(10, 0, 0, 5)}}},
       "10.0.0.5"},
      {"down interface skipped",
       {{"eth0", false, false, {v4(10, 0, 0, 5)}}, {"wlan0", true, false, {v4(192, 168, 1, 20)}}},
       "192.168.1.20"},
      {"IPv6 before IPv4 on one interface", {{"eth0", true, false, {v6(0xfe, 1), v4(172, 16, 0, 9)}}}, "172.16.0.9"},
      {"loopback address on a normal interface skipped",
       {{"eth0", true, false, {v4(127, 0, 1, 1), v4(10, 9, 8, 7)}}},
       "10.9.8.7"},
      {"first interface wins",
       {{"eth0", true, false, {v4(10, 0, 0, 1)}}, {"eth1", true, false, {v4(10, 0, 0, 2)}}},
       "10.0.0.1"},
      {"only IPv6",
       {{"lo", true, true, {v4(127, 0, 0, 1)}}, {"eth0", true, false, {v6(0xfe, 2)}}},
       "no non-loopback IPv4 address found"},
      {"nothing at all", {}, "no non-loopback IPv4 address found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pickLanIP(c.ifaces);
    // Folds success and failure into one string, so want can hold either.
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

// Uses the real interfaces, so the result depends on the host. An address of the right form
// passes, and so does the one error that means there is none.
TEST(AgentRelayLanIP, ThisMachine) {
  auto ifaces = systemInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  for (const auto& ni : *ifaces) {
    if (ni.name == "lo") {
      EXPECT_TRUE(ni.loopback);
    }
  }
  auto ip = lanIP();
  if (!ip) {
    EXPECT_EQ(ip.error().message(), "no non-loopback IPv4 address found");
    return;
  }
  unsigned a, b, c, d;
  char tail;
  EXPECT_EQ(std::sscanf(ip->c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4) << *ip;
  EXPECT_NE(a, 127u) << *ip;
}

}  // namespace
}  // namespace brask::agent

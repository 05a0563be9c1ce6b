// Client side of the webhook relay and of the dispatcher's slot endpoints:
// registering a wakeup URL with the relay, finding this machine's LAN
// address for that URL, and telling the dispatcher a slot is free. Both
// services register with the relay through it, and the slot's commands
// report to the dispatcher through it, so it sits below both of them.
//
// The relay and dispatcher calls are never retried, and take as long as the
// client given them allows (kRelayTimeout for the services' relay calls): a
// slot that cannot reach them reports the failure and its owner decides.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"

namespace brask::message {

// How often a service registers again (the relay forgets a registration it
// has not heard of for a day), and how long any one relay call may take, so
// that a relay that takes a request and never answers holds nothing up.
inline constexpr auto kRelayRefresh = std::chrono::hours(12);
inline constexpr auto kRelayTimeout = std::chrono::seconds(15);

// The body the relay stores for one registration. A record with neither an
// issue nor a branch is a wildcard: every event of the repository.
struct agentRegistration {
  std::string repo;    // owner/name
  int issue = 0;       // 0: any issue ("issue" left out of the JSON)
  std::string branch;  // empty: any branch ("branch" left out)
  std::string url;     // where the relay POSTs each event

  // Compact JSON: "repo", "issue" (when not 0), "branch" (when not empty),
  // "url", in this order.
  std::string toJSON() const;
};

// Registers ("POST") or withdraws ("DELETE") `reg` at `url` (the relay base
// URL followed by "/register"). A status below 300 succeeds; any other fails
// with "relay returned HTTP <status>: <body>". Transport and URL errors are
// returned unchanged. The call goes through `client` when one is given, else
// through a new client without a time-out.
Result<void> relayCall(std::string_view method, const std::string& url, const agentRegistration& reg,
                       http::Client* client = nullptr);
Result<void> relayCall(std::string_view method, const std::string& url, const std::string& repo, int issue,
                       const std::string& branch, const std::string& wakeupURL);

// One network interface as lanIP sees it.
struct netInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Addresses in 16-byte form; IPv4 ones as IPv4-mapped IPv6 (::ffff:a.b.c.d).
  std::vector<std::array<std::uint8_t, 16>> addrs;
};

// The machine's interfaces in the order the kernel numbers them.
Result<std::vector<netInterface>> systemInterfaces();

// The first IPv4 address, in dotted decimal, of an interface that is up and
// not a loopback; loopback addresses are skipped. Fails with "no
// non-loopback IPv4 address found".
Result<std::string> pickLanIP(const std::vector<netInterface>& interfaces);

// pickLanIP over this machine's interfaces.
Result<std::string> lanIP();

// POSTs the SlotFree body {"slot":<slot>} to dispatcherURL + "/slot/free" (no trimming of a
// trailing slash), with `authorization` ("Bearer <token>") as the
// Authorization header unless it is "". A status of 300 or more fails with
// "HTTP <status>: <body>"; a transport error is returned unchanged.
Result<void> notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot,
                                  const std::string& authorization = "");

// POSTs the SlotOpenedPR body {"pr":<pr>,"slot":<slot>} to dispatcherURL + "/slot/opened-pr", with
// the same header and outcomes as notifyDispatcherDone.
Result<void> notifyDispatcherOpenedPR(const std::string& dispatcherURL, const std::string& slot, std::int64_t pr,
                                      const std::string& authorization = "");

}  // namespace brask::message

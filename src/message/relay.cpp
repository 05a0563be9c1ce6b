/*
 * Sends small JSON requests to the relay and the dispatcher, and finds the IPv4 address other
 * machines on the network can use for this one. Both relayCall overloads and the two notify
 * functions end in sendJSON, and a response status of 300 or more becomes an error of kind http.
 * The address search has two stages: systemInterfaces turns the kernel's flat list into ordered
 * records, and pickLanIP chooses from them without touching the system. No state is kept between
 * calls.
 */
#include "message/relay.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "core/http.h"
#include "core/json.h"
#include "message/messages.h"

namespace brask::message {

namespace {

// POSTs or DELETEs a JSON body, by default with a client that has no
// time-out: the relay and the dispatcher may be slow, and the callers would
// rather wait.
Result<http::Response> sendJSON(std::string_view method, const std::string& url, std::string body,
                                http::Client* client = nullptr, const std::string& authorization = "") {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.body = std::move(body);
  if (client != nullptr) return client->send(req);
  return http::newClient({})->send(req);
}

Result<void> postToDispatcher(const std::string& url, std::string body, const std::string& authorization) {
  BRASK_TRY_ASSIGN(http::Response resp, sendJSON("POST", url, std::move(body), nullptr, authorization));
  // Transport errors have already returned above, so ErrorKind::http marks the case where the
  // dispatcher did answer, but with a refusal.
  if (resp.status >= 300) return fail(fmt::format("HTTP {}: {}", resp.status, resp.body), ErrorKind::http);
  return {};
}

bool isLoopback(const std::array<std::uint8_t, 16>& ip) {
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
                ip[11] == 0xff;
  if (mapped) return ip[12] == 127;
  return ip == kV6Loopback;
}

bool isIPv4(const std::array<std::uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

}  // namespace

std::string agentRegistration::toJSON() const {
  json::Value v = json::Value::object();
  v["repo"] = repo;
  if (issue != 0) v["issue"] = issue;
  if (!branch.empty()) v["branch"] = branch;
  v["url"] = url;
  return json::write(v);
}

Result<void> relayCall(std::string_view method, const std::string& url, const agentRegistration& reg,
                       http::Client* client) {
  // No authorization is passed, so relay requests carry no Authorization header.
  BRASK_TRY_ASSIGN(http::Response resp, sendJSON(method, url, reg.toJSON(), client));
  if (resp.status >= 300)
    return fail(fmt::format("relay returned HTTP {}: {}", resp.status, resp.body), ErrorKind::http);
  return {};
}

Result<void> relayCall(std::string_view method, const std::string& url, const std::string& repo, int issue,
                       const std::string& branch, const std::string& wakeupURL) {
  // The braces fill agentRegistration by position, so this order must follow its field
  // declarations.
  return relayCall(method, url, agentRegistration{repo, issue, branch, wakeupURL});
}

Result<std::vector<netInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::fromErrno("getifaddrs", "", errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);

  // getifaddrs lists addresses family by family; group them per interface
  // (an "eth0:1" label belongs to eth0) and order interfaces by index, as
  // the kernel numbers them.
  std::map<std::string, netInterface> byName;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // Creates the record on first sight, even for an entry without a usable address; later entries
    // of the same name add to it.
    netInterface& ni = byName[name];
    ni.name = name;
    // Only an entry under the plain name sets the flags. An interface seen solely through labels
    // stays down, and pickLanIP passes over it.
    if (a->ifa_name == name) {
      ni.up = (a->ifa_flags & IFF_UP) != 0;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    }
    // The flags are taken before this check, so an entry without an address still counts for them.
    if (a->ifa_addr == nullptr) continue;
    std::array<std::uint8_t, 16> ip{};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &sin->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(ip.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    ni.addrs.push_back(ip);
  }

  std::vector<std::pair<unsigned, netInterface>> indexed;
  // The name comes from the map key, which moving the record leaves intact. if_nametoindex gives 0
  // for a name it cannot resolve, which sorts first.
  for (auto& [name, ni] : byName) indexed.emplace_back(if_nametoindex(name.c_str()), std::move(ni));
  // Being stable, the sort leaves interfaces with equal indexes in the map's name order.
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<netInterface> out;
  for (auto& [index, ni] : indexed) out.push_back(std::move(ni));
  return out;
}

Result<std::string> pickLanIP(const std::vector<netInterface>& interfaces) {
  for (const netInterface& ni : interfaces) {
    if (!ni.up || ni.loopback) continue;
    for (const auto& ip : ni.addrs) {
      // The interface flag alone is not enough, since a 127.x address can also be assigned to an
      // ordinary interface.
      if (isLoopback(ip) || !isIPv4(ip)) continue;
      return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
    }
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() {
  BRASK_TRY_ASSIGN(std::vector<netInterface> interfaces, systemInterfaces());
  return pickLanIP(interfaces);
}

Result<void> notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot,
                                  const std::string& authorization) {
  return postToDispatcher(dispatcherURL + "/slot/free", encodeSlotFree({slot}), authorization);
}

Result<void> notifyDispatcherOpenedPR(const std::string& dispatcherURL, const std::string& slot, std::int64_t pr,
                                      const std::string& authorization) {
  // SlotOpenedPR declares pr before slot, the reverse of this function's parameters.
  return postToDispatcher(dispatcherURL + "/slot/opened-pr", encodeSlotOpenedPR({pr, slot}), authorization);
}

}  // namespace brask::message

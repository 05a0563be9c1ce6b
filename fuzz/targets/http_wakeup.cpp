// Raw HTTP requests to a slot's wakeup listener: any bytes on a connection
// to the real server with the listener's four routes, its pending queue,
// WAKEUP output and dispatch router (whose event pipe has no reader). One
// listener serves every input. After each input the listener still answers
// /healthz with its slot, and /pending answers a valid JSON array.
#include <unistd.h>

#include <atomic>

#include "agent/dispatch_router.h"
#include "agent/wakeup.h"
#include "core/json.h"
#include "fuzz.h"
#include "http_driver.h"

namespace {

using brask::fuzz::asText;
namespace agent = brask::agent;
namespace fuzz = brask::fuzz;

// Eleven minutes pass between two readings, so every drain's time-to-live
// has run out by the next event and the queue keeps taking events.
std::chrono::system_clock::time_point steppingClock() {
  static std::atomic<long> ticks{0};
  return std::chrono::system_clock::time_point(std::chrono::minutes(11) * ++ticks);
}

struct Service {
  std::shared_ptr<agent::dispatchRouter> router = std::make_shared<agent::dispatchRouter>(
      agent::dispatchRouterOptions{"/nonexistent/brask-fuzz-pipe", "", [](std::string_view) {}});
  std::shared_ptr<agent::pendingQueue> pending =
      std::make_shared<agent::pendingQueue>(agent::kPendingTTL, steppingClock);
  std::shared_ptr<agent::wakeupListener> listener = std::make_shared<agent::wakeupListener>(
      agent::wakeupListener::Config{"fuzz-" + std::to_string(::getpid()), {}, {}}, pending,
      [](std::string_view line) { FUZZ_CHECK(line.starts_with("WAKEUP ") && line.ends_with("\n")); },
      [r = router](std::string_view event, std::string_view raw) { r->route(event, raw); });
  fuzz::ServerUnderTest server{[this](brask::http::Server& s) { agent::registerWakeupRoutes(s, listener); }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  service.server.exchange(asText(data, size));
  service.server.checkHealthy();
  const auto answer = service.listener->HandlePending(brask::http::ServerRequest{.method = "GET"});
  auto list = brask::json::parse(answer.body);
  FUZZ_CHECK(list && list->is_array(), answer.body);
  return 0;
}

// Raw HTTP requests to the dispatcher: any bytes on a connection to the real
// server with the dispatcher's seven routes, whose slots are in-memory
// listeners. One dispatcher serves every input, as the service serves
// requests for months. After each input the service still answers /healthz,
// its lock is free, and its slots and queue are in a state it can be in.
#include "dispatcher/state.h"
#include "fuzz.h"
#include "http_driver.h"
#include "peers.h"

namespace {

using brask::fuzz::asText;
namespace dispatcher = brask::dispatcher;
namespace fuzz = brask::fuzz;

struct Service {
  dispatcher::Dispatcher d{
      "o/r",
      "http://dispatcher",
      "http://relay",
      "bot-token",
      {{"brask-slot-1", "http://brask-slot-1", "token-1", "!room1:x"},
       {"brask-slot-2", "http://brask-slot-2", "", ""},
       {"down-slot", "http://down-slot", "", "!room3:x"}},
      std::make_shared<fuzz::NoComments>(),
      "",
      {.client = std::make_shared<fuzz::FakeClient>(fuzz::slotListeners), .logger = &fuzz::quietLogger()}};
  fuzz::ServerUnderTest server{[this](brask::http::Server& s) { d.registerRoutes(s); }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  service.server.exchange(asText(data, size));
  service.server.checkHealthy();
  for (const auto& [name, s] : service.d.slotsSnapshot())
    FUZZ_CHECK(s.Status == "free" || s.Status == "busy", s.Status);
  FUZZ_CHECK(service.d.queueSnapshot().size() <= dispatcher::kQueueLimit);
  return 0;
}

// /sync answers of a Matrix homeserver, as the sync loop both services
// embed reads them. The body is the answer to the loop's second sync; the
// loop runs against an in-memory homeserver. Parsing never crashes; the
// loop joins each invited room and hands on only plain-text messages of
// watched rooms, from other users on the allow list, with a non-empty body.
#include <set>
#include <stop_token>

#include "fuzz.h"
#include "matrix/sync.h"
#include "peers.h"

namespace {

using brask::fuzz::asText;
namespace fuzz = brask::fuzz;
namespace http = brask::http;
namespace matrix = brask::matrix;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(asText(data, size));
  auto parsed = matrix::parseSyncResponse(body);
  if (!parsed) FUZZ_CHECK(parsed.error().message().starts_with("parsing sync response: "), parsed.error().message());

  std::stop_source stop;
  int syncs = 0;
  auto client = std::make_shared<fuzz::FakeClient>([&](const http::Request& req) -> brask::Result<http::Response> {
    http::Response r;
    r.status = 200;
    if (req.url.find("/sync") == std::string::npos) return r;  // joins
    switch (++syncs) {
      case 1: r.body = R"({"next_batch":"b1","rooms":{"join":{"!watched:x":{}}}})"; break;
      case 2: r.body = body; break;
      default: stop.request_stop(); return brask::fail("stopped");
    }
    return r;
  });
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  matrix::matrixSyncer syncer(matrix::matrixSyncClient{"http://hs", "tok", client}, "@me:x", false,
                              [&](const std::string& room, const std::string& sender, const std::string& msg) {
                                got.emplace_back(room, sender, msg);
                              });
  syncer.SetAllowedSenders({"@alice:x", "@me:x"});
  syncer.retryDelay = std::chrono::milliseconds(0);
  FUZZ_CHECK(syncer.Run(stop.get_token()).has_value());

  std::set<std::string> joined;
  for (const auto& req : client->sent())
    if (req.method == "POST") joined.insert(req.url);
  std::set<std::string> watched = {"!watched:x"};
  if (parsed) {
    for (const auto& room : parsed->invite) {
      FUZZ_CHECK(joined.contains("http://hs/_matrix/client/v3/join/" + http::escapePathSegment(room)), room);
      if (!room.empty()) watched.insert(room);
    }
  }
  for (const auto& [room, sender, msg] : got) {
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(watched.contains(room), room);
    FUZZ_CHECK(sender == "@alice:x" && !msg.empty(), sender);
  }
  return 0;
}

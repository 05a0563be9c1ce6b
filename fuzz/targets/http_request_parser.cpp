// The server's request parser in-process (net/request_parser), without
// sockets. Any input, read whole and again in pieces whose sizes the input's
// first byte picks: both readings give the same requests and the same
// refusal; a refusal has one of the parser's statuses; no body passes its
// limit; and while a request arrives the parser holds little more than the
// body it has read and one line.
#include <string>
#include <vector>

#include "fuzz.h"
#include "net/request_parser.h"

namespace {

using brask::fuzz::asText;
using brask::http::net::RequestParser;
using Step = RequestParser::Step;

constexpr std::size_t kHead = 2048;
constexpr std::size_t kBody = 1024;
// The route's limit: the default for paths of even length, a smaller one
// for the others, so both decisions are taken.
std::size_t routeLimit(const std::string& path) { return path.size() % 2 == 0 ? kBody : 100; }

struct Reading {
  std::vector<std::string> requests;
  int status = 0;
  bool operator==(const Reading&) const = default;
};

Reading read(std::string_view in, std::size_t step) {
  RequestParser p(kHead, kBody);
  Reading r;
  std::size_t at = 0;
  std::size_t limit = kBody;
  while (true) {
    const Step s = p.parse();
    // The body, the buffer's line (a chunk's data read in larger pieces) and
    // the piece just fed.
    FUZZ_CHECK(p.heldBytes() <= 2 * limit + 2 * RequestParser::kMaxLine + 2 * 65536 + 2 * step);
    if (s == Step::needMore) {
      if (at == in.size()) return r;
      const std::size_t n = std::min(step, in.size() - at);
      p.feed(in.substr(at, n));
      at += n;
      continue;
    }
    if (s == Step::refused) {
      r.status = p.status();
      FUZZ_CHECK(r.status == 400 || r.status == 413 || r.status == 414 || r.status == 431 || r.status == 501);
      FUZZ_CHECK(p.parse() == Step::refused);
      return r;
    }
    if (s == Step::head) {
      FUZZ_CHECK(!p.request().method.empty());
      limit = routeLimit(p.request().path);
      if (int f = p.beginBody(limit)) {
        FUZZ_CHECK(f == 413 && !p.chunked() && p.declaredLength() > limit);
        r.status = f;
        return r;
      }
      continue;
    }
    brask::http::ServerRequest req = p.take();
    FUZZ_CHECK(req.body.size() <= limit);
    std::string seen = req.method + " " + req.path + "?" + req.query + "\n";
    for (const auto& [k, v] : req.headers) seen += k + ": " + v + "\n";
    r.requests.push_back(seen + "\n" + req.body);
    limit = kBody;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view in = asText(data + 1, size - 1);
  const Reading whole = read(in, in.size() + 1);
  const Reading pieces = read(in, step);
  FUZZ_CHECK(whole == pieces, std::to_string(whole.status) + " / " + std::to_string(pieces.status));
  return 0;
}

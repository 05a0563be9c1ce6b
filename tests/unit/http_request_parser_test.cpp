// The server's request parser, driven from memory: what it makes of a
// request, whole or one byte at a time, what it refuses and with which
// status, and what it holds while a hostile body arrives.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/request_parser.h"

namespace brask::http::net {
namespace {

using Step = RequestParser::Step;

constexpr std::size_t kHead = 4096;
constexpr std::size_t kBody = 1024;

// What the parser made of `bytes`: the status of a refusal, or 0 and the
// requests it read (method, path and body of each, and the flags of the
// last), feeding either all at once or one byte at a time.
struct Outcome {
  int status = 0;
  std::vector<std::string> requests;  // "METHOD path body"
  bool http10 = false, close = false, keepAlive = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "status=" << o.status << " http10=" << o.http10 << " close=" << o.close << " keepAlive=" << o.keepAlive;
  for (const auto& r : o.requests) os << " [" << r << "]";
  return os;
}

Outcome run(std::string_view bytes, bool oneByOne, std::size_t bodyLimit = kBody) {
  RequestParser p(kHead, kBody);
  Outcome o;
  std::size_t at = 0;
  while (true) {
    Step s = p.parse();
    if (s == Step::needMore) {
      if (at == bytes.size()) return o;
      const std::size_t n = oneByOne ? 1 : bytes.size() - at;
      p.feed(bytes.substr(at, n));
      at += n;
      continue;
    }
    if (s == Step::refused) {
      o.status = p.status();
      return o;
    }
    if (s == Step::head) {
      if (int f = p.beginBody(bodyLimit)) {
        o.status = f;
        return o;
      }
      continue;
    }
    o.http10 = p.http10();
    o.close = p.wantsClose();
    o.keepAlive = p.wantsKeepAlive();
    ServerRequest r = p.take();
    o.requests.push_back(r.method + " " + r.path + " " + r.body);
  }
}

std::string chunked(std::string_view chunks) {
  return "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

TEST(HttpRequestParser, ReadsOrRefusesAsTheFramingSays) {
  const std::string ext(4000, 'e');
  std::string oneByteChunks;
  for (int i = 0; i < 20; i++) oneByteChunks += "1;" + ext + "\r\na\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Outcome want;
  };
  const Case cases[] = {
      {"plain GET", "GET /a%41?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", {0, {"GET /aA "}}},
      {"body by length, pipelined",
       "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: y\r\n\r\n",
       {0, {"POST /e abc", "GET /b "}}},
      {"chunks with extensions and a trailer",
       chunked("3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n"),
       {0, {"POST /e abcde"}}},
      {"a GET body is read and dropped", "GET /g HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", {0, {"GET /g "}}},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", {0, {"GET / "}, true}},
      {"HTTP/1.0 keep-alive in any case",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       {0, {"GET / "}, true, false, true}},
      {"close among other tokens, in any case",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, CLOSE\r\n\r\n",
       {0, {"GET / "}, false, true}},
      {"close in a second Connection header",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nconnection: Close\r\n\r\n",
       {0, {"GET / "}, false, true, true}},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {400}},
      {"HTTP/1.1 with two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", {400}},
      {"length and chunks",
       "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       {400}},
      {"declared length past the limit", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", {413}},
      {"chunks past the limit", chunked("400\r\n" + std::string(1024, 'a') + "\r\n1\r\n"), {413}},
      {"chunk line of 4 KiB", chunked("1;" + std::string(4100, 'e') + "\r\na\r\n0\r\n\r\n"), {400}},
      {"chunk extensions count", chunked(oneByteChunks), {413}},
      {"request line past 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {414}},
      {"head past its limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(4100, 'v') + "\r\nY: 1\r\n\r\n", {431}},
      {"empty lines count as head", std::string(kHead + 2, '\n') + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {431}},
      {"trailer past the head's limit",
       chunked("1\r\na\r\n0\r\nT: " + std::string(3000, 't') + "\r\nU: " + std::string(3000, 'u') + "\r\n\r\n"),
       {431}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.bytes, false), c.want);
    EXPECT_EQ(run(c.bytes, true), c.want);
  }
}

TEST(HttpRequestParser, TheRouteSetsTheBodyLimit) {
  const std::string post = "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b');
  EXPECT_EQ(run(post, false).status, 413);
  EXPECT_EQ(run(post, false, 2000).requests.size(), 1u);
  EXPECT_EQ(run(post, false, 1999).status, 413);
  const std::string chunks = chunked("7d0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(run(chunks, false, 2000).requests.size(), 1u);
  EXPECT_EQ(run(chunks, false, 1999).status, 413);
}

TEST(HttpRequestParser, HoldsLittleMoreThanTheBodyWhileChunksArrive) {
  // Chunk lines are dropped once read: however long the framing, the
  // parser holds the body and about one read besides.
  RequestParser p(64 * 1024, 4 << 20);
  p.feed(chunked(""));
  ASSERT_EQ(p.parse(), Step::head);
  ASSERT_EQ(p.beginBody(4 << 20), 0);
  const std::string chunk = "1;" + std::string(4000, 'e') + "\r\na\r\n";
  std::size_t most = 0;
  int fed = 0;
  Step s = Step::needMore;
  while (s == Step::needMore && fed < 1000) {
    p.feed(chunk);
    fed++;
    s = p.parse();
    most = std::max(most, p.heldBytes());
  }
  EXPECT_EQ(s, Step::refused);
  EXPECT_EQ(p.status(), 413);
  // Refused after the allowance of framing (the head's limit) was spent.
  EXPECT_LT(fed, 20);
  EXPECT_LT(most, 32 * 1024u);
}

TEST(HttpRequestParser, ABodyOfKnownLengthIsReadStraightIn) {
  RequestParser p(kHead, kBody);
  p.feed("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nab");
  ASSERT_EQ(p.parse(), Step::head);
  EXPECT_TRUE(p.hasBody());
  EXPECT_TRUE(p.expectsContinue());
  EXPECT_EQ(p.declaredLength(), 5u);
  ASSERT_EQ(p.beginBody(kBody), 0);
  EXPECT_EQ(p.parse(), Step::needMore);
  EXPECT_TRUE(p.inBody());
  // The read is offered no more room than the body still needs, so the next
  // request stays on the connection.
  std::size_t offered = 0;
  p.receive([&](char* dst, std::size_t room) {
    offered = room;
    std::memcpy(dst, "cde", 3);
    return ssize_t{3};
  });
  EXPECT_EQ(offered, 3u);
  ASSERT_EQ(p.parse(), Step::complete);
  ServerRequest r = p.take();
  EXPECT_EQ(r.body, "abcde");
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(r.header("Expect"), "");
  EXPECT_FALSE(p.inRequest());
}

}  // namespace
}  // namespace brask::http::net

// The HTTP/1.1 request parser of the server: bytes in, requests out. It
// knows no sockets and no clock; the connection engine (server.cpp) gives
// it what arrived, asks it what came of it, and chooses what to do about
// time and memory. So a fuzzer and the tests drive it from memory.
//
// Framing is strict, as request smuggling demands: empty lines before a
// request line are skipped; a malformed request line or header, a bad
// Content-Length, both Content-Length and Transfer-Encoding, an HTTP/1.1
// request without exactly one Host, or a bad chunk is refused with 400 (501
// for a transfer coding other than chunked), and nothing after it is read.
//
// Every byte read for a request counts against its bounds: the head (empty
// lines before it included) against the head limit, the body's data against
// the body limit the engine sets once it knows the route, and the framing of
// a chunked body (size lines with their extensions, line ends, the trailer)
// may exceed its data by no more than the head limit. What the parser has
// taken is dropped from its buffer as it goes, so a connection holds the
// body, the line being read and at most one read beyond it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace brask::http::net {

class RequestParser {
 public:
  // The request line, and a chunk-size line with its extensions, may be
  // no longer than these (line end included).
  static constexpr std::size_t kMaxLine = 8192;
  static constexpr std::size_t kMaxChunkLine = 4096;

  enum class Step {
    needMore,  // the bytes so far end inside the request: receive more
    head,      // the head is in (once a request): set the body's limit with beginBody
    complete,  // the request is whole: take it
    refused,   // refuse with status(); nothing more may be read
  };

  // `maxHeaderBytes`: the head's limit; `maxBodyBytes`: the body limit until
  // beginBody sets another.
  RequestParser(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

  // Goes as far as the received bytes allow.
  Step parse();

  // Receives bytes: calls `read(dst, room)` once, which stores up to `room`
  // bytes at `dst` and returns how many (0: none yet, below 0: none ever);
  // returns what `read` returned. A body of a known length is read straight
  // into the request; the reads are sized so that nothing beyond the body
  // is read before the body is whole.
  using ReadFn = std::function<ssize_t(char* dst, std::size_t room)>;
  ssize_t receive(const ReadFn& read);
  // The same from memory: all of `bytes` is taken.
  void feed(std::string_view bytes);

  // After Step::head: the request so far (no body yet).
  const ServerRequest& request() const { return request_; }
  bool http10() const { return http10_; }
  // A Connection token "close" / "keep-alive", in any case, in any
  // Connection header.
  bool wantsClose() const { return close_; }
  bool wantsKeepAlive() const { return keepAlive_; }
  // A body follows the head: a Content-Length above zero, or chunks.
  bool hasBody() const { return chunked_ || declared_ > 0; }
  bool chunked() const { return chunked_; }
  std::size_t declaredLength() const { return declared_; }
  bool expectsContinue() const { return expect100_; }
  // Sets the body's limit: 413 when the declared length is beyond it (the
  // body is then never read), else 0.
  int beginBody(std::size_t maxBodyBytes);

  // After Step::complete: the request, its body (for the methods that take
  // one) and a Content-Length header saying its size. The parser then reads
  // the next request from what is left.
  ServerRequest take();

  // After Step::refused: the status of the one answer.
  int status() const { return status_; }

  // True when part of a request has arrived and the rest has not.
  bool inRequest() const { return phase_ != Phase::idle || pos_ < buf_.size(); }
  // True while the body is read: the engine then waits for it.
  bool inBody() const { return phase_ == Phase::body || phase_ == Phase::chunks; }
  // The room the body being read takes, and all the parser holds.
  std::size_t bodyRoom() const { return body_.capacity(); }
  std::size_t heldBytes() const { return buf_.capacity() + body_.capacity(); }
  // Gives the memory back while no request is under way.
  void release();

 private:
  enum class Phase {
    idle,
    requestLine,
    headers,
    afterHead,
    body,
    chunks,
    chunkData,
    chunkEnd,
    trailer,
    complete,
    done
  };
  static constexpr int kNeedMore = -2;
  // Reads into the buffer take this much room, a chunk's data up to the
  // larger figure.
  static constexpr std::size_t kReadChunk = 4096;
  static constexpr std::size_t kMaxChunkRead = 64 * 1024;

  Step refuse(int status);
  // The next line from pos_ on: 0 with `line` set, `tooLong` when it would
  // pass `max` bytes, 400 for a carriage return inside it, kNeedMore.
  int nextLine(std::size_t max, int tooLong, std::string_view& line);
  Step parseHead();
  Step endHead();
  Step parseChunks();
  // Counts `n` bytes of chunk framing; false past the allowance.
  bool framing(std::size_t n);
  void compact();

  const std::size_t maxHeaderBytes_;
  const std::size_t defaultBodyBytes_;
  std::size_t maxBodyBytes_;

  std::string buf_;
  std::size_t pos_ = 0;       // taken up to here
  std::size_t searched_ = 0;  // no line feed in buf_ from pos_ up to here

  Phase phase_ = Phase::idle;
  int status_ = 0;
  std::size_t headBytes_ = 0;
  ServerRequest request_;
  bool http10_ = false;
  bool close_ = false, keepAlive_ = false;
  int hosts_ = 0;
  std::string contentLength_;  // the one value every Content-Length gave
  std::size_t declared_ = 0;
  bool chunked_ = false, sawTE_ = false, expect100_ = false;
  std::string body_;
  std::size_t chunkLeft_ = 0;  // of the chunk being read
  std::size_t framing_ = 0;    // chunk framing bytes so far
  std::size_t trailer_ = 0;    // trailer bytes so far
};

}  // namespace brask::http::net

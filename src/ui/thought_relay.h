// The dispatcher's relay of a slot's thought stream: GET
// /slots/{name}/thoughts reads that slot listener's /thoughts (Server-Sent
// Events) with the service token and passes its events on, so that a browser
// needs to reach the dispatcher alone.
//
// The slot is read by a small client of our own over a plain socket, not by
// the libcurl module: the dispatcher never loads libcurl for its own service
// work, a relay holds its stream for as long as a page shows the panel, and
// slots are reached over plain HTTP (on the host, or inside the cluster).
//
// A relay ends when the browser goes, when the slot ends its stream or falls
// silent, and when the server shuts down; it holds one connection to the
// slot, and at most one event's bytes, meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"

namespace brask::ui {

struct RelayOptions {
  // Finding the slot's address, connecting and sending the request.
  std::chrono::milliseconds connectTimeout{3000};
  // A listener sends something at least every 15 seconds (": waiting for
  // session" every 2, then keep-alives every 15); a slot silent for this
  // long is taken for gone.
  std::chrono::milliseconds idleTimeout{45000};
  // How often the browser and the shutdown are looked at while the slot is
  // quiet.
  std::chrono::milliseconds pollInterval{250};
  // The longest event passed on; a longer one ends the relay.
  std::size_t maxEventBytes = std::size_t{8} << 20;
};

// How long a browser waits before it reconnects after a relay ended.
inline constexpr int kReconnectMillis = 3000;

// Streams the events of `slotURL` + "/thoughts" to `w`, sending the header
// value `authorization` ("Bearer …", or "" for none). First comes
// "retry: 3000" (the browser's reconnection delay); then the slot's events,
// each passed on whole once its blank line has arrived; and the relay's own
// notices, as events of the type "relay" whose data is one line of text:
// "connected", or why the relay could not connect or ended ("cannot reach
// the slot: …", "the slot answered HTTP 401", "the slot ended the stream",
// "the slot sent nothing for 45s", …). Only http:// URLs can be read.
void relayThoughts(http::StreamWriter& w, const std::string& slotURL, const std::string& authorization,
                   const RelayOptions& opts = {});

// The streamed answer (200, text/event-stream) that runs relayThoughts.
http::ServerResponse serveRelayedThoughts(std::string slotURL, std::string authorization, RelayOptions opts = {});

// The body of an HTTP/1.1 answer as it arrives: chunked, of a known length,
// or running until the connection closes.
class httpBodyDecoder {
 public:
  enum class Framing { chunked, length, untilClose };
  explicit httpBodyDecoder(Framing framing, std::size_t length = 0);

  // Appends the body bytes held in `in` to `out`. Bytes after the end of the
  // body are ignored. Fails on a malformed chunk size line or one longer
  // than 4 KiB; the decoder is of no further use then.
  Result<void> feed(std::string_view in, std::string& out);
  // True once the whole body has arrived (the last chunk and its trailer, or
  // `length` bytes); never for untilClose.
  bool done() const { return state_ == State::done; }

 private:
  enum class State { sizeLine, data, dataEnd, trailer, done };
  Framing framing_;
  State state_;
  std::size_t left_;  // bytes of the current chunk, or of the body, still to come
  std::string line_;  // a size or trailer line read so far
};

}  // namespace brask::ui

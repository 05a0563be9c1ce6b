// A stand-in for the webhook relay (and for any peer that only needs to
// record what it was sent, such as the dispatcher's slot endpoints): a
// FakeServer on 127.0.0.1 that records every request and answers each one,
// whatever its path, with the status and body a test sets.
#pragma once

#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace brask::fakes {

using RecordedRequest = FakeRequest;

class FakeRelay {
 public:
  FakeRelay();  // listening on 127.0.0.1 at a free port

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const { return server_.url(); }
  // The answer to every later request (default 200 with an empty body).
  void respond(int status, std::string body);
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeServer server_;
};

}  // namespace brask::fakes

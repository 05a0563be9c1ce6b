/*
 * The default answer is set at construction, so an unrouted request is never a problem.
 */
#include "fakes/fake_relay.h"

#include <utility>

namespace brask::fakes {

FakeRelay::FakeRelay() { respond(200, ""); }

void FakeRelay::respond(int status, std::string body) { server_.setDefault(FakeAnswer::text(status, std::move(body))); }

}  // namespace brask::fakes

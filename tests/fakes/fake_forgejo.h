// A recording Forgejo stand-in over HTTPS for the forge commands: a
// FakeServer with the test CA trusted through SSL_CERT_FILE for the test's
// lifetime, and the --host value that reaches it. At the end of the test
// every request it received is checked against Forgejo's API definition.
#pragma once

#include <string>

#include "fakes/fake_server.h"
#include "fakes/forgejo_api.h"
#include "fakes/test_ca.h"
#include "support/scoped_env.h"

namespace brask::fakes {

struct FakeForgejo {
  testing::ScopedEnv trust{"SSL_CERT_FILE", TestCA::shared().caFile()};
  FakeServer srv{FakeServer::Scheme::https};
  ForgejoAPICheck apiCheck{srv};

  // "127.0.0.1:PORT": what --host takes.
  std::string host() const { return "127.0.0.1:" + std::to_string(srv.port()); }
};

}  // namespace brask::fakes

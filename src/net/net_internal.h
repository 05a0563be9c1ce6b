// Constructors of the module's implementations, called by its C entry points
// (client_entry.cpp, server_entry.cpp). Internal to the two modules.
#pragma once

#include <memory>

#include "core/http.h"

namespace brask::http::net {

std::unique_ptr<Client> makeCurlClient(const ClientOptions& opts);
std::unique_ptr<Server> makeServer(const ServerOptions& opts);

}  // namespace brask::http::net

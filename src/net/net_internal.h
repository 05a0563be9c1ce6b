// Constructors of the module's implementations, called by its C entry points
// (entry.cpp). Internal to libbrask_net.so.
#pragma once

#include <memory>

#include "core/http.h"

namespace brask::http::net {

std::unique_ptr<Client> makeCurlClient(const ClientOptions& opts);
std::unique_ptr<Server> makeHttplibServer(const ServerOptions& opts);

}  // namespace brask::http::net

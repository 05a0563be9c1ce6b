// The contract between the loader in core/http.cpp and the modules
// libbrask_net.so (the client) and libbrask_server.so (the server): the
// names and types of the C entry points they export.
//
// Both sides are built from the same tree; the version guards against an
// installed module from another build being picked up next to a new binary.
#pragma once

#include "core/http.h"
#include "core/module.h"

namespace brask::http::module {

// Bump whenever a type in core/http.h or an entry point below changes.
inline constexpr int kAbiVersion = 4;

inline constexpr const char* kClientAbiVersionSymbol = "brask_net_abi_version";
inline constexpr const char* kNewClientSymbol = "brask_net_new_client";
inline constexpr const char* kServerAbiVersionSymbol = "brask_server_abi_version";
inline constexpr const char* kNewServerSymbol = "brask_server_new_server";

using AbiVersionFn = brask::module::AbiVersionFn;
// Both return nullptr (never throw) when the object cannot be made.
using NewClientFn = Client* (*)(const ClientOptions* opts);
using NewServerFn = Server* (*)(const ServerOptions* opts);

}  // namespace brask::http::module

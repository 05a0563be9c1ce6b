// The contract between the loader in core/http.cpp and the module
// libbrask_net.so: the names and types of the C entry points it exports.
//
// Both sides are built from the same tree; the version guards against an
// installed module from another build being picked up next to a new binary.
#pragma once

#include "core/http.h"

namespace brask::http::module {

// Bump whenever a type in core/http.h or an entry point below changes.
inline constexpr int kAbiVersion = 2;

inline constexpr const char* kAbiVersionSymbol = "brask_net_abi_version";
inline constexpr const char* kNewClientSymbol = "brask_net_new_client";
inline constexpr const char* kNewServerSymbol = "brask_net_new_server";

using AbiVersionFn = int (*)();
// Both return nullptr (never throw) when the object cannot be made.
using NewClientFn = Client* (*)(const ClientOptions* opts);
using NewServerFn = Server* (*)(const ServerOptions* opts);

}  // namespace brask::http::module

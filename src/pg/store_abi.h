// The contract between the loader of the shared record (openStore, in
// dispatcher/store.cpp) and libbrask_pg.so, the module that holds libpq:
// the names and types of the C entry points it exports.
//
// Both sides are built from the same tree; the version guards against an
// installed module from another build being picked up next to a new binary.
#pragma once

#include <string>

#include "core/error.h"
#include "dispatcher/store.h"

namespace brask::dispatcher::pgmodule {

// Bump whenever a type in dispatcher/store.h or an entry point below changes.
inline constexpr int kAbiVersion = 1;

inline constexpr const char* kAbiVersionSymbol = "brask_pg_abi_version";
inline constexpr const char* kOpenStoreSymbol = "brask_pg_open_store";

// The opened store, or nullptr with `error` set. Never throws.
using OpenStoreFn = Store* (*)(const std::string* url, Error* error);

}  // namespace brask::dispatcher::pgmodule

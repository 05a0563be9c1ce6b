// The C entry points of libbrask_server.so (the HTTP server), found
// by the loader in core/http.cpp with dlsym. Nothing may escape them as an
// exception.

#include "net/module_abi.h"
#include "net/net_internal.h"

using namespace brask::http;

extern "C" {

__attribute__((visibility("default"))) int brask_server_abi_version() { return module::kAbiVersion; }

__attribute__((visibility("default"))) Server* brask_server_new_server(const ServerOptions* opts) {
  try {
    return net::makeServer(*opts).release();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"

// Keep the pointer types in step with the loader's expectations.
static_assert(std::is_same_v<decltype(&brask_server_abi_version), module::AbiVersionFn>);
static_assert(std::is_same_v<decltype(&brask_server_new_server), module::NewServerFn>);

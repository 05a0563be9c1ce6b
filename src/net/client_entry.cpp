// The C entry points of libbrask_net.so (the libcurl client), found by the
// loader in core/http.cpp with dlsym. Nothing may escape them as an
// exception.

#include "net/module_abi.h"
#include "net/net_internal.h"

using namespace brask::http;

extern "C" {

__attribute__((visibility("default"))) int brask_net_abi_version() { return module::kAbiVersion; }

__attribute__((visibility("default"))) Client* brask_net_new_client(const ClientOptions* opts) {
  try {
    return net::makeCurlClient(*opts).release();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"

// Keep the pointer types in step with the loader's expectations.
static_assert(std::is_same_v<decltype(&brask_net_abi_version), module::AbiVersionFn>);
static_assert(std::is_same_v<decltype(&brask_net_new_client), module::NewClientFn>);

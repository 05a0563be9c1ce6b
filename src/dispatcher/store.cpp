// openStore: loads libbrask_pg.so (and with it libpq) on first use, so that
// a dispatcher with its state file, and every other command, never does.

#include "dispatcher/store.h"

#include <mutex>

#include "core/module.h"
#include "pg/store_abi.h"

namespace brask::dispatcher {

namespace {

struct storeModule {
  std::string error;  // set when loading failed
  pgmodule::OpenStoreFn open = nullptr;
};

const storeModule& loadStoreModule() {
  static storeModule m;
  static std::once_flag once;
  std::call_once(once, [] {
    module::Loaded l =
        module::load("database module", BRASK_PG_MODULE_NAME, pgmodule::kAbiVersionSymbol, pgmodule::kAbiVersion);
    m.error = l.error;
    if (l.handle == nullptr) return;
    m.open = reinterpret_cast<pgmodule::OpenStoreFn>(module::symbol(l.handle, pgmodule::kOpenStoreSymbol));
    if (m.open == nullptr) m.error = "load database module " BRASK_PG_MODULE_NAME ": missing entry points";
  });
  return m;
}

}  // namespace

Result<std::unique_ptr<Store>> openStore(const std::string& url) {
  const storeModule& m = loadStoreModule();
  if (m.open == nullptr) return fail(m.error);
  Error err;
  Store* s = m.open(&url, &err);
  if (s == nullptr) return fail(std::move(err));
  return std::unique_ptr<Store>(s);
}

}  // namespace brask::dispatcher

#include "core/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <vector>

namespace brask::module {

std::string executableDir() {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// Where a module may be: next to the executable (a build directory, where
// the test binary lives too), or in lib/brask beside an installed bin/.
std::vector<std::string> candidates(const std::string& name) {
  const std::string dir = executableDir();
  std::vector<std::string> paths = {
      dir + "/" + name,
      dir + "/../lib/brask/" + name,
      dir + "/../lib64/brask/" + name,
  };
#if defined(__x86_64__)
  paths.push_back(dir + "/../lib/x86_64-linux-gnu/brask/" + name);
#elif defined(__aarch64__)
  paths.push_back(dir + "/../lib/aarch64-linux-gnu/brask/" + name);
#endif
  return paths;
}

}  // namespace

Loaded load(std::string_view what, const std::string& name, const char* versionSymbol, int abiVersion) {
  Loaded m;
  auto failed = [&m, &name, what](std::string_view why) {
    m.error = "load ";
    m.error.append(what).append(" ").append(name).append(": ").append(why);
    return m;
  };
  auto paths = candidates(name);
  // A path always holds a slash, so dlopen never searches LD_LIBRARY_PATH or
  // the working directory for the module.
  std::string path = paths.front();
  for (const auto& p : paths) {
    if (::access(p.c_str(), F_OK) == 0) {
      path = p;
      break;
    }
  }
  // Lazy binding: the libraries behind libcurl export thousands of symbols
  // of which a request calls a few dozen; binding all of them up front costs
  // a short command more than its request does.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return failed(err != nullptr ? err : "unknown error");
  }
  auto version = reinterpret_cast<AbiVersionFn>(::dlsym(handle, versionSymbol));
  if (version == nullptr) return failed(path + ": missing entry points");
  if (int v = version(); v != abiVersion)
    return failed(path + ": version " + std::to_string(v) + ", want " + std::to_string(abiVersion));
  m.handle = handle;
  return m;
}

void* symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace brask::module

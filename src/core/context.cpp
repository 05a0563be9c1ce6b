/*
 * Supplies the real and the map-backed environment and the system calls behind a command's
 * context; failed host name and folder calls come back as errors built from errno.
 */
#include "core/context.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace brask {

std::optional<std::string> ProcessEnv::lookup(std::string_view name) const {
  // getenv needs a terminated string, which a string_view doesn't promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> MapEnv::lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> systemHostname() {
  // Zeroed and offered one byte short, so a truncated name still ends in a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return fail(Error::fromErrno("hostname", "", errno));
  return std::string(buf);
}

Result<std::string> systemWorkingDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return fail(Error::fromErrno("getwd", "", errno));
  return std::string(buf);
}

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

Result<std::string> homeDir(const Env& env) {
  // get makes an unset HOME and an empty one fail alike.
  std::string h = env.get("HOME");
  if (h.empty()) return fail("$HOME is not defined");
  return h;
}

}  // namespace brask

// What a command runs against: streams, environment, host facts, a clock,
// and the means to send HTTP requests and run programs.
//
// Commands never reach for std::cout, getenv, gethostname, the system clock,
// http::newClient or process::runProcess directly; main builds the real
// context and tests build their own, with fakes where a test would otherwise
// need a real peer on a fixed port or a script on PATH.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/process.h"

namespace brask {

// Read access to environment variables.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nullopt when it is not set at all.
  virtual std::optional<std::string> lookup(std::string_view name) const = 0;
  // The value, or "" when unset.
  std::string get(std::string_view name) const { return lookup(name).value_or(std::string()); }
};

// The process environment.
class ProcessEnv final : public Env {
 public:
  std::optional<std::string> lookup(std::string_view name) const override;
};

// A fixed set of variables, for tests and for child environments.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> lookup(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Makes the client a command sends its requests through. The real one,
// http::newClient, loads the HTTP module when the first client is made, so a
// context that carries it costs a command that makes no request nothing.
using HttpClientFactory = std::function<std::shared_ptr<http::Client>(const http::ClientOptions&)>;

// Runs a program to its end, as process::runProcess (the real one) does.
using ProcessRunner = std::function<Result<process::ProcessResult>(const process::ProcessOptions&)>;

struct Context {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  const Env& env;
  // The machine's host name.
  std::function<Result<std::string>()> hostname;
  // The process's working directory.
  std::function<Result<std::string>()> workingDir;
  Clock now;
  // Whether descriptor 0, 1 or 2 is a terminal: how a command decides on
  // live progress lines or unechoed prompts. Unset means none is.
  std::function<bool(int fd)> isTerminal;
  HttpClientFactory newHttpClient;
  ProcessRunner runProcess;

  bool terminal(int fd) const { return isTerminal && isTerminal(fd); }
};

// Real host facts, for main and for tests that need them.
Result<std::string> systemHostname();
Result<std::string> systemWorkingDir();
std::chrono::system_clock::time_point systemNow();

// The user's home directory: $HOME, as Go's os.UserHomeDir finds it on Unix.
Result<std::string> homeDir(const Env& env);

}  // namespace brask

// The services' progress log: each line is the local date and time
// ("2006/01/02 15:04:05 "), the message and a line feed, written whole with
// one write so that lines from concurrent threads never interleave. Under
// systemd the journal dates the lines and the prefix can be left out.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"

namespace brask::log {

// Receives one complete line, prefix and trailing line feed included.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Standard error and the system clock.
  Logger();
  // For tests: lines go to `sink`, the prefix comes from `now`.
  Logger(Sink sink, Clock now);

  // Writes the prefix and `msg`, adding a line feed unless `msg` ends with one.
  // Control characters within the message (from outside text it quotes:
  // titles, comments, names, answers of peers) are written escaped, so a
  // line never splits, forges another or reaches a terminal as a sequence.
  void print(std::string_view msg);

  // Leaves out the date and time before each line, for a log that gets
  // them elsewhere (systemd's journal).
  void omitDate() {
    std::lock_guard lock(mu_);
    dated_ = false;
  }

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;  // serialises sink calls, so a sink may be plain code
  Sink sink_;
  Clock now_;
  bool dated_ = true;
};

// The process-wide logger on standard error.
Logger& standard();

// A sink that writes each line to file descriptor `fd` with one write(2)
// (repeated only for the rest of a partial write).
Sink fdSink(int fd);

}  // namespace brask::log

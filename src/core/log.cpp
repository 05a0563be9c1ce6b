#include "core/log.h"

#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "core/timefmt.h"

namespace brask::log {

Sink fdSink(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

Logger::Logger() : Logger(fdSink(2), systemNow) {}

Logger::Logger(Sink sink, Clock now) : sink_(std::move(sink)), now_(std::move(now)) {}

void Logger::print(std::string_view msg) {
  // The prefix is made under the lock too: the local-time conversion reads
  // the process's zone data, which concurrent callers would race on.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::lock_guard lock(mu_);
  std::string line = dated_ ? timefmt::logPrefix(now_()) : std::string();
  line.append(text::escapeControls(msg));
  line.push_back('\n');
  sink_(line);
}

Logger& standard() {
  static Logger logger;
  return logger;
}

}  // namespace brask::log

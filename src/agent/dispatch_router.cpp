#include "agent/dispatch_router.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "message/messages.h"

namespace brask::agent {

namespace {

std::string messageText(const message::EventView& f, std::string_view raw) {
  std::string text;
  if (f.event == "dispatch") {
    text = "[Dispatch] " + f.intent;
    if (!f.matrixRoomID.empty()) text += "\nMatrix room: " + f.matrixRoomID;
  } else if (f.event == "action_run") {
    text = "[CI notification] " + f.title + " on branch " + text::quote(f.branch) + ": " + f.status;
    if (!f.runURL.empty()) text += "\n" + f.runURL;
  } else if (f.event == "issue_comment") {
    text = "[Issue comment from " + f.user + "]\n" + f.comment;
  } else if (f.event == "matrix_message") {
    text = "[Matrix message from " + f.user + "]\n" + f.comment;
    if (!f.matrixRoomID.empty()) text += "\nMatrix room: " + f.matrixRoomID;
  } else if (f.event == "pull_request_closed") {
    text = "[PR " + f.status + "] " + f.title;
  } else {
    text = "[Wakeup event: " + f.event + "]\n";
    text += raw;
  }
  return text;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

ErrSink stderrSink() {
  return [](std::string_view msg) { writeAll(2, msg); };
}

struct dispatchRouter::Shared {
  std::string eventPipe;
  std::string onDispatch;
  int commandOutputFd = 2;
  std::optional<std::vector<std::string>> baseEnv;
  std::function<void(std::string_view via)> onRouted;

  std::mutex errMu;  // one sink call at a time
  ErrSink err;

  mutable std::mutex mu;  // guards running
  bool running = false;

  // The one pipe write in flight, if any. A reader that stops reading
  // blocks a write indefinitely; keeping a single writer bounds the threads
  // that can pile up behind such a reader to one, and keeps lines longer than
  // the pipe's atomic size from interleaving.
  std::mutex pipeMu;
  std::condition_variable pipeCv;
  bool pipeBusy = false;

  void log(std::string_view msg) {
    std::lock_guard lock(errMu);
    err(msg);
  }
};

namespace {

struct pipeJob {
  bool done = false;
  bool ok = false;
};

// tryWriteEventPipe on a thread of its own, waited for at most
// kPipeWriteTimeout in all, including the wait for an earlier write still in
// flight. A write that misses the deadline is left to finish by itself and
// its result is discarded. (A template only because the router's state type
// is private to it.)
template <class SharedT>
bool writePipeBounded(const std::shared_ptr<SharedT>& s, std::string_view raw) {
  const auto deadline = std::chrono::steady_clock::now() + kPipeWriteTimeout;
  std::unique_lock lock(s->pipeMu);
  if (s->pipeCv.wait_until(lock, deadline, [&] { return !s->pipeBusy; })) {
    auto job = std::make_shared<pipeJob>();
    s->pipeBusy = true;
    try {
      std::thread([s, job, line = std::string(raw)] {
        const bool ok = tryWriteEventPipe(s->eventPipe, line);
        std::lock_guard g(s->pipeMu);
        job->done = true;
        job->ok = ok;
        s->pipeBusy = false;
        s->pipeCv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      s->pipeBusy = false;
      s->pipeCv.notify_all();
      return false;
    }
    if (s->pipeCv.wait_until(lock, deadline, [&] { return job->done; })) return job->ok;
  }
  lock.unlock();
  s->log("event pipe write timed out \xe2\x80\x94 treating as no reader\n");
  return false;
}

}  // namespace

dispatchRouter::dispatchRouter(dispatchRouterOptions opts) : shared_(std::make_shared<Shared>()) {
  shared_->eventPipe = std::move(opts.eventPipe);
  shared_->onDispatch = std::move(opts.onDispatch);
  shared_->commandOutputFd = opts.commandOutputFd;
  shared_->baseEnv = std::move(opts.baseEnv);
  shared_->onRouted = std::move(opts.onRouted);
  shared_->err = opts.err ? std::move(opts.err) : stderrSink();
}

dispatchRouter::~dispatchRouter() = default;

bool dispatchRouter::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

void dispatchRouter::route(std::string_view event, std::string_view raw) {
  const std::shared_ptr<Shared> s = shared_;
  // Whichever way this returns, the way the event went is told.
  std::string_view via = "none";
  struct Told {
    const Shared& s;
    const std::string_view& via;
    ~Told() {
      if (s.onRouted) s.onRouted(via);
    }
  } told{*s, via};
  bool delivered = false;
  if (!s->eventPipe.empty()) delivered = writePipeBounded(s, raw);
  if (delivered) via = "pipe";
  if (delivered || s->onDispatch.empty() || (event != "dispatch" && event != "matrix_message")) return;
  {
    std::lock_guard lock(s->mu);
    if (s->running) {
      s->log(std::string(event) + " received but on-dispatch already running \xe2\x80\x94 skipping\n");
      return;
    }
    s->running = true;
  }
  try {
    std::thread([s, body = std::string(raw)] {
      std::vector<std::string> env = s->baseEnv ? *s->baseEnv : process::currentEnvironment();
      runOnDispatch(s->onDispatch, body, env, s->commandOutputFd, [s](std::string_view m) { s->log(m); });
      std::lock_guard lock(s->mu);
      s->running = false;
    }).detach();
    via = "on-dispatch";
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(s->mu);
      s->running = false;
    }
    s->log(std::string("on-dispatch script failed: ") + e.what() + "\n");
  }
}

bool tryWriteEventPipe(const std::string& path, std::string_view raw) {
  if (path.empty()) return false;
  // Non-blocking, so a FIFO without a reader fails at once (ENXIO) instead
  // of waiting for one. O_APPEND only matters for a regular file given by
  // mistake, whose earlier lines would otherwise be overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return false;
  }
  const std::string line = formatStreamJSONMessage(raw);
  bool ok = true;
  {
    // The reader may close between our open and write; that must fail the
    // write, not end the listener.
    process::SigpipeShield shield;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  ::close(fd);
  return ok;
}

std::string formatStreamJSONMessage(std::string_view raw) {
  const message::EventView f = message::readEventView(raw);
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + json::quote(messageText(f, raw)) + "}}\n";
}

std::vector<std::string> dispatchEnvironment(std::string_view raw) {
  const message::EventView f = message::readEventView(raw);
  return {
      "DISPATCH_INTENT=" + (f.intent.empty() ? f.comment : f.intent),
      "DISPATCH_SENDER=" + f.user,
      "DISPATCH_REPO=" + f.repo,
      "DISPATCH_ISSUE=" + std::to_string(f.issue),
      "DISPATCH_SLOT=" + f.slotName,
      "DISPATCH_MATRIX_ROOM_ID=" + f.matrixRoomID,
      "DISPATCH_DISPATCHER_URL=" + f.dispatcherURL,
  };
}

void runOnDispatch(const std::string& command, std::string_view raw, const std::vector<std::string>& baseEnv,
                   int outputFd, const ErrSink& err) {
  process::ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", command};
  opts.env = process::mergeEnvironment(baseEnv, dispatchEnvironment(raw));
  opts.input = std::string(raw);
  opts.out = process::Output::passThrough;
  opts.err = process::Output::passThrough;
  opts.passOutFd = outputFd;
  opts.passErrFd = outputFd;
  auto r = process::runProcess(opts);
  if (!r) {
    err("on-dispatch script failed: " + r.error().message() + "\n");
    return;
  }
  if (auto st = r->status(); !st) err("on-dispatch script failed: " + st.error().message() + "\n");
}

}  // namespace brask::agent

// Peers of a service under test that the fakes do not cover: systemd's
// notify socket, a peer that takes connections and never answers, and a
// look at the service's child processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"
#include "fakes/fake_server.h"

namespace brask::testing {

// A datagram socket standing in for systemd's NOTIFY_SOCKET. A name starting
// with "@" is an abstract socket; any other is a path, removed at the end.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  const std::string& name() const { return name_; }
  // The datagrams that arrive within `d`.
  std::vector<std::string> read(std::chrono::milliseconds d);
  // Reads until `state` arrives (true, everything read so far kept in
  // `seen`) or `limit` passes.
  bool waitFor(const std::string& state, std::chrono::milliseconds limit);
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> seen_;
};

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them)
// and requests, and never answers: a relay that hangs.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fake's answer held back until the test opens the gate (or 30 s pass):
// a peer caught in the middle of a call. Opened when it goes; declared after
// the fake, it goes first, so the fake never waits on it at its end.
class Gate {
 public:
  ~Gate() { open(); }
  void open();
  // Waits for the gate, then answers 200 with an empty body.
  fakes::FakeHandler handler();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// GET `url`, asked again every 50 ms until something answers (a service
// still starting); an empty response (status 0) after `limit`.
http::Response getOnceServed(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The process numbers of the children of `pid` (of all its threads).
std::vector<int> childPids(int pid);
// True while a process `pid` exists that is not a zombie.
bool processAlive(int pid);
// The command line of `pid`, arguments joined by spaces; "" when gone.
std::string commandLine(int pid);

}  // namespace brask::testing

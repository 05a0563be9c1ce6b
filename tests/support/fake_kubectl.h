// A fake `kubectl` for tests: a bash script in a fresh folder that records
// each call's argument vector and standard input, then behaves as the test
// scripted it. Put dir() first on PATH (pathValue() gives the whole value)
// for the built binary, or for in-process code through ScopedEnv("PATH").
//
//   brask::testing::FakeKubectl k;
//   k.respond(R"(echo "pod/x created"; exit 0)");   // bash, "$@" is the call
//   ... run the code under test with PATH=k.pathValue() ...
//   auto calls = k.calls();
//   EXPECT_EQ(calls.at(0).args, (std::vector<std::string>{"apply", "-f", "-"}));
//   EXPECT_EQ(calls.at(0).input, "apiVersion: v1\n...");
#pragma once

#include <string>
#include <vector>

namespace brask::testing {

struct KubectlCall {
  std::vector<std::string> args;  // without the program name
  std::string input;              // all of standard input
};

class FakeKubectl {
 public:
  FakeKubectl();
  // The folder holding the `kubectl` script.
  const std::string& dir() const { return dir_; }
  // dir() + ":/usr/local/bin:/usr/bin:/bin".
  std::string pathValue() const;
  // What each later call does after it is recorded: a bash snippet run with
  // the call's arguments as "$@" and the variable FIXTURES set to fixtures().
  // By default a call prints nothing and exits 0.
  void respond(const std::string& bashSnippet);
  // A folder for files the snippet serves (log files, tool outputs).
  const std::string& fixtures() const { return fixtures_; }
  // Every call so far, in order.
  std::vector<KubectlCall> calls() const;

 private:
  std::string dir_;
  std::string fixtures_;
  std::string calls_;
};

}  // namespace brask::testing

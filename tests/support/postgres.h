// A real PostgreSQL for the tests: Debian's server programs, run on a free
// loopback port from a folder of the test's own (as "nobody" when the tests
// run as root, since the server refuses root).
//
// Tests whose suite name holds "Postgres" share one cluster per test run:
// under ctest the fixture tests PostgresCluster.Start and .Stop run it in
// the build folder (named by BRASK_POSTGRES_CLUSTER); a test binary run by
// hand starts one for itself and stops it at exit. Each test takes a fresh
// database on it with postgresURL().
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace brask::testing {

// The folder of PostgreSQL's server programs (initdb, pg_ctl), or "".
std::string postgresBin();

// One server and its data folder.
class PostgresServer {
 public:
  // The cluster lives in `dir`, which this makes (and chowns when root).
  explicit PostgresServer(std::string dir);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // initdb and a first start; "" or why not.
  std::string create();
  // Starts and stops the server (its data stays): "" or why not.
  std::string start();
  std::string stop();
  // Stops a server left running in `dir` by an earlier run, if any.
  static void stopStale(const std::string& dir);

  int port() const { return port_; }
  // postgresql://brask@127.0.0.1:<port>/<db>
  std::string url(const std::string& db = "postgres") const;
  // Stops the server at destruction (for a server a fixture hands on).
  void keepRunning() { keep_ = true; }

 private:
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
  bool keep_ = false;
};

// Runs SQL on the database at `url`: "" or the server's message.
std::string postgresExec(const std::string& url, const std::string& sql);

// A fresh database on the test run's cluster, or "" after adding a test
// failure that says why.
std::string postgresURL();

}  // namespace brask::testing

// Declares `var` as a fresh database's URL; skips the test when PostgreSQL
// is not installed (scripts/setup.sh installs it).
#define BRASK_POSTGRES_URL(var)                                                                        \
  if (::brask::testing::postgresBin().empty())                                                         \
    GTEST_SKIP() << "PostgreSQL's server programs are not installed (scripts/setup.sh installs them)"; \
  const std::string var = ::brask::testing::postgresURL();                                             \
  ASSERT_FALSE(var.empty())

// The ctest fixture around the suites that need PostgreSQL: one cluster per
// test run in the folder BRASK_POSTGRES_CLUSTER names, its URL (without a
// database) in the file "url" there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/postgres.h"

namespace brask::testing {
namespace {

const char* clusterDir() { return std::getenv("BRASK_POSTGRES_CLUSTER"); }

TEST(PostgresCluster, Start) {
  if (clusterDir() == nullptr) GTEST_SKIP() << "run by ctest, as the fixture of the PostgreSQL suites";
  if (postgresBin().empty()) GTEST_SKIP() << "PostgreSQL's server programs are not installed";
  const std::string dir = clusterDir();
  PostgresServer::stopStale(dir);
  std::filesystem::remove_all(dir);
  PostgresServer server(dir);
  ASSERT_EQ(server.create(), "");
  server.keepRunning();
  std::ofstream(dir + "/url") << server.url("");
}

TEST(PostgresCluster, Stop) {
  if (clusterDir() == nullptr) GTEST_SKIP() << "run by ctest, as the fixture of the PostgreSQL suites";
  const std::string dir = clusterDir();
  if (postgresBin().empty() || !std::filesystem::exists(dir)) GTEST_SKIP() << "no cluster";
  PostgresServer::stopStale(dir);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brask::testing

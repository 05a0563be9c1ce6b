/*
 * Runs PostgreSQL's own programs through runProcess and gives each test a new database.
 * postgresURL asks sharedCluster for a base URL, which comes from the folder named in the
 * environment or from a server this process starts once, and then creates a database there with
 * postgresExec. On a PostgresServer, create comes before the other steps, since it makes the data
 * folder and picks the port that start and url use. An empty string means success from create,
 * start, stop and postgresExec, but failure from postgresURL.
 */
#include "support/postgres.h"

#include <postgresql/libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/process.h"

namespace brask::testing {

namespace {

namespace fs = std::filesystem;

bool asRoot() { return ::geteuid() == 0; }

// The server programs refuse root: run them as "nobody" then.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  if (!asRoot()) return argv;
  // runProcess does no PATH search, so the program is named by its full path.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  return argv;
}

std::string run(const std::vector<std::string>& argv, int timeoutSeconds = 60) {
  ProcessOptions opts;
  opts.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, {"LANG", "C"}};
  opts.timeoutSeconds = timeoutSeconds;
  ProcessResult r = runProcess(asServerUser(argv), opts);
  if (r.exitCode == 0) return "";
  return argv.front() + " failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string postgresBin() {
  static const std::string bin = [] {
    std::error_code ec;
    std::string best;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      std::string b = e.path().string() + "/bin";
      // Both programs must be there for a version to count. Paths are compared as text, so with 15
      // and 17 installed the folder of 17 is taken.
      if (fs::exists(b + "/initdb") && fs::exists(b + "/pg_ctl") && b > best) best = b;
    }
    return best;
  }();
  return bin;
}

PostgresServer::PostgresServer(std::string dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (asRoot()) {
    // The server runs as "nobody" in this case and has to create its data, log and socket inside
    // the folder.
    if (passwd* pw = ::getpwnam("nobody"))
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  }
}

PostgresServer::~PostgresServer() {
  if (running_ && !keep_) stop();
}

std::string PostgresServer::create() {
  if (auto e = run({postgresBin() + "/initdb", "-D", dir_ + "/data", "-U", "brask", "--auth=trust", "-E", "UTF8",
                    "--locale=C", "-N"});
      !e.empty())
    return e;
  std::string why;
  // freePort only finds a port and does not hold it, so another process can take it before the
  // server binds. Each new attempt picks another port for the same data folder.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    why = start();
    if (why.empty()) return "";
  }
  return why;
}

std::string PostgresServer::start() {
  std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                     " -c unix_socket_directories=" + dir_ +
                     " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300";
  // The 90 seconds given to run exceed pg_ctl's own 60, so pg_ctl gets to report a slow start
  // itself. The -l file also matters: a server that kept the pipes of runProcess open would make
  // it wait until the timeout.
  auto e =
      run({postgresBin() + "/pg_ctl", "start", "-w", "-t", "60", "-D", dir_ + "/data", "-l", dir_ + "/log", "-o", opts},
          90);
  if (!e.empty()) return e + readFile(dir_ + "/log");
  running_ = true;
  return "";
}

std::string PostgresServer::stop() {
  // Cleared before the result is known, so the destructor does not try a second stop after a
  // failed one.
  running_ = false;
  return run({postgresBin() + "/pg_ctl", "stop", "-w", "-m", "fast", "-D", dir_ + "/data"});
}

void PostgresServer::stopStale(const std::string& dir) {
  if (fs::exists(dir + "/data/postmaster.pid"))
    run({postgresBin() + "/pg_ctl", "stop", "-w", "-m", "immediate", "-D", dir + "/data"});
}

std::string PostgresServer::url(const std::string& db) const {
  return "postgresql://brask@127.0.0.1:" + std::to_string(port_) + "/" + db;
}

std::string postgresExec(const std::string& url, const std::string& sql) {
  // A connection that failed must be released with PQfinish too, and the message is copied into
  // the returned string before that happens. The result, declared later, is cleared before its
  // connection closes.
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) return PQerrorMessage(c.get());
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql.c_str()), PQclear);
  auto st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return "";
  return PQresultErrorMessage(r.get());
}

namespace {

// The shared cluster's base URL (without a database), or why there is none.
struct cluster {
  std::string base;
  std::string error;
};

const cluster& sharedCluster() {
  static cluster c;
  static std::unique_ptr<PostgresServer> own;
  static std::once_flag once;
  std::call_once(once, [] {
    // A missing or empty url file falls through to starting an own cluster. The text is used as it
    // stands and database names are appended to it, so it has to end in "/", as url("") does.
    if (const char* dir = std::getenv("BRASK_POSTGRES_CLUSTER")) {
      std::string base = readFile(std::string(dir) + "/url");
      if (!base.empty()) {
        c.base = base;
        return;
      }
    }
    // Run by hand: a cluster of this process's own, beside the test binary.
    std::string dir = fs::path(BRASK_BINARY).parent_path().string() + "/postgres-" + std::to_string(::getpid());
    own = std::make_unique<PostgresServer>(dir);
    c.error = own->create();
    if (c.error.empty()) c.base = own->url("");
    // Registered after own was constructed, so it runs before own is destroyed. The reset stops
    // the server first, and only then is its folder removed.
    std::atexit([] {
      own.reset();
      std::error_code ec;
      fs::remove_all(fs::path(BRASK_BINARY).parent_path() / ("postgres-" + std::to_string(::getpid())), ec);
    });
  });
  return c;
}

}  // namespace

std::string postgresURL() {
  const cluster& c = sharedCluster();
  if (c.base.empty()) {
    ADD_FAILURE() << "PostgreSQL did not start: " << c.error;
    return "";
  }
  static std::atomic<int> next{0};
  // The process id separates test binaries that share a cluster, the counter the tests within one:
  // process 4242 gets t_4242_0, then t_4242_1. Such names need no quoting in SQL.
  std::string db = "t_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
  if (auto e = postgresExec(c.base + "postgres", "CREATE DATABASE " + db); !e.empty()) {
    ADD_FAILURE() << "CREATE DATABASE " << db << ": " << e;
    return "";
  }
  return c.base + db;
}

}  // namespace brask::testing

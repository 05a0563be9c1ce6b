/*
 * Makes the certificates by running the openssl command three times in one directory: a
 * self-signed CA, a server key with its signing request, and the server certificate signed by that
 * CA. Each run must succeed before the next, which reads the files it left; a failed one throws
 * out of the constructor. shared wraps one such set in a static holder that owns a temporary
 * directory.
 */
#include "fakes/test_ca.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace brask::fakes {

namespace {

// Runs openssl with `args` (no shell), its output into `log`; throws on
// failure with what it printed.
void openssl(std::initializer_list<std::string> args, const std::string& log) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args);
  std::vector<char*> cargv;
  // The pointers refer to the strings in argv, so argv must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. Standard error becomes a duplicate of the
  // already opened log, so both streams share one file offset and do not overwrite each other.
  // O_TRUNC leaves only the latest run's output in the log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // With an empty standard input, openssl cannot wait for someone to answer a prompt.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("test CA: cannot run openssl");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A program that could not be executed may show up here as exit status 127 instead of as an
  // error from posix_spawnp. Death by a signal counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream out;
    out << in.rdbuf();
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("test CA: " + cmd + "failed:\n" + out.str());
  }
}

}  // namespace

// The file names are built from dir_, not from the parameter, which has been moved from by then.
// This relies on dir_ being declared first in the class.
TestCA::TestCA(std::string dir)
    : dir_(std::move(dir)), caFile_(dir_ + "/ca.crt"), certFile_(dir_ + "/server.crt"), keyFile_(dir_ + "/server.key") {
  const std::string caKey = dir_ + "/ca.key";
  const std::string csr = dir_ + "/server.csr";
  const std::string ext = dir_ + "/server.ext";
  const std::string log = dir_ + "/openssl.log";
  // Elliptic-curve keys: generating them costs milliseconds, RSA seconds.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey,
           "-out", caFile_, "-days", "2", "-subj", "/CN=brask test CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          log);
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyFile_,
           "-out", csr, "-subj", "/CN=localhost"},
          log);
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it. The names go in
    // here because signing a request does not copy its extensions by default, and a client that
    // connects by address looks for an IP entry, not a DNS one.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
  }
  openssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-set_serial", "2", "-out", certFile_, "-days",
           "2", "-extfile", ext},
          log);
}

const TestCA& TestCA::shared() {
  // The directory goes when the test process ends.
  struct Holder {
    Holder() : ca(makeDir()) {}
    ~Holder() {
      // The error_code form keeps a failed removal from throwing out of a destructor.
      std::error_code ec;
      std::filesystem::remove_all(ca.dir(), ec);
    }
    static std::string makeDir() {
      const char* tmp = std::getenv("TMPDIR");
      // An empty TMPDIR counts as unset. mkdtemp then replaces the X's in place, so pattern holds
      // the real directory name when it is returned.
      std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brask-test-ca-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test CA: cannot make " + pattern);
      return pattern;
    }
    TestCA ca;
  };
  static const Holder holder;
  return holder.ca;
}

}  // namespace brask::fakes

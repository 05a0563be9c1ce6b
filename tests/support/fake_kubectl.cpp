/*
 * Writes a bash script named kubectl into a temporary folder and reads back the files it leaves
 * for each call. The script and this class share only that folder: the script numbers and records
 * a call, then sources respond.sh, which respond rewrites. A new response therefore applies from
 * the next call on without touching the script.
 */
#include "support/fake_kubectl.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace brask::testing {

namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

FakeKubectl::FakeKubectl() {
  const std::string root = makeTempDir("brask-kubectl");
  dir_ = root + "/bin";
  fixtures_ = root + "/fixtures";
  calls_ = root + "/calls";
  // The call number is the count of finished .args files: with 0.args and 1.args present, the next
  // call is 2. The arguments go to a .tmp name and are renamed only after standard input has been
  // saved, so once calls() sees N.args, N.stdin is complete.
  for (const auto& d : {dir_, fixtures_, calls_}) std::filesystem::create_directories(d);
  // Call N writes N.args (each argument followed by a NUL byte) and N.stdin.
  const std::string script =
      "#!/bin/bash\n"
      "calls='" +
      calls_ +
      "'\n"
      "n=$(ls \"$calls\" | grep -c '\\.args$')\n"
      "printf '%s\\0' \"$@\" > \"$calls/$n.args.tmp\"\n"
      "cat > \"$calls/$n.stdin\"\n"
      "mv \"$calls/$n.args.tmp\" \"$calls/$n.args\"\n"
      "export FIXTURES='" +
      fixtures_ +
      "'\n"
      "source '" +
      root + "/respond.sh'\n";
  writeFile(dir_ + "/kubectl", script);
  ::chmod((dir_ + "/kubectl").c_str(), 0755);
  // The script sources respond.sh on each call, so a default one has to exist from the start.
  respond("exit 0");
}

std::string FakeKubectl::pathValue() const { return dir_ + ":/usr/local/bin:/usr/bin:/bin"; }

void FakeKubectl::respond(const std::string& bashSnippet) {
  writeFile(std::filesystem::path(dir_).parent_path().string() + "/respond.sh", bashSnippet + "\n");
}

std::vector<KubectlCall> FakeKubectl::calls() const {
  std::vector<KubectlCall> out;
  for (int n = 0;; ++n) {
    const auto base = std::filesystem::path(calls_) / std::to_string(n);
    // Numbers run from 0 without gaps, so the first missing one ends the list.
    if (!std::filesystem::exists(base.string() + ".args")) break;
    KubectlCall c;
    const std::string raw = readFile(base.string() + ".args");
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Each argument ends at its NUL, so "apply", "-f" and "-" come back as three, and spaces,
      // newlines or empty arguments survive.
      if (raw[i] != '\0') continue;
      c.args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
    c.input = readFile(base.string() + ".stdin");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace brask::testing

// Replays fuzz corpora without libFuzzer: feeds every file under the given
// paths, once each and in name order, to one target's entry point. A fault
// aborts (a failed check, a sanitizer report or an escaping exception), so
// the test suite keeps every committed input passing.
//
//   brask_fuzz_replay TARGET PATH...   (PATH a corpus directory or a file)
#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

std::vector<fsys::path> inputs(const fsys::path& p) {
  std::vector<fsys::path> out;
  if (fsys::is_directory(p)) {
    for (const auto& e : fsys::recursive_directory_iterator(p))
      if (e.is_regular_file()) out.push_back(e.path());
  } else {
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET PATH...\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto& targets = brask::fuzz::replayTargets();
  auto target = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.name == name; });
  if (target == targets.end()) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    if (!fsys::exists(argv[i])) {
      std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
      return 1;
    }
    for (const fsys::path& file : inputs(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "%s: read error\n", file.c_str());
        return 1;
      }
      // A buffer of exactly the input's size, as libFuzzer passes it, so
      // that a read past the end is caught.
      auto buf = std::make_unique<std::uint8_t[]>(data.size());
      std::copy(data.begin(), data.end(), buf.get());
      target->run(buf.get(), data.size());
      ++count;
    }
  }
  std::printf("replayed %zu inputs of %s\n", count, argv[1]);
  return count > 0 ? 0 : 1;
}

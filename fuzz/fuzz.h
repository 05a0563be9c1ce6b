// What the fuzz targets share: the check that turns a broken property into a
// crash the fuzzer (or the replay) reports, the splitting of one input into
// the several texts a target needs, a scratch directory for the files a
// target writes, and a test of JSON key order.
//
// A target is one file under fuzz/targets/ defining LLVMFuzzerTestOneInput;
// everything else in it stays in an anonymous namespace, since the replay
// build links every target into one executable.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brask::fuzz {

// Reports a broken property and aborts, so that libFuzzer keeps the input
// and the replay fails.
[[noreturn]] inline void failCheck(const char* file, int line, const char* cond, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at least `min` parts (missing ones empty):
// how a target takes several texts from one input, and how its seeds are
// written ("name\0value").
inline std::vector<std::string_view> splitInput(std::string_view in, std::size_t min = 0) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t nul = in.find('\0');
    parts.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  while (parts.size() < min) parts.emplace_back();
  return parts;
}

// A directory of this process's own for the files a target writes (state
// files, credential stores, logs): made at first use, removed at exit.
inline const std::string& scratchDir() {
  struct Scratch {
    std::string dir = (std::filesystem::temp_directory_path() / "brask-fuzz-XXXXXX").string();
    Scratch() {
      if (::mkdtemp(dir.data()) == nullptr) failCheck(__FILE__, __LINE__, "mkdtemp", dir);
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.dir;
}

// True when the members of the JSON object `text` stand in ascending byte
// order of their keys.
inline bool keysAscending(std::string_view text) {
  const auto v = nlohmann::ordered_json::parse(text);
  const std::string* prev = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (prev != nullptr && !(*prev < it.key())) return false;
    prev = &it.key();
  }
  return true;
}

}  // namespace brask::fuzz

// Aborts with the condition and an optional detail (anything convertible to
// std::string_view) when `cond` is false.
#define FUZZ_CHECK(cond, ...)                                                                        \
  do {                                                                                               \
    if (!(cond)) ::brask::fuzz::failCheck(__FILE__, __LINE__, #cond, std::string_view{__VA_ARGS__}); \
  } while (0)

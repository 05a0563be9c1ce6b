/*
 * Compares a test's output with a file in the source tree, or writes that file when the
 * environment asks for it. In update mode expectGolden returns without comparing, so such a run
 * cannot fail on a difference.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brask::testing {

static std::filesystem::path goldenPath(const std::string& rel) {
  return std::filesystem::path(BRASK_SOURCE_DIR) / "tests" / "golden" / rel;
}

std::string readGolden(const std::string& relPath) {
  std::ifstream in(goldenPath(relPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void expectGolden(const std::string& relPath, const std::string& actual) {
  const char* update = std::getenv("BRASK_UPDATE_GOLDEN");
  // Only the exact value "1" switches to rewriting; "true" or an empty value still compares.
  if (update != nullptr && std::string(update) == "1") {
    auto p = goldenPath(relPath);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(readGolden(relPath), actual) << "golden file tests/golden/" << relPath
                                         << " differs (BRASK_UPDATE_GOLDEN=1 rewrites it)";
}

std::string withPlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [value, placeholder] : values) {
    // An empty value matches at every position, so the loop below would never end.
    if (value.empty()) continue;
    // The search resumes after the inserted placeholder, so a placeholder that contains the value
    // is not replaced again.
    for (auto pos = text.find(value); pos != std::string::npos; pos = text.find(value, pos + placeholder.size()))
      text.replace(pos, value.size(), placeholder);
  }
  return text;
}

}  // namespace brask::testing

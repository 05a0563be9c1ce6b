// Golden files: expected outputs kept under tests/golden/. Set
// BRASK_UPDATE_GOLDEN=1 to rewrite them from the actual outputs.
#pragma once

#include <string>

namespace brask::testing {

// Compares `actual` with tests/golden/<relPath> byte for byte.
void expectGolden(const std::string& relPath, const std::string& actual);

// Reads tests/golden/<relPath>; "" when missing.
std::string readGolden(const std::string& relPath);

}  // namespace brask::testing

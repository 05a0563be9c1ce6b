// Golden files: expected outputs kept under tests/golden/. Set
// BRASK_UPDATE_GOLDEN=1 to rewrite them from the actual outputs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brask::testing {

// Compares `actual` with tests/golden/<relPath> byte for byte.
void expectGolden(const std::string& relPath, const std::string& actual);

// `text` with every occurrence of each value replaced by its placeholder, in
// the order given (put longer values first): how a golden of a help text
// stays independent of the site defaults the build was configured with.
//   withPlaceholders(help, {{site::kMatrixHomeserver, "<matrix-homeserver>"}})
std::string withPlaceholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// Reads tests/golden/<relPath>; "" when missing.
std::string readGolden(const std::string& relPath);

}  // namespace brask::testing

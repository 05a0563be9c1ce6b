// The files of the services' live pages, carried inside the executable
// (generated from src/ui/assets/ at build time by cmake/embed_ui.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brask::ui {

struct Asset {
  std::string_view name;  // the file name under src/ui/assets/, "app.js"
  std::string_view content;
};

// Every file, in name order.
std::span<const Asset> embeddedAssets();

// The content of the file `name`; "" when there is none.
std::string_view assetContent(std::string_view name);

// Most bytes the files may take together (the build refuses more).
inline constexpr std::size_t kAssetBudget = 40 * 1024;

}  // namespace brask::ui

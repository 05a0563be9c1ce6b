// The replay driver's view of the fuzz targets: each target's entry point
// (its LLVMFuzzerTestOneInput, renamed for this build) by target name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brask::fuzz {

struct ReplayTarget {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Generated from targets.cmake.
const std::vector<ReplayTarget>& replayTargets();

}  // namespace brask::fuzz

// Modules loaded on first use: shared objects beside the executable (a
// build directory) or in lib/brask beside an installed bin/, each exporting
// C entry points and a version number that must match the one it was built
// against. A command that needs none of them never loads the libraries
// behind them (libcurl, libpq).
#pragma once

#include <string>
#include <string_view>

namespace brask::module {

using AbiVersionFn = int (*)();

// A loaded module's handle, or why it could not be loaded.
struct Loaded {
  void* handle = nullptr;
  std::string error;
};

// Loads `name` and checks that its `versionSymbol` returns `abiVersion`. A
// failure reads "load <what> <name>: <why>". The module stays loaded for the
// life of the process: objects it made may outlive any owner that could
// unload it.
Loaded load(std::string_view what, const std::string& name, const char* versionSymbol, int abiVersion);

// The folder of the running executable.
std::string executableDir();

// A symbol of a loaded module, or nullptr.
void* symbol(void* handle, const char* name);

}  // namespace brask::module

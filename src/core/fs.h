// Small file-system helpers with errors worded as Go's os package words them
// ("open /x: no such file or directory"), for state files, sockets' folders
// and configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace brask::fs {

// The whole content of a file. Errors: "open PATH: …", "read PATH: …".
Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` (permissions `mode` when created) and writes
// `data` whole. With `noFollow` a symbolic link at `path` is refused instead
// of followed. Errors: "open PATH: …", "write PATH: …", "close PATH: …".
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode, bool noFollow = false);

// Creates `path` and any missing parents with `mode` (as os.MkdirAll);
// directories that already exist are left as they are. Errors: "mkdir PATH: …".
Result<void> mkdirAll(const std::string& path, mode_t mode);

// rename(2). Error: "rename FROM TO: …".
Result<void> renameFile(const std::string& from, const std::string& to);

// True when something (a file, directory, socket…) exists at `path`; a
// dangling symbolic link counts as absent.
bool fileExists(const std::string& path);

}  // namespace brask::fs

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

// As readFile, for files in folders others may write to: the open never
// blocks (a FIFO planted at `path` is refused, not waited on), and anything
// but a regular file fails with "open PATH: not a regular file". With
// `noFollow` a symbolic link at `path` is refused too ("open PATH: too many
// levels of symbolic links").
Result<std::string> readRegularFile(const std::string& path, bool noFollow = false);

// What a service asks of a file it shares a folder such as /tmp with other
// users: a regular file, owned by the process's effective user (or by root,
// when `rootMayOwn`), that neither its group nor anyone else may write
// (unless `othersMayWrite`).
struct FileTrust {
  bool rootMayOwn = false;
  bool othersMayWrite = false;
};

// Opens `path` with `flags` (O_CREAT and `mode` included, when given) so that
// nothing planted there is followed or waited on: a symbolic link is refused
// and a FIFO never blocks the open. The file found is then checked against
// `trust`. Errors name the path: "open PATH: …" when it cannot be opened, else
// "PATH is a symbolic link", "PATH is not a regular file", "PATH is owned by
// uid N, not by this user (uid M)" and "PATH is writable by others (mode
// 0666)". The descriptor is close-on-exec and blocking.
Result<int> openTrusted(const std::string& path, int flags, mode_t mode, FileTrust trust);

// The whole content of a file opened by openTrusted for reading. A missing
// file is "open PATH: no such file or directory" of kind not_found.
Result<std::string> readTrustedFile(const std::string& path, FileTrust trust);

// Writes `data` to a file of a new, unique name beside `path` (created with
// O_EXCL, so nothing planted in the folder is opened or followed), sets
// `mode`, flushes it to the disk, renames it over `path` and flushes the
// folder: readers, a crash or a power loss see the old file or the new one.
// Errors: "open DIR/NAME.tmp-XXXXXX: …", "write TMP: …", "sync TMP: …",
// "rename TMP PATH: …" (the temporary file then removed), "sync DIR: …".
Result<void> publishFile(const std::string& path, std::string_view data, mode_t mode);

// Creates or truncates `path` (permissions `mode` when created) and writes
// `data` whole. With `noFollow` a symbolic link at `path` is refused instead
// of followed. Errors: "open PATH: …", "write PATH: …", "close PATH: …".
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode, bool noFollow = false);

// As writeFile, and the data is flushed to the disk (fsync) before the file
// is closed, so that a rename that follows publishes the whole file even
// across a power loss. A failed flush is "sync PATH: …".
Result<void> writeFileSynced(const std::string& path, std::string_view data, mode_t mode, bool noFollow = false);

// Flushes a directory's entries to the disk, so that a file renamed or
// created in it stays there across a power loss. Error: "sync DIR: …".
Result<void> syncDir(const std::string& dir);

// Replaces the content of the file at `path` so that a reader, a crash or a
// power loss sees the old content or the new, never an empty or half-written
// file: the data goes to a new temporary file beside it (mode 0600 while
// written), is flushed to the disk, and is renamed over `path`; then the
// directory is flushed. A file that exists keeps its permission bits (and
// its owner, where the process may set it); a new one gets `mode`. A
// symbolic link at `path` stays and its target is replaced. Where no file
// can be made beside it (a directory the process may not write), the file
// is rewritten in place as writeFile does. Errors: "open PATH: …", "write
// PATH: …", "sync PATH: …", "rename FROM TO: …".
Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and any missing parents with `mode` (as os.MkdirAll);
// directories that already exist are left as they are. Errors: "mkdir PATH: …".
Result<void> mkdirAll(const std::string& path, mode_t mode);

// rename(2). Error: "rename FROM TO: …".
Result<void> renameFile(const std::string& from, const std::string& to);

// True when something (a file, directory, socket…) exists at `path`; a
// dangling symbolic link counts as absent.
bool fileExists(const std::string& path);
// The folder part of `path`: "." when it has no "/", "/" for a file at the
// root. Nothing is cleaned or resolved.
std::string parentDir(const std::string& path);

}  // namespace brask::fs

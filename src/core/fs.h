// Small file-system helpers with errors worded as Go's os package words them
// ("open /x: no such file or directory"), for state files, sockets' folders
// and configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace brask::fs {

// How a file is opened to be read whole.
struct ReadOptions {
  // The open never blocks, so that a FIFO planted at the path cannot hold
  // the caller, and neither do reads of anything but a regular file (they
  // fail with "resource temporarily unavailable" instead of waiting).
  bool nonBlocking = false;
  // Implies nonBlocking; anything but a regular file fails with "open PATH:
  // not a regular file".
  bool regularOnly = false;
  // A symbolic link at the path is refused: "open PATH: too many levels of
  // symbolic links".
  bool noFollow = false;
};

// Opens `path` for reading, close-on-exec. Error: "open PATH: …", of kind
// not_found for a missing file.
Result<UniqueFd> openForReading(const std::string& path, ReadOptions opts = {});

// The rest of the content of `fd`, which is closed after. Error: "read PATH: …".
Result<std::string> readAll(UniqueFd fd, const std::string& path);

// The whole content of a file: openForReading, then readAll.
Result<std::string> readFile(const std::string& path, ReadOptions opts = {});

// As readFile, for files in folders others may write to: a regular file
// only, never waited on, and with `noFollow` never through a link.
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

// Creates or truncates `path` (permissions `mode` when created) and writes
// `data` whole. With `noFollow` a symbolic link at `path` is refused instead
// of followed. Errors: "open PATH: …", "write PATH: …", "close PATH: …".
Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode, bool noFollow = false);

// Flushes a directory's entries to the disk, so that a file renamed or
// created in it stays there across a power loss. Error: "sync DIR: …".
Result<void> syncDir(const std::string& dir);

// Whose file replaceFile replaces, which decides what it keeps of it.
enum class Replacing {
  // A file the user keeps (a credential store): a symbolic link at the
  // path stays and its target is replaced; a file that exists keeps its
  // permission bits (and its owner, where the process may set it), a new
  // one gets the mode asked for; where no file can be made beside it (a
  // directory the process may not write), it is rewritten in place as
  // writeFile does. Errors of the write name PATH.
  userFile,
  // The program's own file, in a folder such as /tmp that others may
  // write to: whatever stands at the path (a link too) is replaced by a new
  // file of the mode asked for, nothing is followed, and there is no
  // rewrite in place. Errors of the write name the temporary file.
  ownFile,
};

// Replaces the content of the file at `path` so that a reader, a crash or a
// power loss sees the old content or the new, never an empty or half-written
// file: the data goes to a file of a new, unique name beside it (created
// with O_EXCL, so nothing planted in the folder is opened or followed; mode
// 0600 while written), is flushed to the disk and renamed over `path`; then
// the directory is flushed. What it keeps of the old file `how` says.
// Errors: "open DIR/NAME.tmp-XXXXXX: …", "chmod TMP: …", "write PATH: …",
// "sync PATH: …" (TMP for ownFile), "rename TMP PATH: …" (the temporary
// file then removed), "sync DIR: …".
Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode,
                         Replacing how = Replacing::userFile);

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

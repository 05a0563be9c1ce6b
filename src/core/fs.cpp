/*
 * Wraps POSIX file calls so that failures come back as Result errors naming the operation and the
 * path. Reads go through openForReading and then readAll; writes go through writeAll, which
 * writeFile runs on the path itself and replaceFile on a temporary file that it renames into
 * place. openTrusted checks the descriptor it has already opened, so the file checked is the file
 * used. UniqueFd closes descriptors on early returns, and errno is saved wherever another call
 * comes before its use.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/fd.h"

namespace brask::fs {

namespace {

// An open interrupted by a signal yields no descriptor, so repeating it leaks nothing. `mode`
// counts only with O_CREAT; other callers pass 0.
int openRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::string> readAll(UniqueFd fd, const std::string& path) {
  std::string data;
  struct stat st {};
  // The size is only a hint that spares reallocations. A pipe or a file reporting 0 bytes skips
  // it, and a file that grows meanwhile is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<UniqueFd> openForReading(const std::string& path, ReadOptions opts) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (opts.nonBlocking || opts.regularOnly) flags |= O_NONBLOCK;
  if (opts.noFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(openRetry(path.c_str(), flags, 0));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  if ((flags & O_NONBLOCK) == 0) return fd;
  struct stat st {};
  // Asked of the descriptor rather than the path, so a file swapped in after the open cannot
  // change the answer. A failed fstat counts as not regular.
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (opts.regularOnly && !regular) return fail("open " + path + ": not a regular file");
  // Reads of a regular file never wait; the flag only kept the open from
  // blocking on a FIFO.
  if (regular) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> readFile(const std::string& path, ReadOptions opts) {
  BRASK_TRY_ASSIGN(UniqueFd fd, openForReading(path, opts));
  return readAll(std::move(fd), path);
}

Result<std::string> readRegularFile(const std::string& path, bool noFollow) {
  return readFile(path, {.regularOnly = true, .noFollow = noFollow});
}

namespace {

// Writes all of `data` to an open file, then flushes it to the disk when
// asked, then closes it; errors name `path`.
Result<void> writeAll(UniqueFd& fd, const std::string& path, std::string_view data, bool sync) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", path, errno));
    }
    // write(2) may take less than it was given: if 60 of 100 bytes go out, the next round starts
    // at the remaining 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", path, errno));
  // Closed here because the destructor would drop the result. After an earlier error the
  // descriptor is still open, and the caller's UniqueFd closes it.
  if (fd.close() != 0) return fail(Error::fromErrno("close", path, errno));
  return {};
}

}  // namespace

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode, bool noFollow) {
  // O_TRUNC empties the file at the open, so a write that fails later leaves it short or empty.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (noFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(openRetry(path.c_str(), flags, mode));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  return writeAll(fd, path, data, false);
}

std::string parentDir(const std::string& path) {
  // "/a/b" gives "/a", "/x" gives "/" and "x" gives ".".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return fail(Error::fromErrno("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", dir, errno));
  return {};
}

Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode, Replacing how) {
  const bool userFile = how == Replacing::userFile;
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (userFile) {
    // A link stays a link: its target is what gets replaced.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) == nullptr) return writeFile(path, data, mode);  // a dangling link
      target = resolved;
    }
    // Fills `st` with the owner and mode copied below. For ownFile `exists` stays false and `st`
    // is not read.
    exists = ::stat(target.c_str(), &st) == 0;
  }

  // Placed in the target's own directory because rename cannot cross file systems. mkostemp
  // overwrites the X's in `tmp`, which from then on names the real file.
  std::string tmp = target + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    if (userFile && (errno == EACCES || errno == EPERM)) return writeFile(path, data, mode);
    return fail(Error::fromErrno("open", tmp, errno));
  }
  // Gathers the steps that follow the file's creation, so that a failure in any of them reaches
  // the single unlink below.
  auto written = [&]() -> Result<void> {
    if (exists) {
      // Only root may give the file away; anyone else keeps their own.
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        // Comes before fchmod because a change of owner can clear the set-user-ID and set-group-ID
        // bits, which fchmod then puts back.
        [[maybe_unused]] int ignored = ::fchown(fd.get(), st.st_uid, st.st_gid);
      }
      if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(Error::fromErrno("chmod", tmp, errno));
    } else if (::fchmod(fd.get(), mode) != 0) {
      return fail(Error::fromErrno("chmod", tmp, errno));
    }
    // A user's file is named as they know it; the program's own by the
    // temporary file that failed.
    BRASK_TRY(writeAll(fd, userFile ? target : tmp, data, true));
    // Must follow the flush in writeAll; otherwise a crash could leave the final name on data that
    // never reached the disk.
    return renameFile(tmp, target);
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // An error from here arrives when the new content already stands at `target`.
  return syncDir(parentDir(target));
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, ENOTDIR));
  }
  // Make sure the parent exists, then create this level.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "/a/b/", i stops at 4 and j at 3, so the parent is "/a". For "/a" j is 1 and for "a" it is
  // 0, which ends the recursion.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) BRASK_TRY(mkdirAll(path.substr(0, j - 1), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    const int err = errno;
    // "dir/." and races with another creator end here with the directory
    // in place, which is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, err));
  }
  return {};
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::fromErrno("rename", from + " " + to, errno));
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace brask::fs

namespace brask::fs {

Result<int> openTrusted(const std::string& path, int flags, mode_t mode, FileTrust trust) {
  int fd = openRetry(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat lst {};
    // ELOOP also comes from a loop of links among the parent folders, so lstat confirms that the
    // last component is itself a link.
    if (err == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return fail(path + " is a symbolic link");
    return fail(Error::fromErrno("open", path, err));
  }
  // Closes the descriptor when a check below fails; release() at the end hands it to the caller,
  // who must close it.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  const uid_t me = ::geteuid();
  if (st.st_uid != me && !(trust.rootMayOwn && st.st_uid == 0))
    return fail(path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                std::to_string(me) + ")" + (trust.rootMayOwn ? " or root" : ""));
  if (!trust.othersMayWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + " is writable by others (mode " + mode + ")");
  }
  // Only the open had to be non-blocking; a regular file never waits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return owned.release();
}

Result<std::string> readTrustedFile(const std::string& path, FileTrust trust) {
  BRASK_TRY_ASSIGN(int fd, openTrusted(path, O_RDONLY, 0, trust));
  return readAll(UniqueFd(fd), path);
}

}  // namespace brask::fs

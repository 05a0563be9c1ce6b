/*
 * Mounts a size-limited tmpfs on a new directory and uses up its space through a filler file,
 * which can be deleted to free it again.
 */
#include "support/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace brask::testing {

SmallTmpfs::SmallTmpfs(std::size_t kib) {
  char tmpl[] = "/tmp/brask-full-XXXXXX";
  // On failure dir_ stays empty, which tells the destructor there is nothing to undo.
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  if (dir_.empty()) return;
  // A lazy unmount succeeds even while a file inside is still open, so the directory can then be
  // removed.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  ::rmdir(dir_.c_str());
}

void SmallTmpfs::fill() {
  int fd = ::open(path(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(4096, 'f');
  while (true) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Whatever a page could not hold, byte by byte.
  while (::write(fd, "f", 1) == 1) {
  }
  ::close(fd);
}

void SmallTmpfs::unfill() { ::unlink(path(".filler").c_str()); }

}  // namespace brask::testing

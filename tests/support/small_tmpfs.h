// A tmpfs of a few pages at a fresh directory, for full-disk tests. Mounting
// needs the right to (root outside a locked-down container); where it is
// missing, mounted() is false and the test skips.
#pragma once

#include <cstddef>
#include <string>

namespace brask::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t kib = 64);
  ~SmallTmpfs();  // unmounts and removes the directory
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Takes every free byte with a file of its own; unfill() gives them back.
  void fill();
  void unfill();

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace brask::testing

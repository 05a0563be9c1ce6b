#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs.h"

namespace brask::fs {
namespace {

class CoreFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brask-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(CoreFsTest, WriteThenReadBack) {
  const std::string p = path("state.json");
  std::string big(200'000, 'x');
  big[12345] = '\0';
  ASSERT_TRUE(writeFile(p, big, 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  auto r = readFile(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, big);

  // Rewriting truncates, and keeps the permissions the file already has.
  ASSERT_TRUE(writeFile(p, "short", 0644));
  EXPECT_EQ(*readFile(p), "short");
  EXPECT_EQ(modeOf(p), 0600u);

  ASSERT_TRUE(writeFile(p, "", 0600));
  EXPECT_EQ(*readFile(p), "");
}

TEST_F(CoreFsTest, ErrorsReadAsGo) {
  auto missing = readFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));

  auto dirRead = readFile(dir_);
  ASSERT_FALSE(dirRead);
  EXPECT_EQ(dirRead.error().message(), "read " + dir_ + ": is a directory");

  auto noParent = writeFile(path("a/b"), "x", 0600);
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().message(), "open " + path("a/b") + ": no such file or directory");

  auto badRename = renameFile(path("nope"), path("other"));
  ASSERT_FALSE(badRename);
  EXPECT_EQ(badRename.error().message(),
            "rename " + path("nope") + " " + path("other") + ": no such file or directory");
}

TEST_F(CoreFsTest, NoFollowRefusesSymlinks) {
  const std::string target = path("target");
  const std::string link = path("link");
  ASSERT_TRUE(writeFile(target, "original", 0600));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto r = writeFile(link, "evil", 0600, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(*readFile(target), "original");

  // Without the flag the link is followed, as os.WriteFile does.
  ASSERT_TRUE(writeFile(link, "followed", 0600));
  EXPECT_EQ(*readFile(target), "followed");
}

TEST_F(CoreFsTest, MkdirAllAsGo) {
  const std::string deep = path("a/b/c/");
  ASSERT_TRUE(mkdirAll(deep, 0750));
  EXPECT_TRUE(fileExists(path("a/b/c")));
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0750u);

  // Existing directories are left alone, permissions included.
  ASSERT_EQ(::chmod(path("a").c_str(), 0700), 0);
  ASSERT_TRUE(mkdirAll(path("a/b"), 0755));
  ASSERT_TRUE(mkdirAll(path("a/./d"), 0755));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_TRUE(fileExists(path("a/d")));

  ASSERT_TRUE(writeFile(path("file"), "x", 0600));
  auto overFile = mkdirAll(path("file"), 0755);
  ASSERT_FALSE(overFile);
  EXPECT_EQ(overFile.error().message(), "mkdir " + path("file") + ": not a directory");
  auto underFile = mkdirAll(path("file/sub"), 0755);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(CoreFsTest, RenameAndExists) {
  ASSERT_TRUE(writeFile(path("tmp"), "new", 0600));
  ASSERT_TRUE(writeFile(path("final"), "old", 0600));
  ASSERT_TRUE(renameFile(path("tmp"), path("final")));
  EXPECT_FALSE(fileExists(path("tmp")));
  EXPECT_EQ(*readFile(path("final")), "new");

  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  EXPECT_FALSE(fileExists(path("dangling")));
  EXPECT_TRUE(fileExists(dir_));
}

}  // namespace
}  // namespace brask::fs

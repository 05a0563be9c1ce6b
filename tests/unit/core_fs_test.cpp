#include <fcntl.h>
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

// How a whole-file read opens what it finds: a FIFO never holds it when
// asked not to, and what a caller refuses is refused at the open.
TEST_F(CoreFsTest, ReadOptionsDecideWhatIsRead) {
  ASSERT_TRUE(writeFile(path("file"), "content", 0600));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(path("file"), path("link"));
  struct Case {
    std::string name;
    ReadOptions opts;
    std::string want;  // the content, or the error
  } cases[] = {
      {"file", {}, "content"},
      {"file", {.regularOnly = true, .noFollow = true}, "content"},
      {"link", {}, "content"},
      {"link", {.noFollow = true}, "open " + path("link") + ": too many levels of symbolic links"},
      {"fifo", {.nonBlocking = true}, ""},  // no writer: nothing to read, and no wait for one
      {"fifo", {.regularOnly = true}, "open " + path("fifo") + ": not a regular file"},
      {"", {}, "read " + dir_ + "/: is a directory"},
      {"", {.regularOnly = true}, "open " + dir_ + "/: not a regular file"},
      {"missing", {.nonBlocking = true}, "open " + path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readFile(path(c.name), c.opts);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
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

// Files in a folder others may write to: what another user can plant at the
// path is refused with a reason, never followed, never waited on.
TEST_F(CoreFsTest, OpenTrustedRefusesWhatOthersPlanted) {
  const std::string victim = path("victim");
  ASSERT_TRUE(writeFile(victim, "precious", 0600));
  std::filesystem::create_symlink(victim, path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("dir"));
  ASSERT_TRUE(writeFile(path("foreign"), "x", 0600));
  ASSERT_EQ(::chown(path("foreign").c_str(), 65534, 65534), 0) << "tests run as root";
  ASSERT_TRUE(writeFile(path("open"), "x", 0600));
  ASSERT_EQ(::chmod(path("open").c_str(), 0666), 0);
  ASSERT_TRUE(writeFile(path("group"), "x", 0600));
  ASSERT_EQ(::chmod(path("group").c_str(), 0620), 0);
  ASSERT_TRUE(writeFile(path("rootfile"), "x", 0600));
  const std::string me = std::to_string(::geteuid());

  struct Case {
    std::string name;
    FileTrust trust;
    std::string want;  // "" opens
  } cases[] = {
      {"victim", {}, ""},
      {"link", {}, path("link") + " is a symbolic link"},
      {"fifo", {}, path("fifo") + " is not a regular file"},
      {"dir", {}, path("dir") + " is not a regular file"},
      {"foreign", {}, path("foreign") + " is owned by uid 65534, not by this user (uid " + me + ")"},
      {"foreign",
       {.rootMayOwn = true},
       path("foreign") + " is owned by uid 65534, not by this user (uid " + me + ") or root"},
      {"open", {}, path("open") + " is writable by others (mode 0666)"},
      {"group", {}, path("group") + " is writable by others (mode 0620)"},
      {"open", {.othersMayWrite = true}, ""},
      {"missing", {}, "open " + path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = openTrusted(path(c.name), O_RDONLY, 0, c.trust);
    EXPECT_EQ(fd ? std::string() : fd.error().message(), c.want);
    if (fd) {
      // Blocking again, and closed at exec.
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(*fd);
    }
  }
  EXPECT_TRUE(readTrustedFile(path("missing"), {}).error().is(ErrorKind::not_found));
  EXPECT_EQ(*readTrustedFile(victim, {}), "precious");

  // Created when missing, with the mode asked for; a FIFO with no reader
  // refuses a writer at once instead of holding it.
  auto made = openTrusted(path("new.log"), O_WRONLY | O_CREAT | O_APPEND, 0600, {});
  ASSERT_TRUE(made) << made.error().message();
  ::close(*made);
  EXPECT_EQ(modeOf(path("new.log")), 0600u);
  auto fifo = openTrusted(path("fifo"), O_WRONLY | O_CREAT | O_APPEND, 0600, {});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + path("fifo") + ": no such device or address");
  EXPECT_EQ(*readFile(victim), "precious");
}

// What each kind of replacement keeps of what stood at the path: a user's
// file keeps its permission bits and a link stays a link; the program's own
// file takes the mode asked for and replaces whatever stood there.
TEST_F(CoreFsTest, ReplaceFileKeepsWhatItsKindPromises) {
  enum class Before { nothing, file0604, link0604, danglingLink };
  struct Case {
    std::string name;
    Before before;
    Replacing how;
    mode_t wantMode;         // of the file read through the path
    bool wantLink;           // a link still stands at the path
    std::string wantTarget;  // the link target's content after, "" for none
  } cases[] = {
      {"user-new", Before::nothing, Replacing::userFile, 0640, false, ""},
      {"user-file", Before::file0604, Replacing::userFile, 0604, false, ""},
      {"user-link", Before::link0604, Replacing::userFile, 0604, true, "new"},
      {"user-dangling", Before::danglingLink, Replacing::userFile, 0640, true, "new"},
      {"own-new", Before::nothing, Replacing::ownFile, 0640, false, ""},
      {"own-file", Before::file0604, Replacing::ownFile, 0640, false, ""},
      {"own-link", Before::link0604, Replacing::ownFile, 0640, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = path(c.name);
    ASSERT_TRUE(mkdirAll(dir, 0755));
    const std::string p = dir + "/file", target = dir + "/target";
    if (c.before == Before::file0604 || c.before == Before::link0604) {
      const std::string& real = c.before == Before::file0604 ? p : target;
      ASSERT_TRUE(writeFile(real, "old", 0604));
      ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
    }
    if (c.before == Before::link0604 || c.before == Before::danglingLink) {
      ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    }

    auto r = replaceFile(p, "new", 0640, c.how);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(p).value_or("unreadable"), "new");
    EXPECT_EQ(modeOf(p), c.wantMode);
    EXPECT_EQ(std::filesystem::is_symlink(p), c.wantLink);
    EXPECT_EQ(readFile(target).value_or(""), c.wantTarget);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) entries++;
    EXPECT_EQ(entries, c.before == Before::nothing || c.before == Before::file0604 ? 1u : 2u)
        << "no temporary file left";
  }
}

// The file is replaced through a temporary file of a fresh name: whatever
// another user left at the old fixed name is not opened, followed or kept.
TEST_F(CoreFsTest, ReplaceOwnFileIgnoresPlantedTemporaryFiles) {
  const std::string p = path("state.json");
  const std::string victim = path("victim");
  ASSERT_TRUE(writeFile(victim, "precious", 0600));
  std::filesystem::create_symlink(victim, p + ".tmp");
  ASSERT_TRUE(writeFile(p + ".tmp-planted", "theirs", 0666));
  ASSERT_TRUE(replaceFile(p, "v1", 0644, Replacing::ownFile));
  ASSERT_TRUE(replaceFile(p, "v2", 0644, Replacing::ownFile));
  EXPECT_EQ(*readFile(p), "v2");
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(*readFile(victim), "precious");
  EXPECT_EQ(*readFile(p + ".tmp-planted"), "theirs");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) files++;
  EXPECT_EQ(files, 4u);  // state.json, victim, the link and the planted file: no leftovers

  auto r = replaceFile(path("missing/state.json"), "x", 0644, Replacing::ownFile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("open " + path("missing/state.json") + ".tmp-")) << r.error().message();
}

}  // namespace
}  // namespace brask::fs

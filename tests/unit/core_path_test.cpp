#include <gtest/gtest.h>

#include <string>

#include "core/path.h"

namespace brask::path {
namespace {

TEST(CorePath, MatchesGoFilepath) {
  struct Case {
    std::string in, clean, base, dir;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//a//b/", "/a/b", "b", "/a/b"},
      {"/a/b/../c/./d", "/a/c/d", "d", "/a/c"},
      {"/../a", "/a", "a", "/"},
      {"a/../../b", "../b", "b", ".."},
      {"abc", "abc", "abc", "."},
      {"./x/", "x", "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path::clean(c.in), c.clean);
    EXPECT_EQ(path::base(c.in), c.base);
    EXPECT_EQ(path::dir(c.in), c.dir);
  }
  EXPECT_EQ(path::join({"", "/home/u/", ".config", "", "x.json"}), "/home/u/.config/x.json");
  EXPECT_EQ(path::join({"", ""}), "");
}

}  // namespace
}  // namespace brask::path

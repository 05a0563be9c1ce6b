// Words for the shell: plain words pass, everything else comes back quoted.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/shell.h"

namespace brask {
namespace {

TEST(CoreShell, WordsQuotedOnlyWhenNeeded) {
  // An apostrophe cannot stand inside single quotes, so it closes them, adds an escaped one and
  // reopens them: it's becomes 'it', \' and 's'. Letters outside ASCII are quoted too.
  const std::pair<std::string, std::string> cases[] = {
      {"brask-slot-3", "brask-slot-3"},
      {"kube-slot-1.v2_x", "kube-slot-1.v2_x"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"brask-slot-1;touch${IFS}PWNED;x=", "'brask-slot-1;touch${IFS}PWNED;x='"},
      {"$(id)`id`", "'$(id)`id`'"},
      {"slot\n1", "'slot\n1'"},
      {"é", "'é'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(shell::word(c.first), c.second);
  }
  // quote adds the quotes even where word would leave the text bare.
  EXPECT_EQ(shell::quote("plain"), "'plain'");
}

}  // namespace
}  // namespace brask

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/url.h"

namespace brask::url {
namespace {

TEST(CoreUrlHostname, FollowsGoUrlParse) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://forgejo.example.org", "forgejo.example.org"},
      {"https://forgejo.example.org:3000/api?x=1#top", "forgejo.example.org"},
      {"HTTPS://user:p%40ss@Forgejo.example.org/", "Forgejo.example.org"},
      {"https://[::1]:3000/", "::1"},
      {"https://[fe80::1%25eth0]/", "fe80::1%eth0"},
      {"https://[fe80::1%25en0]:8080/", "fe80::1%en0"},
      {"https://h%C3%A9.example/", "h\xC3\xA9.example"},
      {"https://h%c3%a9.example/", "h\xC3\xA9.example"},
      {"//forgejo.example.org/x", "forgejo.example.org"},
      {"https://forgejo.example.org:/", "forgejo.example.org"},
      {"https://user@h:8080/p", "h"},
      {"http://h:8080?", "h"},
      {"https://h/%e9%E9", "h"},
      // Without a scheme there is no authority, so no host name; nor has
      // an opaque URL one.
      {"forgejo.example.org", ""},
      {"forgejo.example.org:3000", ""},
      {"forgejo.example.org/path", ""},
      {"mailto:x@y", ""},
      {"*", ""},
      {"", ""},
      {"https://forgejo.example.org/%zz", std::nullopt},
      {"https://forgejo.example.org/%e", std::nullopt},
      {"https://forgejo.example.org#%zz", std::nullopt},
      {"https://forgejo.example.org:30a0/", std::nullopt},
      {"https://fo rgejo.example.org/", std::nullopt},
      {"https://%41.example/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"https://u{x}@h/", std::nullopt},
      {"https://u%zz@h/", std::nullopt},
      {"https://h/\n", std::nullopt},
      {"1.2.3.4:3000", std::nullopt},
      {"://x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostname(c.url), c.want);
  }
}

}  // namespace
}  // namespace brask::url

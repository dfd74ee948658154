#include <gtest/gtest.h>

#include "conn/url.h"

namespace conn {
namespace {

TEST(ValidateUrl, AcceptsWhatParses) {
  for (const char* u : {"wss://host/manager", "wss://host:8443/x/manager/y?a=b#frag", "ws://[::1]:80/manager",
                        "wss://user:pa%20ss@host/manager", "host/manager", "mailto:someone", "/manager", "",
                        "wss://[fe80::1%25eth0]:443/manager", "wss://host:/manager", "wss://host/a%20b"}) {
    auto r = ValidateUrl(u);
    EXPECT_TRUE(r.has_value()) << u << ": " << r.error().message;
  }
}

TEST(ValidateUrl, ReportsWhyNot) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"://host/manager", R"(parse "://host/manager": missing protocol scheme)"},
      {"wss://host:abc/manager", R"(parse "wss://host:abc/manager": invalid port ":abc" after host)"},
      {"wss://[::1/manager", R"(parse "wss://[::1/manager": missing ']' in host)"},
      {"wss://bad host/manager", R"(parse "wss://bad host/manager": invalid character " " in host name)"},
      {"wss://host/%zzmanager", R"(parse "wss://host/%zzmanager": invalid URL escape "%zz")"},
      {"wss://host/manager%2", R"(parse "wss://host/manager%2": invalid URL escape "%2")"},
      {"wss://ho%41st/", R"(parse "wss://ho%41st/": invalid URL escape "%41")"},
      {"wss://us{er@host/", R"(parse "wss://us{er@host/": net/url: invalid userinfo)"},
      {"wss://host/\tmanager", R"(parse "wss://host/\tmanager": net/url: invalid control character in URL)"},
      {"1host:80/manager", R"(parse "1host:80/manager": first path segment in URL cannot contain colon)"},
      // The fragment is checked on its own, and the whole text is quoted.
      {"wss://host/m#%zz", R"(parse "wss://host/m#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto r = ValidateUrl(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(ParseWsUrl, Parts) {
  auto u = ParseWsUrl("wss://[::1]:8443/x/manager?sn=1#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  EXPECT_EQ(u->target, "/x/manager?sn=1");
  u = ParseWsUrl("ws://host");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->HostPort(), "host:80");
  EXPECT_EQ(u->target, "/");
  EXPECT_FALSE(ParseWsUrl("https://host/manager").has_value());
}

}  // namespace
}  // namespace conn

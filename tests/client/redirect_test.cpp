/*
 * Checks RedirectTarget as a function of three strings, the last of them the Location to resolve.
 * The table passes the same URL twice and covers resolving and refusing; the closing checks make
 * the first two arguments differ.
 */
#include <gtest/gtest.h>

#include "client/http.h"

namespace kestrova::client {
namespace {

TEST(RedirectTarget, OnlyHttpsOnTheFirstRequestsHostAndPort) {
  // Capitals in the host, a port of its own and a query show what survives: "e.exe" replaces
  // "a.exe" below /downloads/ and "?x=1" is gone.
  const std::string first = "https://Dl.Example:8443/downloads/a.exe?x=1";
  struct Case {
    const char* location;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"https://dl.example:8443/b.exe", "https://dl.example:8443/b.exe"},
      {"/c/d.exe?y=2#part", "https://Dl.Example:8443/c/d.exe?y=2"},
      {"e.exe", "https://Dl.Example:8443/downloads/e.exe"},
      {"//DL.EXAMPLE:8443/f.exe", "https://DL.EXAMPLE:8443/f.exe"},
      {"http://dl.example:8443/b.exe", ""},
      {"https://dl.example/b.exe", ""},
      {"https://dl.example:9443/b.exe", ""},
      {"https://other.example:8443/b.exe", ""},
      {"https://user@dl.example:8443/b.exe", ""},
      {"ftp://dl.example:8443/b.exe", ""},
      {"https://dl.example:8443/b c.exe", ""},
  };
  for (const auto& c : cases) {
    auto got = RedirectTarget(first, first, c.location);
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << c.location << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.location;
      EXPECT_EQ(*got, c.want) << c.location;
    }
  }
  // The https port may be written or not; the host stays the first request's at every hop.
  EXPECT_EQ(RedirectTarget("https://dl.example/a", "https://dl.example/a", "https://dl.example:443/b").value(),
            "https://dl.example:443/b");
  EXPECT_FALSE(RedirectTarget("https://dl.example/a", "https://other.example/a", "/b"));
  // The hosts agree and only the scheme differs, which is enough for a refusal with the reason
  // "redirect".
  EXPECT_EQ(RedirectTarget("https://dl.example/a", "http://dl.example/a", "/b").error().Reason(), "redirect");
}

}  // namespace
}  // namespace kestrova::client

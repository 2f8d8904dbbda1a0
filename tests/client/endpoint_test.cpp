/*
 * Runs tables of addresses, Retry-After headers and sign-in tokens through the client's helpers
 * and checks which are accepted and which are refused. An Endpoint is built from an origin, and
 * its Guard turns an address into a full URL on that origin or returns an error whose text tells
 * the kind of refusal. The retry tests pass the current time in as an argument, so their results
 * do not depend on the machine's clock. The token tests go through JSON in both directions and pin
 * the length limit.
 */
#include "client/endpoint.h"

#include <gtest/gtest.h>

#include "client/client.h"

namespace kestrova::client {
namespace {

// GuardTable compares this text and kPath with the whole error message, so a change of wording in
// the client must be made here too.
constexpr std::string_view kServer = "Недопустимый адрес сервера";
constexpr std::string_view kPath = "Недопустимый путь API";
// A marker for a row, not a message: GuardTable then checks only that the error starts with
// "Некорректный адрес" and leaves the rest of the text open.
constexpr std::string_view kParse = "parse";

struct GuardCase {
  std::string_view address;
  std::string_view want;  // the guarded address, or one of the failures above
};

constexpr GuardCase kGuardCases[] = {
    {"/api/desktop/v1/files/7/metadata", "https://service.example.ru/api/desktop/v1/files/7/metadata"},
    {"https://service.example.ru/api/desktop/v1/updates/ab/content?x=1",
     "https://service.example.ru/api/desktop/v1/updates/ab/content?x=1"},
    {"HTTPS://service.example.ru/api/desktop/v1/health", "https://service.example.ru/api/desktop/v1/health"},
    {"/api/desktop/v1/records?q=%D0%98&page=2", "https://service.example.ru/api/desktop/v1/records?q=%D0%98&page=2"},
    // A network-path reference keeps only its path: the host is always the service's.
    {"//other.example/api/desktop/v1/health", "https://service.example.ru/api/desktop/v1/health"},
    {"http://service.example.ru/api/desktop/v1/health", kServer},
    {"ftp://service.example.ru/api/desktop/v1/health", kServer},
    {"https://other.example/api/desktop/v1/health", kServer},
    {"https://service.example.ru.other.example/api/desktop/v1/health", kServer},
    {"https://SERVICE.example.ru/api/desktop/v1/health", kServer},
    {"https://service.example.ru:8443/api/desktop/v1/health", kServer},
    {"https://user@service.example.ru/api/desktop/v1/health", kServer},
    {"https://user:pw@service.example.ru/api/desktop/v1/health", kServer},
    {"https:/api/desktop/v1/health", kServer},
    {"/api/desktop/v1/../../etc/passwd", kPath},
    {"/api/desktop/v1/files/..", kPath},
    {"/api/desktop/v1/%2e%2e/secret", kPath},
    {"/api/desktop/v1/%2E%2E/secret", kPath},
    {"/api/desktop/v1/.%2e/secret", kPath},
    {"/api/desktop/v1/a\\b", kPath},
    {"/api/desktop/v1/a%5cb", kPath},
    // The prefix written with an escape is another path to the server ("v1%2f" is one segment).
    {"/api/desktop/v1%2f/records", kPath},
    {"/api/desktop/v1%2F%2e%2e/auth/refresh", kPath},
    {"/api/%64esktop/v1/records", kPath},
    {"/api/desktop/v1/a%5Cb", kPath},
    {"/api/desktop/v1/health#top", kPath},
    {"/api/desktop/v1/health#", kPath},
    {"/api/desktop/v2/health", kPath},
    {"/api/desktop/v1", kPath},
    {"/api/desktop/v1health", kPath},
    {"api/desktop/v1/health", kPath},
    {"/", kPath},
    {"", kPath},
    {"https://service.example.ru/other", kPath},
    {"/api/desktop/v1/a%zzb", kParse},
    {"/api/desktop/v1/a%2", kParse},
    {"/api/desktop/v1/a b", kParse},
    {"/api/desktop/v1/a\nb", kParse},
    {"https://service.example.ru:80x/api/desktop/v1/health", kParse},
};

// Empty and "." segments vanish and ".." drops the segment before it, stopping at the root, so
// "/../a" gives "/a". A path that ends in a slash, "." or ".." keeps a final slash: "/a/b/.."
// loses b and becomes "/a/".
TEST(ResolvedPath, Table) {
  struct Case {
    std::string_view path, want;
  };
  constexpr Case kCases[] = {
      {"/a/b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a//b", "/a/b"}, {"//a/b", "/a/b"},   {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/b/", "/a/b/"}, {"/a/.", "/a/"},   {"/a/b/..", "/a/"}, {"", "/"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ResolvedPath(c.path), c.want) << c.path;
}

TEST(Endpoint, GuardTable) {
  Endpoint endpoint("https://service.example.ru");
  for (const auto& c : kGuardCases) {
    auto got = endpoint.Guard(c.address);
    if (c.want == kServer || c.want == kPath) {
      // The streamed *got is evaluated only when the assertion fails, which is just when got holds
      // a value. The success branch below reads got.error() under the same rule.
      ASSERT_FALSE(got.has_value()) << c.address << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << c.address;
    } else if (c.want == kParse) {
      ASSERT_FALSE(got.has_value()) << c.address << " -> " << *got;
      EXPECT_TRUE(got.error().Message().starts_with("Некорректный адрес")) << c.address << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

TEST(Endpoint, HostWithPortIsComparedWhole) {
  Endpoint endpoint("https://127.0.0.1:8443");
  EXPECT_EQ(endpoint.Guard("https://127.0.0.1:8443/api/desktop/v1/health").value(),
            "https://127.0.0.1:8443/api/desktop/v1/health");
  EXPECT_EQ(endpoint.Guard("/api/desktop/v1/health").value(), "https://127.0.0.1:8443/api/desktop/v1/health");
  EXPECT_FALSE(endpoint.Guard("https://127.0.0.1/api/desktop/v1/health").has_value());
  EXPECT_FALSE(endpoint.Guard("https://127.0.0.1:8444/api/desktop/v1/health").has_value());
  EXPECT_FALSE(endpoint.Guard("https://localhost:8443/api/desktop/v1/health").has_value());
}

// Each Cyrillic letter is two UTF-8 bytes, so the four letters become eight escapes, the first
// being %D0%98. Escapes already present pass through unchanged, as the q=%D0%98 row of the guard
// table shows.
TEST(Endpoint, NonAsciiIsSentEncoded) {
  Endpoint endpoint("https://service.example.ru");
  EXPECT_EQ(endpoint.Guard("/api/desktop/v1/records?q=Иван").value(),
            "https://service.example.ru/api/desktop/v1/records?q=%D0%98%D0%B2%D0%B0%D0%BD");
}

TEST(Endpoint, UnusableOriginRefusesEverything) {
  for (std::string_view origin : {"http://service.example.ru", "https://", "https://u@service.example.ru",
                                  "https://service.example.ru/base", "service.example.ru"}) {
    // A bad origin is not reported here; it shows up as kServer from Guard, even for a path that a
    // good origin would accept.
    Endpoint endpoint(origin);
    auto got = endpoint.Guard("/api/desktop/v1/health");
    ASSERT_FALSE(got.has_value()) << origin;
    EXPECT_EQ(got.error().Message(), kServer) << origin;
  }
}

// 1994-11-06T08:49:37Z.
constexpr std::int64_t kDate = 784111777;

// A want of 0 stands both for "no wait" and for a header that was not understood; the function
// does not tell them apart.
struct RetryCase {
  std::string_view header;
  double nowOffset;  // seconds before kDate
  std::int64_t want;
};

// A count may have blanks around it and a plus sign, but a fraction, a unit or an overflowing
// number gives 0. Dates are taken in three spellings, each strict about its own layout:
// "06-Nov-94" passes and "06-Nov-1994" does not, and an impossible day or hour gives 0.
constexpr RetryCase kRetryCases[] = {
    {"120", 0, 120},
    {"  120  ", 0, 120},
    {"+7", 0, 7},
    {"0", 0, 0},
    {"-5", 0, 0},
    {"", 0, 0},
    {"   ", 0, 0},
    {"1.5", 0, 0},
    {"12s", 0, 0},
    {"soon", 0, 0},
    {"99999999999999999999999", 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT", 120, 120},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 120, 120},
    {"Sun Nov  6 08:49:37 1994", 120, 120},
    {" Sun, 06 Nov 1994 08:49:37 GMT ", 120, 120},
    {"Sun, 06 Nov 1994 08:49:37 GMT", 119.25, 120},  // rounded up
    {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT", -30, 0},  // in the past
    {"Sun, 06 Nov 1994 08:49:37 UTC", 120, 0},
    {"Sun, 6 Nov 1994 08:49:37 GMT", 120, 0},
    {"Sun, 31 Feb 1994 08:49:37 GMT", 120, 0},
    {"Sun, 06 Nov 1994 25:49:37 GMT", 120, 0},
    {"Sun Nov 06 08:49:37 1994", 120, 120},
    {"Sunday, 06-Nov-1994 08:49:37 GMT", 120, 0},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
};

TEST(RetryAfter, Table) {
  for (const auto& c : kRetryCases) {
    // Counting in double keeps the fraction of a row's offset: 784111777 - 119.25 is 784111657.75,
    // which leaves 119.25 seconds to wait, rounded up to 120.
    auto now = core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(
        std::chrono::duration<double>(static_cast<double>(kDate) - c.nowOffset)));
    EXPECT_EQ(RetryAfterSeconds(c.header, now), c.want) << "'" << c.header << "' at -" << c.nowOffset;
  }
}

// Year 30 must be read as 2030 and 99 as 1999. Read as 1930, the first date would be long past and
// give 0; read as 2099, the second would give a wait of a century.
TEST(RetryAfter, TwoDigitYearsOfTheOldForm) {
  auto at = [](std::int64_t unix) { return core::TimePoint(std::chrono::seconds(unix)); };
  // 2030-01-01T00:00:00Z is 1893456000; 1999-12-31T23:59:00Z is 946684740.
  EXPECT_EQ(RetryAfterSeconds("Tuesday, 01-Jan-30 00:00:10 GMT", at(1893456000)), 10);
  EXPECT_EQ(RetryAfterSeconds("Friday, 31-Dec-99 23:59:30 GMT", at(946684740)), 30);
}

TEST(Tokens, JsonRoundTripAndRefusals) {
  Tokens t{.access = "a", .refresh = "r", .expires = 1700000000,
           .account = {.kind = "doctor", .id = 17, .name = "Имя", .capabilities = {{"lab", true}}}};
  Json j = ToJson(t);
  // The whole text is compared, so the order in which ToJson writes the members is part of the
  // expectation.
  EXPECT_EQ(j.dump(), R"({"access":"a","refresh":"r","expires":1700000000,"account":{"kind":"doctor","id":17,"name":"Имя","capabilities":{"lab":true}}})");
  EXPECT_EQ(DecodeTokens(j).value(), t);
  // Values are not converted between types: an id of "17" in quotes, an expiry of 1.5 and a
  // capability of "yes" are all refused.
  for (const char* bad : {R"([])", R"("x")", R"({"access":5})", R"({"expires":"soon"})", R"({"expires":1.5})",
                          R"({"account":[]})", R"({"account":{"kind":"doctor","id":"17"}})",
                          R"({"account":{"kind":"doctor","id":17,"name":5}})",
                          R"({"account":{"kind":"doctor","id":17,"capabilities":{"lab":"yes"}}})"})
    EXPECT_FALSE(DecodeTokens(Json::parse(bad)).has_value()) << bad;
}

// A token goes into every request's header: one no server takes there, or one that would split
// the header, is refused at sign-in rather than failing every call after it.
TEST(Tokens, TokenThatCannotBeSentIsRefused) {
  struct Case {
    const char* name;
    std::string access;
    bool ok;
  };
  // The limit is inclusive: 4096 characters pass and 4097 do not.
  const Case cases[] = {
      {"a long token", std::string(4096, 'a'), true},
      {"over the limit", std::string(4097, 'a'), false},
      {"a megabyte", std::string(1 << 20, 'a'), false},
      {"a line break", "abc\r\nX-Evil: 1", false},
      {"a space", "abc def", false},
  };
  for (const auto& c : cases) {
    // The expiry and the account are left out here, and the valid row still decodes, so neither is
    // required.
    auto t = DecodeTokens(Json{{"access", c.access}, {"refresh", "r"}});
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    if (!t) {
      EXPECT_EQ(t.error().Message(), "Некорректные данные входа") << c.name;
    }
    // The same value goes in as the refresh token beside a valid access token, so both fields are
    // held to one rule.
    auto r = DecodeTokens(Json{{"access", "a"}, {"refresh", c.access}});
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::client

// Answers for seekable content: dates, conditions and byte ranges.
#include "core/http_range.h"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

// Taken as UTC seconds since 1970. The tests below use it both as a date to format and as the
// modification time of the content.
constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Byte positions count from 0, so the last valid one is 999 and a range starting at 1000 is
// already outside.
constexpr std::uint64_t kSize = 1000;

TEST(HTTPDate, FormatsAndParsesBack) {
  EXPECT_EQ(HTTPDate(kModified), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The last second of a leap day: one second more would be 1 March.
  EXPECT_EQ(HTTPDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
  // The last value, the start of 2100, does not fit in a signed 32-bit integer, so a narrowed time
  // would fail the round trip.
  for (std::int64_t t : {std::int64_t{0}, kModified, std::int64_t{1709251199}, std::int64_t{4102444800}})
    EXPECT_EQ(ParseHTTPDate(HTTPDate(t)), t) << t;
  // A condition in an older form names the same moment.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), kModified);
  // The asctime form pads a one-digit day with a space and names no zone.
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), kModified);
  // Each string has one fault: nothing at all, an unknown month, hour 25, a day February lacks, or
  // a zone other than GMT.
  for (const char* bad : {"", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC"})
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
}

std::string header(const SeekableAnswer& a, std::string_view name) {
  auto v = FindHeader(a.headers, name);
  return v ? std::string(*v) : "<none>";
}

TEST(AnswerSeekable, Table) {
  const std::string lastModified = HTTPDate(kModified);
  // HTTP dates carry whole seconds, so this is the nearest date that still differs from the
  // content's own.
  const std::string earlier = HTTPDate(kModified - 1);
  struct Case {
    const char* name;
    const char* method;
    HeaderList headers;
    int status;
    // Compared for 200 and 206 only; the zeros in the 304, 412 and 416 rows are not checked.
    std::uint64_t offset, length;
    const char* contentRange;
    // False for HEAD even when the status is 200 or 206, and for 304, 412 and 416 whatever the
    // method.
    bool body;
  };
  // Both ends of a range are inclusive: 0-99 is 100 bytes. An end past the content is cut to 999,
  // so 990-5000 leaves 10 bytes, and the suffix -50 starts at 1000 - 50 = 950.
  const Case cases[] = {
      {"whole", "GET", {}, 200, 0, kSize, "<none>", true},
      {"head", "HEAD", {}, 200, 0, kSize, "<none>", false},
      {"range", "GET", {{"Range", "bytes=0-99"}}, 206, 0, 100, "bytes 0-99/1000", true},
      {"header name any case", "GET", {{"range", "bytes=10-19"}}, 206, 10, 10, "bytes 10-19/1000", true},
      {"open end", "GET", {{"Range", "bytes=900-"}}, 206, 900, 100, "bytes 900-999/1000", true},
      {"end beyond size", "GET", {{"Range", "bytes=990-5000"}}, 206, 990, 10, "bytes 990-999/1000", true},
      {"suffix", "GET", {{"Range", "bytes=-50"}}, 206, 950, 50, "bytes 950-999/1000", true},
      {"suffix beyond size", "GET", {{"Range", "bytes=-5000"}}, 206, 0, kSize, "bytes 0-999/1000", true},
      {"head range", "HEAD", {{"Range", "bytes=0-9"}}, 206, 0, 10, "bytes 0-9/1000", false},
      {"start beyond end", "GET", {{"Range", "bytes=1000-"}}, 416, 0, 0, "bytes */1000", false},
      {"reversed", "GET", {{"Range", "bytes=50-10"}}, 416, 0, 0, "bytes */1000", false},
      {"other unit ignored", "GET", {{"Range", "items=0-1"}}, 200, 0, kSize, "<none>", true},
      {"unit in capitals", "GET", {{"Range", "Bytes=0-9"}}, 206, 0, 10, "bytes 0-9/1000", true},
      {"garbage", "GET", {{"Range", "bytes=a-b"}}, 416, 0, 0, "bytes */1000", false},
      {"several ranges answered whole", "GET", {{"Range", "bytes=0-9,20-29"}}, 200, 0, kSize, "<none>", true},
      {"not modified", "GET", {{"If-Modified-Since", lastModified}}, 304, 0, 0, "<none>", false},
      {"modified since", "GET", {{"If-Modified-Since", earlier}}, 200, 0, kSize, "<none>", true},
      {"unreadable date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, 0, kSize, "<none>", true},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, 0, 0, "<none>", false},
      {"if-none-match wins over date", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", lastModified}},
       200, 0, kSize, "<none>", true},
      {"if-match without tags", "GET", {{"If-Match", "\"x\""}}, 412, 0, 0, "<none>", false},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412, 0, 0, "<none>", false},
      {"unmodified since now", "GET", {{"If-Unmodified-Since", lastModified}}, 200, 0, kSize, "<none>", true},
      {"if-range same date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", lastModified}}, 206, 0, 10,
       "bytes 0-9/1000", true},
      {"if-range other date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", earlier}}, 200, 0, kSize, "<none>",
       true},
      {"if-range tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200, 0, kSize, "<none>", true},
  };
  for (const auto& c : cases) {
    const auto a = AnswerSeekable(c.method, c.headers, kSize, kModified);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.sendBody, c.body) << c.name;
    EXPECT_EQ(header(a, "Content-Range"), c.contentRange) << c.name;
    // Expected with every status, refusals and 304 included.
    EXPECT_EQ(header(a, "Last-Modified"), lastModified) << c.name;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.offset, c.offset) << c.name;
      EXPECT_EQ(a.length, c.length) << c.name;
      // The length of the part, not of the whole content: 100 for bytes=0-99. HEAD rows state it
      // too, though no body follows.
      EXPECT_EQ(header(a, "Content-Length"), std::to_string(c.length)) << c.name;
      EXPECT_EQ(header(a, "Accept-Ranges"), "bytes") << c.name;
    }
  }
}

// With size 0 there is no first byte to start from and no last byte for a suffix to take, so both
// forms get 416, while a request without Range still succeeds with length 0.
TEST(AnswerSeekable, EmptyContentRefusesEveryRange) {
  EXPECT_EQ(AnswerSeekable("GET", {{"Range", "bytes=0-"}}, 0, kModified).status, 416);
  EXPECT_EQ(AnswerSeekable("GET", {{"Range", "bytes=-1"}}, 0, kModified).status, 416);
  const auto whole = AnswerSeekable("GET", {}, 0, kModified);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, 0u);
}

}  // namespace
}  // namespace kestrova::core

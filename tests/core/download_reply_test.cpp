/*
 * Checks three readings of reply text: whether a Content-Range continues a partial file, which
 * texts count as a byte count, and whether an entity tag names the wanted package. The tests share
 * no state; each feeds a table or a short list of texts to one function.
 */
#include "core/download_reply.h"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(RangeContinues, Table) {
  struct Case {
    const char* range;
    // True needs a start of exactly 2000, a total of exactly 5000 and an end from 2000 to 4999,
    // because the end of a range is inclusive.
    bool takes;
  };
  // A partial file of 2000 bytes of a 5000-byte package.
  const Case cases[] = {
      {"bytes 2000-4999/5000", true},
      {"bytes 2000-2999/5000", true},  // ends early: the next attempt resumes
      {"bytes 2000-2000/5000", true},
      {"bytes 0-4999/5000", false},
      {"bytes 20000-49999/5000", false},
      {"bytes 2000-4999/50000", false},
      {"bytes 2000-4999/*", false},
      {"bytes 2000-5000/5000", false},  // past the file's end
      {"bytes 2000-1999/5000", false},
      {"bytes 2000-/5000", false},
      {"bytes 2000-x/5000", false},
      {"bytes 2000--1/5000", false},
      {"bytes 2000-+4999/5000", false},
      {"bytes 2000-4999/5000/5000", false},
      {"bytes 2000-4999-4999/5000", false},
      {"bytes 2000-4999/ 5000", false},
      {"items 2000-4999/5000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RangeContinues(c.range, 2000, 5000), c.takes) << c.range;
}

TEST(ParseByteCount, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"3000", 3000},
      {" \t3000\t ", 3000},
      {"0", 0},
      {"-0", std::nullopt},  // from_chars takes the sign
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"3000x", std::nullopt},
      {"30 00", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // On failure n is not compared, so the table promises nothing about what a refused text leaves
    // in it.
    std::int64_t n = -1;
    const bool ok = ParseByteCount(c.text, n);
    EXPECT_EQ(ok ? std::optional<std::int64_t>(n) : std::nullopt, c.want) << c.text;
  }
}

TEST(SamePackageTag, Table) {
  const std::string sha(64, 'a');
  EXPECT_TRUE(SamePackageTag("\"" + sha + "\"", sha));
  EXPECT_TRUE(SamePackageTag(sha, sha));
  // A weak tag is refused although it carries the same digest.
  EXPECT_FALSE(SamePackageTag("W/\"" + sha + "\"", sha));
  EXPECT_FALSE(SamePackageTag("\"" + sha + "b\"", sha));
  EXPECT_FALSE(SamePackageTag("", sha));
}

}  // namespace
}  // namespace kestrova::core

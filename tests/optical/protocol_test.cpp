#include "optical/protocol.h"

#include <gtest/gtest.h>

namespace kestrova::optical {
namespace {

// A number that is not a whole 64-bit number is an error of the line, not a value.
TEST(DiscProtocol, NumbersThatAreNotWholeAreRefused) {
  const char* lines[] = {
      R"({"kind":"studies","studies":[{"id":"s1","files":[{"name":"a.dcm","size":1e43}]}]})",
      R"({"kind":"progress","done":2.5,"total":10})",
      R"({"kind":"progress","done":1,"total":18446744073709551615})",
      R"({"kind":"progress","done":"1"})",
  };
  for (const char* line : lines) {
    auto json = DecodeFirst(line);
    ASSERT_TRUE(json) << line;
    EXPECT_FALSE(EventFromJson(*json)) << line;
  }
  auto ok = DecodeFirst(R"({"kind":"progress","done":1,"total":10})");
  ASSERT_TRUE(ok);
  auto event = EventFromJson(*ok);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->done, 1);
  EXPECT_EQ(event->total, 10);
}

}  // namespace
}  // namespace kestrova::optical

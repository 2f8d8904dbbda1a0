/*
 * Checks that an instance record is read back exactly as written, and that a pid or creation time
 * that is absent, out of range or of the wrong kind yields no record at all.
 */
#include "app/shell/main_instance.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(MainInstance, Decode) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<mainInstance> want;
  };
  const Case cases[] = {
      {"as written", R"({"pid":4242,"created":133776000000000000,"study":"","viewer":""})",
       mainInstance{4242, 133776000000000000}},
      {"largest pid", R"({"pid":4294967295,"created":1})", mainInstance{4294967295u, 1}},
      {"pid beyond 32 bits", R"({"pid":4294967297,"created":1})", std::nullopt},  // not pid 1
      {"negative pid", R"({"pid":-1,"created":1})", std::nullopt},
      {"pid with a fraction", R"({"pid":1.5,"created":1})", std::nullopt},
      {"no creation time", R"({"pid":7})", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMainInstance(c.bytes), c.want) << c.name;
  // This creation time is above 2^53, so passing it through a double would lose the final 1 and
  // the comparison would fail.
  const mainInstance me{77, 133776000000000001};
  EXPECT_EQ(decodeMainInstance(encodeMainInstance(me)), me);
}

}  // namespace
}  // namespace kestrova

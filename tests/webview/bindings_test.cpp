// The arguments a page passes to a bound function: an integer parameter takes a JSON number of
// any form only when it is whole and fits; anything else is refused before the function runs.
#include "webview/bindings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrova::webview {
namespace {

TEST(BindingArguments, IntegersAreWholeAndFitTheirParameter) {
  Bindings table;
  std::optional<long long> got;
  ASSERT_TRUE(table.Bind("SetFontSize", [&](int size) { got = size; }));
  ASSERT_TRUE(table.Bind("Open", [&](std::int64_t id) { got = id; }));
  ASSERT_TRUE(table.Bind("Count", [&](std::uint32_t n) { got = n; }));
  struct Case {
    const char* name;
    const char* args;
    std::optional<long long> want;  // nullopt: refused
  };
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"SetFontSize", "[14]", 14},
      {"SetFontSize", "[14.0]", 14},
      {"SetFontSize", "[-3.0]", -3},
      {"SetFontSize", "[14.5]", std::nullopt},
      {"SetFontSize", "[2147483648]", std::nullopt},
      {"SetFontSize", "[1e10]", std::nullopt},  // whole, beyond int
      {"SetFontSize", "[1e300]", std::nullopt},  // beyond any integer
      {"SetFontSize", "[-1e300]", std::nullopt},
      {"Open", "[9007199254740992.0]", 9007199254740992LL},
      {"Open", "[-9.2233720368547758e18]", kMin64},  // -2^63 fits
      {"Open", "[9.2233720368547758e18]", std::nullopt},  // 2^63 does not
      {"Open", "[1e19]", std::nullopt},
      {"Open", "[18446744073709551615]", std::nullopt},
      {"Open", "[\"5\"]", std::nullopt},
      {"Count", "[4294967295.0]", 4294967295LL},
      {"Count", "[-1]", std::nullopt},
      {"Count", "[-1.0]", std::nullopt},
      {"Count", "[4294967296]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + c.args);
    got.reset();
    auto r = table.Call(c.name, Json::parse(c.args));
    EXPECT_EQ(r.has_value(), c.want.has_value());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kestrova::webview

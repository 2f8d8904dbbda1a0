/*
 * Parses short JSON texts and checks that IntegerOf gives a value only for integers that fit
 * std::int64_t, and nullopt for the rest.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

TEST(IntegerOf, WholeNumbersOnly) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  // The limits themselves pass and one above the maximum fails; 2.0 is refused although its value
  // is whole.
  const Case cases[] = {
      {"5", 5},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e43", std::nullopt},
      {"-1e43", std::nullopt},
      {"2.0", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegerOf(Json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace kestrova::core

// A Seam cannot be left empty: a struct of them does not compile while one is left out.
#include "core/seam.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace kestrova::core {
namespace {

struct hooks {
  Seam<int(int)> twice;
  Seam<void(std::string&)> mark;
};

// Neither a Seam nor a struct of them has an empty state to fall back on.
static_assert(!std::is_default_constructible_v<Seam<void()>>);
static_assert(!std::is_constructible_v<Seam<void()>, std::nullptr_t>);
static_assert(!std::is_default_constructible_v<hooks>);
template <class T>
concept madeWithTwiceOnly = requires { T{.twice = [](int x) { return 2 * x; }}; };
static_assert(!madeWithTwiceOnly<hooks>);
// A callable of another shape is refused as well.
static_assert(!std::is_constructible_v<Seam<int(int)>, void (*)()>);

TEST(Seam, CallsWhatItWasMadeFromAndWhatReplacedIt) {
  hooks h{.twice = [](int x) { return 2 * x; }, .mark = [](std::string& s) { s += "!"; }};
  EXPECT_EQ(h.twice(21), 42);
  std::string s = "done";
  h.mark(s);
  EXPECT_EQ(s, "done!");
  h.twice = [](int x) { return x + x + 1; };
  const hooks copy = h;
  EXPECT_EQ(copy.twice(1), 3);
}

}  // namespace
}  // namespace kestrova::core

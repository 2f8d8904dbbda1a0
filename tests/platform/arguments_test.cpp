#include "platform/arguments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

TEST(ProgramArguments, SkipsTheProgramAndKeepsTheRest) {
  char program[] = "kestrova", first[] = "--apply-app-update", second[] = "/tmp/Пациенты/plan.json";
  char* argv[] = {program, first, second, nullptr};
  EXPECT_EQ(ProgramArguments(3, argv), (std::vector<std::string>{first, second}));
  EXPECT_TRUE(ProgramArguments(1, argv).empty());
}

// A child reads back what it was given: Cyrillic text, spaces, quotes and backslashes arrive
// byte for byte, whatever the system's narrow code page.
TEST(ProgramArguments, ReachesAChildUnchanged) {
  const std::vector<std::string> given = {"Иванов Иван", "C:\\Пациенты\\Снимки\\", "a \"b\" c", "Ёж", "plain"};
  StartOptions o;
  o.program = test::BinPath("kestrova-platform-probe");
  o.args = {"args"};
  o.args.insert(o.args.end(), given.begin(), given.end());
  o.output = StreamMode::Pipe;
  auto child = Start(o);
  ASSERT_TRUE(child) << child.error().Detail();
  auto out = ReadAll(child->Output());
  ASSERT_TRUE(out) << out.error().Detail();
  EXPECT_EQ(child->Wait(), 0);
  std::string expected;
  for (const auto& a : given) expected += "[" + a + "]\n";
  EXPECT_EQ(*out, expected);
}

}  // namespace
}  // namespace kestrova::platform

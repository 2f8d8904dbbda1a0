#include "platform/arguments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kestrova::platform {
namespace {

// What the probe child read from its own command line, one "[argument]" line each. The child
// reads it as every entry does, so on Windows this is the wide command line, not main()'s argv.
std::string argumentsOfAChild(const std::vector<std::string>& given) {
  StartOptions o;
  o.program = test::BinPath("kestrova-platform-probe");
  o.args = {"args"};
  o.args.insert(o.args.end(), given.begin(), given.end());
  o.output = StreamMode::Pipe;
  auto child = Start(o);
  if (!child) return "start failed: " + child.error().Detail();
  auto out = ReadAll(child->Output());
  if (!out) return "read failed: " + out.error().Detail();
  if (const int code = child->Wait(); code != 0) return "exit " + std::to_string(code);
  return *out;
}

std::string lines(const std::vector<std::string>& args) {
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  return expected;
}

// The program's own path is left out: the probe's first argument is its action.
TEST(ProgramArguments, SkipsTheProgramAndKeepsTheRest) {
  EXPECT_EQ(argumentsOfAChild({"--apply-app-update", "/tmp/Пациенты/plan.json"}),
            lines({"--apply-app-update", "/tmp/Пациенты/plan.json"}));
  EXPECT_EQ(argumentsOfAChild({}), "");
}

// Cyrillic text, spaces, quotes and backslashes arrive byte for byte, whatever the system's
// narrow code page.
TEST(ProgramArguments, ReachesAChildUnchanged) {
  const std::vector<std::string> given = {"Иванов Иван", "C:\\Пациенты\\Снимки\\", "a \"b\" c", "Ёж", "plain", ""};
  EXPECT_EQ(argumentsOfAChild(given), lines(given));
}

}  // namespace
}  // namespace kestrova::platform

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/init.h"
#include "support/private_home.h"

namespace {

// --kestrova-skipped-exit=N: the exit status when every case that ran was skipped, so that a
// ctest entry running a whole suite shows as skipped when none of its cases could run here.
int skippedExitOf(int& argc, char** argv) {
  constexpr const char* kFlag = "--kestrova-skipped-exit=";
  int code = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) code = std::stoi(argv[i] + std::strlen(kFlag));
    else argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the home: no test sees the user's own settings or folders.
  const kestrova::test::PrivateHome home;
  kestrova::platform::InitProcess();
  testing::InitGoogleTest(&argc, argv);
  const int skippedExit = skippedExitOf(argc, argv);
  const int result = RUN_ALL_TESTS();
  const auto& run = *testing::UnitTest::GetInstance();
  if (result == 0 && skippedExit != 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
    return skippedExit;
  return result;
}

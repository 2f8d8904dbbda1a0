// The process's start on Linux: the toolkit's own dialogs speak Russian whatever the locale.
#include <gtest/gtest.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/init.h"

namespace kestrova::platform {
namespace {

// A plain C locale (LANG=C.UTF-8, or one the system does not have) would leave the file choosers
// in English: the start asks for Russian messages, as the toolkit reads them when it starts.
TEST(InitProcess, TheToolkitsMessagesAreRussianUnderAnyLocale) {
  if (!std::filesystem::exists("/usr/share/locale/ru/LC_MESSAGES/gtk30.mo"))
    GTEST_SKIP() << "the toolkit's Russian messages are not installed";
  InitProcess();
  ASSERT_STREQ(std::getenv("LANGUAGE"), "ru");
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
  bindtextdomain("gtk30", "/usr/share/locale");
  bind_textdomain_codeset("gtk30", "UTF-8");
  EXPECT_EQ(std::string(dgettext("gtk30", "_Cancel")), "_Отмена");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kestrova::platform

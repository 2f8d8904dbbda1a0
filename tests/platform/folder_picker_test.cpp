/*
 * Checks the cap on folders taken in one import and what the folder picker returns when its window
 * is closed. The picker call runs on its own thread while the test thread looks for the window and
 * closes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/windows_list.h"
#include "support/eventually.h"

namespace kestrova::platform {
namespace {

TEST(PickedFolders, AtMost200) {
  auto exact = limitPickedFolders(std::vector<std::filesystem::path>(200, "/a"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 200u);
  auto over = limitPickedFolders(std::vector<std::filesystem::path>(201, "/a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "Выберите не более 200 папок за один раз");
}

// The picker is this process's own window; closing it as a user would is a cancel, not an error.
TEST(FolderPicker, ClosingThePickerGivesAnEmptyChoice) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  // Starts as a success holding one folder, so the last check passes only if the picker's own
  // result replaced it.
  Result<std::vector<std::filesystem::path>> chosen = std::vector<std::filesystem::path>{"/unset"};
  std::thread picker([&] { chosen = NativePickImportFolders(); });
  const bool closed = test::Eventually([&] {
    auto all = ProcessWindows(CurrentProcessId());
    if (!all) return false;
    for (const auto& w : *all)
      if (w.title == kPickFoldersTitle && w.visible && RequestClose(w.handle)) return true;
    return false;
  });
  // Joined before the assertions: returning early with a joinable std::thread would terminate the
  // process.
  picker.join();
  ASSERT_TRUE(closed) << "the picker did not appear";
  ASSERT_TRUE(chosen) << chosen.error().Detail();
  EXPECT_TRUE(chosen->empty());
}

}  // namespace
}  // namespace kestrova::platform

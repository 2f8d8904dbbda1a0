/*
 * Lends the real configuration folder to a test and restores it afterwards. Borrow records what
 * was there, and the destructor compares against that record to decide what to delete.
 */
#include "support/borrowed_config.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "platform/folders.h"

namespace kestrova::test {

namespace fs = std::filesystem;

void BorrowedConfigDir::Borrow() {
  auto dir = platform::ConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  path_ = *dir;
  if (fs::exists(path_ / "library.json") || fs::exists(path_ / "library.json.bak"))
    GTEST_SKIP() << "Kestrova keeps a library here: " << core::Utf8Of(path_);
  // Set only past the checks above: after a failure or skip the destructor must delete nothing.
  borrowed_ = true;
  existed_ = fs::exists(path_);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path_, ec)) before_.insert(e.path().filename());
}

BorrowedConfigDir::~BorrowedConfigDir() {
  if (!borrowed_) return;
  std::error_code ec;
  if (!existed_) {
    fs::remove_all(path_, ec);
    return;
  }
  for (const auto& e : fs::directory_iterator(path_, ec))
    if (!before_.contains(e.path().filename())) fs::remove_all(e.path(), ec);
}

}  // namespace kestrova::test

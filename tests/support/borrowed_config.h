#pragma once
// The user's own configuration folder (on Windows the user's local application data) lent to a
// test of whole program processes, only where Kestrova keeps no library: so the Wine prefix of
// the tests, never a real user's.
#include <filesystem>
#include <set>

namespace kestrova::test {

class BorrowedConfigDir {
 public:
  BorrowedConfigDir() = default;
  // Gives the folder back: only what the test made goes, the folder when it was not there, else
  // the names it added.
  ~BorrowedConfigDir();
  BorrowedConfigDir(const BorrowedConfigDir&) = delete;
  BorrowedConfigDir& operator=(const BorrowedConfigDir&) = delete;

  // Called from SetUp: fails the test when the folder is unknown, skips it where Kestrova keeps a
  // library there.
  void Borrow();
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool borrowed_ = false;
  bool existed_ = false;
  std::set<std::filesystem::path> before_;  // the folder's names before the test
};

}  // namespace kestrova::test

#pragma once
// A fresh folder per test, removed afterwards.
#include <filesystem>

namespace kestrova::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The path of an executable of ours in the build's bin folder (build/bin or build/asan/bin).
std::filesystem::path BinPath(const std::string& name);

// Whether files carry POSIX permission bits (on Windows access is by ACL, and the bits the
// standard library shows only say read-only or not).
bool HasPosixModes();

// Whether a symbolic link can be made in `folder`: Windows needs a privilege for one, and Wine
// reports success and makes none.
bool CanMakeSymlinks(const std::filesystem::path& folder);

}  // namespace kestrova::test

/*
 * Makes uniquely named temporary folders that their owner deletes, and finds built executables
 * relative to the running one.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/paths.h"

namespace kestrova::test {

TempDir::TempDir() {
  std::string pattern = core::Utf8Of(std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX");
  // mkdtemp replaces the X's inside `pattern` itself, so the path is taken only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = core::PathFromUtf8(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away, which would block the removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path BinPath(const std::string& name) {
  // The variable wins without a check that the file exists.
  if (const char* dir = std::getenv("KESTROVA_BIN_DIR")) return std::filesystem::path(dir) / name;
  // Test executables live in <bin>/tests, the support programs in <bin> itself.
  const auto self = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (std::filesystem::exists(self / name)) return self / name;
  return self.parent_path() / name;
}

}  // namespace kestrova::test

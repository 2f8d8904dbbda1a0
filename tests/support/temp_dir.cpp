#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/crypto.h"
#include "platform/process.h"

namespace kestrova::test {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = base / ("kestrova-test-" + core::RandomID().substr(0, 12));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      // Private, as mkdtemp made it: some tests check that others cannot enter.
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
      path_ = candidate;
      return;
    }
    if (ec) throw std::runtime_error("cannot create a test folder: " + ec.message());
  }
  throw std::runtime_error("cannot create a test folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path BinPath(const std::string& name) {
#if defined(_WIN32)
  const std::string file = name + ".exe";
#else
  const std::string& file = name;
#endif
  // Under Wine the variable holds the Linux path of the folder, which is no path there: the
  // program's own place is used instead.
  if (const char* dir = std::getenv("KESTROVA_BIN_DIR"); dir && std::filesystem::path(dir).is_absolute()) {
    return std::filesystem::path(dir) / file;
  }
  // Test executables live in <bin>/tests, the support programs in <bin> itself.
  auto program = platform::ProgramPath();
  if (!program) throw std::runtime_error("cannot find the test program's own path");
  const auto self = program->parent_path();
  if (std::filesystem::exists(self / file)) return self / file;
  return self.parent_path() / file;
}

bool HasPosixModes() {
#if defined(_WIN32)
  return false;
#else
  return true;
#endif
}

bool CanMakeSymlinks(const std::filesystem::path& folder) {
  const auto link = folder / ".symlink-probe";
  std::error_code ec;
  std::filesystem::create_symlink(folder / ".symlink-probe-target", link, ec);
  const bool made = !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
  std::filesystem::remove(link, ec);
  return made;
}

}  // namespace kestrova::test

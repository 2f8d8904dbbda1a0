/*
 * Gives a process a home of its own by making the folders and then pointing the environment at
 * them. PrivateHome owns the temporary folder behind this; on Windows both do nothing.
 */
#include "support/private_home.h"

#include <cstdlib>
#include <system_error>

#include "core/paths.h"

namespace kestrova::test {

namespace fs = std::filesystem;

void UsePrivateHome(const fs::path& home) {
#if !defined(_WIN32)
  std::error_code ec;
  fs::create_directories(home / ".local" / "share", ec);
  fs::create_directories(home / ".config", ec);
  ::setenv("HOME", core::Utf8Of(home).c_str(), 1);
  ::setenv("XDG_DATA_HOME", core::Utf8Of(home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", core::Utf8Of(home / ".config").c_str(), 1);
#else
  (void)home;
#endif
}

PrivateHome::PrivateHome() {
#if !defined(_WIN32)
  dir_.emplace();
  UsePrivateHome(dir_->Path());
#endif
}

// Without a folder, the returned reference is to a shared empty path.
const fs::path& PrivateHome::Path() const {
  static const fs::path none;
  return dir_ ? dir_->Path() : none;
}

}  // namespace kestrova::test

#pragma once
// A home of the process's own for the tests and the support programs. Every folder the program
// derives from the user's home (the configuration folder with the registry, the desktop and with
// it the default data folder, Downloads, the user-dirs file) then lies inside it, so that no run
// reads or rewrites the user's own settings, hands its data folder to another run, or leaves
// files in the real home. Linux only: on Windows the tests run in the build's own Wine prefix,
// whose shell folders scripts/wine-run keeps inside the prefix, and whose registry a fixture
// turns to a key of its own (private_registry.h).
#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace kestrova::test {

// Points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME at `home` (made here, with .local/share and
// .config), for this process and the programs it starts. Call before any other thread runs.
void UsePrivateHome(const std::filesystem::path& home);

// A fresh home in the temporary folder for a test program's whole run, removed at its end.
class PrivateHome {
 public:
  PrivateHome();
  const std::filesystem::path& Path() const;

 private:
  std::optional<TempDir> dir_;
};

}  // namespace kestrova::test

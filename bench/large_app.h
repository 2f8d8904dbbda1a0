#pragma once
// The application over a large library, for the benchmarks that measure its state at scale.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/shell/app.h"

namespace kestrova::bench {

// The App of the config folder under `dir` (as WriteLargeLibrary leaves it), with a service
// address that answers nothing; its own runner is never started. None, said on standard error,
// when it cannot be made.
inline std::unique_ptr<App> OpenApp(const std::filesystem::path& dir) {
  AppOptions ao;
  ao.configDir = dir / "config";
  ao.serviceOrigin = "https://127.0.0.1:1";
  auto made = NewApp(ao);
  if (!made) {
    std::fprintf(stderr, "NewApp: %s\n", made.error().Detail().c_str());
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace kestrova::bench

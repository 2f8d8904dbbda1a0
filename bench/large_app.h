#pragma once
// The application over a large library, for the benchmarks that measure its state at scale.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/shell/app.h"

namespace kestrova::bench {

// The App of the config folder under `dir` (as WriteLargeLibrary leaves it), against the service
// at `origin` trusting `caFile`; by default an address that answers nothing. None, said on
// standard error, when it cannot be made.
inline std::unique_ptr<App> OpenApp(const std::filesystem::path& dir, std::string origin = "https://127.0.0.1:1",
                                    std::string caFile = {}) {
  AppOptions ao;
  ao.configDir = dir / "config";
  ao.serviceOrigin = std::move(origin);
  ao.serviceCA = std::move(caFile);
  auto made = NewApp(ao);
  if (!made) {
    std::fprintf(stderr, "NewApp: %s\n", made.error().Detail().c_str());
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace kestrova::bench

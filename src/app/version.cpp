/*
 * Keeps the build's version constant as one string for callers.
 */
#include "app/version.h"

#include "kestrova/build_info.h"

namespace kestrova {

const std::string& BuildVersion() {
  static const std::string version = build::kVersion;
  return version;
}

}  // namespace kestrova

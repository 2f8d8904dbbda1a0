#pragma once
#include <string>

namespace kestrova {
// The version of this build, from the one version source in CMake.
const std::string& BuildVersion();
}  // namespace kestrova

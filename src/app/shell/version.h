#pragma once
// The build record embedded in the executable, made from the one version source in CMake.
#include <string>

#include "core/json.h"

namespace kestrova {

// The embedded build record as JSON text: version, windowsVersion, channel, display.
const std::string& BuildVersion();

struct VersionRecord {
  std::string version;         // "0.2.0-beta.165"
  std::string windowsVersion;  // "0.2.0.165"
  std::string channel;         // "beta"
  std::string display;         // "Kestrova 0.2.0-beta.165"
};

// Reads the embedded record on every call. A record that does not parse is a broken build: the
// process ends with "invalid embedded application version: " and the parse error.
VersionRecord currentVersion();

// The record made from a version text: four dotted numbers for Windows (the pre-release's
// number as the fourth), the pre-release's name as the channel ("stable" without one).
Json MakeBuildRecord(const std::string& version);

}  // namespace kestrova

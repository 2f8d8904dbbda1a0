#include "app/shell/version.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "kestrova/build_info.h"

namespace kestrova {

Json MakeBuildRecord(const std::string& version) {
  static const std::regex kParts(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([A-Za-z]+)(?:\.([0-9]+))?)?$)");
  std::smatch m;
  std::string windows = "0.0.0.0";
  std::string channel = "stable";
  if (std::regex_match(version, m, kParts)) {
    windows = m[1].str() + "." + m[2].str() + "." + m[3].str() + "." + (m[5].matched ? m[5].str() : "0");
    if (m[4].matched) channel = m[4].str();
  }
  return Json{{"version", version}, {"windowsVersion", windows}, {"channel", channel}, {"display", "Kestrova " + version}};
}

// The version text as the program file holds it, read at run time rather than folded into
// the code, so that what a build shows is what its bytes say.
static const char* versionText() {
  static const char* volatile text = build::kVersion;
  return text;
}

const std::string& BuildVersion() {
  static const std::string record = MakeBuildRecord(versionText()).dump();
  return record;
}

VersionRecord currentVersion() {
  try {
    const Json j = Json::parse(BuildVersion());
    return {j.at("version").get<std::string>(), j.at("windowsVersion").get<std::string>(),
            j.at("channel").get<std::string>(), j.at("display").get<std::string>()};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "invalid embedded application version: %s\n", e.what());
    std::abort();
  }
}

}  // namespace kestrova

#pragma once
// Program versions, their order, the four-part Windows file version, and the rules an update
// package must pass before the program or the helper will touch it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/model.h"

namespace kestrova::updater {

inline constexpr std::string_view kProductName = "Kestrova";
inline constexpr std::string_view kPackageAdapter = "kestrova-exe-v1";
inline constexpr std::int64_t kMaxProgramBytes = 268435456;  // 256 MiB
inline constexpr std::int64_t kMinPackageBytes = 1048576;    // 1 MiB

// major.minor.patch and the fourth number: the beta number, or 65536 for a release, so that a
// release sorts after every beta of the same three numbers.
struct ProgramVersion {
  std::uint32_t major = 0, minor = 0, patch = 0, fourth = 0;
  auto operator<=>(const ProgramVersion&) const = default;
};

Result<ProgramVersion> Version(std::string_view text);
// True only when both are valid and `a` is greater than `b`.
bool Newer(std::string_view a, std::string_view b);
// "%d.%d.%d.%d" with the beta number, or 0 for a release, as the fourth.
Result<std::string> WindowsVersion(std::string_view version);
// Every rule of an offered build, against the running version.
Status ValidatePackage(std::string_view runningVersion, const core::Package& package);

}  // namespace kestrova::updater

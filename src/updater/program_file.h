#pragma once
// Program files: the build record and update-protocol marker every build carries, hashing,
// exclusive copying, and the check that a downloaded file is a build of this program.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::updater {

// The one module path every build record names.
inline constexpr std::string_view kModulePath = "kestrova/desktop-app";

// What a build says of itself: the module path of its record, and the product name and file
// version of its version resource.
struct BuildFacts {
  std::optional<std::string> module;  // none: no readable build record
  bool marker = false;                // the update-protocol marker is present
};

// The build record and the marker as they are found in `bytes` (a whole program file).
BuildFacts ReadBuildFacts(std::string_view bytes);
// This program's own build record: its bytes, as embedded (tests write builds with it).
std::string OwnBuildRecord();
// A build record naming `module` with `version`, and the marker, as a build of another
// version would carry them (tests only make such files).
std::string MakeBuildRecord(std::string_view module, std::string_view version);
std::string_view UpdateProtocolMarker();

// The Windows rule on a PE image's headers: AMD64, PE32+, Windows GUI subsystem, not a DLL.
// Fails with "Нужна программа Kestrova для Windows x64".
Status CheckPEImage(std::string_view head);
// The Linux stand-in: a 64-bit little-endian x86-64 ELF executable (a fixed-address one, or a
// position-independent one with a program interpreter; a shared library has none).
Status CheckELFImage(std::string_view head);

// The version resource's strings of the first translation (empty when missing or over 4096
// UTF-16 units).
struct VersionStrings {
  std::string productName;
  std::string fileVersion;
};

// SHA-256 of a regular program file of at most 256 MiB, as 64 lower-case hex digits.
Result<std::string> Hash(const std::filesystem::path& path);
// Copies `source` to a new file `target` (which must not exist) with permission 0700, flushed.
Status CopyNew(const std::filesystem::path& source, const std::filesystem::path& target);
// The downloaded build at `path` is the expected build of this program.
Status ValidateExe(const std::filesystem::path& path, std::string_view expectedVersion,
                   std::string_view expectedSha256);

namespace detail {
// The native image rule and the version strings of the build, chosen per OS (linux/*.cpp).
Status checkNativeImage(std::string_view bytes);
// The version strings of the program file at `path`, whose bytes are `bytes`.
Result<VersionStrings> readVersionStrings(const std::filesystem::path& path, std::string_view bytes);
inline constexpr const char* kVersionUnreadableText = "Не удалось прочитать версию обновления";
inline constexpr const char* kProgramFactsMissingText = "Отсутствуют сведения о программе";
// The version record's "version=" text of a build record (Linux stand-in for the resource).
std::optional<std::string> recordField(std::string_view bytes, std::string_view name);
}  // namespace detail

}  // namespace kestrova::updater

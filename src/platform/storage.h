#pragma once
// Room on the volumes that hold the program's folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace kestrova::platform {

inline constexpr std::string_view kVolumeUnavailableText = "Диск или папка недоступны";
inline constexpr std::string_view kFreeSpaceFailedText = "Не удалось определить свободное место на диске";

// Bytes available to the current user (quota respected) on the volume holding `path`, or its
// nearest existing parent when `path` does not exist yet. A relative path is taken against the
// current folder. Nothing existing up to the root: "Диск или папка недоступны".
Result<std::uint64_t> FreeSpace(const std::filesystem::path& path);

// The walk of FreeSpace over given probes, for tests: `exists` tells whether a path exists,
// `measure` answers the free bytes of an existing one.
Result<std::uint64_t> FreeSpaceWith(const std::filesystem::path& path,
                                    const std::function<bool(const std::filesystem::path&)>& exists,
                                    const std::function<Result<std::uint64_t>(const std::filesystem::path&)>& measure);

// The system's probes of FreeSpace, one file per system; the walk is shared.
namespace detail {
bool pathExists(const std::filesystem::path& path);
Result<std::uint64_t> freeBytes(const std::filesystem::path& existing);
}  // namespace detail

}  // namespace kestrova::platform

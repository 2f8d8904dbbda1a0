#pragma once
// Which local files count as a single image that the program shows itself, and the limits of
// its image editor. A study's image is accepted only when its extension and its first bytes
// name the same type.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/model.h"

namespace kestrova::core {

inline constexpr std::uint64_t kImageEditorMaxBytes = 50'331'648;  // 48 MiB
inline constexpr std::uint32_t kImageEditorMaxSide = 16000;
inline constexpr std::uint64_t kImageEditorMaxPixels = 32'000'000;

// The content type an accepted image extension stands for ("image/jpeg", ...); empty for any
// other name. Compared in lower case, from the last ".".
std::string ImageTypeForName(std::string_view name);

// The study's image file, checked: a bare accepted file name inside the study folder, free of
// links, a regular file whose content agrees with its extension. No size limits.
Result<std::filesystem::path> StudyImagePath(const Study& study);

// Whether a picture of this size is one the editor takes.
bool EditorImageSize(std::uint64_t width, std::uint64_t height);

}  // namespace kestrova::core

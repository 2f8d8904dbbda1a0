#pragma once
// window-mode.json (kWindowModeFile): whether the main window was maximized on a small screen.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

inline constexpr std::size_t kWindowModeMaxBytes = 1024;

// The saved "maximized"; none for a file over 1024 bytes, not JSON, or without the boolean.
std::optional<bool> decodeWindowMode(std::string_view bytes);
std::string encodeWindowMode(bool maximized);

}  // namespace kestrova

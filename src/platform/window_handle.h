#pragma once
// A window of the desktop as the shared headers carry it.
#include <cstdint>

namespace kestrova::platform {

// An X11 window id on Linux, an HWND on Windows; 0 is none.
using WindowHandle = std::uint64_t;

}  // namespace kestrova::platform

#pragma once
// A window as the shared headers carry it (WindowHandle) and as user32 takes it (HWND).
#include <windows.h>

#include <cstdint>

#include "platform/window_handle.h"

namespace kestrova::platform {

inline HWND hwndOf(WindowHandle w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }
inline WindowHandle handleOf(HWND h) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(h)); }

}  // namespace kestrova::platform

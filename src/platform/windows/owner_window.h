#pragma once
// Shared by the message boxes and pickers of this folder.
#include <windows.h>

namespace kestrova::platform {

// The first visible top-level window of this process without an owner, as a box's or a
// picker's owner; null when there is none.
HWND ownerWindow();

}  // namespace kestrova::platform

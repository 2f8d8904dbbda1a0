/*
 * Shows the program's message boxes from requests prepared elsewhere, converting their UTF-8 text
 * to UTF-16. A confirmation is owned by the program's first visible top-level window, while a
 * startup error has no owner and goes to standard error if its box cannot be shown.
 */
#include <windows.h>

#include <cstdio>

#include "core/windows/system_error.h"
#include "core/windows/wide.h"
#include "platform/dialogs.h"
#include "platform/windows/owner_window.h"

namespace kestrova::platform {

ConfirmFunc Confirm = NativeConfirm;

namespace {

BOOL CALLBACK firstOwnerless(HWND window, LPARAM found) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  // TRUE goes on to the next window: those of other processes, hidden ones and owned ones such as
  // dialogs are passed over.
  if (pid != ::GetCurrentProcessId() || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER) != nullptr)
    return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

int showBox(HWND owner, const MessageBoxRequest& box) {
  return ::MessageBoxW(owner, core::WideFromUtf8(box.text).c_str(), core::WideFromUtf8(box.title).c_str(), box.flags);
}

}  // namespace

HWND ownerWindow() {
  HWND found = nullptr;
  ::EnumWindows(firstOwnerless, reinterpret_cast<LPARAM>(&found));
  // Null when no window qualified; the box is then shown without an owner.
  return found;
}

Result<int> NativeConfirm(const std::string& title, const std::string& text, unsigned flags) {
  const int answer = showBox(ownerWindow(), confirmBox(title, text, flags));
  // MessageBoxW returns 0 only on failure, so it never stands for a button.
  if (answer == 0) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SUCCESS) return Fail(core::Win32Error("MessageBoxW", err, kConfirmFailedText));
    return Fail(Error(kConfirmFailedText));
  }
  return answer;
}

void ShowStartupError(const Error& error) {
  const MessageBoxRequest box = startupErrorBox(error);
  if (showBox(nullptr, box) == 0) std::fprintf(stderr, "Kestrova: %s\n", box.text.c_str());
}

}  // namespace kestrova::platform

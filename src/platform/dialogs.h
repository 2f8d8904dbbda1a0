#pragma once
// Native message boxes: the confirmation question of the viewer management and the start-up
// error box for roles that have no page to show a failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrova::platform {

// Flags and answers as the Windows message box has them.
inline constexpr unsigned kBoxOk = 0x0;
inline constexpr unsigned kBoxOkCancel = 0x1;
inline constexpr unsigned kBoxYesNoCancel = 0x3;
inline constexpr unsigned kBoxYesNo = 0x4;
inline constexpr unsigned kBoxIconError = 0x10;
inline constexpr unsigned kBoxIconQuestion = 0x20;
inline constexpr unsigned kBoxIconWarning = 0x30;
inline constexpr unsigned kBoxIconInformation = 0x40;
inline constexpr unsigned kBoxDefaultButton2 = 0x100;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

using ConfirmFunc = std::function<Result<int>(const std::string& title, const std::string& text, unsigned flags)>;

// The native question box, owned by this process's first visible unowned window when there is
// one; answers the button pressed. Runs on the GUI main loop when one is running (the caller
// waits), else on the calling thread.
Result<int> NativeConfirm(const std::string& title, const std::string& text, unsigned flags);

// The confirmation in use; tests put their own answer here.
extern ConfirmFunc Confirm;

// One box as the system is asked to show it: NUL characters removed from the texts, which the
// system would take as their end.
struct MessageBoxRequest {
  std::string title;
  std::string text;
  unsigned flags = 0;
};
MessageBoxRequest confirmBox(std::string_view title, std::string_view text, unsigned flags);
// Caption "Kestrova", the error's text, an error icon and OK.
MessageBoxRequest startupErrorBox(const Error& error);
inline constexpr const char* kConfirmFailedText = "Не удалось показать подтверждение";

// The start-up error box: caption "Kestrova", the error's text without NUL characters, an error
// icon and OK; returns when it is closed. Without a display the text goes to standard error.
void ShowStartupError(const Error& error);

// The CT import's folder picker: several folders at once, modal to this process's first visible
// unowned window. Absolute paths in the order chosen; an empty list when the user cancelled.
inline constexpr std::size_t kMaxPickedFolders = 200;
inline constexpr std::string_view kPickFoldersTitle = "Выберите папки КТ — Ctrl или Shift для нескольких папок";
using PickFoldersFunc = std::function<Result<std::vector<std::filesystem::path>>()>;
Result<std::vector<std::filesystem::path>> NativePickImportFolders();
// The picker in use; tests put their own choice here.
extern PickFoldersFunc PickImportFolders;
// A picker's choice within the limit of 200 folders.
Result<std::vector<std::filesystem::path>> limitPickedFolders(std::vector<std::filesystem::path> chosen);
inline constexpr const char* kPickerUnavailableText = "Не удалось выбрать папки: окно выбора недоступно";
// A failed step of the system's picker, by its result code: "Не удалось выбрать папки
// (Windows: 0x80004005)".
Error pickerFailure(std::uint32_t code);

}  // namespace kestrova::platform

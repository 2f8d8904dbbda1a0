#pragma once
// The viewer as the system sees it: Java processes started from an installed viewer home, their
// trees, and the viewer's main window once it is ready to use. Every operation compares the
// process identity (id + creation time) again before it acts, so a reused id is never touched.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/windows_list.h"

namespace kestrova::platform {

inline constexpr std::string_view kViewerFrameClass = "SunAwtFrame";
inline constexpr std::string_view kViewerJar = "RomexisViewer.jar";
inline constexpr std::string_view kViewerGoneText = "Romexis завершился до открытия окна. Повторите запуск";
inline constexpr std::string_view kViewerChangedText = "Процесс Romexis уже изменился или завершён";
inline constexpr std::string_view kInvalidProcessText = "Недопустимый процесс";
inline constexpr std::string_view kNoViewerWindowText =
    "Окно Romexis ещё не появилось или недоступно. Можно отменить ожидание либо завершить процесс принудительно";
inline constexpr std::string_view kMaximizeFailedText = "Не удалось развернуть окно Romexis. Повторите открытие";
inline constexpr std::string_view kMaximizeUnconfirmedText =
    "Romexis открыт, но не подтвердил разворачивание окна. Повторите открытие; процесс не закрыт";
inline constexpr std::string_view kBadCommandLineText = "Некорректная командная строка процесса";

struct ViewerProcess {
  std::uint32_t PID = 0;
  std::uint64_t Created = 0;
  friend bool operator==(const ViewerProcess&, const ViewerProcess&) = default;
};

// --- Pure rules (tested on tables) ---

// A command line split into arguments by the rules of CommandLineToArgvW: the program name
// ends at its closing quote or the first blank; later arguments follow the backslash and
// quote rules (2n backslashes + quote: n backslashes and a quote toggle; 2n+1: n and a literal
// quote; three quotes in a row give one literal quote).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// A process image with its arguments is the viewer of one of `folders`: the image is
// home/jre_x64/bin/javaw.exe or java.exe, the home lies in an absolute listed folder, and the
// argument after the first "-jar" is home/RomexisViewer.jar (paths compared cleaned and
// without regard to letter case).
bool matchesRomexis(std::string_view image, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& folders, PathStyle style = kNativePathStyle);

// The Java heap for a new viewer in MiB: half of the free physical memory, 512 to 8192; 2048
// when the memory figure is unknown.
int HeapBudgetMB(std::optional<std::uint64_t> availableBytes);

// What the viewer rules need to know of one top-level window beyond WindowInfo.
struct ViewerWindowTraits {
  bool enabled = true;  // takes input (no modal block)
  bool framed = true;   // has a caption and a sizing frame (not a splash, not fixed-size)
};
struct WindowCandidate {
  WindowInfo info;
  ViewerWindowTraits traits;
};

// The six rules, in order: the process's, visible and enabled, unowned, framed, class exactly
// SunAwtFrame, title containing "romexis" in any case.
bool isViewerFrame(const WindowCandidate& window, std::uint32_t pid);
// The first window of `windows` (in their order) that is a viewer frame and answers; 0 when none.
WindowHandle pickViewerWindow(const std::vector<WindowCandidate>& windows, std::uint32_t pid,
                              const std::function<bool(WindowHandle)>& answers);

using WindowProbe = std::function<Result<WindowHandle>()>;

// Polls `probe` every `period` until the same nonzero handle has been seen for `stable`.
Status waitReady(const Context& ctx, std::chrono::milliseconds period, std::chrono::milliseconds stable,
                 const WindowProbe& probe);

// --- Operating system ---

// Free physical memory in bytes; none when the system does not tell.
std::optional<std::uint64_t> AvailablePhysicalMemory();
inline int MemoryMB() { return HeapBudgetMB(AvailablePhysicalMemory()); }

// The viewer processes of this session started from any of `folders`, in the system's order.
Result<std::vector<ViewerProcess>> RomexisProcesses(const std::vector<std::string>& folders);

struct TerminateOptions {
  std::chrono::milliseconds perProcess{5000};  // a tree must be gone within this
  std::chrono::milliseconds poll{20};
};
// Ends each process with its tree and verifies it is gone; failures are joined, one per line.
// A process that already ended is success.
Status TerminateViewerTrees(const Context& ctx, const std::vector<ViewerProcess>& processes,
                            const TerminateOptions& options = {});

// Posts the close request to every unowned window of the process (shown or hidden) without
// waiting for the process.
Status RequestViewerClose(std::uint32_t pid, std::uint64_t created);

// The window rules' facts and the responsiveness probe of one window.
ViewerWindowTraits WindowTraits(WindowHandle window);
// The window's owner answers the window manager's ping within `limit`.
bool WindowAnswers(WindowHandle window, std::chrono::milliseconds limit = std::chrono::milliseconds(250));

// The viewer's main window once it is shown and answers; 0 while there is none; the process's
// end fails with kViewerGoneText.
Result<WindowHandle> viewerWindow(std::uint32_t pid, std::uint64_t created);
inline WindowProbe WaitViewerWindow(std::uint32_t pid, std::uint64_t created) {
  return [pid, created] { return viewerWindow(pid, created); };
}

struct MaximizeOptions {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds period{100};
};
// Maximizes the viewer's window, waits until the window manager reports it maximized, then
// brings it to the front.
Status MaximizeViewerWindow(const Context& ctx, std::uint32_t pid, std::uint64_t created,
                            const MaximizeOptions& options = {});

}  // namespace kestrova::platform

// The Windows side of the desktop framework, not built yet: it answers that the main window is
// not available, and the page is not embedded.
#include <string>

#include "webview/desktop.h"
#include "webview/page_assets.h"

namespace kestrova::webview {

namespace detail {
const PageFileEntry kPageFiles[] = {{nullptr, nullptr, nullptr}};
const std::size_t kPageFileCount = 0;
}  // namespace detail

namespace {
Error unavailable() { return Error(std::string(kNoHostText), ErrorKind::Failed); }
}  // namespace

// The roles still answer that their windows are not in this build until the framework is.
Status HostAvailable() { return Fail(unavailable()); }

struct Desktop::Impl {};

Desktop::Desktop(DesktopOptions) : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;
Status Desktop::Run() { return Fail(unavailable()); }
void Desktop::Emit(const std::string&, const Json&) {}
void Desktop::Show() {}
void Desktop::Hide() {}
void Desktop::SetSize(int, int) {}
void Desktop::SetMinSize(int, int) {}
void Desktop::Centre() {}
void Desktop::Maximise() {}
void Desktop::Unmaximise() {}
bool Desktop::IsMaximised() { return false; }
void Desktop::Minimise() {}
void Desktop::Unminimise() {}
bool Desktop::IsMinimised() { return false; }
void Desktop::EnterFullScreen() {}
void Desktop::LeaveFullScreen() {}
bool Desktop::IsFullScreen() { return false; }
std::vector<Screen> Desktop::Screens() { return {}; }
std::optional<Rect> Desktop::Bounds() { return std::nullopt; }
void Desktop::SetPosition(int, int) {}
void Desktop::SetFrameTheme(bool) {}
void Desktop::SetBackground(Colour) {}
std::string Desktop::ShowMessage(const MessageDialog&) { return {}; }
std::optional<std::filesystem::path> Desktop::OpenFile(const FileDialog&) { return std::nullopt; }
std::vector<std::filesystem::path> Desktop::OpenFiles(const FileDialog&) { return {}; }
std::optional<std::filesystem::path> Desktop::SaveFile(const FileDialog&) { return std::nullopt; }
std::optional<std::filesystem::path> Desktop::OpenFolder(const FileDialog&) { return std::nullopt; }
void Desktop::WriteClipboard(const std::string&) {}
void Desktop::Quit() {}
void Desktop::Post(std::function<void()>) {}
platform::WindowHandle Desktop::NativeId() { return 0; }
WebView* Desktop::Host() { return nullptr; }
Json Desktop::runtimeCall(const std::string&) { return Json(); }

}  // namespace kestrova::webview

// The Windows side of the web-view host. The window needs the WebView2 runtime and SDK, which
// this build has nothing to build against: every window answers that it is not available, and
// the page is not embedded (nothing could show it).
#include <string>

#include "webview/desktop.h"
#include "webview/page_assets.h"
#include "webview/webview.h"

namespace kestrova::webview {

namespace detail {
const PageFileEntry kPageFiles[] = {{nullptr, nullptr, nullptr}};
const std::size_t kPageFileCount = 0;
}  // namespace detail

namespace {
Error unavailable() { return Error(std::string(kNoHostText), ErrorKind::Failed); }
}  // namespace

Status HostAvailable() { return Fail(unavailable()); }

struct WebView::Impl {};

Result<std::unique_ptr<WebView>> WebView::NewWithOptions(HostOptions) { return Fail(unavailable()); }
WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebView::~WebView() = default;
Status WebView::Bind(std::string, Binding) { return Fail(unavailable()); }
void WebView::Destroy() {}
void WebView::Dispatch(std::function<void()>) {}
void WebView::Eval(std::string_view) {}
void WebView::Focus() {}
void WebView::Init(std::string_view) {}
void WebView::Navigate(std::string_view) {}
void WebView::Run() {}
void WebView::SetHtml(std::string_view) {}
void WebView::SetSize(int, int, SizeHint) {}
void WebView::SetTitle(std::string_view) {}
void WebView::Terminate() {}
void* WebView::Window() const { return nullptr; }
void* WebView::Browser() const { return nullptr; }
platform::WindowHandle WebView::NativeId() const { return 0; }
void WebView::AddMessageHandler(const std::string&, std::function<void(std::string)>) {}
bool WebView::Closed() const { return true; }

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

// The Windows side of the web-view host. The window needs the WebView2 runtime and SDK, which
// this build has nothing to build against: every window answers that it is not available, and
// the page is not embedded (nothing could show it).
#include <string>

#include "webview/webview.h"

namespace kestrova::webview {

namespace {
Error unavailable() { return Error("Окна Kestrova недоступны в этой сборке", ErrorKind::Failed); }
}  // namespace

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

}  // namespace kestrova::webview

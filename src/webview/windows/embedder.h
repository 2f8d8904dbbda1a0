#pragma once
// The layer between the window host and the WebView2 browser: the environment and controller of
// one window, its document scripts, messages, permissions, accelerator keys, settings and the
// page scheme. The host talks only to this interface.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "webview/webview.h"

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace kestrova::webview::win {

// WebView2's permission kinds and states, as its interface numbers them.
inline constexpr int kPermissionClipboardRead = 6;
inline constexpr int kPermissionDeny = 2;

struct EmbedderOptions {
  std::filesystem::path dataPath;  // the user-data folder; empty: the loader's default
  // Every message a page posts: on the channel "external" the text of window.external.invoke;
  // on other channels that of __kestrovaPost(channel, text). On the window's thread.
  std::function<void(const std::string& channel, std::string text)> message;
  // Key-down and system-key-down that are not repeats; true marks the key handled.
  std::function<bool(unsigned key)> accelerator;
  // Permission kind -> state; kinds not in it get the browser's default.
  std::map<int, int> permissions;
  // Runs a function later on the window's thread (the host's Dispatch).
  std::function<void(std::function<void()>)> post;
  // From the host's options: page scheme, background, load hook, test CA.
  Colour background;
  std::string scheme;
  std::function<SchemeResponse(const SchemeRequest&)> schemeHandler;
  std::function<void()> loadFinished;
  std::filesystem::path testCA;
  std::string testCAHost;
  // From the host's options: the page's process failed; a top-level navigation may start.
  std::function<void(PageFailure)> pageFailed;
  std::function<bool(std::string_view uri)> allowNavigation;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The environment and the controller as a child of `window`, made before it returns.
  virtual Status Embed(HWND window) = 0;
  virtual void Resize() = 0;
  virtual void NotifyParentWindowPositionChanged() = 0;
  virtual void Focus() = 0;
  virtual void Navigate(std::string_view url) = 0;
  virtual void NavigateToString(std::string_view html) = 0;
  virtual void Init(std::string_view script) = 0;
  virtual void Eval(std::string_view script) = 0;
  // Default context menus and developer tools together; fails when they cannot be read or set.
  virtual Status SetDebugSettings(bool on) = 0;
  // The ICoreWebView2*, null before Embed.
  virtual void* Browser() const = 0;
  // Waits for the scheme handlers still running on their workers.
  virtual void Shutdown() = 0;
};

std::unique_ptr<Embedder> MakeWebView2Embedder(EmbedderOptions options);

// Starts the browser's environment over `dataPath` with the page `scheme` ahead of its host, on
// the window's thread; the next embedder there with those options takes it once it has come
// (the answer arrives through the thread's messages). A failure is left for the host to tell.
void StartEnvironmentAhead(const std::filesystem::path& dataPath, const std::string& scheme);

// The loader's entry point, CreateCoreWebView2EnvironmentWithOptions.
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                           ICoreWebView2EnvironmentOptions* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
// Tests: an entry point in place of WebView2Loader.dll's (null: the DLL's again).
void SetCreateEnvironmentForTests(CreateEnvironmentFunction fn);

// Tests: WebView2Loader.dll from `path` instead of the program's folder (empty: from there again).
void SetLoaderPathForTests(const std::filesystem::path& path);

// The text of a failure to find the WebView2 runtime, told apart by its reason (kNoRuntimeReason).
inline constexpr std::string_view kNoRuntimeText = "не найден WebView2 Runtime";
// WebView2Loader.dll beside the program is missing, does not load or is not the loader: only a
// new installation of the program mends it.
inline constexpr std::string_view kLoaderDamagedText = "Файлы программы повреждены. Переустановите Kestrova.";
inline constexpr std::string_view kLoaderDamagedReason = "webview-loader-damaged";

}  // namespace kestrova::webview::win

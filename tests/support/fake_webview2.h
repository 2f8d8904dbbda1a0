#pragma once
// A browser of our own in place of WebView2 (which Wine does not have), for the Windows host's
// tests: objects implementing the SDK's interfaces, given to the host through the loader's
// entry point. It records what the host asks (navigations, document scripts, scripts run,
// settings, bounds, focus) and acts as a page would (posting messages, asking permissions,
// pressing keys, requesting the page scheme and reading the answer's stream). Its answers come
// later through the window thread's messages, as the real browser's do. Window thread only.
#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::test {

class FakeWebView2 {
 public:
  // Puts a fresh fake in place of WebView2Loader.dll for the calling thread's windows; Uninstall
  // gives the DLL back.
  static FakeWebView2& Install();
  static void Uninstall();

  // What the host asked, in order: "script <text>" once a document script is in place,
  // "navigate <url>", "html <text>", "eval <script>".
  std::vector<std::string> log;
  std::wstring userDataFolder;
  // Page schemes the environment's options registered: name, secure, with an authority.
  struct Scheme {
    std::wstring name;
    bool secure = false;
    bool authority = false;
  };
  std::vector<Scheme> schemes;
  std::vector<std::wstring> resourceFilters;
  std::optional<bool> devTools;
  std::optional<bool> contextMenus;
  RECT bounds{};
  HWND parent = nullptr;
  int focusMoves = 0;
  int positionNotices = 0;
  std::optional<COREWEBVIEW2_COLOR> background;
  // What keeps the page the program's own: external drops, the browser's own keys, its zoom
  // control and pinch zoom, as the host left them (none: never set).
  std::optional<bool> externalDrops;
  std::optional<bool> browserKeys;
  std::optional<bool> zoomControl;
  std::optional<bool> pinchZoom;
  // The entry point's answer (a failing environment, as without a runtime).
  HRESULT environmentResult = S_OK;
  int environments = 0;  // calls of the entry point

  // As a page: window.external.invoke(text) / postMessage of a string, and of a JSON value.
  void PostString(const std::string& text);
  void PostJson(const std::string& json);
  // A permission request of `kind`: the state the host left in it.
  COREWEBVIEW2_PERMISSION_STATE RequestPermission(COREWEBVIEW2_PERMISSION_KIND kind);
  // One accelerator-key event: whether the host marked it handled.
  bool PressKey(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, bool wasDown);
  // The main frame's navigation ends.
  void FinishNavigation();
  // A top-level navigation to `uri` starts, as a link, a script or a dropped file starts one:
  // whether the host let it go on (it did not cancel it).
  bool OfferNavigation(const std::string& uri);
  // A process of the browser fails (the page's renderer exits, hangs, or the browser itself ends).
  void FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

  struct Answer {
    bool answered = false;  // a response was given
    int status = 0;
    std::string reason;
    std::string headers;  // as the host gave them, "Name: value" lines
    std::string body;     // the first `keep` bytes
    std::uint64_t size = 0;  // bytes read in all
    std::size_t largestRead = 0;
    bool readFailed = false;
    bool agile = false;  // the stream says it may be read from any thread
    DWORD reader = 0;    // the thread that read it
  };
  // Reads each answer's stream on a thread of its own, as the browser does with an agile
  // stream, while this thread keeps running its messages.
  bool readOnWorker = false;
  // A request of the page scheme: answered through the deferral (messages are pumped until it
  // is), then its stream read in pieces of `piece` bytes.
  Answer Request(const std::string& uri, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::size_t piece = 64 * 1024, std::size_t keep = std::numeric_limits<std::size_t>::max());

  // Runs the thread's messages until `done` (at most `timeoutMs`); false on the timeout.
  static bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 30000);

  // Internal: the objects' shared state.
  struct Impl;
  Impl* impl = nullptr;
};

}  // namespace kestrova::test

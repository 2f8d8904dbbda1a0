// The embedder over Microsoft's WebView2: the loader found beside the program, one environment
// and controller per window, and every browser event the host needs, on the window's thread.
#include <windows.h>
#include <objbase.h>

#include <WebView2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/windows/wide.h"
#include "webview/windows/com_handler.h"
#include "webview/windows/embedder.h"
#include "webview/windows/scheme_stream.h"
#include "webview/windows/test_ca.h"

namespace kestrova::webview::win {

namespace {

// Null means the real loader is used. loaderEntry reads this before anything else, so a test's
// function wins over both the test path and the program's own DLL; it is atomic because setter and
// reader take no lock.
std::atomic<CreateEnvironmentFunction> testEntry{nullptr};

// A string the browser allocated for us.
std::string takeString(LPWSTR s) {
  // A getter that failed or gave nothing leaves null, which becomes an empty string; otherwise the
  // buffer is copied and then freed, so the caller must not touch `s` again.
  if (!s) return {};
  std::string out = core::Utf8FromWide(s);
  ::CoTaskMemFree(s);
  return out;
}

// A copy for the browser, which frees it.
LPWSTR browserString(std::wstring_view s) {
  // One extra character holds the terminator: "app" takes 4 wchar_t, 8 bytes on Windows. It has to
  // come from the COM task allocator, because the receiver frees it with CoTaskMemFree.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = L'\0';
  return out;
}

// Decides which of two messages the user sees: these codes lead to the "no runtime" text, any
// other to a text with its number. Win32 codes arrive wrapped, so ERROR_FILE_NOT_FOUND (2) is
// compared as 0x80070002.
bool runtimeMissing(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
         hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
}

// It has the same kind, NotFound, as the damaged loader error in entryOf; the text and the reason
// are what tell the two apart.
Error noRuntime() {
  return Error(std::string(kNoRuntimeText), ErrorKind::NotFound).WithReason(std::string(kNoRuntimeReason));
}

Error failed(std::string_view what, HRESULT hr) {
  // This check comes first so that a missing runtime is reported the same way whichever step ran
  // into it; `what` is then dropped.
  if (runtimeMissing(hr)) return noRuntime();
  // HRESULT is signed, and failures are negative; the cast makes E_FAIL print as 0x80004005.
  return Error(fmt::format("Не удалось открыть WebView2: {} (код 0x{:08X})", what, static_cast<unsigned>(hr)));
}

// The program's own folder, with its trailing separator.
std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit is cut and the returned length equals the buffer size, so only n <
    // size proves the whole path was read. Otherwise the buffer doubles, 260 to 520 to 1040, and
    // the call is repeated.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Keeps the last separator: "C:\App\k.exe" becomes "C:\App\". With no separator npos + 1 wraps
  // to 0 and the result is empty.
  path.resize(path.find_last_of(L"\\/") + 1);
  return path;
}

std::mutex loaderPathMu;
// Empty means no override. It is read and written only under loaderPathMu.
std::filesystem::path loaderPathForTests;  // loaderPathMu

// The loader's entry point in `loader`; a DLL that is missing, will not load or lacks it means
// the program's own files are damaged, which no runtime installation mends.
Result<CreateEnvironmentFunction> entryOf(HMODULE loader) {
  // A null handle is how a failed LoadLibraryExW arrives, so both callers pass its result straight
  // in and the failure is turned into an error here.
  if (!loader) return Fail(Error(std::string(kLoaderDamagedText), ErrorKind::NotFound)
                               .WithReason(std::string(kLoaderDamagedReason)));
  // The step through void* keeps compilers from warning about a cast between unlike function
  // types.
  auto fn = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!fn) return Fail(Error(std::string(kLoaderDamagedText), ErrorKind::NotFound)
                           .WithReason(std::string(kLoaderDamagedReason)));
  return fn;
}

// WebView2Loader.dll from the program's own folder, never from the search path.
Result<CreateEnvironmentFunction> loaderEntry() {
  // The order is the test function, then the test path, then the program's own DLL.
  if (auto fn = testEntry.load()) return fn;
  {
    std::lock_guard lock(loaderPathMu);
    // The test path is loaded anew at each call, unlike the static handle below, so a test can
    // change it between calls. The altered search path makes the DLL's own dependencies be looked
    // for beside it.
    if (!loaderPathForTests.empty())
      return entryOf(::LoadLibraryExW(loaderPathForTests.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  }
  // Loaded once for the whole process, and a failure is remembered too: a null handle gives the
  // same error at each later call. Nothing here frees the library, so entry points taken from it
  // stay valid.
  static HMODULE loader = [] {
    const std::wstring path = programFolder() + L"WebView2Loader.dll";
    return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }();
  return entryOf(loader);
}

// The browser answers through this thread's messages: they are pumped until `done`.
Status pumpUntil(const bool& done) {
  // `done` is a reference because a callback run by DispatchMessageW sets it, and it is read again
  // after each message. If it is already true nothing is pumped. All of the thread's messages are
  // dispatched, so the host's own window procedures can run in the middle of the wait.
  MSG msg;
  while (!done) {
    // Zero means WM_QUIT, which this call has taken off the queue. It is posted again with its
    // exit code so that the program's outer message loop ends as well.
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return Fail(Error("Не удалось открыть WebView2: окно закрылось"));
    }
    // GetMessageW returns -1 on an error; treating its BOOL as plain true or false would dispatch
    // a message that was never filled in.
    if (got == -1) return Fail(failed("очередь сообщений", HRESULT_FROM_WIN32(::GetLastError())));
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return Ok();
}

// The page scheme, registered as a secure scheme with an authority ("kestrova://app/").
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* out) override { return give(name_, out); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* out) override { return flag(secure_, out); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL v) override {
    secure_ = v;
    return S_OK;
  }
  // Any origin may ask it, as a CORS-enabled scheme.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    // Both outputs are checked before either is written. The array and each string in it are
    // separate task allocations that pass to the caller.
    if (!count || !origins) return E_POINTER;
    *origins = static_cast<LPWSTR*>(::CoTaskMemAlloc(sizeof(LPWSTR) * origins_.size()));
    // A null array is an error only when there was something to put in it; an empty list may come
    // back as null with a count of 0.
    if (!*origins && !origins_.empty()) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < origins_.size(); ++i) (*origins)[i] = browserString(origins_[i]);
    *count = static_cast<UINT32>(origins_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    // The strings are copied into our own, so the caller's array need not outlive the call.
    origins_.assign(origins, origins + count);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* out) override { return flag(authority_, out); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL v) override {
    authority_ = v;
    return S_OK;
  }

 private:
  // Private, so that code outside cannot delete the object or put it on the stack; its life is
  // governed by its COM references.
  ~SchemeRegistration() = default;
  void* Find(REFIID riid) override {
    return IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)
               ? static_cast<ICoreWebView2CustomSchemeRegistration*>(this)
               : nullptr;
  }
  static HRESULT give(const std::wstring& s, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = browserString(s);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT flag(BOOL v, BOOL* out) {
    if (!out) return E_POINTER;
    *out = v;
    return S_OK;
  }
  std::wstring name_;
  BOOL secure_ = TRUE;
  BOOL authority_ = TRUE;
  // The wildcard stands until SetAllowedOrigins replaces the whole list.
  std::vector<std::wstring> origins_{L"*"};
};

// The environment's options: the SDK's target version and the page scheme.
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(const std::string& scheme) {
    // An empty scheme registers nothing, so the browser is then told of no custom schemes. Take is
    // used because the new object's first reference passes to the pointer.
    if (!scheme.empty()) schemes_.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::Take(
        new SchemeRegistration(core::WideFromUtf8(scheme))));
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* out) override { return give(arguments_, out); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR v) override { return keep(arguments_, v); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* out) override { return give(language_, out); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR v) override { return keep(language_, v); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* out) override { return give(target_, out); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR v) override { return keep(target_, v); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* out) override {
    if (!out) return E_POINTER;
    *out = FALSE;
    return S_OK;
  }
  // The value is accepted and dropped: the getter above answers FALSE whatever is put here.
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    // The caller receives an array from the task allocator and one reference to each registration
    // in it, which is why each is given AddRef; without that its Release calls would destroy
    // objects schemes_ still holds.
    if (!count || !out) return E_POINTER;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * (schemes_.size() + 1)));
    // The size asked for has one spare slot, so it is never zero, and null here means lack of
    // memory rather than an empty list.
    if (!*out) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      (*out)[i] = schemes_[i].get();
      (*out)[i]->AddRef();
    }
    *count = static_cast<UINT32>(schemes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** in) override {
    schemes_.clear();
    // Ref and not Take: the caller keeps its own references to the array's elements, and schemes_
    // needs others of its own.
    for (UINT32 i = 0; i < count; ++i) schemes_.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::Ref(in[i]));
    return S_OK;
  }

 private:
  ~EnvironmentOptions() = default;
  // Each interface has its own base subobject, so the cast must match the IID asked for; returning
  // `this` uncast could hand out the wrong vtable.
  void* Find(REFIID riid) override {
    if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions))
      return static_cast<ICoreWebView2EnvironmentOptions*>(this);
    if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4))
      return static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    return nullptr;
  }
  static HRESULT give(const std::wstring& s, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = browserString(s);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT keep(std::wstring& to, LPCWSTR v) {
    // A null string is kept as empty, since assigning null to a std::wstring is undefined.
    to = v ? v : L"";
    return S_OK;
  }
  std::wstring arguments_, language_;
  // The browser version this SDK was made for (the package's own version, 1.0.3719.77).
  std::wstring target_ = L"144.0.3719.77";
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

// An environment started before its host, until the host takes it; on the window's thread.
struct environmentAhead {
  // The folder and the scheme are the key takeEnvironmentAhead compares, in the same form Embed
  // builds them.
  std::wstring data;
  std::string scheme;
  // Set last by the completion handler, on success and failure alike, so whoever sees it true may
  // read result and environment.
  bool done = false;
  HRESULT result = E_PENDING;
  ComPtr<ICoreWebView2Environment> environment;
};
// One slot, reached without a lock, which holds only while every use stays on the window's thread.
std::shared_ptr<environmentAhead>& ahead() {
  static std::shared_ptr<environmentAhead> started;
  return started;
}

// The environment started ahead over `data` with `scheme`, if that is the one; any other is
// dropped.
std::shared_ptr<environmentAhead> takeEnvironmentAhead(const std::wstring& data, const std::string& scheme) {
  // The slot is emptied before the comparison, so an environment that does not match is given up
  // too and a later host will not find it. The pending handler holds its own share of the struct,
  // so a late answer still writes to live memory.
  auto started = std::exchange(ahead(), nullptr);
  if (!started || started->data != data || started->scheme != scheme) return nullptr;
  return started;
}

// Asks the loader for an environment over `data` (empty: the loader's default) with the page
// `scheme`; the answer comes to `done` through the thread's messages.
Status requestEnvironment(const std::wstring& data, const std::string& scheme,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // Without an entry point the error is returned at once and `done` is never called.
  auto entry = loaderEntry();
  if (!entry) return Fail(std::move(entry.error()));
  auto envOptions = ComPtr<ICoreWebView2EnvironmentOptions>::Take(new EnvironmentOptions(scheme));
  // The first argument, null, asks for the installed runtime rather than a fixed folder. Success
  // here only means the request was accepted; the real outcome comes in `done`, so a caller must
  // check both.
  const HRESULT hr = (*entry)(nullptr, data.empty() ? nullptr : data.c_str(), envOptions.get(), done);
  if (FAILED(hr)) return Fail(failed("среда браузера", hr));
  return Ok();
}

// The document script of every page: the one carrier and window.external.invoke.
constexpr const char* kCarrierScript =
    "window.__kestrovaPost=function(c,s){c=String(c);s=String(s);"
    "if(c==='external')window.chrome.webview.postMessage(s);"
    "else window.chrome.webview.postMessage({channel:c,text:s});};"
    "window.external={invoke:function(s){window.chrome.webview.postMessage(String(s));}};";

// CreateWebResourceResponse wants a phrase beside the number; a status not listed gets a neutral
// word instead of an empty one.
std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The request's path and query from its address ("scheme://authority/path?query#fragment").
void splitUri(SchemeRequest& req) {
  std::string_view rest = req.uri;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    req.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    // An address without "//", such as "name:a/b", keeps all after the colon, so its path "a/b"
    // has no leading slash.
    rest = rest.substr(colon + 1);
  }
  // Never empty, so the handler need not test for that; nothing is percent-decoded here.
  req.path = rest.empty() ? "/" : std::string(rest);
}

SchemeRequest readRequest(ICoreWebView2WebResourceRequest* request) {
  SchemeRequest req;
  LPWSTR s = nullptr;
  if (SUCCEEDED(request->get_Uri(&s))) req.uri = takeString(s);
  // Cleared so that the pointer takeString has just freed cannot be read again.
  s = nullptr;
  req.method = SUCCEEDED(request->get_Method(&s)) ? takeString(s) : std::string();
  // A method that could not be read, or is empty, counts as a plain GET.
  if (req.method.empty()) req.method = "GET";
  splitUri(req);
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  // Headers are best effort: if the collection or its iterator is not to be had, the request goes
  // on with none.
  if (SUCCEEDED(request->get_Headers(headers.put())) && headers && SUCCEEDED(headers->GetIterator(it.put())) && it) {
    BOOL has = FALSE;
    while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
      LPWSTR name = nullptr, value = nullptr;
      if (SUCCEEDED(it->GetCurrentHeader(&name, &value))) req.headers.emplace_back(takeString(name), takeString(value));
      BOOL next = FALSE;
      // The loop ends on a failed step as well as at the last header; otherwise the same header
      // could be read again and again.
      if (FAILED(it->MoveNext(&next)) || !next) break;
    }
  }
  return req;
}

// The response headers in the form CreateWebResourceResponse takes: "Name: value" lines.
std::wstring headerText(const SchemeResponse& res, std::uint64_t length) {
  std::string text;
  bool hasLength = false;
  for (const auto& [k, v] : res.headers) {
    // The name is compared without regard to case; 14 is the length of "Content-Length", tested
    // first as a cheap filter. A length the handler gave itself is kept and no second one is
    // added.
    if (k.size() == 14 && _stricmp(k.c_str(), "Content-Length") == 0) hasLength = true;
    text += k + ": " + v + "\r\n";
  }
  if (!res.contentType.empty()) text += "Content-Type: " + res.contentType + "\r\n";
  if (!hasLength) text += "Content-Length: " + std::to_string(length) + "\r\n";
  return core::WideFromUtf8(text);
}

// The authority of an https address as it is written ("host" or "host:port") and its host; none
// for other schemes and for addresses with user information.
struct httpsAuthority {
  std::string authority;
  // The same without the port or the brackets of an IPv6 address, as the certificate check needs a
  // bare host.
  std::string host;
};
std::optional<httpsAuthority> httpsAuthorityOf(std::string_view uri) {
  constexpr std::string_view kHttps = "https://";
  // The size is tested first because a string_view need not end in a null, and _strnicmp could
  // read past a shorter one.
  if (uri.size() < kHttps.size() || _strnicmp(uri.data(), kHttps.data(), kHttps.size()) != 0) return std::nullopt;
  std::string_view rest = uri.substr(kHttps.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
  httpsAuthority a;
  a.authority = std::string(rest);
  std::string_view host = rest;
  if (host.front() == '[') {
    // "[::1]:8443" yields "::1": the bracket is at 4, so 3 characters are taken from 1. This
    // branch comes before the port rule, whose search for a colon would misread the address's own.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  a.host = std::string(host);
  return a;
}

// Embed comes first and fills environment_, controller_ and webview_ in that order; until it has
// succeeded the other calls do nothing or, in SetDebugSettings, return an error. Event handlers
// pass to the option callbacks, and page requests go out to worker threads and come back through
// `post`.
class WebView2Embedder final : public Embedder {
 public:
  explicit WebView2Embedder(EmbedderOptions options) : options_(std::move(options)) {}
  ~WebView2Embedder() override {
    // The workers are waited for before the controller closes and the members go; members alone
    // would not stop a handler still running.
    Shutdown();
    if (controller_) controller_->Close();
  }

  Status Embed(HWND window) override {
    window_ = window;
    // The test CA takes both a certificate and a host. If it is asked for but cannot be loaded,
    // Embed fails before any browser is started.
    if (!options_.testCA.empty() && !options_.testCAHost.empty()) {
      auto ca = TestCA::Load(options_.testCA);
      if (!ca) return Fail(std::move(ca.error()));
      testCA_ = std::move(*ca);
    }
    // The handlers below write these two locals by reference, and pumpUntil watches `done`;
    // E_PENDING marks that no answer has come yet.
    HRESULT result = E_PENDING;
    bool done = false;
    const std::wstring data = options_.dataPath.empty() ? std::wstring() : options_.dataPath.wstring();
    auto onController = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this, &result, &done](HRESULT hr, ICoreWebView2Controller* controller) {
          result = hr;
          if (SUCCEEDED(hr) && controller) controller_ = ComPtr<ICoreWebView2Controller>::Ref(controller);
          // Success without a controller is turned into a failure, so that the code after the wait
          // may use controller_ without another test.
          if (SUCCEEDED(hr) && !controller) result = E_UNEXPECTED;
          done = true;
          return S_OK;
        });
    auto onEnvironment = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this, &result, &done, onController](HRESULT hr, ICoreWebView2Environment* env) {
          if (SUCCEEDED(hr) && env) {
            environment_ = ComPtr<ICoreWebView2Environment>::Ref(env);
            hr = env->CreateCoreWebView2Controller(window_, onController.get());
            // The controller's handler sets `done` later, so this path must leave it false;
            // setting it here would end the wait without a controller.
            if (SUCCEEDED(hr)) return S_OK;
          }
          result = FAILED(hr) ? hr : E_UNEXPECTED;
          done = true;
          return S_OK;
        });
    // An environment started ahead over this folder, once it has come, is taken; one that failed
    // is made again here, which tells why.
    if (auto ahead = takeEnvironmentAhead(data, options_.scheme)) {
      // The answer may still be on its way, so its own flag is waited for first. Invoking
      // onEnvironment by hand then goes down the same path as a fresh request.
      if (auto s = pumpUntil(ahead->done); !s) return s;
      if (SUCCEEDED(ahead->result) && ahead->environment)
        onEnvironment->Invoke(S_OK, ahead->environment.get());
    }
    // Skipped when the early environment was taken: either environment_ is set and the controller
    // is on its way, or `done` is set already because asking for it failed.
    if (!done && !environment_) {
      if (auto s = requestEnvironment(data, options_.scheme, onEnvironment.get()); !s) return s;
    }
    if (auto s = pumpUntil(done); !s) return s;
    if (FAILED(result)) return Fail(failed("окно браузера", result));
    if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_)
      return Fail(failed("окно браузера", E_NOINTERFACE));
    // Handlers and settings go in before Embed returns, hence before the host can navigate, so the
    // first page is already covered by them.
    if (auto s = connect(); !s) return s;
    // Gives the page its first bounds; nothing earlier in Embed sets them.
    Resize();
    return Ok();
  }

  void Resize() override {
    if (!controller_ || !window_) return;
    RECT r{};
    ::GetClientRect(window_, &r);
    controller_->put_Bounds(r);
  }
  void NotifyParentWindowPositionChanged() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }
  void Focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  void Navigate(std::string_view url) override {
    // The text is converted now, not when the function runs: it may wait in afterInit_ longer than
    // the caller's view lives.
    afterInits([this, url = core::WideFromUtf8(url)] {
      if (webview_) webview_->Navigate(url.c_str());
    });
  }
  void NavigateToString(std::string_view html) override {
    afterInits([this, html = core::WideFromUtf8(html)] {
      if (webview_) webview_->NavigateToString(html.c_str());
    });
  }
  // The browser adds document scripts asynchronously: navigations wait for those added before
  // them, or a page could start before its scripts are in place.
  void Init(std::string_view script) override {
    if (!webview_) return;
    // Counted before the request is made, so the handler always finds its own script in the count.
    ++pendingInits_;
    auto done = MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [this, alive = alive_](HRESULT, LPCWSTR) {
          // The handler can outlive the embedder, so the shared flag is read before any member is
          // touched.
          if (!*alive) return S_OK;
          // Only the last pending script releases the queue. With two Inits and then a Navigate,
          // the first completion leaves the count at 1 and the page waits; the second brings it to
          // 0 and it loads.
          if (--pendingInits_ == 0) {
            // The list is moved out before it is run, since a waiting function could add to
            // afterInit_ and upset the loop.
            auto waiting = std::move(afterInit_);
            afterInit_.clear();
            for (auto& fn : waiting) fn();
          }
          return S_OK;
        });
    if (FAILED(webview_->AddScriptToExecuteOnDocumentCreated(core::WideFromUtf8(script).c_str(), done.get()))) {
      // A request that failed outright is counted off here; left in the count, it would hold back
      // every later navigation.
      --pendingInits_;
    }
  }
  void Eval(std::string_view script) override {
    // Unlike navigations, this does not wait for pending document scripts, and the script's result
    // is not asked for.
    if (webview_) webview_->ExecuteScript(core::WideFromUtf8(script).c_str(), nullptr);
  }
  Status SetDebugSettings(bool on) override {
    ComPtr<ICoreWebView2Settings> settings;
    if (!webview_ || FAILED(webview_->get_Settings(settings.put())) || !settings)
      return Fail(Error("Не удалось прочитать настройки WebView2"));
    if (FAILED(settings->put_AreDefaultContextMenusEnabled(on ? TRUE : FALSE)) ||
        FAILED(settings->put_AreDevToolsEnabled(on ? TRUE : FALSE)))
      return Fail(Error("Не удалось изменить настройки WebView2"));
    return Ok();
  }
  // A borrowed pointer, null before Embed has got the browser; a caller who keeps it past the
  // embedder's life needs a reference of its own.
  void* Browser() const override { return webview_.get(); }

  void Shutdown() override {
    *alive_ = false;
    // Once this returns, no worker is inside the scheme handler or `post`, so the host may take
    // down what they use. Answers already posted may still run; they find alive_ false and only
    // complete their deferrals. A second call, as from the destructor, finds nothing to wait for.
    std::unique_lock lock(workers_->mu);
    workers_->idle.wait(lock, [&] { return workers_->running == 0; });
  }

 private:
  // Shared by the embedder and each worker, so the mutex and condition a worker touches last
  // cannot be destroyed under it.
  struct Workers {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };

  void afterInits(std::function<void()> fn) {
    // With nothing pending the function runs at once, inside the caller's own call.
    if (pendingInits_ > 0) {
      afterInit_.push_back(std::move(fn));
      return;
    }
    fn();
  }

  Status connect() {
    // Reused for each event, as no handler is removed one by one. The handlers hold a plain
    // `this`, so they rely on the destructor closing the controller before the members go.
    EventRegistrationToken token{};
    auto& o = options_;
    if (auto c2 = controller_.As<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
      c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{o.background.a, o.background.r, o.background.g, o.background.b});
    }
    webview_->add_WebMessageReceived(
        MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return onMessage(args); })
            .get(),
        &token);
    webview_->add_PermissionRequested(
        MakeHandler<ICoreWebView2PermissionRequestedEventHandler>(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
              COREWEBVIEW2_PERMISSION_KIND kind{};
              if (FAILED(args->get_PermissionKind(&kind))) return S_OK;
              // A kind missing from the map leaves the state untouched, and the browser's default
              // behaviour applies.
              if (auto it = options_.permissions.find(static_cast<int>(kind)); it != options_.permissions.end())
                args->put_State(static_cast<COREWEBVIEW2_PERMISSION_STATE>(it->second));
              return S_OK;
            })
            .get(),
        &token);
    controller_->add_AcceleratorKeyPressed(
        MakeHandler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
              return onAccelerator(args);
            })
            .get(),
        &token);
    webview_->add_NavigationCompleted(
        MakeHandler<ICoreWebView2NavigationCompletedEventHandler>(
            IID_ICoreWebView2NavigationCompletedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
              // The arguments are not looked at, so this also fires for a navigation that ended in
              // an error.
              if (options_.loadFinished) options_.loadFinished();
              return S_OK;
            })
            .get(),
        &token);
    if (!o.scheme.empty() && o.schemeHandler) {
      // For "kestrova" the pattern is "kestrova:*". The filter and the handler go together: the
      // browser raises the event only for addresses that match a filter.
      const std::wstring filter = core::WideFromUtf8(o.scheme) + L":*";
      webview_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      webview_->add_WebResourceRequested(
          MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
              IID_ICoreWebView2WebResourceRequestedEventHandler,
              [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return onResource(args); })
              .get(),
          &token);
    }
    if (testCA_) {
      // Without ICoreWebView2_14 (an older runtime) the test CA is not trusted at all.
      if (auto v14 = webview_.As<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
        v14->add_ServerCertificateErrorDetected(
            MakeHandler<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
                IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                  return onCertificateError(args);
                })
                .get(),
            &token);
      }
    }
    keepPageOwn();
    // Embed does not wait for this script. It counts as pending, so a Navigate made straight
    // afterwards is queued until the carrier is in place.
    Init(kCarrierScript);
    return Ok();
  }

  // Nothing but the program replaces or rescales its page: files dropped onto the window are
  // refused, top-level navigations outside the window's rule cancelled, the browser's own keys
  // (reload, print, find, zoom) and its zoom off; a failed page process is told to the host.
  // Each setting is best effort: an older runtime without it keeps its default.
  void keepPageOwn() {
    EventRegistrationToken token{};
    if (auto c4 = controller_.As<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4))
      (void)c4->put_AllowExternalDrop(FALSE);
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
      (void)settings->put_IsZoomControlEnabled(FALSE);
      if (auto s3 = settings.As<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
        (void)s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      if (auto s5 = settings.As<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
        (void)s5->put_IsPinchZoomEnabled(FALSE);
    }
    webview_->add_NavigationStarting(
        MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              // The rule is tested before the address is fetched, so with no rule there is no
              // string to free and every navigation goes ahead; so does one whose address cannot
              // be read.
              if (!options_.allowNavigation || FAILED(args->get_Uri(&uri))) return S_OK;
              if (!options_.allowNavigation(takeString(uri))) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    webview_->add_ProcessFailed(
        MakeHandler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
              if (!options_.pageFailed || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
              // The browser's own end takes the page with it, as the page's process's does; the
              // failures of other processes (a frame's, the GPU's) the browser mends itself.
              if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                  kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
                options_.pageFailed(PageFailure::Gone);
              else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                options_.pageFailed(PageFailure::Unresponsive);
              return S_OK;
            })
            .get(),
        &token);
  }

  // A certificate the system refused is let through only on the test CA's one host and only
  // when it verifies against that CA for that host.
  HRESULT onCertificateError(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
    LPWSTR uri = nullptr;
    // Each early return here leaves the action unset, so the browser goes on treating the
    // certificate as an error; that is the outcome whenever something cannot be read.
    if (FAILED(args->get_RequestUri(&uri))) return S_OK;
    const auto where = httpsAuthorityOf(takeString(uri));
    if (!where || where->authority != options_.testCAHost) return S_OK;
    ComPtr<ICoreWebView2Certificate> cert;
    if (FAILED(args->get_ServerCertificate(cert.put())) || !cert) return S_OK;
    LPWSTR pem = nullptr;
    if (FAILED(cert->ToPemEncoding(&pem))) return S_OK;
    const std::string leaf = takeString(pem);
    std::vector<std::string> chain;
    ComPtr<ICoreWebView2StringCollection> issuers;
    UINT32 n = 0;
    // The issuers are optional. If they cannot be read the chain stays empty, and the leaf is
    // checked against the CA alone.
    if (SUCCEEDED(cert->get_PemEncodedIssuerCertificateChain(issuers.put())) && issuers &&
        SUCCEEDED(issuers->get_Count(&n))) {
      for (UINT32 i = 0; i < n; ++i) {
        LPWSTR one = nullptr;
        if (SUCCEEDED(issuers->GetValueAtIndex(i, &one))) chain.push_back(takeString(one));
      }
    }
    // The host goes without its port, since certificates name hosts and not ports.
    if (testCA_->Verifies(leaf, chain, where->host))
      args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
    return S_OK;
  }

  HRESULT onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!options_.message) return S_OK;
    LPWSTR text = nullptr;
    // This succeeds only for messages posted as plain strings, which is how the carrier script
    // sends the "external" channel. Other channels come as an object and go on to the JSON branch.
    if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
      options_.message("external", takeString(text));
      return S_OK;
    }
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json)) || !json) return S_OK;
    // Exceptions are off: malformed text gives a discarded value, which the is_object test turns
    // away, so nothing is thrown into the browser's callback.
    const Json m = Json::parse(takeString(json), nullptr, false);
    // The page can post anything, so both fields must be present and be strings before get is
    // called, which would throw on another type. Messages of another shape are dropped silently.
    if (m.is_object() && m.contains("channel") && m["channel"].is_string() && m.contains("text") &&
        m["text"].is_string())
      options_.message(m["channel"].get<std::string>(), m["text"].get<std::string>());
    return S_OK;
  }

  HRESULT onAccelerator(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
    UINT key = 0;
    bool handled = false;
    // Only the first press reaches the host: key releases, and the repeats of a held key, where
    // WasKeyDown is set, leave `handled` false and go on to the browser.
    if (SUCCEEDED(args->get_KeyEventKind(&kind)) &&
        (kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) &&
        SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && !status.WasKeyDown &&
        SUCCEEDED(args->get_VirtualKey(&key)) && options_.accelerator)
      handled = options_.accelerator(key);
    args->put_Handled(handled ? TRUE : FALSE);
    return S_OK;
  }

  // The handler's file work runs on a worker; the answer is given on the window's thread.
  HRESULT onResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    ComPtr<ICoreWebView2Deferral> deferral;
    // The deferral keeps the request open after this handler returns; without it the browser would
    // carry on before the worker had an answer.
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(args->GetDeferral(deferral.put())) || !deferral)
      return S_OK;
    // Everything the worker needs is copied out here, because the browser's objects belong to the
    // window's thread.
    SchemeRequest req = readRequest(request.get());
    {
      std::lock_guard lock(workers_->mu);
      // Counted before the thread starts, so Shutdown cannot see zero while a worker is about to
      // begin.
      ++workers_->running;
    }
    // Holds its own references to the arguments and the deferral. `this` is used only after
    // `alive` has been read, since the answer may run after the embedder is gone.
    auto answer = [this, alive = alive_, args = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>::Ref(args),
                   deferral](SchemeResponse res) mutable {
      // An unanswered or late response is skipped, but the deferral is still completed, or the
      // request would hang.
      if (*alive && !res.unanswered) respond(args.get(), res);
      deferral->Complete();
    };
    // Each request has its own thread with its own copies of the callbacks, so the handler can run
    // several times at once and must allow for it.
    std::thread([req = std::move(req), handler = options_.schemeHandler, post = options_.post,
                 answer = std::move(answer), workers = workers_]() mutable {
      // The count drops only after the answer has been posted, so `post` must not wait for the
      // window's thread: Shutdown may be blocking that very thread until the count is zero.
      SchemeResponse res = handler(req);
      post([answer = std::move(answer), res = std::move(res)]() mutable { answer(std::move(res)); });
      std::lock_guard lock(workers->mu);
      --workers->running;
      workers->idle.notify_all();
    }).detach();
    return S_OK;
  }

  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, SchemeResponse& res) {
    if (!environment_) return;
    // Taken before the body is moved into its stream below, after which its size would no longer
    // be reliable. A source brings its own length: for a range it is the part sent, not the whole
    // file.
    const std::uint64_t length = res.source ? res.length : res.body.size();
    ComPtr<IStream> body = ComPtr<IStream>::Take(
        res.source ? NewSourceStream(std::move(res.source), res.offset, res.length) : NewTextStream(std::move(res.body)));
    const std::wstring headers = headerText(res, length);
    const std::wstring reason = core::WideFromUtf8(reasonPhrase(res.status));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    // The browser reads the body from the stream after this call. If no response can be made, none
    // is put, and the caller still completes the deferral.
    if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), res.status, reason.c_str(), headers.c_str(),
                                                          response.put())) &&
        response)
      args->put_Response(response.get());
  }

  EmbedderOptions options_;
  std::shared_ptr<TestCA> testCA_;
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // Scripts asked for and not yet confirmed; while it is above zero, navigations gather in
  // afterInit_ in the order they were made.
  int pendingInits_ = 0;
  std::vector<std::function<void()>> afterInit_;
  // Copied into callbacks that may run after the embedder is gone. A plain bool is enough because
  // it is set and read on the window's thread; the workers only carry it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

}  // namespace

std::unique_ptr<Embedder> MakeWebView2Embedder(EmbedderOptions options) {
  return std::make_unique<WebView2Embedder>(std::move(options));
}

// Null brings back the ordinary loader.
void SetCreateEnvironmentForTests(CreateEnvironmentFunction fn) { testEntry.store(fn); }

// An empty path ends the override. It has no effect while a test function is set, as loaderEntry
// looks at that first.
void SetLoaderPathForTests(const std::filesystem::path& path) {
  std::lock_guard lock(loaderPathMu);
  loaderPathForTests = path;
}

// Must run on the window's thread, whose messages bring the answer; it returns without waiting.
// Embed uses the result only if given the same folder and scheme, and a second call replaces
// whatever was waiting in the slot.
void StartEnvironmentAhead(const std::filesystem::path& dataPath, const std::string& scheme) {
  auto started = std::make_shared<environmentAhead>();
  started->data = dataPath.empty() ? std::wstring() : dataPath.wstring();
  started->scheme = scheme;
  auto onEnvironment = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [started](HRESULT hr, ICoreWebView2Environment* env) {
        started->result = hr;
        // Success without an environment leaves the pointer empty; Embed tests both and then makes
        // a request of its own.
        if (SUCCEEDED(hr) && env) started->environment = ComPtr<ICoreWebView2Environment>::Ref(env);
        started->done = true;
        return S_OK;
      });
  // A failure is the host's to tell.
  if (requestEnvironment(started->data, scheme, onEnvironment.get())) ahead() = std::move(started);
}

}  // namespace kestrova::webview::win

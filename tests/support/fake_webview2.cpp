/*
 * Stands in for the WebView2 runtime in tests: Install points the loader's entry point at
 * createEnvironment, which leads the host to an environment, then a controller and a view, built
 * from tables of lambdas. Those lambdas record the host's requests in the one installed fake,
 * reached through current, and keep its event handlers in Impl. Completions of asynchronous calls
 * wait in Impl's queue and run from laterProc, so the installing thread must pump messages before
 * the host gets them. Methods that act as the page, such as PostString and PressKey, instead
 * invoke the kept handlers directly.
 */
#include "support/fake_webview2.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <memory>

#include "core/windows/wide.h"
#include "support/fake_com.h"
#include "webview/windows/embedder.h"

namespace kestrova::test {

namespace {

// The one fake that the table lambdas and laterProc work on, since neither can carry captured
// state. Null while nothing is installed; only Install and Uninstall change it.
FakeWebView2* current = nullptr;

// Copies into memory from CoTaskMemAlloc, because a COM caller takes over an LPWSTR out value and
// frees it with CoTaskMemFree. For "ab" it allocates 3 wide characters, the last for the
// terminator.
LPWSTR browserString(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = L'\0';
  return out;
}
std::string utf8(LPCWSTR s) { return s ? core::Utf8FromWide(s) : std::string(); }

// Adds a reference and hands the pointer back, so that storing or returning a pointer takes one
// expression. Null passes through.
template <typename I>
I* keep(I* p) {
  if (p) p->AddRef();
  return p;
}
// Takes the pointer by reference to clear it after the release, so a second drop of the same slot
// does nothing.
template <typename I>
void drop(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

struct FakeWebView2::Impl {
  HWND messages = nullptr;  // a message-only window that runs the fake's later answers
  // Runs first in, first out. One WM_APP message is posted for each entry, and laterProc takes one
  // entry for each message.
  std::deque<std::function<void()>> later;
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  std::wstring source;  // the document's address: the last one navigated to
  // One slot per event, each owning a reference to its handler; null until the host registers one.
  ICoreWebView2WebMessageReceivedEventHandler* onMessage = nullptr;
  ICoreWebView2PermissionRequestedEventHandler* onPermission = nullptr;
  ICoreWebView2AcceleratorKeyPressedEventHandler* onKey = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* onNavigation = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* onResource = nullptr;
  ICoreWebView2NavigationStartingEventHandler* onStarting = nullptr;
  ICoreWebView2ProcessFailedEventHandler* onFailed = nullptr;
  std::int64_t tokens = 0;

  // Queues before posting, so the entry is there when its message is handled. A pointer captured
  // in fn needs its own reference: callers keep the handler first, and fn releases it after
  // Invoke.
  void post(std::function<void()> fn) {
    later.push_back(std::move(fn));
    ::PostMessageW(messages, WM_APP, 0, 0);
  }
  // Works however far the host got, for example with an environment but no controller, because
  // drop skips null slots.
  void release() {
    drop(onMessage);
    drop(onPermission);
    drop(onKey);
    drop(onNavigation);
    drop(onResource);
    drop(onStarting);
    drop(onFailed);
    drop(view);
    drop(controller);
    drop(environment);
  }
  EventRegistrationToken token() { return EventRegistrationToken{++tokens}; }
};

namespace {

LRESULT CALLBACK laterProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP && current && current->impl && !current->impl->later.empty()) {
    // Taken off the queue before it runs, because it calls the host, which may queue more answers
    // or pump messages itself. A nested run then finds the next entry and not this one again.
    auto fn = std::move(current->impl->later.front());
    current->impl->later.pop_front();
    fn();
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// ---- the objects ----

struct Settings {
  // The header stays the first member of each object struct here: put_Response casts an interface
  // pointer straight to its object, which needs the header at the front.
  FakeHeader header;
};
struct View {
  FakeHeader header;
};
struct Controller {
  FakeHeader header;
};
struct Environment {
  FakeHeader header;
};
struct MessageArgs {
  FakeHeader header;
  // Set by PostString only. Without it the message is not a string, and TryGetWebMessageAsString
  // fails.
  std::optional<std::wstring> text;
  std::wstring json;
};
struct PermissionArgs {
  FakeHeader header;
  COREWEBVIEW2_PERMISSION_KIND kind{};
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};
struct KeyArgs {
  FakeHeader header;
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT key = 0;
  bool wasDown = false;
  // Stays empty when the host does not call put_Handled; PressKey reports that as not handled.
  std::optional<bool> handled;
};
struct NavigationArgs {
  FakeHeader header;
};
struct Iterator {
  FakeHeader header;
  std::vector<std::pair<std::wstring, std::wstring>> headers;
  // Index of the current header, from 0 to headers.size(); at the size there is no current header.
  std::size_t at = 0;
};
struct RequestHeaders {
  FakeHeader header;
  std::vector<std::pair<std::wstring, std::wstring>> headers;
};
struct Request {
  FakeHeader header;
  std::wstring uri, method;
  std::vector<std::pair<std::wstring, std::wstring>> headers;
};
struct Response {
  FakeHeader header;
  // An owned reference, given up in the destructor; null for a response without a body.
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason, headers;
  ~Response() { drop(content); }
};
struct Deferral {
  FakeHeader header;
  // Shared with the wait in Request, so the flag stays valid for both, whichever lets go first.
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
};
struct ResourceArgs {
  FakeHeader header;
  // Each of these pointers owns one reference, given up in the destructor. Request fills in the
  // request and the deferral; the response stays null until the host calls put_Response.
  Request* request = nullptr;
  Response* response = nullptr;
  Deferral* deferral = nullptr;
  ~ResourceArgs() {
    if (request) As<IUnknown>(request)->Release();
    if (response) As<IUnknown>(response)->Release();
    if (deferral) As<IUnknown>(deferral)->Release();
  }
};

// Callable only between Install and Uninstall, as current is null otherwise.
FakeWebView2& fake() { return *current; }

// Built on the first call and shared by all settings objects. The unary plus turns each
// captureless lambda into a plain function pointer, and the void* argument is the object the
// method was called on. The other tables follow the same pattern.
const FakeTable& settingsTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2Settings::put_AreDevToolsEnabled, +[](void*, BOOL on) -> HRESULT {
      fake().devTools = on != FALSE;
      return S_OK;
    });
    t.Set(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled, +[](void*, BOOL on) -> HRESULT {
      fake().contextMenus = on != FALSE;
      return S_OK;
    });
    t.Set(&ICoreWebView2Settings::put_IsZoomControlEnabled, +[](void*, BOOL on) -> HRESULT {
      fake().zoomControl = on != FALSE;
      return S_OK;
    });
    // Belongs to a later settings interface. Each version derives from the one before, so a single
    // table can hold the methods of them all.
    t.Set(&ICoreWebView2Settings3::put_AreBrowserAcceleratorKeysEnabled, +[](void*, BOOL on) -> HRESULT {
      fake().browserKeys = on != FALSE;
      return S_OK;
    });
    t.Set(&ICoreWebView2Settings5::put_IsPinchZoomEnabled, +[](void*, BOOL on) -> HRESULT {
      fake().pinchZoom = on != FALSE;
      return S_OK;
    });
    return t;
  }();
  return t;
}

// Registers a handler for one event. The slot holds a single handler, so a second registration
// releases and replaces the first. The slot's reference lasts until then or until Uninstall.
template <typename H>
HRESULT keepHandler(H*& slot, H* handler, EventRegistrationToken* token) {
  drop(slot);
  slot = keep(handler);
  if (token) *token = fake().impl->token();
  return S_OK;
}

const FakeTable& viewTable() {
  static const FakeTable t = [] {
    FakeTable t;
    // Makes a new object on each call and gives the caller its reference. The values live in the
    // fake, so it does not matter which settings object the host writes through.
    t.Set(&ICoreWebView2::get_Settings, +[](void*, ICoreWebView2Settings** out) -> HRESULT {
      *out = As<ICoreWebView2Settings>(NewFake<Settings>(
          settingsTable(), {IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                            IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5}));
      return S_OK;
    });
    // Records the address and raises no events: a test delivers the end of a navigation itself
    // with FinishNavigation.
    t.Set(&ICoreWebView2::Navigate, +[](void*, LPCWSTR uri) -> HRESULT {
      fake().log.push_back("navigate " + utf8(uri));
      fake().impl->source = uri;
      return S_OK;
    });
    t.Set(&ICoreWebView2::get_Source, +[](void*, LPWSTR* out) -> HRESULT {
      const std::wstring& s = fake().impl->source;
      *out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
      if (!*out) return E_OUTOFMEMORY;
      // The extra character is the terminator, so an empty source gives a buffer of one character.
      std::copy(s.c_str(), s.c_str() + s.size() + 1, *out);
      return S_OK;
    });
    // Leaves source as it was, so get_Source still gives the last address passed to Navigate.
    t.Set(&ICoreWebView2::NavigateToString, +[](void*, LPCWSTR html) -> HRESULT {
      fake().log.push_back("html " + utf8(html));
      return S_OK;
    });
    t.Set(&ICoreWebView2::ExecuteScript,
          +[](void*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
            // Logged during the call, unlike a document script. The script is not run: its result
            // is the JSON text null, whatever it says.
            fake().log.push_back("eval " + utf8(script));
            if (done) {
              // The host may let go of its handler once this call returns, so the queued answer
              // holds its own reference until after Invoke.
              keep(done);
              fake().impl->post([done] {
                done->Invoke(S_OK, L"null");
                done->Release();
              });
            }
            return S_OK;
          });
    // The script is in place only once its completion has come, as in the browser.
    t.Set(&ICoreWebView2::AddScriptToExecuteOnDocumentCreated,
          +[](void*, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
            // Converted now, because the caller's string need not outlive this call, while the log
            // entry is written later.
            const std::string text = utf8(script);
            keep(done);
            fake().impl->post([text, done] {
              // The log order shows whether the host waited: adding script A and navigating to B
              // straight away gives "navigate B" before "script A".
              fake().log.push_back("script " + text);
              if (done) {
                done->Invoke(S_OK, L"id");
                done->Release();
              }
            });
            return S_OK;
          });
    t.Set(&ICoreWebView2::add_WebMessageReceived,
          +[](void*, ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onMessage, h, token);
          });
    t.Set(&ICoreWebView2::add_PermissionRequested,
          +[](void*, ICoreWebView2PermissionRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onPermission, h, token);
          });
    t.Set(&ICoreWebView2::add_NavigationCompleted,
          +[](void*, ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onNavigation, h, token);
          });
    t.Set(&ICoreWebView2::add_NavigationStarting,
          +[](void*, ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onStarting, h, token);
          });
    t.Set(&ICoreWebView2::add_ProcessFailed,
          +[](void*, ICoreWebView2ProcessFailedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onFailed, h, token);
          });
    t.Set(&ICoreWebView2::add_WebResourceRequested,
          +[](void*, ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onResource, h, token);
          });
    t.Set(&ICoreWebView2::AddWebResourceRequestedFilter,
          +[](void*, const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
            // Recorded for the test to look at; Request calls the handler whatever filters are
            // listed here.
            fake().resourceFilters.push_back(uri ? uri : L"");
            return S_OK;
          });
    return t;
  }();
  return t;
}

const FakeTable& controllerTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2Controller::put_Bounds, +[](void*, RECT r) -> HRESULT {
      fake().bounds = r;
      return S_OK;
    });
    t.Set(&ICoreWebView2Controller::MoveFocus, +[](void*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
      // Other reasons succeed without being counted.
      if (reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC) ++fake().focusMoves;
      return S_OK;
    });
    t.Set(&ICoreWebView2Controller::NotifyParentWindowPositionChanged, +[](void*) -> HRESULT {
      ++fake().positionNotices;
      return S_OK;
    });
    t.Set(&ICoreWebView2Controller::add_AcceleratorKeyPressed,
          +[](void*, ICoreWebView2AcceleratorKeyPressedEventHandler* h, EventRegistrationToken* token) -> HRESULT {
            return keepHandler(fake().impl->onKey, h, token);
          });
    // Impl keeps its own reference to the view, and the caller gets another one to release.
    t.Set(&ICoreWebView2Controller::get_CoreWebView2, +[](void*, ICoreWebView2** out) -> HRESULT {
      *out = keep(fake().impl->view);
      return *out ? S_OK : E_FAIL;
    });
    // Releases nothing: the view, the controller and the handlers stay until they are replaced or
    // Uninstall runs.
    t.Set(&ICoreWebView2Controller::Close, +[](void*) -> HRESULT { return S_OK; });
    t.Set(&ICoreWebView2Controller4::put_AllowExternalDrop, +[](void*, BOOL on) -> HRESULT {
      fake().externalDrops = on != FALSE;
      return S_OK;
    });
    t.Set(&ICoreWebView2Controller2::put_DefaultBackgroundColor, +[](void*, COREWEBVIEW2_COLOR c) -> HRESULT {
      fake().background = c;
      return S_OK;
    });
    return t;
  }();
  return t;
}

const FakeTable& responseTable() {
  // No methods are set, because Request reads the fields of the Response struct directly.
  static const FakeTable t;
  return t;
}

const FakeTable& environmentTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2Environment::CreateCoreWebView2Controller,
          +[](void*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
            // The parent is known as soon as the call is made; the view and the controller exist
            // only once the queued answer has run.
            fake().parent = parent;
            keep(done);
            fake().impl->post([done] {
              auto& impl = *fake().impl;
              // A second creation replaces the first pair. Handlers registered earlier stay in
              // their Impl slots, as nothing here clears them.
              drop(impl.view);
              drop(impl.controller);
              // The view and the controller are both stored before Invoke, because the host can
              // call get_CoreWebView2 from inside the completion.
              impl.view = As<ICoreWebView2>(NewFake<View>(viewTable(), {IID_ICoreWebView2}));
              impl.controller = As<ICoreWebView2Controller>(
                  NewFake<Controller>(controllerTable(), {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                                                            IID_ICoreWebView2Controller3, IID_ICoreWebView2Controller4}));
              // Impl owns this reference, so a host that keeps the controller has to add its own.
              done->Invoke(S_OK, impl.controller);
              done->Release();
            });
            return S_OK;
          });
    t.Set(&ICoreWebView2Environment::CreateWebResourceResponse,
          +[](void*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
              ICoreWebView2WebResourceResponse** out) -> HRESULT {
            auto* r = NewFake<Response>(responseTable(), {IID_ICoreWebView2WebResourceResponse});
            // Shares the host's stream instead of copying it, so no bytes are read until Request
            // reads them.
            r->content = keep(content);
            r->status = status;
            r->reason = reason ? reason : L"";
            r->headers = headers ? headers : L"";
            *out = As<ICoreWebView2WebResourceResponse>(r);
            return S_OK;
          });
    return t;
  }();
  return t;
}

// The loader's entry point: the options' page schemes are read as the browser reads them.
HRESULT STDAPICALLTYPE createEnvironment(PCWSTR, PCWSTR userData, ICoreWebView2EnvironmentOptions* options,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  auto& f = fake();
  // Counted before the result is looked at, so failed attempts count too.
  ++f.environments;
  f.userDataFolder = userData ? userData : L"";
  if (options) {
    ICoreWebView2EnvironmentOptions4* o4 = nullptr;
    // Custom schemes come with this version of the options interface; options that do not offer it
    // leave the list unchanged.
    if (SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4, reinterpret_cast<void**>(&o4))) && o4) {
      UINT32 n = 0;
      ICoreWebView2CustomSchemeRegistration** list = nullptr;
      // The caller owns the returned array and a reference on each entry, hence the Release in the
      // loop and the CoTaskMemFree after it.
      if (SUCCEEDED(o4->GetCustomSchemeRegistrations(&n, &list))) {
        for (UINT32 i = 0; i < n; ++i) {
          FakeWebView2::Scheme s;
          LPWSTR name = nullptr;
          BOOL secure = FALSE, authority = FALSE;
          if (SUCCEEDED(list[i]->get_SchemeName(&name)) && name) {
            s.name = name;
            ::CoTaskMemFree(name);
          }
          list[i]->get_TreatAsSecure(&secure);
          list[i]->get_HasAuthorityComponent(&authority);
          s.secure = secure != FALSE;
          s.authority = authority != FALSE;
          // Added even when the name could not be read, and then name is empty. Entries from
          // repeated calls add up.
          f.schemes.push_back(s);
          list[i]->Release();
        }
        ::CoTaskMemFree(list);
      }
      o4->Release();
    }
  }
  // A failure set by the test is returned here, before the handler is kept, so the completion is
  // not invoked. The folder and the schemes have been recorded by then.
  if (FAILED(f.environmentResult)) return f.environmentResult;
  keep(done);
  f.impl->post([done] {
    auto& impl = *fake().impl;
    // Replaces the environment of an earlier call, if there was one.
    drop(impl.environment);
    impl.environment = As<ICoreWebView2Environment>(NewFake<Environment>(environmentTable(), {IID_ICoreWebView2Environment}));
    done->Invoke(S_OK, impl.environment);
    done->Release();
  });
  return S_OK;
}

}  // namespace

// Removes an earlier fake first, which makes references to it invalid. The message window belongs
// to the calling thread, so that thread has to pump for queued answers to run.
FakeWebView2& FakeWebView2::Install() {
  Uninstall();
  current = new FakeWebView2();
  current->impl = new Impl();
  // Registered once per process, because registering the same class name again would fail.
  // Uninstall leaves the class in place for the next Install.
  static const ATOM cls = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = laterProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KestrovaFakeWebView2";
    return ::RegisterClassExW(&wc);
  }();
  (void)cls;
  current->impl->messages = ::CreateWindowExW(0, L"KestrovaFakeWebView2", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                              ::GetModuleHandleW(nullptr), nullptr);
  // Comes last, because createEnvironment needs current, impl and the message window to exist.
  webview::win::SetCreateEnvironmentForTests(&createEnvironment);
  return *current;
}

void FakeWebView2::Uninstall() {
  webview::win::SetCreateEnvironmentForTests(nullptr);
  if (!current) return;
  // Answers still queued belong to windows that are gone.
  current->impl->later.clear();
  // Destroyed while current still points to a live fake, because DestroyWindow sends messages to
  // laterProc, which reads current.
  if (current->impl->messages) ::DestroyWindow(current->impl->messages);
  current->impl->release();
  delete current->impl;
  delete current;
  current = nullptr;
}

// Tests done before the clock, so a condition that already holds succeeds even with a timeout of
// 0. It dispatches for all windows of the thread, which is also how queued answers reach
// laterProc.
bool FakeWebView2::PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  // The sum is 64-bit, so INFINITE, 0xFFFFFFFF as a DWORD, does not wrap but puts the end about
  // 49.7 days ahead.
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  MSG msg;
  while (!done()) {
    if (::GetTickCount64() >= end) return false;
    // With no message waiting, the wait below lasts at most 50 ms, so a condition changed by
    // another thread is noticed without a message. A timeout of 10 ms may therefore take about 50
    // ms to be reported.
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) continue;  // a host's quit is not this wait's business
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    } else {
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }
  return true;
}

namespace {
const FakeTable& messageArgsTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString, +[](void* p, LPWSTR* out) -> HRESULT {
      auto& a = Self<MessageArgs>(p);
      // A message from PostJson ends up here even when its JSON is itself a string, so the host
      // has to use get_WebMessageAsJson for it.
      if (!a.text) {
        *out = nullptr;
        return E_INVALIDARG;
      }
      *out = browserString(*a.text);
      return S_OK;
    });
    t.Set(&ICoreWebView2WebMessageReceivedEventArgs::get_WebMessageAsJson, +[](void* p, LPWSTR* out) -> HRESULT {
      *out = browserString(Self<MessageArgs>(p).json);
      return S_OK;
    });
    return t;
  }();
  return t;
}
}  // namespace

// Calls the handler before returning, not through the queue, and does nothing when none is
// registered. The JSON form puts the text in quotes: hi becomes "hi".
void FakeWebView2::PostString(const std::string& text) {
  if (!impl->onMessage) return;
  auto* a = NewFake<MessageArgs>(messageArgsTable(), {IID_ICoreWebView2WebMessageReceivedEventArgs});
  a->text = core::WideFromUtf8(text);
  a->json = core::WideFromUtf8("\"" + text + "\"");
  impl->onMessage->Invoke(impl->view, As<ICoreWebView2WebMessageReceivedEventArgs>(a));
  // Gives up the reference that came with NewFake; the arguments live on only if the host added
  // one.
  As<IUnknown>(a)->Release();
}

void FakeWebView2::PostJson(const std::string& json) {
  if (!impl->onMessage) return;
  auto* a = NewFake<MessageArgs>(messageArgsTable(), {IID_ICoreWebView2WebMessageReceivedEventArgs});
  a->json = core::WideFromUtf8(json);
  impl->onMessage->Invoke(impl->view, As<ICoreWebView2WebMessageReceivedEventArgs>(a));
  As<IUnknown>(a)->Release();
}

// The state is read as soon as the handler returns, so only a decision made inside it counts. With
// no handler, or one that leaves the state alone, the result is
// COREWEBVIEW2_PERMISSION_STATE_DEFAULT.
COREWEBVIEW2_PERMISSION_STATE FakeWebView2::RequestPermission(COREWEBVIEW2_PERMISSION_KIND kind) {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2PermissionRequestedEventArgs::get_PermissionKind,
          +[](void* p, COREWEBVIEW2_PERMISSION_KIND* out) -> HRESULT {
            *out = Self<PermissionArgs>(p).kind;
            return S_OK;
          });
    t.Set(&ICoreWebView2PermissionRequestedEventArgs::get_State,
          +[](void* p, COREWEBVIEW2_PERMISSION_STATE* out) -> HRESULT {
            *out = Self<PermissionArgs>(p).state;
            return S_OK;
          });
    t.Set(&ICoreWebView2PermissionRequestedEventArgs::put_State,
          +[](void* p, COREWEBVIEW2_PERMISSION_STATE state) -> HRESULT {
            Self<PermissionArgs>(p).state = state;
            return S_OK;
          });
    return t;
  }();
  auto* a = NewFake<PermissionArgs>(t, {IID_ICoreWebView2PermissionRequestedEventArgs});
  a->kind = kind;
  if (impl->onPermission) impl->onPermission->Invoke(impl->view, As<ICoreWebView2PermissionRequestedEventArgs>(a));
  // Copied out first, because the Release below may destroy the arguments.
  const auto state = a->state;
  As<IUnknown>(a)->Release();
  return state;
}

bool FakeWebView2::PressKey(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, bool wasDown) {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2AcceleratorKeyPressedEventArgs::get_KeyEventKind,
          +[](void* p, COREWEBVIEW2_KEY_EVENT_KIND* out) -> HRESULT {
            *out = Self<KeyArgs>(p).kind;
            return S_OK;
          });
    t.Set(&ICoreWebView2AcceleratorKeyPressedEventArgs::get_VirtualKey, +[](void* p, UINT* out) -> HRESULT {
      *out = Self<KeyArgs>(p).key;
      return S_OK;
    });
    t.Set(&ICoreWebView2AcceleratorKeyPressedEventArgs::get_PhysicalKeyStatus,
          +[](void* p, COREWEBVIEW2_PHYSICAL_KEY_STATUS* out) -> HRESULT {
            *out = COREWEBVIEW2_PHYSICAL_KEY_STATUS{};
            out->RepeatCount = 1;
            out->WasKeyDown = Self<KeyArgs>(p).wasDown ? TRUE : FALSE;
            return S_OK;
          });
    t.Set(&ICoreWebView2AcceleratorKeyPressedEventArgs::put_Handled, +[](void* p, BOOL handled) -> HRESULT {
      Self<KeyArgs>(p).handled = handled != FALSE;
      return S_OK;
    });
    return t;
  }();
  auto* a = NewFake<KeyArgs>(t, {IID_ICoreWebView2AcceleratorKeyPressedEventArgs});
  a->kind = kind;
  a->key = key;
  a->wasDown = wasDown;
  // Accelerator keys are an event of the controller, so the controller is the sender here and not
  // the view.
  if (impl->onKey) impl->onKey->Invoke(impl->controller, As<ICoreWebView2AcceleratorKeyPressedEventArgs>(a));
  const bool handled = a->handled.value_or(false);
  As<IUnknown>(a)->Release();
  return handled;
}

void FakeWebView2::FinishNavigation() {
  // No method is set on these arguments: the event carries nothing but the fact that it came.
  static const FakeTable t;
  auto* a = NewFake<NavigationArgs>(t, {IID_ICoreWebView2NavigationCompletedEventArgs});
  if (impl->onNavigation) impl->onNavigation->Invoke(impl->view, As<ICoreWebView2NavigationCompletedEventArgs>(a));
  As<IUnknown>(a)->Release();
}

namespace {
struct StartingArgs {
  FakeHeader header;
  std::wstring uri;
  bool cancelled = false;
};
struct FailedArgs {
  FakeHeader header;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};
}  // namespace

// Only asks the host: neither source nor the log changes, whatever the result. With no handler
// registered nothing can cancel, so the result is true.
bool FakeWebView2::OfferNavigation(const std::string& uri) {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2NavigationStartingEventArgs::get_Uri, +[](void* p, LPWSTR* out) -> HRESULT {
      *out = browserString(Self<StartingArgs>(p).uri);
      return S_OK;
    });
    t.Set(&ICoreWebView2NavigationStartingEventArgs::put_Cancel, +[](void* p, BOOL cancel) -> HRESULT {
      Self<StartingArgs>(p).cancelled = cancel != FALSE;
      return S_OK;
    });
    return t;
  }();
  auto* a = NewFake<StartingArgs>(t, {IID_ICoreWebView2NavigationStartingEventArgs});
  a->uri = core::WideFromUtf8(uri);
  if (impl->onStarting) impl->onStarting->Invoke(impl->view, As<ICoreWebView2NavigationStartingEventArgs>(a));
  const bool went = !a->cancelled;
  As<IUnknown>(a)->Release();
  return went;
}

// Reports the failure and changes nothing else: the view, the controller and the handlers stay as
// they were.
void FakeWebView2::FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind,
          +[](void* p, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
            *out = Self<FailedArgs>(p).kind;
            return S_OK;
          });
    return t;
  }();
  auto* a = NewFake<FailedArgs>(t, {IID_ICoreWebView2ProcessFailedEventArgs});
  a->kind = kind;
  if (impl->onFailed) impl->onFailed->Invoke(impl->view, As<ICoreWebView2ProcessFailedEventArgs>(a));
  As<IUnknown>(a)->Release();
}

namespace {

const FakeTable& iteratorTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2HttpHeadersCollectionIterator::GetCurrentHeader,
          +[](void* p, LPWSTR* name, LPWSTR* value) -> HRESULT {
            auto& it = Self<Iterator>(p);
            // Past the last header the call fails and leaves both out values untouched.
            if (it.at >= it.headers.size()) return E_INVALIDARG;
            *name = browserString(it.headers[it.at].first);
            *value = browserString(it.headers[it.at].second);
            return S_OK;
          });
    t.Set(&ICoreWebView2HttpHeadersCollectionIterator::get_HasCurrentHeader, +[](void* p, BOOL* out) -> HRESULT {
      auto& it = Self<Iterator>(p);
      *out = it.at < it.headers.size() ? TRUE : FALSE;
      return S_OK;
    });
    t.Set(&ICoreWebView2HttpHeadersCollectionIterator::MoveNext, +[](void* p, BOOL* out) -> HRESULT {
      auto& it = Self<Iterator>(p);
      // Stops at the size. With 2 headers, at goes from 0 to 1 (TRUE), then to 2 (FALSE), and
      // further calls leave it at 2 (FALSE).
      if (it.at < it.headers.size()) ++it.at;
      *out = it.at < it.headers.size() ? TRUE : FALSE;
      return S_OK;
    });
    return t;
  }();
  return t;
}

const FakeTable& requestHeadersTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2HttpRequestHeaders::GetIterator,
          +[](void* p, ICoreWebView2HttpHeadersCollectionIterator** out) -> HRESULT {
            auto* it = NewFake<Iterator>(iteratorTable(), {IID_ICoreWebView2HttpHeadersCollectionIterator});
            // A copy, so each iterator walks on its own and can outlive the request it came from.
            it->headers = Self<RequestHeaders>(p).headers;
            *out = As<ICoreWebView2HttpHeadersCollectionIterator>(it);
            return S_OK;
          });
    return t;
  }();
  return t;
}

const FakeTable& requestTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2WebResourceRequest::get_Uri, +[](void* p, LPWSTR* out) -> HRESULT {
      *out = browserString(Self<Request>(p).uri);
      return S_OK;
    });
    t.Set(&ICoreWebView2WebResourceRequest::get_Method, +[](void* p, LPWSTR* out) -> HRESULT {
      *out = browserString(Self<Request>(p).method);
      return S_OK;
    });
    t.Set(&ICoreWebView2WebResourceRequest::get_Headers, +[](void* p, ICoreWebView2HttpRequestHeaders** out) -> HRESULT {
      auto* h = NewFake<RequestHeaders>(requestHeadersTable(), {IID_ICoreWebView2HttpRequestHeaders});
      h->headers = Self<Request>(p).headers;
      *out = As<ICoreWebView2HttpRequestHeaders>(h);
      return S_OK;
    });
    return t;
  }();
  return t;
}

const FakeTable& deferralTable() {
  static const FakeTable t = [] {
    FakeTable t;
    // Ends the wait in Request. If the host completes inside its handler, that wait finds the flag
    // already set and returns at once.
    t.Set(&ICoreWebView2Deferral::Complete, +[](void* p) -> HRESULT {
      *Self<Deferral>(p).done = true;
      return S_OK;
    });
    return t;
  }();
  return t;
}

const FakeTable& resourceArgsTable() {
  static const FakeTable t = [] {
    FakeTable t;
    t.Set(&ICoreWebView2WebResourceRequestedEventArgs::get_Request,
          +[](void* p, ICoreWebView2WebResourceRequest** out) -> HRESULT {
            *out = keep(As<ICoreWebView2WebResourceRequest>(Self<ResourceArgs>(p).request));
            return S_OK;
          });
    // Each call gives the same deferral, so one Complete ends the wait however often it was taken.
    t.Set(&ICoreWebView2WebResourceRequestedEventArgs::GetDeferral, +[](void* p, ICoreWebView2Deferral** out) -> HRESULT {
      *out = keep(As<ICoreWebView2Deferral>(Self<ResourceArgs>(p).deferral));
      return S_OK;
    });
    t.Set(&ICoreWebView2WebResourceRequestedEventArgs::put_Response,
          +[](void* p, ICoreWebView2WebResourceResponse* response) -> HRESULT {
            auto& a = Self<ResourceArgs>(p);
            // The last response set wins. Setting null leaves none, and Request then reports
            // answered as false.
            if (a.response) As<IUnknown>(a.response)->Release();
            // Our own objects only: the host makes them with the environment.
            a.response = reinterpret_cast<Response*>(keep(response));
            return S_OK;
          });
    return t;
  }();
  return t;
}

}  // namespace

// Passes one GET to the host's handler, pumps until the deferral is complete, then reads the
// stream. Only the deferral ends the wait: a host that sets a response without completing it gets
// an unanswered result after PumpUntil's default 30 seconds.
FakeWebView2::Answer FakeWebView2::Request(const std::string& uri,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::size_t piece, std::size_t keepBytes) {
  Answer answer;
  if (!impl->onResource) return answer;
  auto* args = NewFake<ResourceArgs>(resourceArgsTable(), {IID_ICoreWebView2WebResourceRequestedEventArgs});
  // The struct keyword is needed because plain Request means this member function here and hides
  // the type.
  args->request = NewFake<struct Request>(requestTable(), {IID_ICoreWebView2WebResourceRequest});
  args->request->uri = core::WideFromUtf8(uri);
  args->request->method = L"GET";
  for (auto& [k, v] : headers) args->request->headers.emplace_back(core::WideFromUtf8(k), core::WideFromUtf8(v));
  args->deferral = NewFake<Deferral>(deferralTable(), {IID_ICoreWebView2Deferral});
  const auto done = args->deferral->done;
  impl->onResource->Invoke(impl->view, As<ICoreWebView2WebResourceRequestedEventArgs>(args));
  if (PumpUntil([&] { return *done; }) && args->response) {
    Response& r = *args->response;
    answer.answered = true;
    answer.status = r.status;
    answer.reason = core::Utf8FromWide(r.reason);
    answer.headers = core::Utf8FromWide(r.headers);
    IUnknown* agile = nullptr;
    // IAgileObject is COM's marker for objects that may be called from any thread. It is only
    // reported here; readOnWorker alone decides which thread reads.
    if (r.content && SUCCEEDED(r.content->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(&agile))) && agile) {
      answer.agile = true;
      agile->Release();
    }
    const auto readAll = [&] {
      answer.reader = ::GetCurrentThreadId();
      std::string buffer(piece, '\0');
      // A short read does not end the loop, only a failure or a read of 0 bytes does. A piece of 0
      // would therefore end it at once with nothing read.
      for (;;) {
        ULONG got = 0;
        // Without a stream, got stays 0 and the loop ends with an empty body and no failure.
        const HRESULT hr = r.content ? r.content->Read(buffer.data(), static_cast<ULONG>(piece), &got) : S_FALSE;
        if (FAILED(hr)) {
          // The answer still counts as answered and keeps the bytes from earlier reads.
          answer.readFailed = true;
          break;
        }
        if (got > answer.largestRead) answer.largestRead = got;
        answer.size += got;
        // Bytes past the limit are counted but not stored. With keepBytes 100, piece 64 and a
        // stream of 150 bytes read as 64, 64 and 22, body takes 64, then 36, then nothing, while
        // size reaches 150.
        if (answer.body.size() < keepBytes)
          answer.body.append(buffer.data(), std::min<std::size_t>(got, keepBytes - answer.body.size()));
        if (got == 0) break;
      }
    };
    if (readOnWorker) {
      // Atomic, because the worker sets it while this thread polls it. The fields of answer are
      // not, so this thread leaves them alone until join has returned.
      std::atomic<bool> read{false};
      std::thread worker([&] {
        readAll();
        read = true;
      });
      // Pumped without a limit: a stream that needs this thread to read would hang here, and
      // the test with it.
      PumpUntil([&] { return read.load(); }, INFINITE);
      worker.join();
    } else {
      readAll();
    }
  }
  // Released last, because r and its stream are held through the arguments.
  As<IUnknown>(args)->Release();
  return answer;
}

}  // namespace kestrova::test

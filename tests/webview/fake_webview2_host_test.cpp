// The Windows window host over a fake WebView2 browser (Wine has no WebView2 runtime): the
// window, its loop and queue, bound functions, the browser's events and the page scheme, all
// cases in one process. The last test loads the real WebView2Loader.dll, which finds no runtime.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_webview2.h"
#include "webview/navigation.h"
#include "support/temp_dir.h"
#include "webview/webview.h"
#include "webview/windows/embedder.h"

namespace kestrova::webview {
namespace {

using test::FakeWebView2;

// A failure is recorded with the error's detail and null is returned, so every case that goes on
// to use the view asserts the pointer first.
std::unique_ptr<WebView> open(HostOptions o) {
  auto made = WebView::NewWithOptions(std::move(o));
  EXPECT_TRUE(made) << (made ? "" : made.error().Detail());
  return made ? std::move(*made) : nullptr;
}

HWND hwndOf(const WebView& v) { return static_cast<HWND>(v.Window()); }

// The first entry of the fake's log that contains `text`, or -1.
int logIndex(const FakeWebView2& f, const std::string& text) {
  // Entries stand in the order they were logged, so callers compare two results to prove which
  // step came first. A text that was never logged gives -1, which sorts before every real index,
  // so such a comparison needs a check that the earlier step is there at all.
  for (std::size_t i = 0; i < f.log.size(); ++i)
    if (f.log[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}
// The whole log is searched, entries from before the call included. The text has to belong to the
// awaited step alone, or the wait ends at once on an older entry.
bool pumpUntilLogged(const FakeWebView2& f, const std::string& text) {
  return FakeWebView2::PumpUntil([&] { return logIndex(f, text) >= 0; });
}

// 1 GiB whose every byte is known from its offset, never held in memory.
class GeneratedMedium final : public core::ByteSource {
 public:
  // The odd factor gives 256 neighbouring bytes 256 different values, and the shifted term moves
  // the pattern by one per MiB, so a read that is off by a few bytes or by one whole MiB shows up.
  // Offsets 0, 1 and 2 give 0, 131 and 6; offset 1048576 gives 1.
  static char byteAt(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 20)) & 0xFF); }
  std::uint64_t Size() const override { return std::uint64_t{1} << 30; }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override {
    // Recorded before the count is cut to the medium's end, so this holds the largest size asked
    // for, not the largest returned.
    largest = std::max(largest.load(), n);
    // A read at or past the end is an empty success, not an error. The check also keeps the
    // unsigned subtraction on the next line from wrapping round.
    if (offset >= Size()) return std::string();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, Size() - offset));
    std::string out(n, '\0');
    for (std::size_t k = 0; k < n; ++k) out[k] = byteAt(offset + k);
    return out;
  }
  // Mutable because ReadAt is const, atomic because the reads may come from another thread than
  // the one that checks the value.
  mutable std::atomic<std::size_t> largest{0};
};

// Header names are compared without regard to case and the first match wins. An absent header
// gives an empty string, which the range parsing further down turns into a 404.
std::string headerOf(const SchemeRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (_stricmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

struct Case {
  const char* name;
  std::function<void(FakeWebView2&)> run;
};

// Each case is a void lambda, so a failed ASSERT leaves that case only. Views are locals of the
// lambda and are gone before the runner takes the fake away.
const Case kCases[] = {
    {"the window and browser are made as asked",
     [](FakeWebView2& f) {
       HostOptions o;
       // Titles and paths are given non-ASCII text so that the conversion to the wide strings of
       // Windows is tested too, not just the passing on.
       o.window.title = "Окно просмотра";
       o.window.width = 800;
       o.window.height = 600;
       o.dataPath = L"C:\\Профиль\\webview";
       o.background = Colour{10, 20, 30, 255};
       o.scheme = "kestrova";
       o.schemeHandler = [](const SchemeRequest&) { return SchemeResponse{}; };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       HWND w = hwndOf(*v);
       wchar_t cls[64] = {};
       ::GetClassNameW(w, cls, 64);
       EXPECT_STREQ(cls, L"webview");
       wchar_t title[64] = {};
       ::GetWindowTextW(w, title, 64);
       EXPECT_STREQ(title, L"Окно просмотра");
       EXPECT_TRUE(::IsWindowVisible(w));
       RECT frame{};
       ::GetWindowRect(w, &frame);
       // The width and height in the options are those of the outer frame, borders and caption
       // included. SetSize with a fixed size, tested further down, is checked against the client
       // area instead.
       EXPECT_EQ(frame.right - frame.left, 800);
       EXPECT_EQ(frame.bottom - frame.top, 600);
       EXPECT_EQ(f.userDataFolder, L"C:\\Профиль\\webview");
       EXPECT_EQ(f.parent, w);
       RECT client{};
       ::GetClientRect(w, &client);
       // The browser has to fill the client area exactly; the same comparison is repeated after
       // each later change of size or scale.
       EXPECT_TRUE(::EqualRect(&f.bounds, &client));
       ASSERT_EQ(f.schemes.size(), 1u);
       EXPECT_EQ(f.schemes[0].name, L"kestrova");
       EXPECT_TRUE(f.schemes[0].secure);
       EXPECT_TRUE(f.schemes[0].authority);
       EXPECT_EQ(f.resourceFilters, std::vector<std::wstring>{L"kestrova:*"});
       ASSERT_TRUE(f.background);
       // Red and blue are the two compared because they differ (10 and 30) and would change places
       // if the channel order were mixed up.
       EXPECT_EQ(f.background->R, 10);
       EXPECT_EQ(f.background->B, 30);
       // Debug was left unset, so both features have to be off by default; the next case turns
       // them on.
       EXPECT_EQ(f.devTools, false);
       EXPECT_EQ(f.contextMenus, false);
       // The script need not be in the log when the window has just been opened, so messages are
       // pumped before looking for it.
       EXPECT_TRUE(pumpUntilLogged(f, "script window.__kestrovaPost="));
       EXPECT_NE(logIndex(f, "window.external={invoke:"), -1);
       EXPECT_EQ(v->NativeId(), static_cast<platform::WindowHandle>(reinterpret_cast<std::uintptr_t>(w)));
     }},
    {"debug turns the developer tools and context menus on; the main window's class",
     [](FakeWebView2& f) {
       HostOptions o;
       o.debug = true;
       o.windowClass = "Kestrova";
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       EXPECT_EQ(f.devTools, true);
       EXPECT_EQ(f.contextMenus, true);
       wchar_t cls[64] = {};
       ::GetClassNameW(hwndOf(*v), cls, 64);
       EXPECT_STREQ(cls, L"Kestrova");
     }},
    {"an unbound name resolves with null; a wrong argument count rejects",
     [](FakeWebView2& f) {
       auto v = open({});
       ASSERT_TRUE(v);
       ASSERT_TRUE(v->Bind("one", [](int x) { return x * 2; }));
       // Wait for the binding's own script before posting calls, so that its registration is not
       // still pending when the replies are looked for.
       EXPECT_TRUE(pumpUntilLogged(f, "script (function(){var name=\"one\""));
       f.PostString(R"({"id":1,"method":"nobody","params":[]})");
       f.PostString(R"({"id":2,"method":"one","params":[1,2]})");
       f.PostString(R"({"id":3,"method":"one","params":[21]})");
       // Text that does not parse carries no id to answer. It must not disturb the calls posted
       // before it.
       f.PostString("{broken");
       // Only the last reply is waited for. The checks that follow need replies 1 and 2 to be in
       // the log by then, so answers have to come in the order of the calls.
       ASSERT_TRUE(pumpUntilLogged(f, "window._rpc[3]"));
       const int unbound = logIndex(f, "window._rpc[1]");
       const int mismatch = logIndex(f, "window._rpc[2]");
       ASSERT_GE(unbound, 0);
       ASSERT_GE(mismatch, 0);
       EXPECT_NE(f.log[unbound].find("e.resolve(null)"), std::string::npos) << f.log[unbound];
       EXPECT_NE(f.log[mismatch].find("e.reject(\"function arguments mismatch\")"), std::string::npos)
           << f.log[mismatch];
       // The bound function doubles its argument, so 21 comes back as 42.
       EXPECT_NE(f.log[logIndex(f, "window._rpc[3]")].find("e.resolve(42)"), std::string::npos);
     }},
    // The state map's reply is its spliced text: the script carries those very bytes, which
    // the page reads as the JSON they are.
    {"an answer given as encoded text goes to the page unchanged",
     [](FakeWebView2& f) {
       auto v = open({});
       ASSERT_TRUE(v);
       // The text mixes escaped letters with a number written as 5e3. Parsing it and writing it
       // out again could well spell either differently, and the exact comparison below would then
       // fail.
       const std::string spliced = R"({"studies":[{"name":"\u0418\u0432\u0430\u043D \u00AB\u2116\u00BB","id":12}],"free":5e3})";
       ASSERT_TRUE(v->Bind("state", [&] { return EventPayload::Encoded(spliced); }));
       // A handler may return a failure in place of a payload; its text then reaches the page as
       // the rejection's reason, quoted as a JavaScript literal.
       ASSERT_TRUE(v->Bind("refused", []() -> Result<EventPayload> { return Fail(Error("Диск недоступен")); }));
       f.PostString(R"({"id":4,"method":"state","params":[]})");
       f.PostString(R"({"id":5,"method":"refused","params":[]})");
       ASSERT_TRUE(pumpUntilLogged(f, "window._rpc[5]"));
       const int answered = logIndex(f, "window._rpc[4]");
       ASSERT_GE(answered, 0);
       // The whole entry is compared, not a part of it. The script empties the slot of call 4
       // before it resolves, so a second reply with the same id would find nothing to resolve.
       EXPECT_EQ(f.log[answered],
                 "eval (function(){var e=window._rpc[4];window._rpc[4]=undefined;if(e)e.resolve(" + spliced + ");})();");
       EXPECT_NE(f.log[logIndex(f, "window._rpc[5]")].find("e.reject(" + JsLiteral("Диск недоступен") + ")"),
                 std::string::npos);
     }},
    {"named channels reach their handlers",
     [](FakeWebView2& f) {
       auto v = open({});
       ASSERT_TRUE(v);
       std::vector<std::string> got;
       v->AddMessageHandler("kestrova", [&](std::string t) { got.push_back(t); });
       f.PostJson(R"({"channel":"kestrova","text":"{\"id\":1}"})");
       f.PostJson(R"({"channel":"other","text":"x"})");
       f.PostJson(R"([1,2])");
       // Checked without pumping, so the handler has to run inside PostJson. Of the three messages
       // only the first arrives, and as its inner text alone: the second names a channel with no
       // handler and the third is an array, not an object.
       EXPECT_EQ(got, std::vector<std::string>{"{\"id\":1}"});
     }},
    {"dispatches from several threads run in call order within the next WM_APP",
     [](FakeWebView2&) {
       int appMessages = 0;
       HostOptions o;
       // The hook only counts. Returning false leaves the message to the host, which still has to
       // run its queue on it.
       o.nativeMessage = [&](const NativeMessage& m) {
         if (m.message == WM_APP) ++appMessages;
         return false;
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       std::mutex order;
       int next = 0;
       std::vector<std::pair<int, int>> ran;  // call number, WM_APP messages seen by then
       std::vector<std::thread> threads;
       for (int t = 0; t < 4; ++t)
         threads.emplace_back([&] {
           for (int i = 0; i < 50; ++i) {
             // Taking a number and queueing the function happen under one lock, so the numbers are
             // the true order of the Dispatch calls. Without it a thread could take 5 and queue it
             // after another thread's 6.
             std::lock_guard lock(order);
             const int n = next++;
             // The function runs on the window's thread, so the vector and the counter it touches
             // need no lock. The number is captured by value because the local is gone by then.
             v->Dispatch([&ran, &appMessages, n] { ran.emplace_back(n, appMessages); });
           }
         });
       for (auto& t : threads) t.join();
       // No messages are pumped while the threads are joined, so all 200 functions are waiting at
       // this point and the count cannot yet include the message that will run them.
       const int before = appMessages;
       ASSERT_TRUE(FakeWebView2::PumpUntil([&] { return ran.size() == 200; }));
       for (int i = 0; i < 200; ++i) {
         EXPECT_EQ(ran[i].first, i);
         // With a count of 0 before pumping, each function has to see 1. One message per function
         // would give a rising count instead: 1, 2, 3 and so on.
         EXPECT_EQ(ran[i].second, before + 1) << "all ran in the handling of one WM_APP";
       }
     }},
    {"a before-close hook that says no keeps the window against the close button and Destroy",
     [](FakeWebView2&) {
       int asked = 0;
       bool allow = false;
       HostOptions o;
       // Both captured flags are read at the time of each question, so the test changes the answer
       // later without making a new window.
       o.beforeClose = [&] {
         ++asked;
         return allow;
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       HWND w = hwndOf(*v);
       ::SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
       v->Destroy();
       // Two questions are due, one from the close command and one from Destroy. Pumping gives a
       // queued one the chance to be asked before the window is checked.
       ASSERT_TRUE(FakeWebView2::PumpUntil([&] { return asked == 2; }));
       EXPECT_TRUE(::IsWindow(w));
       EXPECT_FALSE(v->Closed());
       // The earlier refusals must not stick: the next Destroy asks a third time, and only this
       // answer lets the window go.
       allow = true;
       v->Destroy();
       v->Run();  // ends when the window is gone
       EXPECT_EQ(asked, 3);
       EXPECT_FALSE(::IsWindow(w));
       EXPECT_TRUE(v->Closed());
       v->Dispatch([] { ADD_FAILURE() << "work queued after the window went must be dropped"; });
       // Drains what the thread still has queued, so that a function wrongly kept after the
       // window's end would run here and report its failure.
       MSG m;
       while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
     }},
    {"a hidden window is never shown but its page runs",
     [](FakeWebView2& f) {
       HostOptions o;
       o.window.hidden = true;
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       v->Navigate("https://example.test/probe");
       // A call to an unbound name is still answered, so its reply is a simple proof that scripts
       // run in a window that is not shown.
       f.PostString(R"({"id":7,"method":"nobody","params":[]})");
       ASSERT_TRUE(pumpUntilLogged(f, "window._rpc[7]"));
       EXPECT_NE(logIndex(f, "navigate https://example.test/probe"), -1);
       EXPECT_FALSE(::IsWindowVisible(hwndOf(*v)));
     }},
    {"files dropped are refused, the browser's own keys and zoom are off, navigations follow the rule",
     [](FakeWebView2& f) {
       std::vector<std::string> asked;
       HostOptions o;
       // The hook records each address before it decides, so the test can check both the verdicts
       // and how often the rule was asked.
       o.allowNavigation = [&](std::string_view uri) {
         asked.emplace_back(uri);
         return PageNavigationAllowed(uri, "kestrova");
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       EXPECT_EQ(f.externalDrops, false);
       EXPECT_EQ(f.browserKeys, false);
       EXPECT_EQ(f.zoomControl, false);
       EXPECT_EQ(f.pinchZoom, false);
       const struct {
         const char* uri;
         bool goes;
       } offered[] = {
           {"kestrova://app/", true},
           {"kestrova://failed/", true},
           {"about:blank", true},
           {"file:///C:/Users/doctor/scan.dcm", false},  // a file dropped onto the window
           {"https://other.test/", false},
           {"data:text/html,<p>x</p>", false},
       };
       for (const auto& n : offered) EXPECT_EQ(f.OfferNavigation(n.uri), n.goes) << n.uri;
       // Six offers have to give exactly six questions; opening the window must not have asked
       // about a page of its own.
       EXPECT_EQ(asked.size(), std::size(offered));
       HostOptions any;
       auto free = open(std::move(any));
       ASSERT_TRUE(free);
       // The first window is still open and its rule refuses this very address, so the answer has
       // to come from the second host, which has no rule.
       EXPECT_TRUE(f.OfferNavigation("https://other.test/")) << "without a rule every navigation goes";
     }},
    {"a failed page process is told the host: the renderer's end and the browser's as gone, a hang as such",
     [](FakeWebView2& f) {
       std::vector<PageFailure> failures;
       HostOptions o;
       o.pageFailed = [&](PageFailure why) { failures.push_back(why); };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       f.FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
       f.FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
       f.FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);  // the browser mends it
       f.FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED);
       f.FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
       // Five reports leave three entries, in the order they came: the failures of the graphics
       // process and of a frame's renderer are not passed on. The renderer's end and the browser's
       // end look the same to the host.
       EXPECT_EQ(failures, (std::vector<PageFailure>{PageFailure::Gone, PageFailure::Unresponsive, PageFailure::Gone}));
     }},
    {"reading the clipboard is refused; other permissions keep the browser's default",
     [](FakeWebView2& f) {
       auto v = open({});
       ASSERT_TRUE(v);
       EXPECT_EQ(f.RequestPermission(COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ), COREWEBVIEW2_PERMISSION_STATE_DENY);
       // The default state means the host left the request undecided, so the refusal is limited to
       // the clipboard and is not a blanket one.
       EXPECT_EQ(f.RequestPermission(COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION), COREWEBVIEW2_PERMISSION_STATE_DEFAULT);
     }},
    {"F11 with and without Shift: key-downs that are not repeats reach the hook, handled as it says",
     [](FakeWebView2& f) {
       std::vector<unsigned> keys;
       HostOptions o;
       o.accelerator = [&](unsigned key) {
         keys.push_back(key);
         return key == VK_F11;
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       const struct {
         COREWEBVIEW2_KEY_EVENT_KIND kind;
         UINT key;
         // On a key-down this marks an auto-repeat. Such a press must not reach the hook, or a
         // held key would switch its function on and off again and again.
         bool wasDown;
         bool handled;
       } presses[] = {
           {COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_F11, false, true},
           {COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_F11, true, false},  // auto-repeat
           {COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP, VK_F11, true, false},
           {COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_SHIFT, false, false},  // Shift, then F11
           {COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_F11, false, true},
           {COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN, VK_F11, false, true},
           {COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP, VK_F11, true, false},
       };
       for (const auto& p : presses) EXPECT_EQ(f.PressKey(p.kind, p.key, p.wasDown), p.handled) << p.key;
       // Seven presses give four entries, from the first, fourth, fifth and sixth rows. Shift is
       // offered to the hook and declined, while the repeat and both key-ups are never offered at
       // all.
       EXPECT_EQ(keys, (std::vector<unsigned>{VK_F11, VK_SHIFT, VK_F11, VK_F11}));
     }},
    {"document scripts are in place before a following navigation starts",
     [](FakeWebView2& f) {
       auto v = open({});
       ASSERT_TRUE(v);
       v->Init("window.first=1;");
       v->Init("window.second=2;");
       v->Navigate("kestrova://app/");
       v->SetHtml("<p>x</p>");
       // The HTML is the last thing asked for, so once it is logged the earlier steps have to be
       // there and their order can be compared.
       ASSERT_TRUE(pumpUntilLogged(f, "html <p>x</p>"));
       const int first = logIndex(f, "script window.first=1;");
       const int second = logIndex(f, "script window.second=2;");
       const int nav = logIndex(f, "navigate kestrova://app/");
       ASSERT_GE(first, 0);
       ASSERT_GE(second, 0);
       EXPECT_LT(first, second);
       // This also fails if the navigation was never logged: its index would be -1, below that of
       // the second script.
       EXPECT_LT(second, nav);
       EXPECT_LT(nav, logIndex(f, "html <p>x</p>"));
     }},
    {"page files and a 1 GiB medium answered with a range, streamed in pieces off the window's thread",
     [](FakeWebView2& f) {
       auto medium = std::make_shared<GeneratedMedium>();
       // Atomic because the handler writes it on a thread that is not the test's, which the check
       // after the first request confirms.
       std::atomic<DWORD> handlerThread{0};
       std::vector<std::string> paths;
       std::mutex pathsMu;
       HostOptions o;
       o.scheme = "kestrova";
       // The medium is captured by value, which shares its ownership: the answer's body is
       // streamed after the handler has returned and the source has to be alive for that.
       o.schemeHandler = [&, medium](const SchemeRequest& r) {
         handlerThread = ::GetCurrentThreadId();
         {
           std::lock_guard lock(pathsMu);
           paths.push_back(r.path + "?" + r.query);
         }
         SchemeResponse res;
         if (r.path == "/index.html") {
           res.contentType = "text/html; charset=utf-8";
           res.body = "<!doctype html><title>Kestrova</title>";
           return res;
         }
         unsigned long long from = 0, to = 0;
         // Both bounds have to be read. A missing header, or an open range such as "bytes=5-",
         // converts fewer than two numbers and falls through to the 404.
         if (r.path == "/local-media/big" &&
             std::sscanf(headerOf(r, "Range").c_str(), "bytes=%llu-%llu", &from, &to) == 2) {
           res.status = 206;
           res.contentType = "application/octet-stream";
           res.headers.emplace_back("Content-Range",
                                    "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/1073741824");
           res.source = medium;
           res.offset = from;
           // Both ends of an HTTP range are inclusive, hence the added one. For the request below,
           // 1048576000 to 1065353215 is 16777216 bytes.
           res.length = to - from + 1;
           return res;
         }
         res.status = 404;
         res.body = "404 page not found\n";
         return res;
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       auto page = f.Request("kestrova://app/index.html?x=1");
       ASSERT_TRUE(page.answered);
       EXPECT_EQ(page.status, 200);
       EXPECT_EQ(page.body, "<!doctype html><title>Kestrova</title>");
       EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page.headers;
       // The handler set no length, so the host has to add it from the body: 15 characters of
       // doctype, 7 and 8 of title tags and 8 of text make 38.
       EXPECT_NE(page.headers.find("Content-Length: 38\r\n"), std::string::npos) << page.headers;
       EXPECT_NE(handlerThread.load(), ::GetCurrentThreadId());

       // The range starts at 1000 MiB and runs for 16 MiB, ending 8 MiB short of the end. So far
       // into the medium, an ignored offset would show in the first byte: 232 is expected there,
       // against 0 at the start.
       const std::uint64_t from = (std::uint64_t{1} << 30) - (std::uint64_t{24} << 20), length = 16 << 20;
       // The range's last byte is one less than the start plus the length. The checks below expect
       // the body to be read in pieces of at most 64 KiB, with 4096 bytes kept for comparison
       // while the size counts all of them.
       auto big = f.Request("kestrova://app/local-media/big",
                            {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + length - 1)}},
                            64 * 1024, 4096);
       ASSERT_TRUE(big.answered);
       EXPECT_EQ(big.status, 206);
       EXPECT_EQ(big.reason, "Partial Content");
       EXPECT_NE(big.headers.find("Content-Range: bytes " + std::to_string(from) + "-"), std::string::npos);
       EXPECT_NE(big.headers.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos);
       EXPECT_FALSE(big.readFailed);
       EXPECT_EQ(big.size, length);
       EXPECT_LE(big.largestRead, 64u * 1024);
       EXPECT_LE(medium->largest.load(), 64u * 1024) << "the medium is read a piece at a time";
       ASSERT_EQ(big.body.size(), 4096u);
       // Stops at the first difference, so that a shifted body gives one failure and not
       // thousands.
       for (std::size_t i = 0; i < big.body.size(); ++i)
         if (big.body[i] != GeneratedMedium::byteAt(from + i)) {
           ADD_FAILURE() << "byte " << i << " differs";
           break;
         }
       auto missing = f.Request("kestrova://app/nothing");
       EXPECT_EQ(missing.status, 404);
       EXPECT_EQ(missing.reason, "Not Found");
       std::lock_guard lock(pathsMu);
       // The query is joined on with its mark even when empty, hence the trailing "?" on two of
       // the entries. Each request reached the handler exactly once, however many pieces its body
       // was read in.
       EXPECT_EQ(paths, (std::vector<std::string>{"/index.html?x=1", "/local-media/big?", "/nothing?"}));
     }},
    // A read that waits for the window's thread would never end: the window's thread runs the
    // source's queued function while the browser's thread reads.
    {"an answer's stream is agile and read on another thread while the window's thread answers",
     [](FakeWebView2& f) {
       struct WaitingSource final : core::ByteSource {
         std::uint64_t Size() const override { return 256 * 1024; }
         Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override {
           // Queued before the lock is taken, since the function takes the same lock on the
           // window's thread. Waiting on the condition variable releases it for that time.
           view->Dispatch([this] {
             std::lock_guard lock(mu);
             ++answered;
             cv.notify_all();
           });
           std::unique_lock lock(mu);
           // Counts are compared, not a flag, so an answer that arrives before the wait begins is
           // not lost, and an answer to an earlier read does not satisfy this one.
           const int want = ++asked;
           // The time limit turns a deadlock into a failed read, which the test then sees in the
           // answer, instead of hanging the whole run.
           if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered >= want; }))
             return Fail(Error("the window's thread did not answer"));
           // Limiting the offset first keeps the subtraction from wrapping: at or past the end the
           // result is an empty string.
           n = static_cast<std::size_t>(std::min<std::uint64_t>(n, Size() - std::min(offset, Size())));
           return std::string(n, 'k');
         }
         WebView* view = nullptr;
         mutable std::mutex mu;
         mutable std::condition_variable cv;
         mutable int asked = 0, answered = 0;
       };
       auto source = std::make_shared<WaitingSource>();
       HostOptions o;
       o.scheme = "kestrova";
       o.schemeHandler = [source](const SchemeRequest&) {
         SchemeResponse res;
         res.source = source;
         res.length = source->Size();
         return res;
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       // The source goes into the options before any view exists, so the pointer is filled in
       // here. It has to be set before the first request, because every read uses it.
       source->view = v.get();
       f.readOnWorker = true;
       auto answer = f.Request("kestrova://app/local-media/scan", {}, 64 * 1024, 16);
       ASSERT_TRUE(answer.answered);
       EXPECT_TRUE(answer.agile);
       EXPECT_FALSE(answer.readFailed);
       EXPECT_EQ(answer.size, 256u * 1024);
       EXPECT_NE(answer.reader, ::GetCurrentThreadId());
       EXPECT_EQ(answer.body, std::string(16, 'k'));
       // 256 KiB read in pieces of at most 64 KiB takes at least 4 reads, and each one waits for
       // its own function to run on the window's thread.
       EXPECT_GE(source->answered, 4) << "one queued function answered per piece read";
     }},
    {"with autofocus, activation and the host window's focus go into the browser; without, nothing moves",
     [](FakeWebView2& f) {
       for (const bool autofocus : {true, false}) {
         SCOPED_TRACE(autofocus);
         HostOptions o;
         o.autofocus = autofocus;
         auto v = open(std::move(o));
         ASSERT_TRUE(v);
         HWND w = hwndOf(*v);
         // Focus may already have moved while the window opened, and in the second round the fake
         // has counted the first, so only the difference is compared.
         const int before = f.focusMoves;
         ::SendMessageW(w, WM_ACTIVATE, WA_CLICKACTIVE, 0);  // back from another application
         ::SendMessageW(w, WM_ACTIVATE, WA_INACTIVE, 0);
         ::SendMessageW(w, WM_SETFOCUS, 0, 0);  // a title-bar click
         // Activation and focus move it once each; losing activation must not move it, which makes
         // two out of three messages.
         EXPECT_EQ(f.focusMoves - before, autofocus ? 2 : 0);
       }
     }},
    {"another monitor's scale: the system's rectangle, the size limits scaled, the browser told",
     [](FakeWebView2& f) {
       auto v = open({});
       ASSERT_TRUE(v);
       HWND w = hwndOf(*v);
       // The limits are given once, before the first change of scale, and every later step has to
       // be worked out from these numbers.
       v->SetSize(640, 480, SizeHint::Min);
       v->SetSize(1600, 1200, SizeHint::Max);
       const struct {
         UINT dpi;
         RECT suggested;
         POINT min, max;
       } steps[] = {
           {144, {100, 50, 1300, 950}, {960, 720}, {2400, 1800}},
           {120, {40, 30, 1040, 780}, {800, 600}, {2000, 1500}},
           {96, {0, 0, 800, 600}, {640, 480}, {1600, 1200}},
       };
       for (const auto& step : steps) {
         SCOPED_TRACE(step.dpi);
         const int notices = f.positionNotices;
         // The message takes a pointer to a rectangle that may be changed, so it gets a copy and
         // the window is compared with the untouched original.
         RECT suggested = step.suggested;
         ::SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(step.dpi, step.dpi), reinterpret_cast<LPARAM>(&suggested));
         RECT now{};
         ::GetWindowRect(w, &now);
         EXPECT_TRUE(::EqualRect(&now, &step.suggested))
             << now.left << "," << now.top << " " << now.right << "," << now.bottom;
         MINMAXINFO mm{};
         ::SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
         EXPECT_EQ(mm.ptMinTrackSize.x, step.min.x);
         EXPECT_EQ(mm.ptMinTrackSize.y, step.min.y);
         EXPECT_EQ(mm.ptMaxTrackSize.x, step.max.x);
         EXPECT_EQ(mm.ptMaxTrackSize.y, step.max.y);
         RECT client{};
         ::GetClientRect(w, &client);
         EXPECT_TRUE(::EqualRect(&f.bounds, &client));
         EXPECT_GT(f.positionNotices, notices);
       }
     }},
    {"the main frame's load, sizes, title and Terminate",
     [](FakeWebView2& f) {
       int loads = 0;
       HostOptions o;
       o.loadFinished = [&] { ++loads; };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       f.FinishNavigation();
       EXPECT_EQ(loads, 1);
       HWND w = hwndOf(*v);
       // The length is passed explicitly because a plain literal would end at the zero character.
       // The window text is expected to be empty, not cut to "a".
       v->SetTitle(std::string("a\0b", 3));
       wchar_t title[16] = {L'?'};
       EXPECT_EQ(::GetWindowTextW(w, title, 16), 0);
       v->SetSize(300, 200, SizeHint::Min);
       v->SetSize(1000, 900, SizeHint::Max);
       MINMAXINFO mm{};
       ::SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
       EXPECT_EQ(mm.ptMinTrackSize.x, 300);
       EXPECT_EQ(mm.ptMaxTrackSize.y, 900);
       // The upper limit has to hold for the maximized window too, not only for dragging its
       // border.
       EXPECT_EQ(mm.ptMaxSize.x, 1000);
       v->SetSize(500, 400, SizeHint::Fixed);
       // A fixed size takes away both ways to resize by hand, the sizing border and the maximize
       // button; the hint without limits below has to bring the border back.
       EXPECT_EQ(::GetWindowLongPtrW(w, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
       RECT client{};
       ::GetClientRect(w, &client);
       EXPECT_EQ(client.right, 500);
       EXPECT_EQ(client.bottom, 400);
       EXPECT_TRUE(::EqualRect(&f.bounds, &client));
       v->SetSize(500, 400, SizeHint::None);
       EXPECT_NE(::GetWindowLongPtrW(w, GWL_STYLE) & WS_THICKFRAME, 0);
       // The window is moved but not resized, so nothing about the bounds changes. The browser
       // still has to be told its place on the screen.
       const int notices = f.positionNotices;
       ::SetWindowPos(w, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
       EXPECT_GT(f.positionNotices, notices);
       // Queued before the loop starts, so Terminate is called from inside Run, which then has to
       // return.
       v->Dispatch([&] { v->Terminate(); });
       v->Run();
       EXPECT_TRUE(::IsWindow(w)) << "Terminate ends the loop, not the window";
     }},
    // The connection probe's start: its blank document waits for the document script, and its
    // load's end is where the probe says it is ready and goes on to the health page.
    {"a blank document's load, then a navigation from its end",
     [](FakeWebView2& f) {
       WebView* view = nullptr;
       int loads = 0;
       HostOptions o;
       o.loadFinished = [&] {
         // Only the first load starts the navigation. Without the count, each finished load would
         // send the page to the same address again.
         if (++loads == 1) view->Navigate("https://service.test/health");
       };
       auto v = open(std::move(o));
       ASSERT_TRUE(v);
       // The callback reaches the view through this pointer, so it has to be set before the first
       // load is reported as finished.
       view = v.get();
       v->Init("measure();");
       v->SetHtml("<!doctype html><title></title>");
       ASSERT_TRUE(pumpUntilLogged(f, "html "));
       EXPECT_EQ(logIndex(f, "navigate "), -1);
       f.FinishNavigation();
       ASSERT_TRUE(pumpUntilLogged(f, "navigate https://service.test/health"));
       EXPECT_LT(logIndex(f, "script measure();"), logIndex(f, "html "));
       EXPECT_LT(logIndex(f, "html "), logIndex(f, "navigate "));
       EXPECT_EQ(loads, 1);
     }},
    // The program starts the browser while its library opens.
    {"an environment started ahead is taken by the next host over its folder and scheme only",
     [](FakeWebView2& f) {
       // Starts at -1 so that work that never ran cannot pass for a count of environments.
       int during = -1;
       PrepareHostWhile("C:\\profile", "", [&] { during = f.environments; });
       EXPECT_EQ(during, 1) << "started before the work ran";
       HostOptions same;
       same.dataPath = "C:\\profile";
       auto v = open(std::move(same));
       ASSERT_TRUE(v);
       // Still one: the host took the prepared environment and did not make a second.
       EXPECT_EQ(f.environments, 1);
       EXPECT_EQ(f.userDataFolder, L"C:\\profile");
       v->Navigate("https://service.test/");
       ASSERT_TRUE(pumpUntilLogged(f, "navigate https://service.test/"));

       // The folder matches but the scheme does not, because the host below asks for none. The
       // unused environment brings the count to 2 and the host's own to 3.
       PrepareHostWhile("C:\\profile", "other", [] {});
       HostOptions otherScheme;
       otherScheme.dataPath = "C:\\profile";
       ASSERT_TRUE(open(std::move(otherScheme)));
       EXPECT_EQ(f.environments, 3) << "one started ahead for another scheme, one made by the host";

       // The failure is set before the preparation, which has nobody to report it to; it only
       // comes to light when a host over the same folder is made.
       f.environmentResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
       PrepareHostWhile("C:\\profile", "", [] {});
       auto missing = WebView::NewWithOptions({.dataPath = "C:\\profile"});
       ASSERT_FALSE(missing);
       EXPECT_EQ(missing.error().Reason(), kNoRuntimeReason) << "the host tells what went wrong ahead";
     }},
    {"a browser that cannot be made fails the window, telling a missing runtime apart",
     [](FakeWebView2& f) {
       f.environmentResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
       auto missing = WebView::NewWithOptions({});
       ASSERT_FALSE(missing);
       EXPECT_EQ(missing.error().Reason(), kNoRuntimeReason);
       // Any other failure has to keep its own code in the message, written in hexadecimal: access
       // denied is 0x80070005.
       f.environmentResult = E_ACCESSDENIED;
       auto other = WebView::NewWithOptions({});
       ASSERT_FALSE(other);
       EXPECT_NE(other.error().Reason(), kNoRuntimeReason);
       EXPECT_NE(other.error().Message().find("0x80070005"), std::string::npos) << other.error().Message();
     }},
};

TEST(FakeWebView2Host, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeWebView2& f = FakeWebView2::Install();
    c.run(f);
    // Reached even when a case gave up at an ASSERT, since that returns from the case's lambda
    // only. The next case then starts with its own Install.
    FakeWebView2::Uninstall();
  }
}

// Wine has no WebView2 runtime: the real loader beside the tests finds none. A loader that is
// missing, is no DLL or lacks the entry point means damaged program files instead.
TEST(RealWebView2Loader, TellsAMissingRuntimeFromADamagedLoader) {
  // Clears the creation function set for tests, so that hosts made below go through the loader
  // whose path each case sets.
  win::SetCreateEnvironmentForTests(nullptr);
  test::TempDir dir;
  {
    std::FILE* f = _wfopen((dir.Path() / "WebView2Loader.dll").c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a program library", f);
    // Closed before the cases run, so that the text is on disk and the file is not held open when
    // the host tries to load it.
    std::fclose(f);
  }
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const struct {
    const char* name;
    std::filesystem::path loader;  // empty: the one beside the program
    std::string_view reason;
  } cases[] = {
      {"the loader beside the program, no runtime", {}, kNoRuntimeReason},
      {"no loader", dir.Path() / "gone" / "WebView2Loader.dll", win::kLoaderDamagedReason},
      {"a file that is no library", dir.Path() / "WebView2Loader.dll", win::kLoaderDamagedReason},
      {"a library without the loader's entry point", std::filesystem::path(system) / "version.dll",
       win::kLoaderDamagedReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::SetLoaderPathForTests(c.loader);
    HostOptions o;
    o.window.hidden = true;
    auto made = WebView::NewWithOptions(std::move(o));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Reason(), c.reason) << made.error().Detail();
    // A damaged loader also has a fixed text to show, which is the same for all three ways it can
    // be damaged.
    if (c.reason == win::kLoaderDamagedReason) EXPECT_EQ(made.error().Message(), win::kLoaderDamagedText);
  }
  // The empty path stands for the loader beside the program. The setting outlives this test, so it
  // is put back for whatever runs later in the process.
  win::SetLoaderPathForTests({});
}

}  // namespace
}  // namespace kestrova::webview

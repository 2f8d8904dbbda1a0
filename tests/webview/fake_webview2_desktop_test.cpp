// The Windows desktop framework over a fake WebView2 browser (Wine has no WebView2 runtime):
// every command from another thread, the dialogs closed by the user, the clipboard, the
// single-instance signal and the hooks' order, all in one process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/windows/wide.h"
#include "support/eventually.h"
#include "support/fake_webview2.h"
#include "support/temp_dir.h"
#include "platform/windows_list.h"
#include "webview/desktop.h"
#include "webview/windows/embedder.h"

namespace kestrova::webview {
namespace {

// A state map's text with quotes, backslashes, Cyrillic, the two line separators and a lone
// surrogate, as JsLiteral encodes them.
constexpr const char* kStateText =
    R"({"network":"online","name":"\u0418\u0432 \"q\" \\ </script>","lines":"a\u2028b\u2029c","lone":"x\ud800y"})";

using test::FakeWebView2;

std::string classOf(HWND w) {
  wchar_t name[128] = {};
  const int n = ::GetClassNameW(w, name, 128);
  return core::Utf8FromWide({name, static_cast<std::size_t>(n > 0 ? n : 0)});
}

// A user who closes every dialog of this process (the common dialogs' class) with its close
// button, from a thread of their own, until stopped; or acts on it as `act` says.
class CancellingUser {
 public:
  explicit CancellingUser(std::function<void(HWND dialog)> act = [](HWND d) { ::PostMessageW(d, WM_CLOSE, 0, 0); })
      : act_(std::move(act)), thread_([this] {
          while (!stop_) {
            ::EnumWindows(
                [](HWND w, LPARAM self) -> BOOL {
                  DWORD pid = 0;
                  ::GetWindowThreadProcessId(w, &pid);
                  auto* user = reinterpret_cast<CancellingUser*>(self);
                  if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w) && classOf(w) == "#32770" &&
                      w != user->last_) {
                    user->last_ = w;
                    user->act_(w);
                    ++user->cancelled_;
                  }
                  return TRUE;
                },
                reinterpret_cast<LPARAM>(this));
            // Polls for a window of another thread, which sends no notice of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~CancellingUser() {
    stop_ = true;
    thread_.join();
  }
  int Cancelled() const { return cancelled_; }

 private:
  std::function<void(HWND)> act_;
  HWND last_ = nullptr;  // acted on already: a posted answer takes a moment
  std::atomic<bool> stop_{false};
  std::atomic<int> cancelled_{0};
  std::thread thread_;
};

// Presses the box's first button ("Повторить"): the task dialog's button 100 or, without it, the
// message box's Yes.
void pressFirstButton(HWND dialog) {
  HWND button = ::GetDlgItem(dialog, 100);
  if (!button) button = ::GetDlgItem(dialog, IDYES);
  if (button) ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// The text of the box: its static controls, joined.
std::string dialogText(HWND dialog) {
  std::string text;
  ::EnumChildWindows(
      dialog,
      [](HWND c, LPARAM out) -> BOOL {
        wchar_t t[512] = {};
        if (::GetWindowTextW(c, t, 512) > 0) *reinterpret_cast<std::string*>(out) += core::Utf8FromWide(t) + "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

// This process's main window, visible or not.
HWND mainWindow() {
  HWND found = nullptr;
  ::EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        if (pid == ::GetCurrentProcessId() && classOf(w) == platform::kMainWindowClass) *reinterpret_cast<HWND*>(out) = w;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring clipboardText() {
  std::wstring text;
  if (!::OpenClipboard(nullptr)) return text;
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT))
    if (const auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
      text = p;
      ::GlobalUnlock(h);
    }
  ::CloseClipboard();
  return text;
}

class FakeWebView2Desktop : public testing::Test {
 protected:
  void SetUp() override { fake = &FakeWebView2::Install(); }
  void TearDown() override { FakeWebView2::Uninstall(); }

  DesktopOptions options() {
    DesktopOptions o;
    o.title = "Kestrova";
    o.width = 900;
    o.height = 700;
    o.minWidth = 640;
    o.minHeight = 480;
    o.startHidden = true;
    o.dataPath = dir / "Main";
    o.pageLoadLimit = {};  // the cases that wait for it set it
    return o;
  }

  test::TempDir dir;
  FakeWebView2* fake = nullptr;
};

TEST_F(FakeWebView2Desktop, EveryCommandFromAnotherThreadAndTheHooksInOrder) {
  Bindings bound;
  ASSERT_TRUE(bound.Bind("Twice", [](int x) { return 2 * x; }));
  std::vector<std::string> order;  // window thread
  std::atomic<int> asked = 0;
  std::thread worker;
  std::atomic<bool> done = false;
  Desktop* self = nullptr;
  struct Seen {
    std::optional<Rect> sized, moved;
    bool maximisedHidden = false, unmaximised = true, minimised = false, unminimised = true;
    bool fullScreen = false, leftFullScreen = true, visible = false, posted = false, keptOpen = false;
    std::vector<Screen> screens;
    std::optional<Screen> screen;
    platform::WindowHandle id = 0;
    std::wstring clipboard;
  } seen;
  auto o = options();
  o.bound = &bound;
  // As the page does once the navigation has come: calls of the bound object (State first, after
  // which state pushes reach the page), then the notice that it has loaded.
  o.onStartup = [&](Context) {
    order.push_back("startup");
    self->Post([&] {
      fake->PostJson(R"({"channel":"kestrova","text":"{\"id\":6,\"name\":\"State\",\"args\":[]}"})");
      fake->PostJson(R"({"channel":"kestrova","text":"{\"id\":7,\"name\":\"Twice\",\"args\":[21]}"})");
      fake->PostJson(R"({"channel":"kestrovaLoaded","text":""})");
    });
  };
  o.onPageLoaded = [&] {
    order.push_back("loaded");
    worker = std::thread([&] {
      Desktop& d = *self;
      HWND w = nullptr;
      d.SetSize(800, 600);
      d.SetMinSize(640, 480);
      d.SetPosition(10, 20);
      seen.moved = d.Bounds();
      d.Centre();
      seen.sized = d.Bounds();
      seen.id = d.NativeId();
      w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(seen.id));
      d.Maximise();  // hidden: maximised when shown
      seen.maximisedHidden = d.IsMaximised() && !::IsWindowVisible(w);
      d.Unmaximise();
      seen.unmaximised = d.IsMaximised();
      d.Show();
      d.SetFrameTheme(true);
      seen.visible = test::Eventually([&] { return ::IsWindowVisible(w) != FALSE; });
      d.Minimise();
      seen.minimised = d.IsMinimised();
      d.Unminimise();
      seen.unminimised = d.IsMinimised();
      d.EnterFullScreen();
      seen.fullScreen = d.IsFullScreen();
      d.LeaveFullScreen();
      seen.leftFullScreen = d.IsFullScreen();
      seen.screens = d.Screens();
      seen.screen = d.WindowScreen();
      d.WriteClipboard("Снимок №5 — Иванов");
      std::atomic<bool> posted = false;
      d.Post([&] { posted = ::GetCurrentThreadId() == ::GetWindowThreadProcessId(w, nullptr); });
      d.Emit("state", EventPayload::Encoded(kStateText));
      seen.posted = test::Eventually([&] { return posted.load(); });
      seen.clipboard = clipboardText();
      // The close button asks the hook, which keeps the window here; Quit does not ask.
      ::PostMessageW(w, WM_CLOSE, 0, 0);
      seen.keptOpen = test::Eventually([&] { return asked == 1; }) && ::IsWindow(w);
      d.Quit();
      done = true;
    });
  };
  o.onBeforeClose = [&] {
    order.push_back("before-close");
    ++asked;
    return true;  // keeps the window open
  };
  o.onShutdown = [&] { order.push_back("shutdown"); };
  Desktop desktop(std::move(o));
  self = &desktop;
  ASSERT_TRUE(desktop.Run());
  worker.join();
  ASSERT_TRUE(done);

  EXPECT_EQ(order, (std::vector<std::string>{"startup", "loaded", "before-close", "shutdown"}));
  bool answered = false;
  for (const auto& l : fake->log)
    if (l.find("eval ") == 0 && l.find(R"(reply({"id":7,"result":42}))") != std::string::npos) answered = true;
  EXPECT_TRUE(answered);
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(), "navigate kestrova://app/"), fake->log.end());
  // The state push carries its text as it is, numbered: one call with one JSON text.
  EXPECT_NE(std::find(fake->log.begin(), fake->log.end(),
                      "eval window.__kestrovaBridge.state({\"serial\":1,\"map\":" + std::string(kStateText) + "})"),
            fake->log.end());
  EXPECT_NE(seen.id, 0u);
  ASSERT_TRUE(seen.moved && seen.sized);
  EXPECT_EQ(seen.moved->x, 10);
  EXPECT_EQ(seen.moved->y, 20);
  // Wine's desktop is at 96 DPI: the page's size in units is its size in pixels.
  EXPECT_EQ(seen.sized->width, 800);
  EXPECT_EQ(seen.sized->height, 600);
  EXPECT_TRUE(seen.maximisedHidden);
  EXPECT_FALSE(seen.unmaximised);
  EXPECT_TRUE(seen.visible);
  EXPECT_TRUE(seen.minimised);
  EXPECT_FALSE(seen.unminimised);
  EXPECT_TRUE(seen.fullScreen);
  EXPECT_FALSE(seen.leftFullScreen);
  ASSERT_FALSE(seen.screens.empty());
  EXPECT_EQ(seen.screens[0].dpi, 96);
  EXPECT_EQ(seen.screens[0].pixelWidth, seen.screens[0].bounds.width);
  ASSERT_TRUE(seen.screen);
  EXPECT_GT(seen.screen->workArea.width, 0);
  EXPECT_TRUE(seen.posted);
  EXPECT_EQ(seen.clipboard, core::WideFromUtf8("Снимок №5 — Иванов"));
  EXPECT_TRUE(seen.keptOpen);
  // Centred on the work area of its monitor.
  const Rect& a = seen.screen->workArea;
  EXPECT_NEAR(seen.sized->x + seen.sized->width / 2, a.x + a.width / 2, 40);
}

// The fake's renderer fails twice: the page is navigated to again, then to the failure page,
// whose restart message brings it back. Meanwhile the page cannot answer a prompt, and the start
// work of the page-loaded hook runs once.
TEST_F(FakeWebView2Desktop, AFailedPageIsReloadedOnceThenTheFailurePageRestartsIt) {
  constexpr const char* kLoaded = R"({"channel":"kestrovaLoaded","text":""})";
  int loaded = 0;
  std::vector<bool> answers;
  std::string failurePage;
  Desktop* self = nullptr;
  const auto navigations = [&](const std::string& uri) {
    return std::count(fake->log.begin(), fake->log.end(), "navigate " + uri);
  };
  auto o = options();
  o.onStartup = [&](Context) { self->Post([&] { fake->PostJson(kLoaded); }); };
  o.onPageLoaded = [&] {
    if (++loaded > 1) return;
    self->Post([&] {
      Desktop& d = *self;
      answers.push_back(d.PageAnswers());
      fake->FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
      answers.push_back(d.PageAnswers());
      EXPECT_TRUE(FakeWebView2::PumpUntil([&] { return navigations("kestrova://app/") == 2; })) << "reloaded";
      fake->PostJson(kLoaded);  // the reloaded page speaks
      answers.push_back(d.PageAnswers());
      fake->FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
      EXPECT_TRUE(FakeWebView2::PumpUntil([&] { return navigations("kestrova://failed/") == 1; }));
      auto page = fake->Request("kestrova://failed/");
      EXPECT_EQ(page.status, 200);
      failurePage = page.body;
      fake->PostJson(kLoaded);  // the failure page's own notice counts for nothing
      answers.push_back(d.PageAnswers());
      fake->PostJson(R"({"channel":"kestrovaRestart","text":""})");
      EXPECT_TRUE(FakeWebView2::PumpUntil([&] { return navigations("kestrova://app/") == 3; })) << "restarted";
      fake->PostJson(kLoaded);
      answers.push_back(d.PageAnswers());
      d.Quit();
    });
  };
  Desktop desktop(std::move(o));
  self = &desktop;
  ASSERT_TRUE(desktop.Run());
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(answers, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_NE(failurePage.find("Перезапустить"), std::string::npos) << failurePage;
  EXPECT_NE(failurePage.find("kestrovaRestart"), std::string::npos);
}

// A hang is not a crash: the page is left to come back, and only a close meanwhile is the
// program's to decide.
TEST_F(FakeWebView2Desktop, AHungPageIsNotReloadedButCannotAnswer) {
  Desktop* self = nullptr;
  std::vector<bool> answers;
  auto o = options();
  o.onStartup = [&](Context) {
    self->Post([&] {
      fake->FailProcess(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
      answers.push_back(self->PageAnswers());
      fake->PostJson(R"({"channel":"kestrovaLoaded","text":""})");  // it answers again
      answers.push_back(self->PageAnswers());
      self->Quit();
    });
  };
  Desktop desktop(std::move(o));
  self = &desktop;
  ASSERT_TRUE(desktop.Run());
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_LE(std::count(fake->log.begin(), fake->log.end(), "navigate kestrova://app/"), 1) << "no reload";
}

TEST_F(FakeWebView2Desktop, DialogsClosedByTheUserAnswerNothing) {
  std::thread worker;
  Desktop* self = nullptr;
  struct {
    std::optional<std::filesystem::path> file, saved, folder;
    std::vector<std::filesystem::path> files;
    std::string button = "unset";
    int cancelled = 0;
  } seen;
  auto o = options();
  o.onStartup = [&](Context) {
    worker = std::thread([&] {
      Desktop& d = *self;
      {
        CancellingUser user;
        seen.file = d.OpenFile({.title = "Выберите файл", .folder = dir.Path()});
        seen.saved = d.SaveFile({.title = "Сохранить", .folder = dir.Path(), .fileName = "Отчёт.pdf",
                                 .filters = {{"PDF", {"*.pdf"}}}});
        seen.folder = d.OpenFolder({.title = "Папка", .folder = dir.Path()});
        seen.button = d.ShowMessage({.kind = MessageKind::Question, .title = "Kestrova", .message = "Закрыть?",
                                     .buttons = {"Да", "Нет"}});
        seen.files = d.OpenFiles({.title = "Выберите файлы", .filters = {{"Изображения", {"*.png", "*.jpg"}}}});
        seen.cancelled = user.Cancelled();
      }
      d.Quit();
    });
  };
  Desktop desktop(std::move(o));
  self = &desktop;
  ASSERT_TRUE(desktop.Run());
  worker.join();
  EXPECT_FALSE(seen.file);
  EXPECT_TRUE(seen.files.empty());
  EXPECT_FALSE(seen.saved);
  EXPECT_FALSE(seen.folder);
  EXPECT_EQ(seen.button, "");
  EXPECT_GE(seen.cancelled, 5);
}

TEST_F(FakeWebView2Desktop, ASecondStartSignalsTheFirstAndReturns) {
  const std::string id = "test-" + std::to_string(::GetCurrentProcessId());
  std::atomic<int> signalled = 0;
  std::thread second;
  Desktop* self = nullptr;
  bool secondRan = false, secondMadeNoWindow = false;
  auto o = options();
  o.singleInstanceId = id;
  o.onSecondInstance = [&] {
    ++signalled;
    self->Quit();
  };
  o.onStartup = [&](Context) {
    second = std::thread([&] {
      DesktopOptions again;
      again.singleInstanceId = id;
      again.onStartup = [&](Context) { secondMadeNoWindow = false; };
      secondMadeNoWindow = true;
      Desktop d(std::move(again));
      secondRan = static_cast<bool>(d.Run());
    });
  };
  Desktop desktop(std::move(o));
  self = &desktop;
  ASSERT_TRUE(desktop.Run());
  second.join();
  EXPECT_TRUE(secondRan);
  EXPECT_TRUE(secondMadeNoWindow);
  EXPECT_EQ(signalled, 1);
}

}  // namespace
}  // namespace kestrova::webview

namespace kestrova::webview {
namespace {

// Each way the browser can fail to come tells the user what it is: the runtime to install,
// program files to reinstall, or the failure's code.
TEST_F(FakeWebView2Desktop, AWindowThatCannotBeMadeSaysWhy) {
  const struct {
    const char* name;
    HRESULT environment;
    bool damagedLoader;
    const char* text;
  } cases[] = {
      {"no runtime", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false,
       "Не удалось открыть окно Kestrova. Установите Microsoft Edge WebView2 Runtime и запустите программу снова"},
      {"another failure", E_ACCESSDENIED, false, "Не удалось открыть WebView2: среда браузера (код 0x80070005)"},
      {"no loader beside the program", S_OK, true, "Файлы программы повреждены. Переустановите Kestrova."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = &FakeWebView2::Install();
    fake->environmentResult = c.environment;
    if (c.damagedLoader) {
      win::SetCreateEnvironmentForTests(nullptr);
      win::SetLoaderPathForTests(dir / "gone" / "WebView2Loader.dll");
    }
    bool started = false;
    auto o = options();
    o.singleInstanceId = "test-fails-" + std::to_string(::GetCurrentProcessId());
    o.onStartup = [&](Context) { started = true; };
    Desktop desktop(std::move(o));
    auto ran = desktop.Run();
    win::SetLoaderPathForTests({});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Message(), c.text);
    EXPECT_FALSE(started);
  }
}

// The page never says it has loaded: the window comes up with the error, a retry navigates
// again, and closing the box ends the run, so that the next start opens its own window instead
// of handing over to an invisible one.
TEST_F(FakeWebView2Desktop, APageThatNeverLoadsShowsTheErrorAndASecondStartOpensAWindow) {
  const std::string id = "test-late-" + std::to_string(::GetCurrentProcessId());
  std::atomic<int> boxes = 0;
  std::atomic<bool> shownWithBox = false;
  std::string text;
  std::mutex textMu;
  int loaded = 0;
  {
    CancellingUser user([&](HWND d) {
      shownWithBox = ::IsWindowVisible(mainWindow()) != FALSE;
      {
        std::lock_guard lock(textMu);
        text = dialogText(d);
      }
      if (++boxes == 1)
        pressFirstButton(d);
      else
        ::PostMessageW(d, WM_CLOSE, 0, 0);
    });
    auto o = options();
    o.singleInstanceId = id;
    o.pageLoadLimit = std::chrono::milliseconds(100);
    o.onPageLoaded = [&] { ++loaded; };
    Desktop desktop(std::move(o));
    ASSERT_TRUE(desktop.Run());
  }
  EXPECT_EQ(boxes, 2);
  EXPECT_TRUE(shownWithBox);
  EXPECT_NE(text.find(std::string(kPageLateText)), std::string::npos) << text;
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "navigate kestrova://app/"), 2) << "the retry loads again";
  EXPECT_EQ(loaded, 0);

  fake = &FakeWebView2::Install();
  bool secondStarted = false;
  Desktop* second = nullptr;
  auto o = options();
  o.singleInstanceId = id;
  o.onStartup = [&](Context) {
    secondStarted = true;
    second->Post([&] { fake->PostJson(R"({"channel":"kestrovaLoaded","text":""})"); });
  };
  o.onPageLoaded = [&] {
    ++loaded;
    second->Quit();
  };
  Desktop desktop(std::move(o));
  second = &desktop;
  ASSERT_TRUE(desktop.Run());
  EXPECT_TRUE(secondStarted) << "the second start made its own window";
  EXPECT_EQ(loaded, 1);
}

}  // namespace
}  // namespace kestrova::webview

// The online window process: the checks of its request file (in this process, before any
// window), and the window itself started for real by the launch under the test desktop: its
// title, the close protocol, the record dropped when it ends, and the focus hand-over.
#include "core/paths.h"
#include "app/online/window.h"

#include <gtest/gtest.h>

#include <fstream>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Status
#undef None
#undef Bool

#include <cstdlib>
#include <thread>

#include "app/online/launch.h"
#include "core/crypto.h"
#include "core/files.h"
#include "platform/online_focus.h"
#include "platform/process.h"
#include "platform/windows_list.h"
#include "app/app_fixture.h"
#include "support/eventually.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the user reads, spelled out here so that a changed text fails these tests.
constexpr const char* kBadRequest = "Недопустимый запрос окна";
constexpr const char* kBadAddress = "Недопустимый адрес рабочего стола";

TEST(OnlineWindowSize, Table) {
  struct Case {
    int cx, cy;
    windowSize expected;
  };
  const Case cases[] = {
      {1280, 800, {1240, 720}}, {1920, 1080, {1280, 900}}, {1319, 979, {1279, 899}},
      {1320, 980, {1280, 900}}, {81, 121, {41, 41}},       {80, 120, {1280, 900}},
      {0, 0, {1280, 900}},
  };
  for (const auto& c : cases) EXPECT_EQ(onlineWindowSize(c.cx, c.cy), c.expected) << c.cx << "x" << c.cy;
}

TEST(OnlineWindowKeys, OnlyPlainF11TogglesFullScreen) {
  EXPECT_TRUE(togglesFullscreen(122, false));
  EXPECT_FALSE(togglesFullscreen(122, true));   // Shift+F11 and the like go to the page
  EXPECT_FALSE(togglesFullscreen(121, false));  // F10
  EXPECT_FALSE(togglesFullscreen(0xffc8, false));  // GTK's own value of F11 is not a key code
}

class OnlineWindowRequest : public ::testing::Test {
 protected:
  fs::path write(const Json& request, const std::string& name = "online-" + core::RandomID() + ".json") {
    const fs::path file = config / name;
    EXPECT_TRUE(core::AtomicWrite(file, request.dump()));
    return file;
  }
  Json request(const std::string& owner = "doctor-17") const {
    return Json{{"url", "https://svc.test/start?ticket=abc"}, {"profile", (config / "Online" / owner).string()}};
  }
  onlineSaveConfig save(const std::string& owner = "doctor-17") const {
    return {"token", owner, 42, (dir / "data").string(), (dir / "data" / "Patients" / owner / core::PathFromUtf8("КТ_42")).string()};
  }
  std::string refusal(const fs::path& file) {
    auto st = runOnlineWindow(file, options);
    EXPECT_FALSE(st) << file;
    return st ? std::string() : st.error().Message();
  }

  test::TempDir dir;
  fs::path config = dir / "config";
  OnlineWindowOptions options{.configDir = config, .serviceOrigin = "https://svc.test", .serviceCA = {}};
};

// A file that is not recognised as a request stays where it is; a recognised request that is
// refused is removed, since nothing would ever read it again.
TEST_F(OnlineWindowRequest, RefusedRequestsGoOnlyWhenRecognised) {
  struct Case {
    const char* name;
    fs::path file;
    const char* text;
    bool recognised = true;
  };
  Json badUrl = request();
  badUrl["url"] = "https://evil.test/start?ticket=abc";
  Json badParent = request();
  badParent["profile"] = (config / "Other" / "doctor-17").string();
  Json badSave = request();
  badSave["save"] = ToJson(save());
  badSave["save"]["directory"] = (dir / "elsewhere").string();
  Json otherOwner = request();
  otherOwner["save"] = ToJson(save("clinic-5"));
  Json noProfile = request();
  noProfile.erase("profile");
  fs::create_directories(config / "sub");
  const std::string upper = "online-" + std::string(32, 'A') + ".json";
  const Case cases[] = {
      {"upper-case name", write(request(), upper), kBadRequest, false},
      {"other name", write(request(), "request.json"), kBadRequest, false},
      {"in a subfolder", write(request(), "sub/online-" + core::RandomID() + ".json"), kBadRequest, false},
      {"foreign address", write(badUrl), kBadAddress},
      {"profile elsewhere", write(badParent), kBadAddress},
      {"profile of no account", write(request("admin-1")), kBadAddress},
      {"no profile", write(noProfile), kBadAddress},
      {"save of another owner", write(otherOwner), "Неверный владелец сохранения"},
      {"save folder outside", write(badSave), "Недопустимая папка сохранения"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.file), c.text) << c.name;
    EXPECT_EQ(fs::exists(c.file), !c.recognised) << c.name;
  }
  EXPECT_FALSE(refusal(config / ("online-" + core::RandomID() + ".json")).empty());  // missing file
}

// Launches against the fake service with the window process of this build.
class OnlineWindowProcess : public test::ServiceAppTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    service.AddSampleData();
    ASSERT_TRUE(startApp(idleOptions()));
    app->startup(Context::Background(), [this](const std::string& name, const Json&) {
      if (name == "state") ++states;
    });
    fs::create_directories(data);
    const auto t = test::RestoreSession(app->Api(), service, "doctor-17");
    // A local CT of the file, beside which the viewing may be saved.
    core::Study ct;
    ct.owner = "doctor-17";
    ct.fileId = 5001;
    ct.key = "ct-5001";
    ct.path = core::Utf8Of(data / "local");
    ct.dcm = core::Utf8Of(data / "local" / "CT" / "a.dcm");
    fs::create_directories(data / "local" / "CT");
    std::ofstream(ct.dcm) << "DICM";
    ASSERT_TRUE(app->Store().Update([&](core::Library& l) {
      l.settings.dataDir = data.string();
      l.account = t.account;
      l.studies.push_back(ct);
      return Ok();
    }));
    {
      std::lock_guard lock(app->mu);
      app->network = "online";
    }
    app->onlineLaunchOptions = {.program = test::BinPath("kestrova-online-window"),
                                .programArgs = {"--config", config.string(), "--origin", service.Origin(), "--ca",
                                                service.CAPath().string()}};
  }
  void TearDown() override {
    for (const auto& r : app ? app->Store().Snapshot().online : std::vector<core::Running>{})
      (void)platform::EndProcessTree(r.pid, r.created);
    ServiceAppTest::TearDown();
  }

  // Launches and waits for the window; the record of the started process.
  core::Running launch() {
    const Json r = replyJson(StartOnline(*app, 5001, "0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["data"], (Json{{"open", true}, {"fileId", 5001}, {"recordId", 1001}}));
    const auto online = app->Store().Snapshot().online;
    EXPECT_EQ(online.size(), 1u);
    if (online.empty()) return {};
    window = waitWindow(online[0].pid, kOnlineWindowTitle);
    return online[0];
  }
  platform::WindowHandle waitWindow(std::uint32_t pid, const std::string& title) {
    platform::WindowHandle found = 0;
    EXPECT_TRUE(test::Eventually([&] {
      auto windows = platform::ProcessWindows(pid);
      if (!windows) return false;
      for (const auto& w : *windows)
        if (w.title == title && w.visible) found = w.handle;
      return found != 0;
    }, 20s)) << title;
    return found;
  }
  bool ended(const core::Running& r) { return !platform::Alive(r.pid, r.created); }

  fs::path config = dir / "config";
  fs::path data = dir / "data";
  std::atomic<int> states{0};
  platform::WindowHandle window = 0;
};

TEST_F(OnlineWindowProcess, WindowWithoutSaveClosesAtOnceAndItsRecordGoes) {
  service.SetReply("POST", "/launch",
                   {{"url", "https://" + service.HostPort() + "/start?ticket=" + core::RandomID() + ".s&file_id=5001"},
                    {"saveToken", ""},
                    {"record", {{"id", 1001}}}});
  const core::Running r = launch();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(r.onlineOwner, "doctor-17");
  EXPECT_EQ(r.onlineFile, 5001);
  EXPECT_EQ(r.onlineRecord, 1001);
  EXPECT_EQ(r.onlineEntry.size(), 32u);
  EXPECT_TRUE(test::Eventually([&] {
    for (const auto& e : fs::directory_iterator(config))
      if (e.path().filename().string().starts_with("online-")) return false;
    return true;
  })) << "the window process removes its request file";
  EXPECT_TRUE(fs::is_directory(config / "Online" / "doctor-17"));
  EXPECT_TRUE(app->State()["onlineWindowOpen"]);
  // A second launch while it runs.
  EXPECT_EQ(replyJson(StartOnline(*app, 5004, "0123456789abcdef0123456789abcdef"))["reason"], kOnlineWindowOpenReason);

  // The close button: no question, no request to the service.
  ASSERT_TRUE(platform::RequestClose(window));
  EXPECT_TRUE(test::Eventually([&] { return ended(r); }));
  EXPECT_TRUE(test::Eventually([&] { return app->Store().Snapshot().online.empty(); })) << "the watcher drops the record";
  EXPECT_EQ(service.Count("/online-save"), 0u);
  EXPECT_FALSE(app->State()["onlineWindowOpen"]);
}

TEST_F(OnlineWindowProcess, NothingToSaveClosesWithoutAQuestion) {
  service.SetReply("POST", "/online-save", {{"stage", "preparing"}, {"error", ""}});
  const core::Running r = launch();
  ASSERT_NE(window, 0u);
  // The start page, with the ticket of the launch, past the service's test certificate.
  EXPECT_TRUE(test::Eventually([&] {
    for (const auto& q : service.Requests())
      if (q.path == "/start" && q.target.find("&file_id=5001") != std::string::npos) return true;
    return false;
  }, 20s));
  ASSERT_TRUE(closeOnline(*app));
  EXPECT_TRUE(ended(r));
  EXPECT_TRUE(app->Store().Snapshot().online.empty());
  auto asked = service.Requests("/online-save", "POST");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(Json::parse(asked[0].body)["action"], "state");
}

TEST_F(OnlineWindowProcess, SaveQuestionKeepsTheWindowUntilAnswered) {
  const core::Running r = launch();  // the fake says there are changes to save
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(platform::RequestClose(window));
  const platform::WindowHandle question = waitWindow(r.pid, kSaveQuestionTitle);
  ASSERT_NE(question, 0u);
  // While the question is open, further close requests do nothing.
  ASSERT_TRUE(platform::RequestClose(window));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.Count("/online-save"), 1u);
  // Dismissing the question is Cancel: the window stays.
  ASSERT_TRUE(platform::RequestClose(question));
  EXPECT_TRUE(test::Eventually([&] {
    auto windows = platform::ProcessWindows(r.pid);
    if (!windows) return false;
    for (const auto& w : *windows)
      if (w.title == kSaveQuestionTitle && w.visible) return false;
    return true;
  }));
  EXPECT_FALSE(ended(r));
  EXPECT_EQ(app->Store().Snapshot().online.size(), 1u);
  // And closing asks again (once the answer has been taken: until then a close does nothing).
  EXPECT_TRUE(test::Eventually([&] {
    (void)platform::RequestClose(window);
    std::this_thread::sleep_for(100ms);
    return service.Count("/online-save") == 2u;
  }));
  EXPECT_NE(waitWindow(r.pid, kSaveQuestionTitle), 0u);
}

// A bare window of this process standing in for the desktop application's main window.
class ownWindow {
 public:
  ownWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    const unsigned long pid = platform::CurrentProcessId();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("kestrova"), const_cast<char*>("Kestrova")};
    XSetClassHint(display_, window_, &hint);
    XStoreName(display_, window_, "Kestrova");
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~ownWindow() {
    if (display_) XCloseDisplay(display_);
  }
  platform::WindowHandle Handle() const { return window_; }

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
};

TEST_F(OnlineWindowProcess, FocusHandOverBringsTheWindowForward) {
  service.SetReply("POST", "/online-save", {{"stage", "closed"}, {"error", ""}});
  const core::Running r = launch();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(test::Eventually([&] { return platform::OnlineWindow(r.pid, r.created).value_or(0) == window; }))
      << "the ready mark";
  ownWindow main;
  // Tests running beside this one may open windows that take the focus meanwhile; the hand-over
  // then rightly gives up, and is tried again.
  Status st = Fail(Error(""));
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(test::Eventually([&] {
      return platform::FocusWindow(main.Handle()) && platform::ActiveWindow().value_or(0) == main.Handle();
    }));
    st = platform::FocusOnlineWindowFrom(Context::Background(), main.Handle(), r.pid, r.created);
    if (st || st.error().Message() != platform::kOnlineFocusElsewhereText) break;
  }
  EXPECT_TRUE(st) << st.error().Detail();

  // From a window that is not ours, nothing is asked.
  EXPECT_EQ(platform::FocusOnlineWindowFrom(Context::Background(), window, r.pid, r.created).error().Message(),
            "Окно не принадлежит приложению");
  // Once the process has ended.
  ASSERT_TRUE(closeOnline(*app));
  EXPECT_EQ(platform::FocusOnlineWindowFrom(Context::Background(), main.Handle(), r.pid, r.created).error().Message(),
            "Окно онлайн-просмотра уже закрыто");
}

}  // namespace
}  // namespace kestrova

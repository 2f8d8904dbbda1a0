#include "webview/desktop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "support/temp_dir.h"
#include "webview/gtk_loop.h"
#include "webview/js_literal.h"
#include "webview/page_assets.h"

namespace kestrova::webview {
namespace {

using test::EvalJs;
using test::SpinUntil;
using test::WaitJs;

// Runs a hidden main window over the embedded page and calls `checks` on the GTK thread once
// the page has loaded; the window is then quit.
class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bound_.Bind("Echo", [](Json v) { return v; }));
    ASSERT_TRUE(bound_.Bind("Twice", [](int x) { return 2 * x; }));
  }

  DesktopOptions options() {
    DesktopOptions o;
    o.title = "Kestrova";
    o.startHidden = true;
    o.dataPath = dir_ / "Main";
    o.bound = &bound_;
    o.fallback = [this](const SchemeRequest& r) {
      std::lock_guard lock(fallbackMu_);
      fallbackPaths_.push_back(r.path);
      return NotFoundResponse();
    };
    return o;
  }

  void run(DesktopOptions o, std::function<void(Desktop&)> checks) {
    auto userLoaded = o.onPageLoaded;
    Desktop* self = nullptr;
    bool once = false;
    o.onPageLoaded = [&] {
      if (userLoaded) userLoaded();
      if (once) return;
      once = true;
      self->Host()->Dispatch([&] {
        checks(*self);
        self->Quit();
      });
    };
    Desktop desktop(std::move(o));
    self = &desktop;
    auto s = desktop.Run();
    ASSERT_TRUE(s) << s.error().Detail();
    ASSERT_TRUE(once) << "the page never loaded";
  }

  // Replaces the page's receiver so that answers and events land in window.__got; frozen, so
  // that the page's own bridge cannot take it back.
  static void capture(Desktop& d) {
    d.Host()->Eval(
        "window.__got=[];Object.defineProperty(window,'__kestrovaBridge',{configurable:false,writable:false,"
        "value:Object.freeze({reply:(m)=>__got.push(['reply',m.id,m.result===undefined?null:m.result,m.error===undefined?null:m.error]),"
        "event:(n,p)=>__got.push(['event',n,p]),state:(p)=>__got.push(['event','state',p.map])})});");
  }

  test::TempDir dir_;
  Bindings bound_;
  std::mutex fallbackMu_;
  std::vector<std::string> fallbackPaths_;  // fallbackMu_
};

// A body that counts what is read of it and, past its first pieces, reads on only once the
// page has had the answer's headers.
class gatedSource final : public core::ByteSource {
 public:
  explicit gatedSource(std::uint64_t size) : size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t n) const override {
    std::unique_lock lock(mu_);
    if (given_ >= kFreePart && !cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; }))
      return Fail(Error("the headers never reached the page"));
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    given_ += n;
    ++reads_;
    maxRead_ = std::max(maxRead_, n);
    std::string piece(n, '\0');
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (offset + i) % 26);
    return piece;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::size_t maxRead() const {
    std::lock_guard lock(mu_);
    return maxRead_;
  }

  static constexpr std::uint64_t kFreePart = 64 * 1024;

 private:
  std::uint64_t size_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::uint64_t given_ = 0;
  mutable int reads_ = 0;
  mutable std::size_t maxRead_ = 0;
  bool open_ = false;
};

TEST_F(DesktopRun, MediaIsAnsweredOffTheWindowsThreadAndStreamedFromItsSource) {
  constexpr std::uint64_t kSize = 3 << 20;
  auto source = std::make_shared<gatedSource>(kSize);
  const auto windowThread = std::this_thread::get_id();
  std::atomic<bool> onWindowThread{false}, seenAbandoned{false};
  auto o = options();
  o.fallback = [&](const SchemeRequest& r) {
    if (std::this_thread::get_id() == windowThread) onWindowThread = true;
    if (r.abandoned && r.abandoned()) seenAbandoned = true;
    SchemeResponse res;
    res.contentType = "application/octet-stream";
    res.source = source;
    res.length = kSize;
    return res;
  };
  run(std::move(o), [&](Desktop& d) {
    d.Host()->Eval(
        "fetch('/local-pdf/stream').then(r=>{window.__head=r.status;return r.arrayBuffer();})"
        ".then(b=>{const v=new Uint8Array(b);window.__body=[v.length,String.fromCharCode(v[0],v[v.length-1])];})");
    EXPECT_EQ(WaitJs(d.Host()->Browser(), "window.__head"), "200");
    source->open();
    // The last byte, 3145727, is 13 letters past "a".
    EXPECT_EQ(WaitJs(d.Host()->Browser(), "window.__body"), R"([3145728,"an"])");
  });
  EXPECT_FALSE(onWindowThread) << "the handler ran on the window's thread";
  EXPECT_FALSE(seenAbandoned) << "a live request counted as abandoned";
  EXPECT_GT(source->reads(), 1);
  EXPECT_LT(source->maxRead(), std::size_t(1) << 20) << "the body was read whole";
}

TEST_F(DesktopRun, PageComesFromTheEmbeddedFiles) {
  auto index = PageFile("index.html");
  ASSERT_TRUE(index) << "frontend/index.html is not embedded";
  std::smatch m;
  std::string html(*index);
  ASSERT_TRUE(std::regex_search(html, m, std::regex("<title>([^<]*)</title>")));
  const std::string title = m[1];
  run(options(), [&](Desktop& d) {
    EXPECT_EQ(EvalJs(d.Host()->Browser(), "location.href"), "\"kestrova://app/\"");
    EXPECT_EQ(EvalJs(d.Host()->Browser(), "document.title"), Json(title).dump());
    d.Host()->Eval(
        "Promise.all([fetch('bridge.js').then(r=>r.status),"
        "fetch('/local-pdf/abc').then(async r=>[r.status,await r.text()])]).then(v=>window.__fetched=v)");
    EXPECT_EQ(WaitJs(d.Host()->Browser(), "window.__fetched"), R"([200,[404,"404 page not found\n"]])");
  });
  EXPECT_NE(std::find(fallbackPaths_.begin(), fallbackPaths_.end(), "/local-pdf/abc"), fallbackPaths_.end());
}

TEST_F(DesktopRun, BridgeCallsAnswerByIdAndEventsArrive) {
  run(options(), [&](Desktop& d) {
    capture(d);
    // Ids far above the page's own calls, which land in the same receiver.
    d.Host()->Eval(R"(
      const post = (m) => window.__kestrovaPost('kestrova', JSON.stringify(m));
      post({id: 1001, name: 'Echo', args: [{"a": "ж\u2028"}]});
      post({id: 1002, name: 'Twice', args: [1, 2]});
      post({id: 1003, name: 'Nobody', args: []});
      post({id: 1004, name: 'Twice', args: [21]});
      window.__kestrovaPost('kestrova', '{broken');
    )");
    auto ours = WaitJs(d.Host()->Browser(),
                       "(()=>{const r=__got.filter(g=>g[0]==='reply'&&g[1]>1000);return r.length>=4?r:null;})()");
    ASSERT_TRUE(ours);
    std::map<int, Json> byId;
    for (const auto& g : Json::parse(*ours)) byId[g[1].get<int>()] = g;
    EXPECT_EQ(byId[1001], Json::parse(R"(["reply",1001,{"a":"ж\u2028"},null])"));
    EXPECT_EQ(byId[1002], Json::parse(R"(["reply",1002,null,"function arguments mismatch"])"));
    EXPECT_EQ(byId[1003][3], "unknown method: Nobody");
    EXPECT_EQ(byId[1004], Json::parse(R"(["reply",1004,42,null])"));

    Json payload = {{"text", "</script>\"'`${x}"}};
    std::thread([&] { d.Emit("state", payload); }).join();
    auto event = WaitJs(d.Host()->Browser(), "__got.find(g=>g[0]==='event')");
    ASSERT_TRUE(event);
    EXPECT_EQ(Json::parse(*event), Json::array({"event", "state", payload}));
  });
}

// A state push reaches the page as the very value that a script read in full by the engine
// gives for the same text: quotes, backslashes, Cyrillic, the two line separators and a lone
// surrogate escape included.
TEST_F(DesktopRun, AStatePushReachesThePageAsTheValueOfItsText) {
  run(options(), [&](Desktop& d) {
    capture(d);
    d.Host()->Eval(R"(window.__kestrovaPost('kestrova', JSON.stringify({id: 1001, name: 'State', args: []}));)");
    ASSERT_TRUE(WaitJs(d.Host()->Browser(), "__got.find(g=>g[0]==='reply'&&g[1]===1001)"));
    const std::string text =
        JsLiteral(Json{{"name", "Иванов \"Иван\" \\ </script>"}, {"lines", "a\u2028b\u2029c"}, {"n", -1.5}});
    const std::string lone = R"({"lone":"x\ud800y\udfff","pair":"\ud83d\ude00"})";
    // The same texts read as a program (the parenthesised comma keeps the engine's full parser).
    d.Host()->Eval("window.__asProgram=[(0," + text + "),(0," + lone + ")];");
    d.Emit("state", EventPayload::Encoded(text));
    d.Emit("disc-state", Json{{"revision", 1}});  // keeps the two pushes apart
    d.Emit("state", EventPayload::Encoded(lone));
    auto same = WaitJs(d.Host()->Browser(),
                       "(()=>{const e=__got.filter(g=>g[0]==='event'&&g[1]==='state').map(g=>g[2]);"
                       "if(e.length<2)return null;"
                       "return [JSON.stringify(e)===JSON.stringify(__asProgram),e[1].lone.charCodeAt(1),"
                       "e[1].lone.charCodeAt(3),e[0].lines.charCodeAt(1)];})()");
    ASSERT_TRUE(same);
    EXPECT_EQ(Json::parse(*same), Json::array({true, 0xD800, 0xDFFF, 0x2028}));
  });
}

// State pushes queued back to back while the window's thread is busy reach the page as the
// newest of them; any other script queued between keeps its place, with the push before it.
TEST_F(DesktopRun, AStatePushGivesWayToTheNextRightBehindIt) {
  run(options(), [&](Desktop& d) {
    capture(d);
    // Pushes go out once the page has asked for the state.
    d.Host()->Eval(R"(window.__kestrovaPost('kestrova', JSON.stringify({id: 1001, name: 'State', args: []}));)");
    ASSERT_TRUE(WaitJs(d.Host()->Browser(), "__got.find(g=>g[0]==='reply'&&g[1]===1001)"));
    // This runs on the window's thread: nothing queued now runs before it returns.
    for (int n = 1; n <= 2; ++n) d.Emit("state", Json{{"n", n}});
    d.Emit("disc-state", Json{{"revision", 7}});
    for (int n = 3; n <= 5; ++n) d.Emit("state", Json{{"n", n}});
    auto events = WaitJs(d.Host()->Browser(),
                         "(()=>{const e=__got.filter(g=>g[0]==='event');"
                         "return e.some(g=>g[2]&&g[2].n===5)?e:null;})()");
    ASSERT_TRUE(events);
    EXPECT_EQ(Json::parse(*events), Json::parse(R"([["event","state",{"n":2}],["event","disc-state",{"revision":7}],
                                                    ["event","state",{"n":5}]])"));
  });
}

// The page's own bridge hands on every push as the whole map it stands for, also one that told
// only what changed; a page that missed a push cannot take the next as a change, asks for the
// whole map and gets it.
TEST_F(DesktopRun, ThePagesBridgeTakesEachPushAsTheWholeMap) {
  const auto entry = [](const std::string& k) { return std::make_shared<const std::string>(JsLiteral(Json{{"k", k}})); };
  const auto listed = [](int n, EntryTexts studies) {
    EventPayload::Lists parts{.rest = Json{{"n", n}, {"studies", nullptr}}, .lists = {}};
    parts.lists.emplace_back("studies", std::move(studies));
    return EventPayload::Listed(std::move(parts));
  };
  run(options(), [&](Desktop& d) {
    // Records what reaches the page's listeners and which pushes told a change; drops the
    // push that comes while __drop is set.
    d.Host()->Eval(R"(window.__maps=[];window.__kinds=[];window.__drop=false;
      import('./bridge.js').then((m)=>{
        m.on('state',(s)=>__maps.push(s));
        const r=window.__kestrovaBridge,take=r.state;
        r.state=(p)=>{__kinds.push('base' in p?'change':'whole');if(window.__drop)window.__drop=false;else take(p);};
        return m.invoke('State');}).catch(()=>{}).then(()=>{window.__asked=true;});)");
    ASSERT_TRUE(WaitJs(d.Host()->Browser(), "window.__asked||null"));
    const auto a = entry("a"), b = entry("b"), c = entry("c");
    const EventPayload maps[] = {listed(1, {a, b, c}), listed(2, {a, entry("b2"), c, entry("new")}),
                                 listed(3, {c, a}), listed(4, {a, entry("c2")})};
    const auto waitFor = [&](const char* what, int count) {
      return WaitJs(d.Host()->Browser(), fmt::format("window.{0}.length>={1}?window.{0}:null", what, count));
    };
    d.Emit("state", maps[0]);
    ASSERT_TRUE(waitFor("__maps", 1));
    d.Emit("state", maps[1]);
    ASSERT_TRUE(waitFor("__maps", 2));
    d.Host()->Eval("window.__drop=true;");
    d.Emit("state", maps[2]);
    ASSERT_TRUE(waitFor("__kinds", 3));
    d.Emit("state", maps[3]);
    auto seen = waitFor("__maps", 3);
    ASSERT_TRUE(seen);
    EXPECT_EQ(Json::parse(*seen), Json::array({maps[0].Value(), maps[1].Value(), maps[3].Value()}));
    EXPECT_EQ(Json::parse(*waitFor("__kinds", 5)), Json::parse(R"(["whole","change","change","change","whole"])"));
  });
}

TEST_F(DesktopRun, HooksRunInOrderAndTheCloseHookMayVeto) {
  std::vector<std::string> order;
  Context startup = Context::Background();
  int asked = 0;
  auto o = options();
  o.onStartup = [&](Context c) {
    startup = c;
    order.push_back("startup");
  };
  o.onPageLoaded = [&] { order.push_back("loaded"); };
  o.onBeforeClose = [&] {
    ++asked;
    return true;  // keep
  };
  o.onShutdown = [&] { order.push_back("shutdown"); };
  run(std::move(o), [&](Desktop& d) {
    EXPECT_FALSE(startup.Done());
    d.Host()->Destroy();
    ASSERT_TRUE(SpinUntil([&] { return asked == 1; }));
    EXPECT_FALSE(d.Host()->Closed());
    EXPECT_EQ(order, (std::vector<std::string>{"startup", "loaded"}));
  });
  // Quit bypasses the hook.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"startup", "loaded", "shutdown"}));
  EXPECT_TRUE(startup.Done());
}

namespace {

std::string uriOf(Desktop& d) {
  const char* uri = webkit_web_view_get_uri(static_cast<WebKitWebView*>(d.Host()->Browser()));
  return uri ? uri : "";
}

// A key press as the window gets it from the keyboard.
void pressKey(Desktop& d, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GtkWidget* window = GTK_WIDGET(d.Host()->Window());
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.send_event = FALSE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.state = state;
    e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
}

}  // namespace

// A killed web process is real here. The first failure reloads the page; the second shows the
// failure page, whose button restarts the page; meanwhile the page cannot answer, and the
// start work of the page-loaded hook is never done again.
TEST_F(DesktopRun, AFailedPageIsReloadedOnceThenTheFailurePageRestartsIt) {
  int loaded = 0;
  auto o = options();
  o.onPageLoaded = [&] { ++loaded; };
  run(std::move(o), [&](Desktop& d) {
    auto* view = static_cast<WebKitWebView*>(d.Host()->Browser());
    EXPECT_TRUE(d.PageAnswers());
    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(SpinUntil([&] { return !d.PageAnswers(); }));
    ASSERT_TRUE(SpinUntil([&] { return d.PageAnswers(); }, std::chrono::seconds(30))) << "the page is back";
    EXPECT_EQ(uriOf(d), kPageOrigin);

    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(SpinUntil([&] { return uriOf(d).starts_with(kFailedPage); }, std::chrono::seconds(30)));
    auto text = WaitJs(view, "document.getElementById('restart') && document.body.innerText");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Страница программы перестала работать"), std::string::npos) << *text;
    EXPECT_NE(text->find("Перезапустить"), std::string::npos) << *text;
    EXPECT_FALSE(d.PageAnswers()) << "the failure page answers no prompt";
    // Only the failure page may ask for the restart.
    EvalJs(view, "document.getElementById('restart').click()");
    ASSERT_TRUE(SpinUntil([&] { return d.PageAnswers(); }, std::chrono::seconds(30)));
    EXPECT_EQ(uriOf(d), kPageOrigin);
    EXPECT_EQ(loaded, 1);
  });
  EXPECT_EQ(loaded, 1);
}

// The browser's own keys do nothing to the page: F5 and Ctrl+R reach the page as keys and
// reload nothing; a reload all the same does not do the start work again.
TEST_F(DesktopRun, TheBrowsersKeysReloadNothingAndAReloadStartsNothing) {
  int loaded = 0;
  auto o = options();
  o.onPageLoaded = [&] { ++loaded; };
  run(std::move(o), [&](Desktop& d) {
    auto* view = static_cast<WebKitWebView*>(d.Host()->Browser());
    gtk_widget_show(GTK_WIDGET(d.Host()->Window()));
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(d.Host()->Window())) != FALSE; }));
    d.Host()->Focus();
    EvalJs(view,
           "(window.__keys=[],window.__mark=1,document.addEventListener('keydown',"
           "(e)=>__keys.push((e.ctrlKey?'ctrl+':'')+e.key),true),1)");
    pressKey(d, GDK_KEY_F5);
    pressKey(d, GDK_KEY_r, GDK_CONTROL_MASK);
    pressKey(d, GDK_KEY_plus, GDK_CONTROL_MASK);
    auto keys = WaitJs(view, "__keys.length>=3?__keys:null");
    ASSERT_TRUE(keys) << "the keys reach the page";
    EXPECT_EQ(Json::parse(*keys), Json::parse(R"(["F5","ctrl+r","ctrl++"])"));
    EXPECT_EQ(EvalJs(view, "window.__mark"), "1") << "the page was not reloaded";
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    webkit_web_view_set_zoom_level(view, 1.5);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.0) << "the browser's zoom is put back";

    webkit_web_view_reload(view);
    ASSERT_TRUE(WaitJs(view, "window.__mark===undefined&&document.readyState==='complete'?1:null"));
    EXPECT_EQ(loaded, 1);
  });
  EXPECT_EQ(loaded, 1);
}

TEST_F(DesktopRun, WindowCommandsFromAnotherThread) {
  run(options(), [&](Desktop& d) {
    std::optional<Rect> bounds;
    std::vector<Screen> screens;
    std::optional<Screen> screen;
    bool maximised = true;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      d.SetSize(900, 700);
      d.SetMinSize(640, 480);
      bounds = d.Bounds();
      screens = d.Screens();
      screen = d.WindowScreen();
      maximised = d.IsMaximised();
      done = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->width, 900);
    EXPECT_EQ(bounds->height, 700);
    ASSERT_FALSE(screens.empty());
    EXPECT_GT(screens[0].bounds.width, 0);
    // GDK scales by whole numbers: the device's pixels are the units times the scale.
    EXPECT_EQ(screens[0].dpi % 96, 0);
    EXPECT_EQ(screens[0].pixelWidth, screens[0].bounds.width * screens[0].dpi / 96);
    ASSERT_TRUE(screen);
    EXPECT_GT(screen->workArea.height, 0);
    EXPECT_LE(screen->workArea.height, screen->bounds.height);
    EXPECT_FALSE(maximised);
  });
}

TEST_F(DesktopRun, PageSideWindowFunctionsAnswerAndAct) {
  run(options(), [&](Desktop& d) {
    d.Show();
    auto* browser = d.Host()->Browser();
    const auto ask = [&](const std::string& name) {
      d.Host()->Eval("window.__rt=undefined;window.runtime." + name + "().then(v=>window.__rt=[v])");
      auto v = WaitJs(browser, "window.__rt");
      return v ? Json::parse(*v)[0] : Json("no answer");
    };
    EXPECT_EQ(ask("WindowIsMaximised"), false);
    EXPECT_EQ(ask("WindowMaximise"), nullptr);
    EXPECT_TRUE(SpinUntil([&] { return d.IsMaximised(); }));
    EXPECT_EQ(ask("WindowIsMaximised"), true);
    EXPECT_EQ(ask("WindowUnmaximise"), nullptr);
    EXPECT_TRUE(SpinUntil([&] { return !d.IsMaximised(); }));
    EXPECT_EQ(ask("WindowFullscreen"), nullptr);
    EXPECT_TRUE(SpinUntil([&] { return d.IsFullScreen(); }));
    EXPECT_EQ(ask("WindowIsFullscreen"), true);
    EXPECT_EQ(ask("WindowUnfullscreen"), nullptr);
    EXPECT_TRUE(SpinUntil([&] { return !d.IsFullScreen(); }));
  });
}

TEST_F(DesktopRun, SecondInstanceSignalsTheFirstAndReturns) {
  const std::string id = "test-" + std::to_string(::getpid());
  int signalled = 0;
  auto o = options();
  o.singleInstanceId = id;
  o.onSecondInstance = [&] { ++signalled; };
  run(std::move(o), [&](Desktop&) {
    auto second = options();
    second.singleInstanceId = id;
    bool loaded = false;
    second.onPageLoaded = [&] { loaded = true; };
    Desktop other(std::move(second));
    ASSERT_TRUE(other.Run());
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(SpinUntil([&] { return signalled == 1; }));
  });
}

// The page never says it has loaded (its notice is dropped before it leaves): the window comes
// up with the error, a retry waits again, and closing the box ends the run, so that a second
// start opens its own window instead of handing over to an invisible one.
TEST_F(DesktopRun, APageThatNeverLoadsShowsTheErrorAndASecondStartOpensAWindow) {
  const std::string id = "test-late-" + std::to_string(::getpid());
  struct Seen {
    int boxes = 0;
    bool shownWithBox = false;
    std::string text;
  } seen;
  Desktop* self = nullptr;
  int loaded = 0;
  auto o = options();
  o.singleInstanceId = id;
  o.pageLoadLimit = std::chrono::milliseconds(200);
  o.onStartup = [&](Context) {
    self->Host()->Init(
        "(function(){var post=window.__kestrovaPost;"
        "window.__kestrovaPost=function(c,s){if(c!=='kestrovaLoaded')post(c,s);};})();");
  };
  o.onPageLoaded = [&] { ++loaded; };
  // The user: retries the first box, closes the second; polls, as a box sends no notice.
  const guint user = g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto& seen = *static_cast<Seen*>(p);
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l; l = l->next) {
          auto* w = static_cast<GtkWidget*>(l->data);
          if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w) || g_object_get_data(G_OBJECT(w), "answered"))
            continue;
          g_object_set_data(G_OBJECT(w), "answered", w);
          GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(w));
          seen.shownWithBox = parent && gtk_widget_get_visible(GTK_WIDGET(parent));
          gchar* text = nullptr;
          g_object_get(w, "text", &text, nullptr);
          seen.text = text ? text : "";
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(w), ++seen.boxes == 1 ? 0 : GTK_RESPONSE_DELETE_EVENT);
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      &seen);
  {
    Desktop desktop(std::move(o));
    self = &desktop;
    auto ran = desktop.Run();
    ASSERT_TRUE(ran) << ran.error().Detail();
  }
  g_source_remove(user);
  EXPECT_EQ(seen.boxes, 2) << "the retry waited for the page again";
  EXPECT_TRUE(seen.shownWithBox);
  EXPECT_EQ(seen.text, kPageLateText);
  EXPECT_EQ(loaded, 0);

  auto again = options();
  again.singleInstanceId = id;
  Desktop* second = nullptr;
  again.onPageLoaded = [&] {
    ++loaded;
    second->Quit();
  };
  Desktop desktop(std::move(again));
  second = &desktop;
  ASSERT_TRUE(desktop.Run());
  EXPECT_EQ(loaded, 1) << "the second start opened its own window";
}

// A stream socket on the abstract name `name`, as any local user may make one: listening when
// `listen` is set, else connected to whoever listens there (-1 when nobody does).
int abstractSocket(const std::string& name, bool listen) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto* address = reinterpret_cast<const sockaddr*>(&a);
  const bool ok = listen ? ::bind(fd, address, size) == 0 && ::listen(fd, 4) == 0 : ::connect(fd, address, size) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The instance name is one that any user can compute: another user's process holding it first
// must not keep the window from opening, nor may anyone knock on it.
TEST_F(DesktopRun, InstanceNameOfAnotherUserNeitherStopsNorSignals) {
  const std::string id = "squat-" + std::to_string(::getpid());
  const std::string computable = "kestrova-instance-" + id;
  int squatter = abstractSocket(computable, true);
  ASSERT_GE(squatter, 0);
  int signalled = 0;
  auto o = options();
  o.singleInstanceId = id;
  o.onSecondInstance = [&] { ++signalled; };
  run(std::move(o), [&](Desktop&) {
    ::close(std::exchange(squatter, -1));
    const int knock = abstractSocket(computable, false);
    if (knock >= 0) ::close(knock);
    EXPECT_FALSE(SpinUntil([&] { return signalled > 0; }, std::chrono::milliseconds(200)));
  });
  if (squatter >= 0) ::close(squatter);
  EXPECT_EQ(signalled, 0);
}

}  // namespace
}  // namespace kestrova::webview

#include "webview/webview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "webview/gtk_loop.h"
#include "webview/js_literal.h"
#include "webview/navigation.h"

namespace kestrova::webview {
namespace {

using test::SpinUntil;

// A hidden window whose pages report back through the bound function `report`.
class Host : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }

  void make(HostOptions options) {
    options.window.hidden = options.window.hidden || !showWindow_;
    auto v = WebView::NewWithOptions(std::move(options));
    ASSERT_TRUE(v) << v.error().Detail();
    view_ = std::move(*v);
    ASSERT_TRUE(view_->Bind("report", [this](Json v) { reports_.push_back(v); }));
  }

  bool waitReports(std::size_t n) { return SpinUntil([&] { return reports_.size() >= n; }); }

  bool showWindow_ = false;
  std::unique_ptr<WebView> view_;
  std::vector<Json> reports_;
};

TEST_F(Host, BoundCallsResolveRejectOrGiveNull) {
  ASSERT_TRUE(view_->Bind("one", [](int x) { return x * 2; }));
  ASSERT_TRUE(view_->Bind("fails", []() -> Result<Json> { return Fail(Error("Не получилось")); }));
  // An answer given as its encoded text (as the state map is spliced), with escapes that an
  // encoding of its value would not write: the page must read it as the same JSON.
  const std::string spliced =
      R"({"studies":[{"name":"\u0418\u0432\u0430\u043D \u00AB\u2116\u00BB","id":12,"files":[]}],"free":5e3,"x":null})";
  ASSERT_TRUE(view_->Bind("encoded", [&] { return EventPayload::Encoded(spliced); }));
  view_->SetHtml(R"(<script>
    const r = (tag) => [(v) => report([tag, 'ok', v]), (e) => report([tag, 'err', String(e)])];
    one(21).then(...r('one'));
    encoded().then(...r('encoded'));
    one(1, 2).then(...r('two args'));
    one().then(...r('no args'));
    one('x').then(...r('wrong type'));
    fails().then(...r('fails'));
    // An unbound name: the page has no such function, so post the message by hand.
    new Promise((resolve, reject) => { window._rpc[1000] = {resolve, reject}; }).then(...r('unbound'));
    window.external.invoke(JSON.stringify({id: 1000, method: 'nobody', params: [1]}));
    window.external.invoke('not json');
  </script>)");
  ASSERT_TRUE(waitReports(7));
  std::map<std::string, Json> got;
  for (const auto& r : reports_) got[r[0].get<std::string>()] = r;
  EXPECT_EQ(got["one"], Json::parse(R"(["one","ok",42])"));
  EXPECT_EQ(got["two args"], Json::parse(R"(["two args","err","function arguments mismatch"])"));
  EXPECT_EQ(got["no args"], Json::parse(R"(["no args","err","function arguments mismatch"])"));
  EXPECT_EQ(got["wrong type"][1], "err");
  EXPECT_EQ(got["fails"], Json::parse(R"(["fails","err","Не получилось"])"));
  EXPECT_EQ(got["unbound"], Json::parse(R"(["unbound","ok",null])"));
  EXPECT_EQ(got["encoded"], Json::array({"encoded", "ok", Json::parse(spliced)}));
}

TEST_F(Host, BindingANameTwiceIsRefused) {
  EXPECT_FALSE(view_->Bind("report", [](Json) {}));
}

TEST_F(Host, DispatchRunsInCallOrderFromManyThreads) {
  std::mutex order;
  int next = 0;
  std::vector<int> ran;  // touched on the GTK thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard lock(order);
        const int seq = next++;
        view_->Dispatch([&ran, seq] { ran.push_back(seq); });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(SpinUntil([&] { return ran.size() == 800; }));
  for (int i = 0; i < 800; ++i) ASSERT_EQ(ran[i], i);
}

TEST_F(Host, DispatchAfterTheWindowIsGoneIsDropped) {
  bool ran = false;
  view_->Dispatch([&] { ran = true; });
  view_.reset();
  SpinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
}

TEST_F(Host, HiddenWindowLoadsAndRunsItsPage) {
  view_->SetHtml("<script>report(document.readyState)</script>");
  ASSERT_TRUE(waitReports(1));
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(view_->Window())));
}

TEST_F(Host, ProfileFoldersAreTheUsersAlone) {
  test::TempDir dir;
  HostOptions o;
  o.dataPath = dir / "Main";
  make(std::move(o));
  view_->SetHtml("<script>try{localStorage.setItem('k','v')}catch(e){}report(1)</script>");
  ASSERT_TRUE(waitReports(1));
  for (const auto& folder : {dir / "Main", dir / "Main" / "cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// The engine made ready over a profile while other work runs: the work runs on a thread of its
// own, and the next host over that profile serves its page's scheme.
TEST_F(Host, AHostOverAPreparedProfileServesItsScheme) {
  test::TempDir dir;
  std::thread::id ranOn;
  PrepareHostWhile(dir / "Main", "kestrova-test", [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Main" / "cache")) << "the profile is made ahead";
  HostOptions o;
  o.dataPath = dir / "Main";
  o.scheme = "kestrova-test";
  o.schemeHandler = [](const SchemeRequest&) {
    SchemeResponse r;
    r.contentType = "text/html";
    r.body = "<script>report(location.protocol)</script>";
    return r;
  };
  make(std::move(o));
  view_->Navigate("kestrova-test://app/");
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(reports_[0], "kestrova-test:");
}

// What may replace the page: the rule asked of every navigation, a file dropped or typed in
// among them; a refused one leaves the page where it is. Files dropped onto the window do not
// even reach the page.
TEST_F(Host, NavigationsOutsideTheRuleAreRefusedAndDropsAreNotTaken) {
  std::vector<std::string> asked;
  HostOptions o;
  o.scheme = "kestrova-test";
  o.schemeHandler = [](const SchemeRequest& r) {
    SchemeResponse res;
    res.contentType = "text/html";
    res.body = "<script>report(location.pathname)</script>";
    return res;
  };
  o.allowNavigation = [&](std::string_view uri) {
    asked.emplace_back(uri);
    return PageNavigationAllowed(uri, "kestrova-test");
  };
  make(std::move(o));
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view_->Browser())), nullptr) << "the view takes no drops";
  view_->Navigate("kestrova-test://app/one");
  ASSERT_TRUE(waitReports(1));
  const struct {
    const char* uri;
    bool byPage;  // followed by the page's script rather than asked by the host
  } refused[] = {
      {"file:///etc/hostname", false},
      {"https://other.test/", false},
      {"https://other.test/page", true},
  };
  for (const auto& r : refused) {
    if (r.byPage)
      view_->Eval(fmt::format("location.href={}", JsLiteral(std::string(r.uri))));
    else
      view_->Navigate(r.uri);
    ASSERT_TRUE(SpinUntil([&] { return std::find(asked.begin(), asked.end(), r.uri) != asked.end(); })) << r.uri;
  }
  view_->Navigate("kestrova-test://app/two");
  ASSERT_TRUE(waitReports(2));
  EXPECT_EQ(reports_, (std::vector<Json>{"/one", "/two"})) << "no refused address was loaded";
  EXPECT_STREQ(webkit_web_view_get_uri(static_cast<WebKitWebView*>(view_->Browser())), "kestrova-test://app/two");
}

// A killed web process is real here: the host hears it once per failure.
TEST_F(Host, AKilledPageProcessIsTold) {
  std::vector<PageFailure> failures;
  HostOptions o;
  o.pageFailed = [&](PageFailure why) { failures.push_back(why); };
  make(std::move(o));
  view_->SetHtml("<script>report(1)</script>");
  ASSERT_TRUE(waitReports(1));
  webkit_web_view_terminate_web_process(static_cast<WebKitWebView*>(view_->Browser()));
  ASSERT_TRUE(SpinUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures, std::vector<PageFailure>{PageFailure::Gone});
  // The next document gets a process of its own.
  view_->SetHtml("<script>report(2)</script>");
  ASSERT_TRUE(waitReports(2));
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(Host, ClipboardReadIsRefused) {
  view_->SetHtml(R"(<script>
    Promise.resolve().then(() => navigator.clipboard.readText())
      .then(() => report('read'), () => report('refused'));
  </script>)");
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(reports_[0], "refused");
}

TEST_F(Host, InitScriptsRunBeforeThePage) {
  view_->Init("window.early = 'yes';");
  view_->SetHtml("<script>report(window.early)</script>");
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(reports_[0], "yes");
}

TEST_F(Host, EvalRunsInTheCurrentDocument) {
  // The page says when it is there: the blank document before it has a body too, and a script
  // run in that one would be lost with it.
  view_->SetHtml("<p>x</p><script>report('ready')</script>");
  ASSERT_TRUE(waitReports(1));
  view_->Eval("report(6 * 7)");
  ASSERT_TRUE(waitReports(2));
  EXPECT_EQ(reports_[1], 42);
}

// The sample service's test CA: trusted only when given and only on its one host, though its
// certificate names localhost as well.
TEST_F(Host, TestCAIsTrustedOnlyOnItsHost) {
  test::FakeService service;
  service.AddAccount({.account = {.kind = "doctor", .id = 17, .name = "Соколова Анна Викторовна"}});
  service.AddRecord({.id = 1001, .name = "Петров Сергей Николаевич", .date = "01.12.2026",
                     .files = {{.id = 5001, .recordId = 1001, .name = "КТ верхней и нижней челюсти", .ct = true}}},
                    {"doctor-17"});
  const std::string address = service.StartAddress(5001, "doctor-17");
  const std::string otherName = "https://localhost:" + std::to_string(service.Port()) +
                                address.substr(address.find('/', std::string("https://").size()));
  // Reached only when the host's own handler let the certificate fail.
  bool refused = false;
  const auto watchRefusals = [&] {
    g_signal_connect(view_->Browser(), "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer p) -> gboolean {
                       *static_cast<bool*>(p) = true;
                       return FALSE;
                     }),
                     &refused);
  };
  const auto expectRefused = [&](const std::string& to) {
    refused = false;
    service.ClearLog();
    view_->Navigate(to);
    // What must hold is that nothing reaches the page. The refusal is only waited for: WebKit
    // does not always report it while other views load beside this one.
    SpinUntil([&] { return refused; }, std::chrono::seconds(10));
    for (const auto& q : service.Requests()) EXPECT_NE(q.path, "/start") << to;
  };

  watchRefusals();
  expectRefused(address);  // the view without a test CA

  HostOptions o;
  o.testCA = service.CAPath();
  o.testCAHost = service.HostPort();
  make(std::move(o));
  watchRefusals();
  refused = false;
  view_->Navigate(address);
  // The start page names the CT and its patient.
  const auto title = test::WaitJs(view_->Browser(), "document.getElementById('ct') ? document.title : null",
                                  std::chrono::seconds(20));
  ASSERT_TRUE(title);
  const std::string text = Json::parse(*title).get<std::string>();
  EXPECT_NE(text.find("КТ верхней и нижней челюсти"), std::string::npos) << text;
  EXPECT_NE(text.find("Петров Сергей Николаевич"), std::string::npos) << text;
  EXPECT_FALSE(refused);
  // The same certificate under the other name it carries, even once allowed on the service's.
  expectRefused(otherName);
}

TEST_F(Host, TitleWithNulBecomesEmpty) {
  view_->SetTitle("Kestrova");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(view_->Window())), "Kestrova");
  view_->SetTitle(std::string_view("a\0b", 3));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(view_->Window())), "");
}

TEST_F(Host, SetSizeResizesAndHintsOnlyStore) {
  view_->SetSize(800, 600, SizeHint::None);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(view_->Window()), &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(view_->Window())));
  view_->SetSize(300, 200, SizeHint::Min);
  gtk_window_get_size(GTK_WINDOW(view_->Window()), &w, &h);
  EXPECT_EQ(w, 800);
  view_->SetSize(500, 400, SizeHint::Fixed);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(view_->Window())));
}

class CloseRequest : public Host {
 protected:
  void SetUp() override {
    showWindow_ = true;
    HostOptions o;
    o.beforeClose = [this] {
      ++asked_;
      return allow_;
    };
    make(std::move(o));
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view_->Window())) != FALSE; }));
  }

  void closeFromAnotherProcess() {
    const auto cmd = fmt::format("{} {}", test::BinPath("kestrova-x-close").string(), view_->NativeId());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  int asked_ = 0;
  bool allow_ = false;
};

TEST_F(CloseRequest, VetoKeepsTheWindowAgainstAnotherProcess) {
  closeFromAnotherProcess();
  ASSERT_TRUE(SpinUntil([&] { return asked_ == 1; }));
  SpinUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(view_->Closed());
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(view_->Window())));

  allow_ = true;
  closeFromAnotherProcess();
  ASSERT_TRUE(SpinUntil([&] { return view_->Closed(); }));
  EXPECT_EQ(asked_, 2);
}

TEST_F(CloseRequest, DestroyAsksTheHookToo) {
  view_->Destroy();
  ASSERT_TRUE(SpinUntil([&] { return asked_ == 1; }));
  EXPECT_FALSE(view_->Closed());
  allow_ = true;
  view_->Destroy();
  ASSERT_TRUE(SpinUntil([&] { return view_->Closed(); }));
}

TEST_F(CloseRequest, RunEndsWhenTheWindowCloses) {
  allow_ = true;
  view_->Dispatch([this] { view_->Destroy(); });
  view_->Run();
  EXPECT_TRUE(view_->Closed());
}

TEST_F(CloseRequest, TerminateEndsRunAndKeepsTheWindow) {
  view_->Dispatch([this] { view_->Terminate(); });
  view_->Run();
  EXPECT_FALSE(view_->Closed());
  EXPECT_EQ(asked_, 0);
}

}  // namespace
}  // namespace kestrova::webview

// Whole-process comparison: the time from spawning a process until its page has loaded
// (DOMContentLoaded), for the desktop start (runDesktop: the instance lock, NewApp and its
// recoveries, the framework and the embedded page) against a bare GTK + WebKitGTK window that
// loads the same embedded files. Goal: ratio (desktop / bare, medians) at most 1.05.
// The same over a large library (--studies, 10,000 by default, signed in): its start against the
// bare window's (goal 1.2), the memory of its process tree once the page has shown the library
// against that of a start over an empty library (goal 1.5), and the share of the start that the
// store's opening (the library's decoding) takes. The sides alternate run by run.
// The user's quit (the close decision's prompt answered "exit") of a desktop over a very large
// library (--quit-studies, 30,000 by default) once its page has shown it, until the process has
// gone, against the same quit over an empty library (goal: < 1 s); and the same
// quit while the state is pushed as a download's progress pushes it (every 350 ms, from before
// the user's "exit" until the window has gone).
//   ./scripts/with-desktop build/bin/bench/startup [--runs=6] [--studies=10000] [--quit-studies=30000]
//       [benchmark flags]
// Every run is a fresh child with a folder of its own for configuration and web data; this
// executable is that child too:
//   startup --child=desktop FOLDER   |   startup --child=bare FOLDER   |   startup --child=held FOLDER
// Each child prints "page-loaded" on standard output when its page has loaded, then quits; the
// held desktop quits when its standard input ends. Its memory is read once the process tree's
// memory has stopped growing (the page has asked for the state and shown it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app.h"
#include "app/shell/exit.h"
#include "app/shell/desktop_start.h"
#include "compare.h"
#include "core/store.h"
#include "large_library.h"
#include "platform/init.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "webview/desktop.h"
#include "webview/page_assets.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLoadedLine = "page-loaded\n";
// Nobody listens there: the desktop start runs offline and never reaches outside the machine.
constexpr const char* kNoService = "https://127.0.0.1:9";

void reportLoaded() {
  std::fwrite(kLoadedLine.data(), 1, kLoadedLine.size(), stdout);
  std::fflush(stdout);
}

// ---- the children ----

int desktopChild(const fs::path& folder) {
  AppOptions o;
  o.configDir = folder / "config";
  o.serviceOrigin = kNoService;
  o.signIn.rememberDataDir = [](const fs::path&, bool) {};
  o.pageLoaded = [](App& app) {
    reportLoaded();
    QuitWindow(app);
  };
  return runDesktop(std::nullopt, o);
}

// The desktop that stays until its standard input ends, so that its memory can be read once
// the page has shown the library. A line "quit" on its input closes it as the user does: the
// close decision's prompt, answered "exit". A line "push" changes a setting and pushes the state,
// then has the page say that it has loaded once more, a script that runs only after the push's
// (the page's own handling of an event is done when its script returns); the child prints
// "handled SAVE PUSH": the change's save (the Update) and the time from its end until then, in ms. After a line "unhandled" the page
// drops the pushes it receives, which leaves their way to the page and their parsing. A line
// "downloading" starts pushing the state every 350 ms, as a download's progress does, until the
// window has gone.
int heldChild(const fs::path& folder) {
  static std::atomic<webview::Desktop*> window = nullptr;
  static std::atomic<bool> loaded = false;
  static std::chrono::steady_clock::time_point pushed;
  static double savedMs = 0;
  static std::atomic<bool> downloading = false;
  static std::thread progress;
  AppOptions o;
  o.pageStandIn.detached = [] {
    downloading = false;
    if (progress.joinable()) progress.join();
  };
  o.configDir = folder / "config";
  o.serviceOrigin = kNoService;
  o.signIn.rememberDataDir = [](const fs::path&, bool) {};
  o.pageLoaded = [](App& app) {
    if (loaded.exchange(true)) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pushed).count();
      std::printf("handled %.1f %.1f\n", savedMs, ms);
      std::fflush(stdout);
      return;
    }
    reportLoaded();
    std::thread([&app] {
      std::string seen;
      int size = 12;
      for (;;) {
        auto got = platform::ReadSome(platform::StandardInput());
        if (!got || got->empty()) break;
        seen += *got;
        if (const auto at = seen.find("push\n"); at != std::string::npos) {
          seen.erase(at, 5);
          size = size == 12 ? 13 : 12;
          const auto changed = std::chrono::steady_clock::now();
          (void)app.Store().Update([&](core::Library& l) -> Status {
            l.settings.fontSize = size;
            return Ok();
          });
          pushed = std::chrono::steady_clock::now();
          savedMs = std::chrono::duration<double, std::milli>(pushed - changed).count();
          app.emit();
          webview::Desktop* w = window.load();
          w->Post([w] { w->Host()->Eval("window.__kestrovaPost('kestrovaLoaded','')"); });
          continue;
        }
        if (const auto at = seen.find("downloading\n"); at != std::string::npos) {
          seen.erase(at, 12);
          downloading = true;
          progress = std::thread([&app] {
            while (downloading) {
              app.emit();
              std::this_thread::sleep_for(350ms);
            }
          });
          // The quit comes right behind it, maybe in the same read.
        }
        if (const auto at = seen.find("unhandled\n"); at != std::string::npos) {
          // From now on the page takes pushes in without handling them: what is left is the
          // script's way to the page and its parsing.
          seen.erase(at, 10);
          webview::Desktop* w = window.load();
          w->Post([w] { w->Host()->Eval("window.__kestrovaBridge.event=function(){};"); });
          continue;
        }
        if (seen.find("quit\n") == std::string::npos) continue;
        (void)beforeCloseHook(app);
        const Result<Json> prompt = PendingAppExit(app);
        // The close goes on whatever the answer; the bench reads the child's end.
        (void)RespondAppExit(app, prompt && prompt->is_object() ? prompt->value("id", "") : "", "exit");
        return;
      }
      QuitWindow(app);
    }).detach();
  };
  return runDesktop(std::nullopt, o, [](webview::Desktop& d) { window = &d; });
}

// The page's files, the very bytes the program embeds.
void serveBare(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const auto bytes = webview::PageFile(path.substr(1));
  if (!bytes) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* s = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(bytes->size()),
                                   std::string(webview::ContentTypeFor(path)).c_str());
  g_object_unref(s);
}

void onBareLoaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(GTK_WINDOW(window));
  reportLoaded();
  gtk_main_quit();
}

// One window, one web view with its data under `folder`, the page's scheme, a handler for the
// page's bridge messages (left unanswered) and the same DOMContentLoaded report as the program.
// Like the program's window it stays hidden until then: a window shown at once paints while
// its page loads, which is not the work being compared.
int bareChild(const fs::path& folder) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  const std::string base = (folder / "web").string(), cache = (folder / "web" / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(webview::kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serveBare, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "kestrova");
  webkit_user_content_manager_register_script_message_handler(content, "kestrovaLoaded");
  WebKitUserScript* script = webkit_user_script_new(
      "window.__kestrovaPost=function(c,s){window.webkit.messageHandlers[c].postMessage(String(s));};"
      "document.addEventListener('DOMContentLoaded',function(){"
      "window.__kestrovaPost('kestrovaLoaded','');},{once:true});",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(content, "script-message-received::kestrovaLoaded", G_CALLBACK(onBareLoaded), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(webview::kPageOrigin).c_str());
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}

// ---- the parent ----

// Waits for `line` on `fd` until `deadline`; false on the end of the stream or the deadline.
bool awaitLine(const platform::PipeEnd& pipe, std::string_view line, std::chrono::steady_clock::time_point deadline) {
  std::string seen;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (!platform::WaitReadable(pipe, left)) continue;
    auto got = platform::ReadSome(pipe);
    if (!got || got->empty()) return false;
    seen += *got;
    if (seen.find(line) != std::string::npos) return true;
  }
}

enum class Side { Desktop, Bare };

struct Run {
  std::optional<double> seconds;  // none: the child failed
  std::string failure;
  std::uint64_t memoryKB = 0;  // held starts: the process tree's proportional set size
  std::uint64_t ownMemoryKB = 0;  // of which the desktop's own process (the rest: the web processes)
  double storeOpen = 0;        // desktop starts: the store's opening of the run's library, seconds
  double quit = 0;             // quitting starts: from the user's "exit" until the process has gone
  std::vector<double> handled; // held starts with pushes: each push from the saved change until the page has handled it
  std::vector<double> received;  // the same with the page's handling left out
  std::vector<double> saves;     // each change's save before its push
};

// The proportional set size of one process, in KiB; 0 when it cannot be read.
std::uint64_t processMemoryKB(std::uint32_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  std::uint64_t kb = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kb;
      return kb;
    }
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The proportional set size of `root` and every process below it, in KiB (shared pages counted
// once across the tree).
std::uint64_t treeMemoryKB(std::uint32_t root) {
  std::map<std::uint32_t, std::uint32_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    std::uint32_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<std::uint32_t>(std::stoul(name))] = ppid;
  }
  const auto inTree = [&](std::uint32_t pid) {
    for (int depth = 0; pid != 0 && depth < 64; ++depth) {
      if (pid == root) return true;
      auto it = parent.find(pid);
      if (it == parent.end()) return false;
      pid = it->second;
    }
    return false;
  };
  std::uint64_t total = 0;
  for (const auto& [pid, _] : parent) {
    if (inTree(pid)) total += processMemoryKB(pid);
  }
  return total;
}

// The tree's memory once it has stopped growing: read every 250 ms until two readings a second
// apart differ by under 1 %, or 15 s have gone.
std::uint64_t settledMemoryKB(std::uint32_t root) {
  std::uint64_t last = treeMemoryKB(root);
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1s);
    const std::uint64_t now = treeMemoryKB(root);
    if (now <= last + last / 100) return std::max(now, last);
    last = now;
  }
  return last;
}

// One start: spawn, wait for the report, then let the child quit (or end its tree). A desktop
// start over `studies` studies finds a large library with doctor-17 signed in; `held` keeps the
// desktop until its memory has been read; `quit` then closes it as the user does and times that,
// `downloading` with the state pushed as a download's progress pushes it.
Run startOnce(Side side, int studies = 0, bool held = false, bool quit = false, int pushes = 0,
              bool downloading = false) {
  // Half the pushes are handled by the page, the other half only received.
  test::TempDir folder;
  Run run;
  if (side == Side::Desktop) {
    // An existing library with its data folder inside the run's folder, as at a usual start.
    if (studies > 0) {
      if (!bench::WriteLargeLibrary(folder.Path(), studies, folder / "data")) return {std::nullopt, "library"};
      run.storeOpen = bench::Seconds([&] {
        auto store = core::OpenStore(folder / "config" / "library.json", (folder / "data").string());
        if (!store) run.failure = store.error().Detail();
      });
      if (!run.failure.empty()) return run;
    } else {
      auto store = core::OpenStore(folder / "config" / "library.json", (folder / "data").string());
      if (!store) return {std::nullopt, store.error().Detail()};
    }
  }
  auto self = platform::ProgramPath();
  if (!self) return {std::nullopt, self.error().Detail()};
  platform::StartOptions o;
  o.program = *self;
  o.args = {side == Side::Bare ? "--child=bare" : held ? "--child=held" : "--child=desktop", folder.Path().string()};
  o.environment = {{"XDG_DATA_HOME", (folder / "xdg-data").string()},
                   {"XDG_CONFIG_HOME", (folder / "xdg-config").string()}};
  o.output = platform::StreamMode::Pipe;
  if (held) o.input = platform::StreamMode::Pipe;

  std::optional<platform::Process> child;
  const double took = bench::Seconds([&] {
    auto started = platform::Start(o);
    if (!started) {
      run.failure = started.error().Detail();
      return;
    }
    child = std::move(*started);
    if (!awaitLine(child->Output(), kLoadedLine, std::chrono::steady_clock::now() + 60s))
      run.failure = "no page-loaded report";
  });
  if (!child) return run;
  std::optional<std::chrono::steady_clock::time_point> asked;
  if (held) {
    if (run.failure.empty()) {
      run.memoryKB = settledMemoryKB(child->Pid());
      run.ownMemoryKB = processMemoryKB(child->Pid());
    }
    for (int i = 0; i < 2 * pushes && run.failure.empty(); ++i) {
      if (i == pushes) (void)platform::WriteAll(child->Input(), "unhandled\n");
      (void)platform::WriteAll(child->Input(), "push\n");
      std::string seen;
      const auto until = std::chrono::steady_clock::now() + 60s;
      const auto reported = [&] {
        const auto at = seen.find("handled ");
        return at != std::string::npos && seen.find('\n', at) != std::string::npos;
      };
      while (!reported() && std::chrono::steady_clock::now() < until) {
        if (!platform::WaitReadable(child->Output(), std::chrono::milliseconds(1000))) continue;
        auto got = platform::ReadSome(child->Output());
        if (!got || got->empty()) break;
        seen += *got;
      }
      const auto at = seen.find("handled ");
      if (at == std::string::npos) {
        run.failure = "no handled report";
        break;
      }
      std::istringstream report(seen.substr(at + 8));
      double saveMs = 0, pushMs = 0;
      report >> saveMs >> pushMs;
      run.saves.push_back(saveMs / 1000);
      (i < pushes ? run.handled : run.received).push_back(pushMs / 1000);
    }
    if (quit && run.failure.empty()) {
      if (downloading) (void)platform::WriteAll(child->Input(), "downloading\n");
      asked = std::chrono::steady_clock::now();
      (void)platform::WriteAll(child->Input(), "quit\n");
    } else {
      child->Input() = {};  // its end of input: the held desktop quits
    }
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(quit ? 300s : 20s);
  const auto code = child->Wait(ctx);
  cancel();
  if (asked) run.quit = std::chrono::duration<double>(std::chrono::steady_clock::now() - *asked).count();
  if (!code) {
    run.failure = "the child did not quit";
    (void)platform::EndProcessTree(child->Pid(), child->Created());
    child->Wait();
  } else if (*code != 0 && run.failure.empty()) {
    run.failure = "exit code " + std::to_string(*code);
  }
  if (run.failure.empty()) run.seconds = took;
  return run;
}

int gRuns = 6;
// The desktop starts, and the bare starts made beside them for the ratio.
std::vector<double> gOurs, gBeside;

// The first start of a side warms the page cache and the session's services; it is not counted.
bool warmUp(benchmark::State& state, Side side) {
  const Run warm = startOnce(side);
  if (!warm.seconds) state.SkipWithError(warm.failure.c_str());
  return warm.seconds.has_value();
}

void BM_BareWindowStart(benchmark::State& state) {
  if (!warmUp(state, Side::Bare)) return;
  std::vector<double> samples;
  for (auto _ : state) {
    const Run run = startOnce(Side::Bare);
    if (!run.seconds) {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    state.SetIterationTime(*run.seconds);
    samples.push_back(*run.seconds);
  }
  state.counters["median_ms"] = bench::Median(samples) * 1000;
}

// Each iteration times one desktop start; a bare start is made right before or after it (the
// order alternates), so that the ratio compares starts made under the same load of a shared
// machine rather than two blocks a minute apart.
void BM_DesktopStart(benchmark::State& state) {
  if (!warmUp(state, Side::Bare) || !warmUp(state, Side::Desktop)) return;
  gOurs.clear();
  gBeside.clear();
  bool bareFirst = false;
  for (auto _ : state) {
    Run bare, ours;
    if (bareFirst) bare = startOnce(Side::Bare);
    ours = startOnce(Side::Desktop);
    if (!bareFirst) bare = startOnce(Side::Bare);
    bareFirst = !bareFirst;
    if (!ours.seconds || !bare.seconds) {
      state.SkipWithError((ours.seconds ? "bare window: " + bare.failure : "desktop: " + ours.failure).c_str());
      return;
    }
    state.SetIterationTime(*ours.seconds);
    gOurs.push_back(*ours.seconds);
    gBeside.push_back(*bare.seconds);
  }
  state.counters["median_ms"] = bench::Median(gOurs) * 1000;
  state.counters["bare_median_ms"] = bench::Median(gBeside) * 1000;
  state.counters["ratio"] = bench::Median(gOurs) / bench::Median(gBeside);
}

int gStudies = 10000;
int gQuitStudies = 30000;
std::vector<double> gQuitLarge, gQuitEmpty, gQuitPushed;

// Each iteration: the user's quit of a desktop over a very large library, of one over an empty
// library and of one over the very large library while its state is pushed as a download's
// progress pushes it, each once its page has shown the library; the order alternates.
void BM_QuitLargeLibrary(benchmark::State& state) {
  bool emptyFirst = false;
  for (auto _ : state) {
    Run large, empty, pushed;
    if (emptyFirst) empty = startOnce(Side::Desktop, 0, true, true);
    large = startOnce(Side::Desktop, gQuitStudies, true, true);
    pushed = startOnce(Side::Desktop, gQuitStudies, true, true, 0, true);
    if (!emptyFirst) empty = startOnce(Side::Desktop, 0, true, true);
    emptyFirst = !emptyFirst;
    for (const Run* r : {&large, &empty, &pushed})
      if (!r->seconds) {
        state.SkipWithError(r->failure.c_str());
        return;
      }
    state.SetIterationTime(large.quit);
    gQuitLarge.push_back(large.quit);
    gQuitEmpty.push_back(empty.quit);
    gQuitPushed.push_back(pushed.quit);
  }
  state.counters["median_ms"] = bench::Median(gQuitLarge) * 1000;
  state.counters["empty_median_ms"] = bench::Median(gQuitEmpty) * 1000;
  state.counters["pushed_median_ms"] = bench::Median(gQuitPushed) * 1000;
}
// The large library's starts, the bare starts beside them, and the memory of the large and of
// the empty library's held starts.
std::vector<double> gLarge, gLargeBeside, gStoreOpen, gLargeMemory, gEmptyMemory, gLargeOwn, gEmptyOwn, gHandled,
    gReceived, gSaves;

// Each iteration: a start over the large library and a bare start (for the time), then a held
// start over the large library and one over an empty library (for the memory); each pair's order
// alternates.
void BM_LargeLibraryStart(benchmark::State& state) {
  if (!warmUp(state, Side::Bare) || !warmUp(state, Side::Desktop)) return;
  bool bareFirst = false;
  for (auto _ : state) {
    Run bare, ours, large, empty;
    if (bareFirst) bare = startOnce(Side::Bare);
    ours = startOnce(Side::Desktop, gStudies);
    if (!bareFirst) bare = startOnce(Side::Bare);
    if (bareFirst) empty = startOnce(Side::Desktop, 0, true);
    large = startOnce(Side::Desktop, gStudies, true, false, 5);
    if (!bareFirst) empty = startOnce(Side::Desktop, 0, true);
    bareFirst = !bareFirst;
    for (const Run* r : {&bare, &ours, &large, &empty})
      if (!r->seconds) {
        state.SkipWithError(r->failure.c_str());
        return;
      }
    state.SetIterationTime(*ours.seconds);
    gLarge.push_back(*ours.seconds);
    gLargeBeside.push_back(*bare.seconds);
    gStoreOpen.push_back(ours.storeOpen);
    gLargeMemory.push_back(static_cast<double>(large.memoryKB));
    gEmptyMemory.push_back(static_cast<double>(empty.memoryKB));
    gLargeOwn.push_back(static_cast<double>(large.ownMemoryKB));
    gEmptyOwn.push_back(static_cast<double>(empty.ownMemoryKB));
    gHandled.insert(gHandled.end(), large.handled.begin(), large.handled.end());
    gReceived.insert(gReceived.end(), large.received.begin(), large.received.end());
    gSaves.insert(gSaves.end(), large.saves.begin(), large.saves.end());
  }
  state.counters["median_ms"] = bench::Median(gLarge) * 1000;
  state.counters["bare_median_ms"] = bench::Median(gLargeBeside) * 1000;
  state.counters["store_open_ms"] = bench::Median(gStoreOpen) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  if (argc == 3) {
    const std::string_view mode = argv[1];
    if (mode == "--child=desktop") return desktopChild(argv[2]);
    if (mode == "--child=bare") return bareChild(argv[2]);
    if (mode == "--child=held") return heldChild(argv[2]);
  }
  gRuns = std::max(1, std::stoi(bench::Arg(argc, argv, "--runs", "6")));
  gStudies = std::max(1, std::stoi(bench::Arg(argc, argv, "--studies", "10000")));
  gQuitStudies = std::max(1, std::stoi(bench::Arg(argc, argv, "--quit-studies", "30000")));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("--runs=") && !std::string_view(argv[i]).starts_with("--studies=") &&
        !std::string_view(argv[i]).starts_with("--quit-studies="))
      rest.push_back(argv[i]);
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RegisterBenchmark("BM_BareWindowStart", BM_BareWindowStart)
      ->Iterations(gRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DesktopStart", BM_DesktopStart)
      ->Iterations(gRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LargeLibraryStart", BM_LargeLibraryStart)
      ->Iterations(gRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_QuitLargeLibrary", BM_QuitLargeLibrary)
      ->Iterations(gRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gOurs.empty())
    bench::ReportRatio("empty library: desktop start (median)", gOurs, "bare window beside it (median)", gBeside, 1.05);
  if (!gLarge.empty()) {
    const std::string ours = fmt::format("desktop start with {} studies (median)", gStudies);
    bench::ReportRatio(ours.c_str(), gLarge, "bare window beside it (median)", gLargeBeside, 1.2);
    std::printf("the store's opening of that library (median): %.3f s, %.0f %% of the start\n",
                bench::Median(gStoreOpen), 100 * bench::Median(gStoreOpen) / bench::Median(gLarge));
    const double large = bench::Median(gLargeMemory), empty = bench::Median(gEmptyMemory);
    std::printf("process tree's memory with %d studies (median): %.1f MiB   with an empty library: %.1f MiB   "
                "ratio: %.3f (goal <= 1.5)   %s\n",
                gStudies, large / 1024, empty / 1024, large / empty, bench::Verdict(large / empty <= 1.5));
    const double largeOwn = bench::Median(gLargeOwn), emptyOwn = bench::Median(gEmptyOwn);
    std::printf("of which the desktop's own process: %.1f MiB against %.1f MiB, the web processes: about %.1f MiB "
                "against %.1f MiB\n",
                largeOwn / 1024, emptyOwn / 1024, (large - largeOwn) / 1024, (empty - emptyOwn) / 1024);
    if (!gHandled.empty())
      std::printf("a state push after a setting's change, from the change's save until the page has handled it "
                  "(median of %zu): %.1f ms; the save before it (median): %.1f ms (goal: the push <= 50 ms)   %s\n",
                  gHandled.size(), bench::Median(gHandled) * 1e3, bench::Median(gSaves) * 1e3,
                  bench::Verdict(bench::Median(gHandled) <= 0.05));
    if (!gReceived.empty())
      std::printf("of which the push's way to the page and its parsing (the page's handling left out, median of "
                  "%zu): %.1f ms\n",
                  gReceived.size(), bench::Median(gReceived) * 1e3);
  }
  if (!gQuitLarge.empty()) {
    const std::string ours = fmt::format("quit with {} studies (median)", gQuitStudies);
    bench::ReportRatio(ours.c_str(), bench::Median(gQuitLarge), "quit with an empty library (median)",
                       bench::Median(gQuitEmpty), 1.2);
    bench::ReportBelow(fmt::format("quit with {} studies (median)", gQuitStudies).c_str(), gQuitLarge, 1.0);
    const std::string pushed = fmt::format("quit with {} studies while the state is pushed (median)", gQuitStudies);
    bench::ReportRatio(pushed.c_str(), bench::Median(gQuitPushed), ours.c_str(), bench::Median(gQuitLarge), 1.2);
    bench::ReportBelow(fmt::format("quit with {} studies while the state is pushed (median)", gQuitStudies).c_str(),
                       gQuitPushed, 1.0);
  }
  return 0;
}

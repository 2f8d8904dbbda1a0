/*
 * Measures the connection from inside a hidden web view and prints the progress as JSON lines. A
 * blank document loads first and yields the opening line; the view then goes to the health
 * address, where the injected script times its requests and hands its growing result to the bound
 * ksProbeReport. Each report is parsed and range-checked before it is printed, and the final one
 * destroys the window. A detached timer thread runs beside this and ends the whole process with
 * code 2 on an overrun. The load callback, the binding and the script must be in place before the
 * first document is set.
 */
#include "app/online/probe.h"

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/online/check.h"
#include "app/shell/patterns.h"
#include "client/client.h"
#include "client/endpoint.h"
#include "core/files.h"
#include "core/file_system.h"
#include "core/paths.h"
#include "kestrova/build_info.h"
#include "platform/folders.h"
#include "webview/webview.h"

namespace kestrova {

namespace {

// Stated by behaviour: one warm-up, then five counted requests, each reported as it ends.
constexpr const char* kMeasuringScript = R"JS((() => {
  const health = HEALTH;
  if (window.top !== window || location.href !== health) return;
  const result = { samples: [], done: false };
  const report = () => {
    const copy = JSON.parse(JSON.stringify(result));
    Promise.resolve(window.ksProbeReport(copy)).catch(() => {});
  };
  const measure = async () => {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 1100);
    const started = performance.now();
    try {
      const reply = await fetch(health, { cache: "no-store", credentials: "omit", redirect: "error", signal: abort.signal });
      const text = await reply.text();
      const ms = performance.now() - started;
      let body = null;
      try { body = JSON.parse(text); } catch (e) { return { ok: false, ms: 0 }; }
      const good = reply.ok && body !== null && body.ok === true && body.data != null && body.data.service === "Kestrova";
      return good ? { ok: true, ms } : { ok: false, ms: 0 };
    } catch (e) {
      return { ok: false, ms: 0 };
    } finally {
      clearTimeout(timer);
    }
  };
  let started = false;
  const run = async () => {
    if (started) return;
    started = true;
    report();
    const warm = await measure();
    if (!warm.ok) {
      result.done = true;
      report();
      return;
    }
    const nav = performance.getEntriesByType("navigation")[0];
    const preparation = ((nav && nav.responseEnd) || 0) + warm.ms;
    if (preparation > 0 && preparation <= 5000) result.warmupMs = preparation;
    report();
    for (let i = 0; i < 5; i++) {
      result.samples.push(await measure());
      report();
    }
    result.done = true;
    report();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run, { once: true });
  else run();
})();)JS";

// The end of a probe that hangs: the check has long stopped waiting for it. The start (the
// engine and its first document) has a limit of its own; the watchdog runs from `Ready`.
class probeWatchdog {
 public:
  // With the default options a probe that never gets ready ends after 10 s, and one that gets
  // ready at 3 s ends at 8 s at the latest. There is no way to call the thread off: only the end
  // of the process stops it.
  probeWatchdog(std::chrono::milliseconds startLimit, std::chrono::milliseconds after) : state_(std::make_shared<state>()) {
    std::thread([s = state_, startLimit, after] {
      std::unique_lock lock(s->mu);
      // False means the start limit passed without `Ready`; the sleep is then skipped and the
      // process ends at once.
      if (s->cv.wait_for(lock, startLimit, [&] { return s->ready; })) {
        lock.unlock();
        std::this_thread::sleep_for(after);
      }
      // _Exit does not flush stdio buffers, so it is done by hand here.
      std::fflush(stdout);
      std::_Exit(2);
    }).detach();
  }
  void Ready() const {
    {
      // The flag changes under the mutex; otherwise the thread could test it, miss the
      // notification and sleep on to the start limit.
      std::lock_guard lock(state_->mu);
      state_->ready = true;
    }
    state_->cv.notify_all();
  }

 private:
  // Shared with the thread, which outlives the probe's function.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  std::shared_ptr<state> state_;
};

// The online window's profile for this account, private to the user.
Result<std::filesystem::path> probeProfile(const std::filesystem::path& configDir, const std::string& owner) {
  std::filesystem::path root = configDir;
  if (root.empty()) {
    auto dir = platform::ConfigDir();
    if (!dir) return Fail(dir.error());
    root = *dir;
  }
  const auto profile = root / core::PathFromUtf8("Online") / core::PathFromUtf8(owner);
  // The check for links comes before the folders are made, so that none is created through one.
  if (auto st = core::NoLinks(profile); !st) return Fail(st.error());
  if (auto st = core::Fs().CreateFolders(profile, 0700); !st) return Fail(st.error());
  return profile;
}

// dump() without an indent puts no line breaks in the text, so one message is one line. The flush
// matters when stdout is a pipe: buffered lines would reach the reader late, perhaps only at exit.
void writeLine(const probeMessage& m) {
  const std::string line = ToJson(m).dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string OnlineHealthAddress() { return std::string(build::kServiceOrigin) + std::string(client::kAPIBase) + "/health"; }

std::string probeScript(const std::string& healthAddress) {
  std::string script = kMeasuringScript;
  // Only the first HEALTH is replaced, the one in the script's first assignment; the address goes
  // in as a quoted JS literal. Without that word in the script, find gives npos and replace
  // throws.
  script.replace(script.find("HEALTH"), 6, webview::JsLiteral(Json(healthAddress)));
  return script;
}

Status runOnlineProbe(const std::string& owner, const OnlineProbeOptions& options) {
  // The owner becomes a folder name in probeProfile, so its form is checked before any path is
  // built from it.
  if (!WholeMatch(probeOwnerPattern(), owner)) return Fail(Error::Invalid("invalid diagnostic owner"));
  const probeWatchdog watchdog(options.startLimit, options.watchdog);
  auto profile = probeProfile(options.configDir, owner);
  if (!profile) return Fail(profile.error());

  const std::string health = options.healthAddress.empty() ? OnlineHealthAddress() : options.healthAddress;
  webview::HostOptions host;
  host.dataPath = *profile;
  host.window = {.hidden = true, .title = kProbeWindowTitle, .width = 1, .height = 1, .center = false};
  if (!options.serviceCA.empty()) {
    auto url = client::ParseURL(health);
    if (!url) return Fail(url.error());
    host.testCA = core::PathFromUtf8(options.serviceCA);
    host.testCAHost = url->host;
  }
  // A blank document first: once it has loaded, the engine runs pages, and the first line says
  // the probe is ready; the check's time runs from there, so the health page's load (the
  // network's part of the start) stays inside it.
  webview::WebView* window = nullptr;
  bool ready = false;
  host.loadFinished = [&window, &ready, &health, &watchdog] {
    // The health page's own load comes here too; without the flag it would navigate again, and so
    // on without end. A load that ends before `window` is set below is ignored.
    if (ready || !window) return;
    ready = true;
    writeLine(probeMessage{});
    watchdog.Ready();
    window->Navigate(health);
  };
  auto view = webview::WebView::NewWithOptions(std::move(host));
  if (!view) return Fail(Error("WebView2 unavailable"));
  window = view->get();

  auto bound = window->Bind("ksProbeReport", [window](const Json& message) {
    auto m = parseProbeMessage(message.dump());
    // A bad report is dropped without a line. If it was the final one, the window stays open until
    // the watchdog ends the process.
    if (!m || !validProbeMessage(*m)) return;
    writeLine(*m);
    // Queued through Dispatch, so the window is not destroyed from within its own callback.
    if (m->done) window->Dispatch([window] { window->Destroy(); });
  });
  if (!bound) return Fail(bound.error());
  // The script is injected into the blank document as well, but its address test stops it there;
  // it measures only on the health page.
  window->Init(probeScript(health));
  window->SetHtml("<!doctype html><title></title>");
  window->Run();
  return Ok();
}

}  // namespace kestrova

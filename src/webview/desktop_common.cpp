#include "webview/desktop_common.h"

#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/windows_list.h"
#include "webview/desktop.h"
#include "webview/navigation.h"
#include "webview/rpc.h"

namespace kestrova::webview {

namespace detail {

void PageCalls::Start(const Bindings* bound, const std::string& text, std::function<void(std::string)> answer,
                      const std::function<void(const std::string& name)>& starting) {
  Json id;
  std::string name;
  Json args;
  try {
    Json message = ParsePageMessage(text, "args");
    id = message.at("id");
    name = message.at("name").get<std::string>();
    args = message.value("args", Json::array());
    if (!id.is_number() && !id.is_string()) throw std::runtime_error("id is neither a number nor a text");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "invalid bridge message: %s\n", e.what());
    return;
  }
  if (starting) starting(name);
  std::lock_guard lock(mu_);
  // Finished calls leave their threads behind; join them here so the list stays short.
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (*it->done) {
      it->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([bound, done, answer = std::move(answer), id = std::move(id), name = std::move(name),
                      args = std::move(args)] {
    Result<EventPayload> result = bound ? bound->Answer(name, args)
                                        : Result<EventPayload>(Fail(Error::NotFound("unknown method: " + name)));
    // One call with one JSON text and no guard, as a state push: the engine then reads it as JSON,
    // not as a program, which for the State reply of a large library saves most of the web
    // process's memory. The call came from the page's bridge, so the receiver is there.
    answer(result ? CallScript("window.__kestrovaBridge.reply({\"id\":" + JsLiteral(id) + ",\"result\":", *result, "})")
                  : fmt::format("window.__kestrovaBridge.reply({{\"id\":{},\"error\":{}}})", JsLiteral(id),
                                JsLiteral(result.error().Message())));
    *done = true;
  });
  calls_.push_back({std::move(worker), std::move(done)});
}

void PageCalls::JoinAll() {
  std::list<Call> calls;
  {
    std::lock_guard lock(mu_);
    calls.swap(calls_);
  }
  for (auto& c : calls)
    if (c.thread.joinable()) c.thread.join();
}

bool DesktopState::dispatch(std::function<void()> fn) {
  std::lock_guard lock(hostMu);
  if (!host) return false;
  host->Dispatch(std::move(fn));
  return true;
}

void DesktopState::evalLater(std::string script) {
  std::lock_guard lock(hostMu);
  if (!host) return;
  lastPush.reset();  // a later push must not overtake this script
  WebView* h = host.get();
  h->Dispatch([h, script = std::move(script)] { h->Eval(script); });
}

void DesktopState::emitLater(const std::string& name, const EventPayload& payload) {
  if (name != kStateEvent) return evalLater(EventScript(name, payload));
  // Every change before the page's first State call is in that call's answer.
  if (!stateAsked) return;
  std::optional<EventPayload> older;  // the replaced map goes outside the locks
  std::lock_guard lock(hostMu);
  if (!host) return;
  if (lastPush) {
    std::lock_guard l(lastPush->mu);
    if (!lastPush->taken) {
      older = std::exchange(lastPush->map, payload);
      return;
    }
  }
  auto push = std::make_shared<queuedPush>();
  push->map = payload;
  lastPush = push;
  WebView* h = host.get();
  h->Dispatch([this, h, push] {
    std::optional<EventPayload> map;
    {
      std::lock_guard l(push->mu);
      push->taken = true;
      map = std::move(push->map);
    }
    if (map) h->Eval(stateScript(*map));
  });
}

std::string DesktopState::stateScript(const EventPayload& map, bool whole) {
  std::lock_guard lock(sentMu);
  const EventPayload* base = whole || !sentMap ? nullptr : &*sentMap;
  std::string script = StatePushScript(map, ++sentSerial, base);
  // Only the parts are kept: a whole push's text is the size of the library.
  sentMap = map.Parts() ? EventPayload::Listed(*map.Parts()) : map;
  return script;
}

void DesktopState::shutdownOnce() {
  if (shutdownDone.exchange(true)) return;
  if (options.onShutdown) options.onShutdown();
}

std::function<bool()> DesktopState::beforeClose() {
  return [this] {
    if (!quitting && options.onBeforeClose && options.onBeforeClose()) return false;
    shutdownOnce();
    return true;
  };
}

std::function<void(PageFailure)> DesktopState::pageFailed() {
  return [this](PageFailure why) {
    pageAnswers = false;
    // A page that only stopped answering may come back; meanwhile a close is the program's.
    if (why == PageFailure::Unresponsive || !host) return;
    // The next page starts with nothing: it is told the state whole by its own State call, and
    // nothing is pushed to it before, nor told against what the gone one had.
    stateAsked = false;
    {
      std::lock_guard lock(sentMu);
      sentMap.reset();
    }
    {
      std::lock_guard lock(hostMu);
      lastPush.reset();
    }
    host->Navigate(pageReloads++ == 0 ? kPageOrigin : kFailedPage);
  };
}

void DesktopState::keepHost(std::unique_ptr<WebView> made) {
  std::lock_guard lock(hostMu);
  host = std::move(made);
}

void LoadWatch::Start(std::chrono::milliseconds limit, std::function<void()> late) {
  Stop();
  {
    std::lock_guard lock(mu_);
    loaded_ = false;
    stopped_ = false;
  }
  thread_ = std::thread([this, limit, late = std::move(late)] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return loaded_ || stopped_; })) return;
    lock.unlock();
    late();
  });
}

void LoadWatch::Loaded() {
  std::lock_guard lock(mu_);
  loaded_ = true;
  cv_.notify_all();
}

bool LoadWatch::HasLoaded() {
  std::lock_guard lock(mu_);
  return loaded_;
}

void LoadWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// A page that never loads would leave a hidden window holding the single-instance lock, to which
// every later start hands over: after the limit the user sees the window and decides.
void DesktopState::watchLoad(WebView& view, std::function<bool()> late) {
  if (options.pageLoadLimit <= std::chrono::milliseconds::zero()) return;
  loadWatch.Start(options.pageLoadLimit, [this, &view, late] {
    (void)dispatch([this, &view, late] {  // a window already gone has nothing to show
      if (loadWatch.HasLoaded() || !late() || loadWatch.HasLoaded()) return;
      view.Navigate(kPageOrigin);
      watchLoad(view, late);
    });
  });
}

void DesktopState::runPage(WebView& view, std::function<std::string()> pageAddress,
                           std::function<Json(const std::string&)> runtimeCall, std::function<bool()> late) {
  // Whatever the program's page says shows it can answer again.
  const auto fromOurPage = [this, pageAddress] {
    if (!pageAddress().starts_with(kPageOrigin)) return false;
    pageAnswers = true;
    return true;
  };
  view.Init(MethodsScript(options.bound));
  view.AddMessageHandler("kestrova", [this, fromOurPage](std::string text) {
    if (!fromOurPage()) return;
    calls.Start(
        options.bound, text, [this](std::string script) { evalLater(std::move(script)); },
        [this](const std::string& name) {
          if (name == kStateCall) stateAsked = true;
        });
  });
  // The page has missed a push, so it cannot take the next as a change: it gets the last map
  // whole.
  view.AddMessageHandler("kestrovaStateLost", [this, &view, fromOurPage](std::string) {
    if (!fromOurPage()) return;
    std::optional<EventPayload> map;
    {
      std::lock_guard lock(sentMu);
      map = sentMap;
    }
    if (map) view.Eval(stateScript(*map, true));
  });
  view.Init(kLoadedScript);
  // The start work (sizing and showing the window, acknowledging an update) is done once a
  // run, whatever reloads the page.
  view.AddMessageHandler("kestrovaLoaded", [this, fromOurPage](std::string) {
    if (!fromOurPage()) return;
    loadWatch.Loaded();
    if (std::exchange(pageLoadedOnce, true)) return;
    if (options.onPageLoaded) options.onPageLoaded();
  });
  view.AddMessageHandler("kestrovaRestart", [&view, pageAddress](std::string) {
    if (pageAddress().starts_with(kFailedPage)) view.Navigate(kPageOrigin);
  });
  view.Init(kRuntimeScript);
  view.AddMessageHandler("kestrovaRuntime", [this, fromOurPage, runtimeCall](std::string text) {
    if (!fromOurPage()) return;
    if (auto reply = RuntimeReply(text, runtimeCall)) evalLater(std::move(*reply));
  });

  auto [ctx, cancel] = Context::Background().WithCancel();
  if (options.onStartup) options.onStartup(ctx);
  view.Navigate(kPageOrigin);
  watchLoad(view, std::move(late));
  view.Run();
  loadWatch.Stop();
  shutdownOnce();
  cancel();
}

void DesktopState::dropHost() {
  std::unique_ptr<WebView> gone;
  {
    std::lock_guard lock(hostMu);
    gone = std::move(host);
  }
  gone.reset();
  calls.JoinAll();
}

std::string MethodsScript(const Bindings* bound) {
  Json methods = Json::array();
  if (bound)
    for (const auto& n : bound->Names()) methods.push_back(n);
  return fmt::format("window.__kestrovaMethods={};", JsLiteral(methods));
}

// The page counts as loaded once its document is parsed and its deferred and module scripts
// have run; waiting for every font and image as well would only delay the first paint.
const char* const kLoadedScript =
    "document.addEventListener('DOMContentLoaded',function(){"
    "window.__kestrovaPost('kestrovaLoaded','');},{once:true});";

// window.runtime.<name>() returns a promise of the answer, which the window's thread gives
// through window.__kestrovaRuntimeReply.
const char* const kRuntimeScript = R"JS((()=>{
const w=window;let next=0;const waiting=new Map();
w.__kestrovaRuntimeReply=(id,v)=>{const r=waiting.get(id);if(r){waiting.delete(id);r(v);}};
const call=(name)=>new Promise((resolve)=>{const id=++next;waiting.set(id,resolve);
w.__kestrovaPost("kestrovaRuntime",JSON.stringify({id,name}));});
const rt=w.runtime||{};
for(const n of ["WindowIsMaximised","WindowMaximise","WindowUnmaximise","WindowIsFullscreen","WindowFullscreen","WindowUnfullscreen"])rt[n]=()=>call(n);
w.runtime=rt;})();)JS";

std::string EventScript(const std::string& name, const EventPayload& payload) {
  return CallScript("window.__kestrovaBridge&&window.__kestrovaBridge.event(" + JsLiteral(name) + ",", payload, ")");
}

namespace {

// The ops of `now` against `before`: runs of entries found in `before`, in its order, and the
// texts of the others.
void appendListChange(std::string& out, const EntryTexts& now, const EntryTexts& before) {
  std::unordered_map<const std::string*, std::size_t> at;
  at.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) at.emplace(before[i].get(), i);
  out += '[';
  bool first = true;
  std::size_t from = 0, count = 0;
  const auto endRun = [&] {
    if (!count) return;
    out += fmt::format("{}[{},{}]", first ? "" : ",", from, count);
    first = false;
    count = 0;
  };
  for (const auto& entry : now) {
    const auto found = at.find(entry.get());
    if (found != at.end() && count && found->second == from + count) {
      ++count;
      continue;
    }
    endRun();
    if (found != at.end()) {
      from = found->second;
      count = 1;
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += *entry;
  }
  endRun();
  out += ']';
}

bool listedAlike(const EventPayload::Lists& a, const EventPayload::Lists& b) {
  if (a.lists.size() != b.lists.size()) return false;
  for (std::size_t i = 0; i < a.lists.size(); ++i)
    if (a.lists[i].first != b.lists[i].first) return false;
  return true;
}

}  // namespace

// One call with one JSON text and no guard, which the engine reads as JSON rather than as a
// program (many times faster for a whole large map); state pushes go out only after the page's
// bridge has asked for the state, so the receiver is there. Not an assignment: its value would
// be the script's result, which the host copies back.
std::string StatePushScript(const EventPayload& map, std::uint64_t serial, const EventPayload* base) {
  const EventPayload::Lists* now = map.Parts();
  const EventPayload::Lists* before = base ? base->Parts() : nullptr;
  std::string head = fmt::format("window.__kestrovaBridge.state({{\"serial\":{}", serial);
  if (!now || !before || !listedAlike(*now, *before))
    return CallScript(head + ",\"map\":", map, "})");
  std::string script = head + fmt::format(",\"base\":{},\"map\":", serial - 1);
  script += JsLiteral(now->rest);
  script += ",\"lists\":{";
  for (std::size_t i = 0; i < now->lists.size(); ++i) {
    if (i) script += ',';
    script += JsLiteral(Json(now->lists[i].first));
    script += ':';
    appendListChange(script, now->lists[i].second, before->lists[i].second);
  }
  script += "}})";
  return script;
}

std::optional<std::string> RuntimeReply(const std::string& text, const std::function<Json(const std::string&)>& call) {
  const Json m = Json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() || !m.contains("name") ||
      !m["name"].is_string())
    return std::nullopt;
  return fmt::format("window.__kestrovaRuntimeReply&&window.__kestrovaRuntimeReply({},{})", JsLiteral(m["id"]),
                     JsLiteral(call(m["name"].get<std::string>())));
}

SchemeResponse FailedPageResponse() {
  SchemeResponse r;
  r.contentType = "text/html; charset=utf-8";
  r.headers = {{"Cache-Control", "no-store"}};
  r.body = R"HTML(<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>Kestrova</title>
<style>body{font:15px system-ui,sans-serif;margin:0;display:flex;align-items:center;justify-content:center;height:100vh;background:#f3f6f9;color:#1b2a38}
main{max-width:460px;padding:24px}h1{font-size:18px}button{min-width:140px;height:36px;font:inherit}</style></head>
<body><main><h1>Страница программы перестала работать</h1>
<p id="text">Страница Kestrova завершилась с ошибкой и после повторного открытия. Нажмите «Перезапустить», чтобы открыть её снова. Окно можно закрыть как обычно: загрузки будут приостановлены.</p>
<button id="restart" autofocus onclick="window.__kestrovaPost('kestrovaRestart','')">Перезапустить</button></main></body></html>)HTML";
  return r;
}

HostOptions PageHostOptions(const DesktopOptions& o) {
  HostOptions host;
  host.window.title = o.title;
  host.window.width = static_cast<unsigned>(o.width > 0 ? o.width : 0);
  host.window.height = static_cast<unsigned>(o.height > 0 ? o.height : 0);
  host.window.hidden = o.startHidden;
  // The keyboard goes back into the page whenever the window comes forward.
  host.autofocus = true;
  // How the program's services tell the main window from every other window (a second start
  // brings it forward by this class).
  host.windowClass = std::string(platform::kMainWindowClass);
  host.dataPath = o.dataPath;
  host.background = o.background;
  host.scheme = std::string(kPageScheme);
  host.schemeHandler = [fallback = o.fallback](const SchemeRequest& r) {
    if (r.uri.starts_with(kFailedPage)) return FailedPageResponse();
    return ServePage(r, fallback);
  };
  // A dropped file, a link or a script never puts another document in the page's place.
  host.allowNavigation = [](std::string_view uri) { return PageNavigationAllowed(uri, kPageScheme); };
  return host;
}

}  // namespace detail

// The window is shown with the error; closing the box ends the program as its close button
// would not (the page that would answer the close is not there).
bool Desktop::pageLate() {
  Show();
  const std::string answer =
      ShowMessage({.kind = MessageKind::Error,
                   .title = "Kestrova",
                   .message = std::string(kPageLateText),
                   .buttons = {std::string(kRetryLabel), std::string(kCloseLabel)}});
  if (answer == kRetryLabel) return true;
  Quit();
  return false;
}

// One page-side window function; queries answer a boolean, commands null.
Json Desktop::runtimeCall(const std::string& name) {
  if (name == "WindowIsMaximised") return IsMaximised();
  if (name == "WindowIsFullscreen") return IsFullScreen();
  if (name == "WindowMaximise") Maximise();
  else if (name == "WindowUnmaximise") Unmaximise();
  else if (name == "WindowFullscreen") EnterFullScreen();
  else if (name == "WindowUnfullscreen") LeaveFullScreen();
  return nullptr;
}

}  // namespace kestrova::webview

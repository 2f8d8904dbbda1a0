#pragma once
// What the desktop framework does alike on every system: its state and the host's options, the
// bound object's calls on worker threads, the scripts and message channels every document of the
// page gets, the page-side window functions, and the wait of another thread for the window's
// thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "webview/bindings.h"
#include "webview/desktop.h"
#include "webview/webview.h"

namespace kestrova::webview::detail {

// The page's state map: the event that pushes it and the bound call that answers it.
inline constexpr std::string_view kStateEvent = "state";
inline constexpr std::string_view kStateCall = "State";

// How long another thread waits for the window's thread to answer a query about the window.
inline constexpr std::chrono::milliseconds kQueryLimit{5000};

// The page's calls of the bound object, each on a worker thread of its own so that a slow
// operation never freezes the window. `answer` gets the reply script for the window's thread.
class PageCalls {
 public:
  ~PageCalls() { JoinAll(); }
  // `text` is the page's JSON {id, name, args}; malformed text is logged and dropped. `starting`
  // hears the call's name before the call begins.
  void Start(const Bindings* bound, const std::string& text, std::function<void(std::string)> answer,
             const std::function<void(const std::string& name)>& starting = {});
  void JoinAll();

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Call> calls_;
};

// Waits for one navigation to the page: when it has not loaded within the limit, `late` runs on
// the watcher's own thread (which only queues work for the window's thread).
class LoadWatch {
 public:
  ~LoadWatch() { Stop(); }
  void Start(std::chrono::milliseconds limit, std::function<void()> late);
  void Loaded();
  bool HasLoaded();
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool loaded_ = false, stopped_ = false;  // mu_
  std::thread thread_;
};

// What every system's desktop keeps alike: its options, the host while Run has it, the page's
// calls, and the shutdown, given once.
struct DesktopState {
  DesktopOptions options;
  std::mutex hostMu;  // guards `host` against its removal at the end of Run
  std::unique_ptr<WebView> host;
  std::atomic<bool> quitting{false};
  std::atomic<bool> shutdownDone{false};
  PageCalls calls;
  // The last `state` push queued, until the window's thread takes it.
  struct queuedPush {
    std::mutex mu;
    std::optional<EventPayload> map;
    bool taken = false;
  };
  std::shared_ptr<queuedPush> lastPush;  // under hostMu
  std::atomic<bool> stateAsked{false};    // the page has called State
  // The page can answer (see Desktop::PageAnswers).
  std::atomic<bool> pageAnswers{true};
  // Window thread only: the start hook has run; the page's automatic reloads after a failure.
  bool pageLoadedOnce = false;
  int pageReloads = 0;
  LoadWatch loadWatch;
  // The map of the last state push made into a script, which the next is told against; on the
  // window's thread.
  std::mutex sentMu;
  std::optional<EventPayload> sentMap;
  std::uint64_t sentSerial = 0;

  // Queues `fn` for the window's thread; false when the window is gone.
  bool dispatch(std::function<void()> fn);
  void evalLater(std::string script);
  // Queues an event for the page. A `state` push that is still waiting for the window's thread
  // when the next one comes right behind it, nothing queued between, gives way to it: the newer
  // map holds every change of the older one, and the page need not take both in. Pushes before
  // the page's first State call are not sent: the page has nothing to draw them on yet, and the
  // call's answer holds everything they would have brought (a large map costs the page's load
  // dearly).
  void emitLater(const std::string& name, const EventPayload& payload);
  // The script of a state push of `map`, told as what changed since the last one when that
  // can be told; `whole` tells it in full whatever came before.
  std::string stateScript(const EventPayload& map, bool whole = false);
  void shutdownOnce();
  // The host's before-close hook: the program may keep the window open unless it is quitting;
  // a window that closes gives the shutdown.
  std::function<bool()> beforeClose();
  // The host's hook for a failed page process: the first failure reloads the page, a later one
  // shows the failure page; the page that comes then is told the state anew.
  std::function<void(PageFailure)> pageFailed();
  void keepHost(std::unique_ptr<WebView> made);
  // Gives every document of `view` the page's scripts and handles its messages on the channels
  // "kestrova", "kestrovaLoaded" and "kestrovaRuntime", answering only while `pageAddress` (the
  // current document's address) is the embedded page's, and "kestrovaRestart" from the failure
  // page; then starts the program's work, shows the page and runs the window until it closes,
  // and gives the shutdown.
  // When the page has not loaded within options.pageLoadLimit, `late` is asked on the window's
  // thread; true navigates to the page again.
  void runPage(WebView& view, std::function<std::string()> pageAddress,
               std::function<Json(const std::string&)> runtimeCall, std::function<bool()> late);
  void watchLoad(WebView& view, std::function<bool()> late);
  // The end of Run: the host goes (outside the lock, since its last callbacks may take it),
  // then the page's calls are waited for.
  void dropHost();
};

// The scripts of every document: the bound object's method names, the notice that the page has
// loaded (on the channel "kestrovaLoaded") and the page-side window functions (channel
// "kestrovaRuntime").
std::string MethodsScript(const Bindings* bound);
extern const char* const kLoadedScript;
extern const char* const kRuntimeScript;
std::string EventScript(const std::string& name, const EventPayload& payload);
// The state push as the page's bridge takes it, window.__kestrovaBridge.state(push): the whole
// map as {"serial":N,"map":MAP}; or, given `base`, the map pushed as N-1 (both made by
// EventPayload::Listed with the same lists), only what changed since:
// {"serial":N,"base":N-1,"map":REST,"lists":{KEY:[OP,...],...}}, REST being the map with its
// lists null and each OP either [from,count], a run of the base's list, or an entry not in the
// base (the lists' entries are objects). Entries are told apart by their texts' identity.
std::string StatePushScript(const EventPayload& map, std::uint64_t serial, const EventPayload* base);
// The answer to one window function message {id, name}; none for a malformed one. `call` runs
// the named function and gives its answer.
std::optional<std::string> RuntimeReply(const std::string& text, const std::function<Json(const std::string&)>& call);

// The failure page's answer: a Russian sentence and the button that restarts the page.
SchemeResponse FailedPageResponse();

// The host of the page as every system makes it from the options: the window, its class, the
// data folder, the background, the page's scheme (with the failure page) and the rule that
// only the page's scheme may replace the page. The system adds its own hooks.
HostOptions PageHostOptions(const DesktopOptions& o);

// Runs `fn` on the window's thread through `dispatch` and waits for its answer. `fallback` when
// `dispatch` refuses (the window is gone), when the queued function is dropped, when `fn` has no
// answer, or, with a `limit`, when the answer has not come by then. Only functions that touch
// nothing of the caller's may have a limit: they may still run after it.
template <typename T>
T AskWindowThread(const std::function<bool(std::function<void()>)>& dispatch, std::function<std::optional<T>()> fn,
                  T fallback, std::optional<std::chrono::milliseconds> limit = {}) {
  struct Answer {
    std::promise<T> promise;
    std::atomic<bool> given{false};
    T fallback;
    void give(T v) {
      if (!given.exchange(true)) promise.set_value(std::move(v));
    }
    ~Answer() { give(std::move(fallback)); }
  };
  auto answer = std::make_shared<Answer>();
  answer->fallback = fallback;
  auto future = answer->promise.get_future();
  if (!dispatch([answer, fn = std::move(fn)]() mutable {
        if (auto v = fn()) answer->give(std::move(*v));
      }))
    return fallback;
  answer.reset();
  if (limit && future.wait_for(*limit) != std::future_status::ready) return fallback;
  return future.get();
}

}  // namespace kestrova::webview::detail

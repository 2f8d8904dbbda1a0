#pragma once
// What the desktop framework does alike on every system: the bound object's calls on worker
// threads, the scripts every document of the page gets, the page-side window functions, and the
// wait of another thread for the window's thread.
#include <atomic>
#include <chrono>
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

namespace kestrova::webview::detail {

// How long another thread waits for the window's thread to answer a query about the window.
inline constexpr std::chrono::milliseconds kQueryLimit{5000};

// The page's calls of the bound object, each on a worker thread of its own so that a slow
// operation never freezes the window. `answer` gets the reply script for the window's thread.
class PageCalls {
 public:
  ~PageCalls() { JoinAll(); }
  // `text` is the page's JSON {id, name, args}; malformed text is logged and dropped.
  void Start(const Bindings* bound, const std::string& text, std::function<void(std::string)> answer);
  void JoinAll();

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Call> calls_;
};

// The scripts of every document: the bound object's method names, the notice that the page has
// loaded (on the channel "kestrovaLoaded") and the page-side window functions (channel
// "kestrovaRuntime").
std::string MethodsScript(const Bindings* bound);
extern const char* const kLoadedScript;
extern const char* const kRuntimeScript;
std::string EventScript(const std::string& name, const Json& payload);
// The answer to one window function message {id, name}; none for a malformed one. `call` runs
// the named function and gives its answer.
std::optional<std::string> RuntimeReply(const std::string& text, const std::function<Json(const std::string&)>& call);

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

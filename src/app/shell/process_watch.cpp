/*
 * Keeps one polling thread per watched process in a process-wide table keyed by the App's address,
 * together with one stop flag per App. Starting a watcher and collecting watchers for a stop both
 * take the table's mutex; the waiting, the callback and the joins run without it. A finished
 * thread stays in the table until its App's watchers are stopped, so that call is needed before
 * App is destroyed.
 */
#include "app/shell/process_watch.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

namespace {

struct watcherSet {
  std::mutex mu;
  std::map<App*, std::vector<std::thread>> threads;
  std::map<App*, std::shared_ptr<std::atomic<bool>>> stop;
};

watcherSet& watchers() {
  static watcherSet w;
  return w;
}

}  // namespace

void WatchProcess(App& app, platform::Process process, std::function<void(const platform::Process&)> ended) {
  auto& w = watchers();
  std::lock_guard lock(w.mu);
  auto& stop = w.stop[&app];
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  // The thread copies the shared pointer to the flag, so erasing the table entry cannot take the
  // flag away from it.
  w.threads[&app].emplace_back([p = std::move(process), stop, ended = std::move(ended)] {
    while (!*stop) {
      // Short slices, so that a stop is seen soon.
      auto [slice, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
      auto done = p.Wait(slice);
      cancel();
      if (!done) continue;
      ended(p);
      return;
    }
  });
}

void StopProcessWatchers(App& app) {
  std::vector<std::thread> threads;
  {
    auto& w = watchers();
    std::lock_guard lock(w.mu);
    if (auto it = w.stop.find(&app); it != w.stop.end()) *it->second = true;
    threads = std::move(w.threads[&app]);
    w.threads.erase(&app);
    w.stop.erase(&app);
  }
  // Joining outside the lock lets a running `ended` callback use the table without deadlock. A
  // callback must not call this itself, since its thread would join itself.
  for (auto& t : threads) t.join();
}

}  // namespace kestrova

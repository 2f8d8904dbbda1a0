// The viewer's processes and windows through the platform's process and window calls, the same
// on every system.
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/romexis.h"

namespace kestrova::platform {
namespace {

// A process handle with its identity compared: the id must be plausible and the process must
// still be the one recorded.
Status viewerHandle(std::uint32_t pid, std::uint64_t created) {
  // The own id is refused along with 0, so a stale or wrong record can never turn a close or
  // terminate request on this program itself.
  if (pid == 0 || pid == CurrentProcessId() || created == 0) return Fail(Error(std::string(kInvalidProcessText)));
  auto now = Identity(pid);
  // A pid that cannot be looked up and one whose creation time differs give the same answer. If a
  // viewer with pid 4120 ended and another program got 4120, the times differ and the newcomer is
  // left alone.
  if (!now || *now != created) return Fail(Error(std::string(kViewerChangedText)));
  return Ok();
}

}  // namespace

Status TerminateViewerTrees(const Context& ctx, const std::vector<ViewerProcess>& processes,
                            const TerminateOptions& options) {
  std::string failures;
  auto add = [&](const std::string& text) {
    if (!failures.empty()) failures += "\n";
    failures += text;
  };
  for (const auto& p : processes) {
    // Cancellation stops the loop before the next process is touched. Its message joins the
    // failures, so the result is an error even when every earlier tree ended.
    if (auto err = ctx.Err(); !err) {
      add(err.error().Message());
      break;
    }
    if (auto handle = viewerHandle(p.PID, p.Created); !handle) {
      // A failed check counts only while the recorded process is still alive; a viewer that ended
      // by itself is passed over as a success.
      if (Alive(p.PID, p.Created)) add(handle.error().Message());
      continue;
    }
    auto ended = EndProcessTree(p.PID, p.Created);
    // The limit starts anew for each process: three stubborn trees can be waited on for about 15
    // seconds at the default 5000 ms.
    const auto deadline = std::chrono::steady_clock::now() + options.perProcess;
    while (ended && Alive(p.PID, p.Created) && std::chrono::steady_clock::now() < deadline && !ctx.Done()) {
      std::this_thread::sleep_for(options.poll);
    }
    if (!ended || Alive(p.PID, p.Created)) {
      add(fmt::format("Не удалось полностью завершить дерево Romexis (PID {}). Повторите действие", p.PID));
    }
  }
  if (failures.empty()) return Ok();
  return Fail(Error(failures));
}

Status RequestViewerClose(std::uint32_t pid, std::uint64_t created) {
  if (auto handle = viewerHandle(pid, created); !handle) return handle;
  int posted = 0;
  ForWindows(pid, false, [&](const WindowInfo& w) {
    if (RequestClose(w.handle)) ++posted;
  });
  // Success means that at least one window took the request, not that the viewer has closed.
  if (posted == 0) return Fail(Error(std::string(kNoViewerWindowText)));
  return Ok();
}

Result<WindowHandle> viewerWindow(std::uint32_t pid, std::uint64_t created) {
  auto same = Identity(pid);
  if (!same || *same != created) return Fail(Error(std::string(kViewerGoneText)));
  // Shared by all callers, so window searches run one after another, whichever pid they are for.
  static std::mutex searchMu;
  WindowHandle found = 0;
  {
    std::lock_guard lock(searchMu);
    auto windows = ProcessWindows(pid);
    if (!windows) return Fail(windows.error());
    std::vector<WindowCandidate> candidates;
    for (auto& w : *windows) {
      WindowCandidate cand{std::move(w), {}};
      // The traits cost round trips: only for windows that pass the cheap rules.
      if (cand.info.pid == pid && cand.info.visible && cand.info.owner == 0) cand.traits = WindowTraits(cand.info.handle);
      // A window that skipped the query keeps the default traits, enabled and framed. It still
      // cannot be picked, because the frame rules test its process, visibility and owner again.
      candidates.push_back(std::move(cand));
    }
    found = pickViewerWindow(candidates, pid, [](WindowHandle h) { return WindowAnswers(h); });
  }
  // The identity is compared a second time because the process may end, and its id be reused,
  // while its windows are listed and probed.
  same = Identity(pid);
  if (!same || *same != created) return Fail(Error(std::string(kViewerGoneText)));
  return found;
}

Status MaximizeViewerWindow(const Context& ctx, std::uint32_t pid, std::uint64_t created,
                            const MaximizeOptions& options) {
  auto [own, cancel] = ctx.WithTimeout(options.timeout);
  WindowHandle asked = 0;
  WindowHandle maximized = 0;
  Status failed = Ok();
  auto probe = [&]() -> Result<WindowHandle> {
    auto w = viewerWindow(pid, created);
    if (!w) return Fail(w.error());
    if (*w == 0) return WindowHandle{0};
    auto state = WindowState(*w);
    if (state && state->maximized && !state->minimized) {
      maximized = *w;
      return *w;
    }
    // The last handle asked is remembered, so a window gets one request and not one per poll. If
    // the viewer replaces its window, the new handle differs and is asked in turn.
    if (*w != asked) {
      asked = *w;
      if (auto ok = MaximizeWindow(*w, true); !ok) return Fail(Error(std::string(kMaximizeFailedText)));
    }
    return WindowHandle{0};
  };
  // No stable time is needed: the probe gives a nonzero handle only for a window already seen
  // maximized, so the first one ends the wait.
  auto waited = waitReady(own, options.period, std::chrono::milliseconds(0), probe);
  cancel();
  if (!waited) {
    // The caller's own deadline has the same error kind. Only while ctx is still live was it
    // options.timeout that ran out, and only then does the "not confirmed" text apply.
    if (waited.error().Kind() == ErrorKind::Deadline && !ctx.Done())
      return Fail(Error(std::string(kMaximizeUnconfirmedText)));
    return waited;
  }
  if (auto err = ctx.Err(); !err) return err;
  // The window is maximized, which is what was asked; the focus is only a courtesy.
  (void)FocusWindow(maximized);
  return Ok();
}

}  // namespace kestrova::platform

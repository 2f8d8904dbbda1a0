#include "app/viewer/control.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/library/sharing.h"
#include "app/shell/reply.h"
#include "app/viewer/open.h"
#include "platform/process.h"

namespace kestrova {
namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Errors of a command and of the record's clean-up go to the page together, one per line.
Error joined(const std::optional<Error>& first, const Error& second) {
  if (!first) return second;
  return Error(first->Message() + "\n" + second.Message(), first->Kind()).WithCause(second);
}

}  // namespace

Json ToJson(const viewerStatus& s) { return Json{{"study", s.study}, {"viewer", s.viewer}, {"session", s.session}}; }

std::string viewerSession(std::uint32_t pid, std::uint64_t created) { return fmt::format("{}-{:x}", pid, created); }

bool isAccountDisc(const std::string& studyKey, const std::string& accountKey) {
  const std::string prefix = "disc-" + accountKey + "-";
  if (accountKey.empty() || !studyKey.starts_with(prefix)) return false;
  const std::string_view id = std::string_view(studyKey).substr(prefix.size());
  return id.size() == 64 && std::all_of(id.begin(), id.end(), lowerHex);
}

bool accessibleRunning(const core::Library& lib) {
  if (!lib.running || !lib.account) return false;
  const std::string& key = lib.running->study;
  if (isAccountDisc(key, lib.account->Key())) return true;
  for (const auto& s : lib.studies) {
    if (s.key != key) continue;
    return s.attachment.empty() && studyAccessible(lib.account, s);
  }
  return false;
}

std::optional<viewerStatus> localViewerStatus(const core::Library& lib) {
  if (!accessibleRunning(lib)) return std::nullopt;
  auto created = platform::Identity(lib.running->pid);
  if (!created || *created != lib.running->created) return std::nullopt;
  return viewerStatus{lib.running->study, lib.running->viewer, viewerSession(lib.running->pid, lib.running->created)};
}

ViewerControlOps& viewerControlOps() {
  static ViewerControlOps ops{
      .alive = [](std::uint32_t pid, std::uint64_t created) { return platform::Alive(pid, created); },
      .maximize = [](const Context& ctx, std::uint32_t pid,
                     std::uint64_t created) { return platform::MaximizeViewerWindow(ctx, pid, created); },
      .requestClose = [](std::uint32_t pid, std::uint64_t created) { return platform::RequestViewerClose(pid, created); },
      .romexisProcesses = [](const std::vector<std::string>& folders) { return platform::RomexisProcesses(folders); },
      .terminateTrees = [](const Context& ctx,
                           const std::vector<platform::ViewerProcess>& p) { return platform::TerminateViewerTrees(ctx, p); },
  };
  return ops;
}

Result<Json> controlLocalViewer(App& app, const std::string& key, const std::string& session, ViewerAction action,
                                bool confirmed, const ViewerControlOps& ops, const ViewerControlOptions& options) {
  // A forced end only with the user's explicit word.
  if (action == ViewerAction::Force && !confirmed) return Fail(Error::Invalid(kForceUnconfirmedText));

  // A command and the start phase of an opening exclude each other.
  auto processLock = app.opening->processMu.Try(locktext::kViewerControlBusy);
  if (!processLock) return Fail(processLock.error());

  // The command must reach the very viewer the page was shown.
  const core::Library lib = app.Store().Snapshot();
  if (!accessibleRunning(lib) || lib.running->study != key ||
      viewerSession(lib.running->pid, lib.running->created) != session)
    return Fail(Error(kViewerChangedMenuText));
  const std::uint32_t pid = lib.running->pid;
  const std::uint64_t created = lib.running->created;

  if (!ops.alive(pid, created)) return Fail(Error(kViewerClosedText));

  // Focus answers with its own result and changes nothing the state shows.
  if (action == ViewerAction::Focus) {
    auto st = ops.maximize(app.ctx, pid, created);
    processLock->unlock();
    if (!st) return Fail(st.error());
    return Json(nullptr);
  }

  std::optional<Error> failure;
  if (action == ViewerAction::Close) {
    if (auto st = ops.requestClose(pid, created); !st) {
      failure = st.error();
    } else {
      // The viewer was asked to close; the open's own reply is for the page.
      (void)CancelLocalOpen(app);
    }
  } else {
    // Every viewer process of the installed versions, but only when the tracked one is
    // recognised among them: an unrecognised process may be another program's Java.
    std::vector<std::string> folders;
    for (const auto& v : lib.viewers) folders.push_back(v.path);
    auto found = ops.romexisProcesses(folders);
    if (!found) return Fail(found.error());
    const platform::ViewerProcess tracked{pid, created};
    if (std::find(found->begin(), found->end(), tracked) == found->end()) return Fail(Error(kForceUnsafeText));
    // The viewer is being ended; the open's own reply is for the page.
    (void)CancelLocalOpen(app);
    auto [deadline, cancel] = Context::Background().WithTimeout(options.forceDeadline);
    auto st = ops.terminateTrees(deadline, *found);
    cancel();
    if (!st) failure = st.error();
  }

  // A viewer that is gone no longer stands as running.
  if (!ops.alive(pid, created)) {
    auto cleared = app.Store().Update([&](core::Library& l) -> Status {
      if (l.running && l.running->pid == pid && l.running->created == created) l.running.reset();
      return Ok();
    });
    if (!cleared) failure = joined(failure, cleared.error());
  }

  processLock->unlock();
  app.emit();
  if (failure) return Fail(*failure);
  return Json(nullptr);
}

Result<Json> LocalViewerStatus(App& app) {
  // The page asks every few seconds: of the lists the status reads only the running study, and a
  // copy of a large library would cost each ask as much as a save.
  core::Library lib;
  app.Store().Read([&](const core::Library& live) {
    core::CopyAllButLists(live, lib,
                          [&](const core::Study& s) { return live.running && s.key == live.running->study; });
  });
  auto status = localViewerStatus(lib);
  return status ? ToJson(*status) : Json(nullptr);
}

Result<Json> FocusLocalCT(App& app, const std::string& key, const std::string& session) {
  return controlLocalViewer(app, key, session, ViewerAction::Focus, false, viewerControlOps());
}

Result<Json> CloseLocalCT(App& app, const std::string& key, const std::string& session) {
  return controlLocalViewer(app, key, session, ViewerAction::Close, false, viewerControlOps());
}

Result<Json> ForceCloseRomexis(App& app, const std::string& key, const std::string& session, bool confirmed) {
  return controlLocalViewer(app, key, session, ViewerAction::Force, confirmed, viewerControlOps());
}

Status RegisterViewerControl(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("LocalViewerStatus", Replying([&app] { return LocalViewerStatus(app); })); !s) return s;
  if (auto s = table.Bind("FocusLocalCT", Replying([&app](std::string key, std::string session) {
                            return FocusLocalCT(app, key, session);
                          }));
      !s)
    return s;
  if (auto s = table.Bind("CloseLocalCT", Replying([&app](std::string key, std::string session) {
                            return CloseLocalCT(app, key, session);
                          }));
      !s)
    return s;
  return table.Bind("ForceCloseRomexis", Replying([&app](std::string key, std::string session, bool confirmed) {
    return ForceCloseRomexis(app, key, session, confirmed);
  }));
}

}  // namespace kestrova

/*
 * Counts the viewer versions in the library that are in a startable state and stores whether the
 * page's reminder is hidden. The count is taken afresh from a library snapshot and the disk on
 * each call, while the choice goes through a store update and a state push. Registration binds
 * both for the page and stops at the first binding that fails.
 */
#include "app/viewer/setup.h"

#include "core/archive.h"
#include "core/files.h"
#include "core/paths.h"

namespace kestrova {

namespace fs = std::filesystem;

int usableViewerCount(const core::Library& lib) {
  int count = 0;
  for (const auto& v : lib.viewers) {
    const fs::path folder = core::PathFromUtf8(v.path);
    if (!folder.is_absolute()) continue;
    // Any status but "done" may mean a partly deleted folder, so the version is left out before
    // its files are looked at.
    if (lib.viewerRemoval && lib.viewerRemoval->package.id == v.package.id && lib.viewerRemoval->status != "done")
      continue;
    if (!core::NoLinks(folder)) continue;
    auto home = core::ViewerHome(folder);
    if (!home) continue;
    if (!core::NoLinks(*home / core::PathFromUtf8("RomexisViewer.jar")) ||
        !core::NoLinks(*home / core::PathFromUtf8("jre_x64") / core::PathFromUtf8("bin") /
                       core::PathFromUtf8("javaw.exe")))
      continue;
    ++count;
  }
  return count;
}

Result<Json> CheckViewerSetup(App& app) {
  return Json{{"installed", usableViewerCount(app.Store().Snapshot())}};
}

Result<Json> SetViewerReminderHidden(App& app, bool hidden) {
  auto st = app.Store().Update([&](core::Library& l) -> Status {
    l.settings.hideViewerReminder = hidden;
    return Ok();
  });
  // A failed update returns before the push, so the page is not told of a choice that was not
  // stored.
  if (!st) return Fail(st.error());
  app.emit();
  return Json(nullptr);
}

Status RegisterViewerSetup(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("CheckViewerSetup", Replying([&app] { return CheckViewerSetup(app); })); !s) return s;
  return table.Bind("SetViewerReminderHidden",
                    Replying([&app](bool hidden) { return SetViewerReminderHidden(app, hidden); }));
}

}  // namespace kestrova

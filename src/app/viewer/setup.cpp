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
    if (lib.viewerRemoval && lib.viewerRemoval->package.id == v.package.id && lib.viewerRemoval->status != "done")
      continue;
    if (!core::NoLinks(folder)) continue;
    auto home = core::ViewerHome(folder);
    if (!home) continue;
    if (!core::NoLinks(*home / "RomexisViewer.jar") || !core::NoLinks(*home / "jre_x64" / "bin" / "javaw.exe")) continue;
    ++count;
  }
  return count;
}

Reply CheckViewerSetup(App& app) {
  return reply(Result<Json>(Json{{"installed", usableViewerCount(app.Store().Snapshot())}}));
}

Reply SetViewerReminderHidden(App& app, bool hidden) {
  auto st = app.Store().Update([&](core::Library& l) -> Status {
    l.settings.hideViewerReminder = hidden;
    return Ok();
  });
  if (!st) return reply(Result<Json>(Fail(st.error())));
  app.emit();
  return reply(Result<Json>(Json(nullptr)));
}

Status RegisterViewerSetup(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("CheckViewerSetup", [&app] { return ToJson(CheckViewerSetup(app)); }); !s) return s;
  return table.Bind("SetViewerReminderHidden", [&app](bool hidden) { return ToJson(SetViewerReminderHidden(app, hidden)); });
}

}  // namespace kestrova

/*
 * Opens a scanned CT straight from the disc. OpenDisc has the worker verify the disc, makes a
 * working folder, describes the study in memory with paths on the drive, and hands both to
 * openStudy together with the functions that prepare and remove the folder. Until the launch has
 * started, OpenDisc itself removes the folder on failure; folders left from earlier runs are
 * cleared by recoverDiscViewers. Once the operation has begun, each outcome passes through the
 * single endDisc call.
 */
#include "app/import/disc_open.h"

#include "app/import/disc.h"
#include "app/shell/reply.h"
#include "app/viewer/control.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/romexis_patient.h"
#include "platform/optical.h"
#include "platform/process.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Empty when nobody is signed in, so callers must test for that before comparing two keys.
std::string signedInKey(const core::Library& lib) { return lib.account ? lib.account->Key() : std::string(); }

// An empty version is never installed; this covers a call without a version when no default is set
// either.
bool installed(const core::Library& lib, const std::string& version) {
  if (version.empty()) return false;
  for (const auto& v : lib.viewers)
    if (v.package.id == version) return true;
  return false;
}

// Guards removal by the shape of the path: "/cfg/disc-viewers/view-ab12" passes, while
// "/cfg/disc-viewers" and "/cfg/other/view-ab12" do not.
bool discViewerFolder(const fs::path& folder) {
  return folder.is_absolute() && core::Utf8Of(folder.filename()).starts_with(kDiscViewerPrefix) &&
         core::Utf8Of(folder.parent_path().filename()) == kDiscViewersFolder;
}

// The parent is checked for links before anything is created under it. The random name gives each
// start its own folder.
Result<fs::path> makeWorkingFolder(const fs::path& configDir) {
  const fs::path parent = configDir / core::PathFromUtf8(kDiscViewersFolder);
  if (auto st = core::NoLinks(parent); !st) return Fail(std::move(st.error()));
  if (auto st = core::Fs().CreateFolders(parent, 0700); !st) return Fail(std::move(st.error()));
  const fs::path folder = parent / core::PathFromUtf8(std::string(kDiscViewerPrefix) + RandomID());
  if (auto st = core::Fs().CreateFolder(folder, 0700); !st) return Fail(std::move(st.error()));
  return folder;
}

// A study record that is not added to the library: owner "u1" and disc study "7" give the key
// "disc-u1-7". The "disc-" prefix matters, as recoverDiscViewers recognises a running disc viewer
// by it. The txt path stays empty when the disc has none, and OpenDisc then supplies one.
core::Study launchStudy(const std::string& owner, const optical::Request& request, const fs::path& root) {
  core::Study s;
  s.key = "disc-" + owner + "-" + request.study.id;
  s.owner = owner;
  s.path = core::Utf8Of(root);
  s.dcm = core::Utf8Of(root / core::PathFromUtf8(request.study.dcm));
  if (!request.study.txt.empty()) s.txt = core::Utf8Of(root / core::PathFromUtf8(request.study.txt));
  s.record.name = request.study.name;
  s.record.birth = request.study.birth;
  return s;
}

// The drive root as this computer reaches it; the worker resolves the same drive name.
Result<fs::path> driveRoot(const std::string& drive) { return platform::Drives().Folder(drive); }

}  // namespace

Status prepareDiscViewer(const fs::path& folder) {
  if (auto st = core::AtomicWrite(folder / core::PathFromUtf8("config.ini"), kDiscViewerConfig, 0600); !st) return st;
  const fs::path test = folder / core::PathFromUtf8(kDiscWriteTestName);
  if (auto st = core::AtomicWrite(test, kDiscWriteTestText, 0600); !st) return st;
  // Permission is changed last, once the content is in place.
  if (auto st = core::Fs().SetPermission(test, 0400); !st)
    return Fail(Error::System(st.error(), "Не удалось подготовить папку запуска Romexis"));
  return Ok();
}

// The write-test file is made writable only if it is a regular file and not a link, so the change
// cannot land on a link's target.
void removeDiscViewer(const fs::path& folder) {
  if (!discViewerFolder(folder)) return;
  // Read-only for the viewer; writable again so that the folder can go (and on Windows must). A
  // refusal only leaves the folder behind, as a failed removal does.
  if (auto st = core::Fs().EntryStatus(folder / core::PathFromUtf8(kDiscWriteTestName));
      st && st->isRegular && !st->isSymlink)
    (void)core::Fs().SetPermission(folder / core::PathFromUtf8(kDiscWriteTestName), 0600);
  (void)core::RemoveManaged(folder.parent_path(), folder);  // a folder left is only clutter
}

// Does nothing while the recorded viewer is a disc viewer that still runs. The process is matched
// by creation time as well as pid, because a pid can be reused by an unrelated process.
void recoverDiscViewers(App& app) {
  core::Library lib;  // the viewer's record only: the studies are not copied
  app.Store().Read([&](const core::Library& l) { lib.running = l.running; });
  // A disc viewer of an earlier run may still read its folder; which one is unknown, so all stay.
  if (lib.running && lib.running->study.starts_with("disc-") && platform::Alive(lib.running->pid, lib.running->created))
    return;
  const fs::path parent = app.Dir() / core::PathFromUtf8(kDiscViewersFolder);
  if (!core::NoLinks(parent)) return;
  auto names = core::Fs().List(parent);
  if (!names) return;
  for (const auto& name : *names) {
    // Only the last part of the name is joined, which keeps the path directly under the parent.
    const fs::path folder = parent / name.filename();
    auto st = core::Fs().EntryStatus(folder);
    // Links and plain files are passed over; removeDiscViewer then also checks the name.
    if (!st || !st->isDir || st->isSymlink) continue;
    removeDiscViewer(folder);
  }
}

// The study and the viewer version are checked before beginDisc, so these refusals do not start an
// operation.
Result<Json> OpenDisc(App& app, const std::string& studyID, const std::string& version, const ViewerOpenOptions& options) {
  auto request = discRequest(app, studyID);
  if (!request) return Fail(std::move(request.error()));
  const core::Library before = app.Store().Snapshot();
  const std::string viewer = version.empty() ? before.settings.defaultViewer : version;
  if (!installed(before, viewer)) return Fail(Error(kDiscNoViewerText));
  auto begun = beginDisc(app, "opening");
  if (!begun) return Fail(std::move(begun.error()));
  app.disc->EditOperation(begun->id, [&](Json& d) {
    d["selected"] = studyID;
    d["phase"] = "Проверяем диск перед открытием";
  });
  emitDisc(app);

  // Stays a success unless a step below sets it; the failed helper records the error here and
  // returns it to the caller at the same time.
  Status outcome;
  const Result<Json> r = [&]() -> Result<Json> {
    const auto failed = [&](Error e) {
      outcome = Fail(e);
      return Result<Json>(Fail(std::move(e)));
    };
    request->action = "verify";
    optical::DiscRun run = runDiscWorker(app, begun->ctx, {}, *request);
    // Tested before the worker's own status, so a cancelled run is reported as cancelled whatever
    // error the worker gave.
    if (begun->ctx.Done()) return failed(Error::Cancelled());
    if (!run.status) return failed(run.status.error());

    // Verification takes time, so the account is read afresh: signing out or switching meanwhile
    // must not open the study under the earlier owner.
    const core::Library now = app.Store().Snapshot();
    const std::string owner = signedInKey(now);
    if (owner.empty() || owner != signedInKey(before)) return failed(Error("Кабинет изменился"));

    auto root = driveRoot(request->drive);
    if (!root) return failed(root.error());
    auto folder = makeWorkingFolder(app.Dir());
    if (!folder) return failed(folder.error());

    discLaunch launch;
    launch.study = launchStudy(owner, *request, *root);
    launch.folder = *folder;
    launch.ctx = begun->ctx;
    launch.prepare = prepareDiscViewer;
    launch.remove = removeDiscViewer;
    // The disc has no patient file, so one is written to the working folder from the scanned name
    // and birth date. openStudy has not been called yet, so a failure must remove the folder here.
    if (launch.study.txt.empty()) {
      const fs::path txt = *folder / core::PathFromUtf8(core::kDiscPatientFileName);
      if (auto st = core::AtomicWrite(txt, core::DiscPatientFile(request->study.name, request->study.birth), 0600); !st) {
        removeDiscViewer(*folder);
        return failed(st.error());
      }
      launch.study.txt = core::Utf8Of(txt);
    }
    app.disc->EditOperation(begun->id, [](Json& d) { d["phase"] = "Открываем в Romexis"; });
    emitDisc(app);
    Result<Json> opened = openStudy(app, launch.study.key, viewer, &launch, options);
    // Once started, the viewer may still be reading the folder, so it is removed here only when
    // the launch did not start.
    if (!launch.started) removeDiscViewer(*folder);
    // Keeps the message but picks the kind by the context, so endDisc can tell a cancellation from
    // a failure. The caller still gets the original error.
    if (!opened)
      outcome = Fail(Error(opened.error().Message(), begun->ctx.Done() ? ErrorKind::Cancelled : ErrorKind::Failed));
    return opened;
  }();
  endDisc(app, begun->id, "ready", outcome);
  return r;
}

// The options move into shared ownership because the bound function is called after this one has
// returned.
Status RegisterDiscOpen(App& app, webview::Bindings& table, ViewerOpenOptions options) {
  auto shared = std::make_shared<ViewerOpenOptions>(std::move(options));
  return table.Bind("OpenDisc", Replying([&app, shared](const std::string& id, const std::string& version) {
    return OpenDisc(app, id, version, *shared);
  }));
}

}  // namespace kestrova

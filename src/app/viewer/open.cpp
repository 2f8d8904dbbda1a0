#include "app/viewer/open.h"

#include <map>
#include <thread>

#include "app/library/signed_in.h"
#include "app/shell/process_watch.h"
#include "app/shell/reply.h"
#include "app/viewer/launch.h"
#include "core/archive.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/dialogs.h"
#include "platform/process.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kYesNoQuestion = 292;  // Yes and No, question icon, No as default
constexpr int kYes = 6;

Result<core::Study> defaultOwnStudy(App& app, const std::string& key) {
  const core::Library lib = app.Store().Snapshot();
  if (auto signedIn = requireSignedIn(lib); !signedIn) return Fail(signedIn.error());
  for (const auto& s : lib.studies) {
    if (s.key == key && s.owner == lib.account->Key()) return s;
  }
  return Fail(Error::NotFound("Исследование не найдено"));
}

void setOpening(App& app, const std::string& key, const std::string& viewer, const std::string& phase,
                const std::string& patient) {
  {
    std::lock_guard lock(app.mu);
    Json o = Json::object();
    o["study"] = key;
    o["viewer"] = viewer;
    o["phase"] = phase;
    if (!patient.empty()) o["patient"] = patient;
    app.opening->state = std::move(o);
  }
  app.emit();
}

bool runningAlive(const core::Library& lib) {
  return lib.running && platform::Alive(lib.running->pid, lib.running->created);
}

Status clearRunningIf(App& app, std::uint32_t pid, std::uint64_t created) {
  return app.Store().Update([&](core::Library& l) -> Status {
    if (l.running && l.running->pid == pid && l.running->created == created) l.running.reset();
    return Ok();
  });
}

// One background task per started process: the exit clears `running` when it still names
// this process.
void watchViewer(App& app, platform::Process process, discLaunch* launch) {
  std::function<void()> removeLaunch;
  if (launch && launch->remove) removeLaunch = [remove = launch->remove, folder = launch->folder] { remove(folder); };
  WatchProcess(app, std::move(process), [&app, removeLaunch](const platform::Process& p) {
    if (removeLaunch) removeLaunch();
    // The process has ended; a record that stays is dropped at the next start, which finds it gone.
    (void)clearRunningIf(app, p.Pid(), p.Created());
    app.emit();
  });
}

Status waitViewer(App& app, const Context& ctx, std::uint32_t pid, std::uint64_t created, const std::string& key,
                  const std::string& viewer, const std::string& patient, const ViewerOpenOptions& options) {
  setOpening(app, key, viewer, "waiting", patient);
  Status st = platform::waitReady(ctx, options.period, options.stable, platform::WaitViewerWindow(pid, created));
  if (st) st = platform::MaximizeViewerWindow(ctx, pid, created, options.maximize);
  if (st) return st;
  // Only the end of the opening's own context is put in its words; the maximize step's
  // texts and the viewer's early exit go out unchanged.
  if (auto err = ctx.Err(); !err) {
    if (err.error().Is(ErrorKind::Deadline))
      return Fail(Error(
          "Romexis не подтвердил готовность окна за 2 минуты. В меню КТ можно закрыть окно или завершить зависший "
          "процесс принудительно",
          ErrorKind::Deadline));
    return Fail(Error("Ожидание открытия отменено. Управление Romexis доступно в меню КТ", ErrorKind::Cancelled));
  }
  return st;
}

// The opening's context, with the disc operation's end linked in, and its done signal.
struct openingRun {
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::optional<std::thread> discLink;
  std::shared_ptr<std::atomic<bool>> linkDone;
  std::shared_ptr<StopSignal> done;
};

// The opening's context, record and done signal.
openingRun beginOpening(App& app, discLaunch* launch, std::chrono::milliseconds deadline) {
  openingRun run;
  auto [ctx, cancel] = app.ctx.WithTimeout(deadline);
  run.ctx = ctx;
  run.cancel = cancel;
  if (launch) {
    // The disc operation's end cancels the opening too.
    auto [linked, linkCancel] = ctx.WithCancel();
    run.ctx = linked;
    run.cancel = [cancel, linkCancel] {
      linkCancel();
      cancel();
    };
    run.linkDone = std::make_shared<std::atomic<bool>>(false);
    run.discLink.emplace([disc = launch->ctx, linkCancel, linkDone = run.linkDone] {
      while (!*linkDone) {
        if (disc.WaitFor(std::chrono::milliseconds(50))) {
          linkCancel();
          return;
        }
      }
    });
  }
  run.done = std::make_shared<StopSignal>();
  {
    std::lock_guard lock(app.mu);
    app.opening->cancel = run.cancel;
    app.opening->done = run.done;
  }
  return run;
}

// After the locks: the context ends, the opening's record goes unless a newer one replaced it,
// the state is pushed and the disc link stops.
void endOpening(App& app, openingRun& run) {
  run.cancel();
  {
    std::lock_guard lock(app.mu);
    if (app.opening->done == run.done) {
      app.opening->state.reset();
      app.opening->cancel = nullptr;
      app.opening->done = nullptr;
    }
  }
  run.done->Close();
  app.emit();
  if (run.discLink) {
    *run.linkDone = true;
    run.discLink->join();
  }
}

// The study: the disc's own, else the signed-in account's.
Result<core::Study> studyToOpen(App& app, const std::string& key, const discLaunch* launch,
                                const ViewerOpenOptions& options) {
  core::Study study;
  if (launch) {
    study = launch->study;
  } else {
    auto own = options.ownStudy ? options.ownStudy(app, key) : defaultOwnStudy(app, key);
    if (!own) return Fail(own.error());
    study = std::move(*own);
  }
  if (!study.attachment.empty()) return Fail(Error::Invalid("Этот файл не является КТ. Используйте «Открыть папку»"));
  return study;
}

// The library's word on the account and the version.
Status libraryAllows(const core::Library& lib, const core::Study& study, const std::string& viewer,
                     const discLaunch* launch) {
  if (launch && (!lib.account || lib.account->Key() != study.owner)) return Fail(Error("Кабинет изменился"));
  if (lib.viewerRemoval && lib.viewerRemoval->package.id == viewer && lib.viewerRemoval->status != "done")
    return Fail(Error("Эта версия удаляется или её удаление не завершено"));
  for (const auto& j : lib.jobs) {
    if (j.reinstall && (j.viewerId == viewer || j.package.id == viewer) &&
        (j.status == "queued" || j.status == "downloading" || j.status == "extracting")) {
      return Fail(Error("Дождитесь завершения переустановки этой версии Romexis"));
    }
  }
  return Ok();
}

// The study's files: inside its folder, free of links, the DICOMDIR a plain file.
Status checkStudyFiles(const fs::path& folder, const fs::path& dicom) {
  if (auto ok = core::NoLinks(folder); !ok) return ok;
  if (!core::Within(folder, dicom)) return Fail(Error::Invalid("Недопустимый путь исследования"));
  if (auto ok = core::NoLinks(dicom); !ok) return ok;
  auto st = core::Fs().EntryStatus(dicom);
  if (!st || !st->exists || st->isDir || st->isSymlink || st->isReparse)
    return Fail(Error::NotFound("Файлы исследования недоступны. Проверьте диск"));
  return Ok();
}

// The patient text file.
Result<fs::path> patientFileOf(const core::Study& study, const discLaunch* launch, const ViewerOpenOptions& options) {
  if (launch) return core::PathFromUtf8(study.txt);
  return core::viewerStudyTXT(study, options.validateImportedStudy);
}

// Another viewer open: ask, then close it.
Status closeOtherViewer(App& app, const Context& ctx, const core::Library& lib, const std::string& key,
                        const std::string& viewer, const std::string& patient, const ViewerOpenOptions& options) {
  if (!runningAlive(lib)) return Ok();
  setOpening(app, key, viewer, "confirming", patient);
  auto answer = platform::Confirm(
      "Другой снимок уже открыт",
      "Закрыть текущее окно и открыть другой снимок?\nСохраните изменения в Romexis перед переключением.",
      kYesNoQuestion);
  if (!answer) return Fail(answer.error());
  if (*answer != kYes) return Fail(Error("Открытие отменено", ErrorKind::Cancelled));
  if (auto err = ctx.Err(); !err) return err;
  setOpening(app, key, viewer, "closing", patient);
  return closeViewer(app, false, options.close);
}

struct imageListPlace {
  fs::path list;
  fs::path workingFolder;
};

// The image list: beside the study, or in the disc's launch folder, which is then the working
// folder too.
Result<imageListPlace> writeImageList(const fs::path& folder, const fs::path& home, const fs::path& dicom,
                                      const fs::path& patientFile, const discLaunch* launch) {
  fs::path listFolder = folder, workingFolder = home;
  if (launch) {
    if (launch->prepare) {
      if (auto st = launch->prepare(launch->folder); !st) return Fail(st.error());
    }
    listFolder = workingFolder = launch->folder;
  }
  const fs::path imageList = listFolder / core::PathFromUtf8(kImageListName);
  auto bytes = imageListBytes(dicom, patientFile);
  if (!bytes) return Fail(bytes.error());
  if (auto st = core::AtomicWrite(imageList, *bytes, 0600); !st) return Fail(st.error());
  return imageListPlace{imageList, workingFolder};
}

// Record and watch: the library names the started process before the page hears of it.
Status recordAndWatch(App& app, platform::Process process, const std::string& key, const std::string& viewer,
                      discLaunch* launch) {
  core::Running running;
  running.pid = process.Pid();
  running.created = process.Created();
  running.study = key;
  running.viewer = viewer;
  auto recorded = app.Store().Update([&](core::Library& l) -> Status {
    l.running = running;
    return Ok();
  });
  if (launch) launch->started = true;
  watchViewer(app, std::move(process), launch);
  app.emit();
  return recorded;
}

struct viewerProcess {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
};

// A new viewer for the study: the version, the files, the other viewer closed, the image list,
// the start.
Result<viewerProcess> startViewer(App& app, const Context& ctx, const core::Library& lib, const core::Study& study,
                                  const std::string& key, const std::string& viewer, const std::string& patient,
                                  discLaunch* launch, const ViewerOpenOptions& options) {
  // The version.
  const core::InstalledViewer* installed = nullptr;
  for (const auto& v : lib.viewers)
    if (v.package.id == viewer) installed = &v;
  if (installed == nullptr) return Fail(Error::NotFound("Выбранная версия не установлена. Загрузите её в разделе версий"));

  const fs::path folder = core::PathFromUtf8(study.path), dicom = core::PathFromUtf8(study.dcm);
  if (!launch) {
    if (auto st = checkStudyFiles(folder, dicom); !st) return Fail(st.error());
  }
  auto patientFile = patientFileOf(study, launch, options);
  if (!patientFile) return Fail(patientFile.error());
  // The viewer home, its launcher and jar free of links.
  auto home = core::ViewerHome(core::PathFromUtf8(installed->path));
  if (!home) return Fail(home.error());
  if (auto ok = checkViewerFiles(*home); !ok) return Fail(ok.error());

  if (auto st = closeOtherViewer(app, ctx, lib, key, viewer, patient, options); !st) return Fail(st.error());
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  setOpening(app, key, viewer, "starting", patient);

  auto place = writeImageList(folder, *home, dicom, *patientFile, launch);
  if (!place) return Fail(place.error());

  // The start, by absolute path with the arguments as a vector.
  const viewerCommand cmd =
      makeViewerCommand(*home, place->list, options.memoryMB(), launch != nullptr, place->workingFolder);
  auto process = platform::Start(cmd.program, cmd.workingFolder, cmd.args);
  if (!process) return Fail(process.error());
  const viewerProcess started{process->Pid(), process->Created()};
  if (auto st = recordAndWatch(app, std::move(*process), key, viewer, launch); !st) return Fail(st.error());
  return started;
}

}  // namespace

Status closeViewer(App& app, bool ask, const platform::CloseOptions& options) {
  const core::Library lib = app.Store().Snapshot();
  if (!runningAlive(lib)) return Ok();
  const core::Running r = *lib.running;
  if (ask) {
    auto answer = platform::Confirm("Открыто локальное КТ",
                                    "Закрыть текущее окно Romexis? Сохраните изменения в снимке перед закрытием.",
                                    kYesNoQuestion);
    if (!answer) return Fail(answer.error());
    if (*answer != kYes) return Fail(Error("Действие отменено", ErrorKind::Cancelled));
  }
  if (auto st = platform::Close(r.pid, r.created, options); !st) return st;
  return clearRunningIf(app, r.pid, r.created);
}

Result<Json> CancelLocalOpen(App& app) {
  std::lock_guard lock(app.mu);
  if (app.opening->state && app.opening->state->value("phase", "") == "waiting" && app.opening->cancel) app.opening->cancel();
  return Json(nullptr);
}

Result<Json> OpenStudy(App& app, const std::string& key, const std::string& viewer, const ViewerOpenOptions& options) {
  return openStudy(app, key, viewer, nullptr, options);
}

Result<Json> openStudy(App& app, const std::string& key, const std::string& viewer, discLaunch* launch,
                       const ViewerOpenOptions& options) {
  // One opening at a time.
  auto openLock = app.viewerMu.Try();
  if (!openLock) return Fail(openLock.error());

  const std::string patient = launch ? launch->study.record.name : std::string();
  openingRun run = beginOpening(app, launch, options.deadline);
  setOpening(app, key, viewer, "checking", patient);

  std::optional<std::unique_lock<std::mutex>> processLock;
  auto finish = [&](Result<Json> r) {
    // Every way out, in this order.
    processLock.reset();
    openLock->unlock();
    endOpening(app, run);
    return r;
  };
  auto fail = [&](const Error& e) { return finish(Fail(e)); };

  // Exclusion with focus, close and force close.
  auto pl = app.opening->processMu.Try();
  if (!pl) return fail(pl.error());
  processLock = std::move(*pl);

  auto study = studyToOpen(app, key, launch, options);
  if (!study) return fail(study.error());
  const core::Library lib = app.Store().Snapshot();
  if (auto st = libraryAllows(lib, *study, viewer, launch); !st) return fail(st.error());

  // The same study in the same version already open: only wait, maximize and raise.
  Result<viewerProcess> process =
      runningAlive(lib) && lib.running->study == key && lib.running->viewer == viewer
          ? viewerProcess{lib.running->pid, lib.running->created}
          : startViewer(app, run.ctx, lib, *study, key, viewer, patient, launch, options);
  if (!process) return fail(process.error());

  // The wait, with focus and close of the running viewer allowed meanwhile.
  processLock.reset();
  if (auto st = waitViewer(app, run.ctx, process->pid, process->created, key, viewer, patient, options); !st)
    return fail(st.error());
  return finish(Json(nullptr));
}

Status RegisterViewerOpen(App& app, webview::Bindings& table, ViewerOpenOptions options) {
  auto shared = std::make_shared<ViewerOpenOptions>(std::move(options));
  if (auto s = table.Bind("OpenStudy",
                          Replying([&app, shared](std::string key, std::string viewer) {
                            return OpenStudy(app, key, viewer, *shared);
                          }));
      !s)
    return s;
  return table.Bind("CancelLocalOpen", Replying([&app] { return CancelLocalOpen(app); }));
}

}  // namespace kestrova

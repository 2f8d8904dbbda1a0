/*
 * Checks the service for a newer build, prepares it in the background and hands the replacement to
 * a helper process. A check stores its result in `app.update->state`, and StartAppUpdate works
 * from the package found there, so a check that found a build has to come first. The preparation
 * downloads and verifies the build, starts a copy of the program as the helper and waits for its
 * ready marker before writing the commit file. `app.update->mu` keeps checks and preparations
 * apart, while `app.mu` guards the shared state for short moments. The helper role enters through
 * applyAppUpdate.
 */
#include "app/update/app_update.h"

#include <thread>

#include "app/shell/app.h"
#include "app/shell/exit.h"
#include "app/shell/features.h"
#include "app/update/update_state.h"
#include "app/shell/version.h"
#include "app/viewer/local_open.h"
#include "core/crypto.h"
#include "core/download.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "updater/helper.h"
#include "updater/program_file.h"
#include "updater/versions.h"

namespace kestrova {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kSpaceExtra = 67108864;  // 64 MiB beside three copies of the build

// Escapes byte by byte: "1.0+b 2" becomes "1.0%2Bb+2", because a raw '+' in a query would be read
// as a space. The unsigned type keeps both hex indexes within 0 to 15 for non-ASCII bytes.
std::string queryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Json phaseOnly(const std::string& phase) { return Json{{"phase", phase}, {"done", 0}, {"total", 0}}; }

// Built from scratch, so a package found by an earlier check is gone and StartAppUpdate refuses
// until a later check finds one.
Json checkError(const Error& e) {
  Json s = phaseOnly("check-error");
  s["error"] = e.Message();
  return s;
}

// Release notes that do not decode are dropped silently.
Json decodeChanges(const Json& data) {
  Json out = Json::array();
  if (!data.is_object() || !data.contains("changes") || !data["changes"].is_array()) return out;
  for (const auto& c : data["changes"]) {
    // An entry without a string version is skipped whole, while a bad date or bad items only thin
    // it out: items ["a", 5] become ["a"], and the list may end up empty.
    if (!c.is_object() || !c.contains("version") || !c["version"].is_string()) continue;
    Json entry{{"version", c["version"]}};
    if (c.contains("date") && c["date"].is_string() && !c["date"].get<std::string>().empty()) entry["date"] = c["date"];
    Json items = Json::array();
    if (c.contains("items") && c["items"].is_array())
      for (const auto& i : c["items"])
        if (i.is_string()) items.push_back(i);
    entry["items"] = std::move(items);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<Json> check(App& app, const AppUpdateOptions& o) {
  const core::Library before = app.Store().Snapshot();
  if (!before.account) return Fail(Error("Сначала войдите в кабинет"));
  const std::string key = before.account->Key();
  auto [deadline, cancel] = app.ctx.WithTimeout(o.checkLimit);
  // Runs the cancel function on every way out, error returns included.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  const std::string running = currentVersion().version;
  auto data = app.Api().Request(deadline, "GET", "/updates?current=" + queryValue(running));
  if (!data) return Fail(data.error());
  // The account can change while the request is under way, so its key is compared again and an
  // answer fetched for the previous account is not stored.
  const core::Library after = app.Store().Snapshot();
  if (!after.account || after.account->Key() != key) return Fail(Error("Аккаунт изменился"));
  if (!data->is_object() || !data->contains("package"))
    return Fail(Error("Не удалось проверить обновление: некорректный ответ сервера"));
  const Json& raw = (*data)["package"];
  Json state = phaseOnly("unavailable");
  // A null package is a valid answer and leaves the phase "unavailable"; a missing key was already
  // refused as a malformed reply.
  if (raw.is_null()) return state;
  core::Package pkg;
  if (!core::FromJsonExactly(raw, pkg))
    return Fail(Error("Не удалось проверить обновление: некорректный пакет сервера"));
  if (auto w = updater::WindowsVersion(pkg.version); !w) return Fail(w.error());
  state["phase"] = "current";
  state["latestVersion"] = pkg.version;
  // Only a newer build puts `package` into the state, and StartAppUpdate requires that key. An
  // equal or older version ends as "current" with just `latestVersion` added.
  if (updater::Newer(pkg.version, running)) {
    if (auto st = updater::ValidatePackage(running, pkg); !st) return Fail(st.error());
    state["phase"] = "available";
    state["package"] = core::ToJson(pkg);
    state["total"] = pkg.bytes;
    Json changes = decodeChanges(*data);
    if (!changes.empty()) state["changes"] = std::move(changes);
  }
  return state;
}

// The creation time goes with the pid because the system can give the pid of an ended process to a
// new one.
bool liveProcess(const core::Running& r) { return platform::Alive(r.pid, r.created); }

// A job in any other status, a paused one for example, does not hold up the update.
bool activeJob(const core::Job& j) { return j.status == "queued" || j.status == "downloading" || j.status == "extracting"; }

// Reads App's in-memory work lists, so the caller holds app.mu.
bool workRunsHere(App& app) {
  return !app.activeJob.empty() || !app.activeAttachments.empty() || !app.preparingDownloads.empty();
}

}  // namespace

// Locks app.mu itself, so callers copy the state in a short lock scope of their own and leave it
// before calling. The push comes after the unlock.
void setAppUpdate(App& app, Json state) {
  state["currentVersion"] = currentVersion().version;
  {
    std::lock_guard l(app.mu);
    app.update->state = std::move(state);
  }
  app.emit();
}

Result<Json> CheckAppUpdate(App& app, const AppUpdateOptions& o) {
  // StartAppUpdate takes the same mutex and keeps it through the preparation, so a check made
  // meanwhile is refused instead of replacing the progress state.
  auto held = app.update->mu.Try(locktext::kUpdateCheckBusy);
  if (!held) return Fail(held.error());
  setAppUpdate(app, phaseOnly("checking"));
  auto state = check(app, o);
  if (!state) {
    setAppUpdate(app, checkError(state.error()));
    return Fail(state.error());
  }
  setAppUpdate(app, *state);
  // Read back rather than returning `*state`, which lacks the `currentVersion` that setAppUpdate
  // adds to its own copy.
  Json stored;
  {
    std::lock_guard l(app.mu);
    stored = app.update->state;
  }
  return stored;
}

Result<Json> StartAppUpdate(App& app, const AppUpdateOptions& o) {
  auto refuse = [](Error e) { return Fail(std::move(e)); };
  if (auto idle = app.seams->discIdle(); !idle) return refuse(std::move(idle.error()));
  // Held until the preparation ends; a refusal below lets them go in reverse order.
  auto update = app.update->mu.Try(locktext::kUpdateStartBusy);
  if (!update) return refuse(update.error());
  auto files = app.downloadMu.TryExclusive(locktext::kUpdateExclusive);
  if (!files) return refuse(files.error());
  auto open = HoldOffLocalOpen(app);
  if (!open) return refuse(open.error());
  bool earlyWork = false;
  Json stored;
  {
    // Work is sampled here, before the library snapshot, and again after the checks on it. An
    // operation seen at either moment refuses the update, even if it ended in between.
    std::lock_guard l(app.mu);
    earlyWork = workRunsHere(app);
    stored = app.update->state;
  }
  const core::Library lib = app.Store().Snapshot();
  if (!lib.account || !stored.is_object() || !stored.contains("package"))
    return refuse(Error("Сначала проверьте наличие обновления"));
  core::Package pkg;
  core::FromJson(stored["package"], pkg);
  // Validated again against the running version, since the package comes from the stored state and
  // not straight from a check.
  if (auto st = updater::ValidatePackage(currentVersion().version, pkg); !st) return refuse(st.error());
  if (lib.running && liveProcess(*lib.running))
    return refuse(Error("Перед обновлением сохраните изменения и закройте локальный снимок Romexis"));
  for (const auto& r : lib.online)
    if (liveProcess(r)) return refuse(Error("Закройте окна онлайн-просмотра перед обновлением"));
  for (const auto& j : lib.jobs)
    if (activeJob(j)) return refuse(Error("Дождитесь завершения загрузок или поставьте их на паузу"));
  if (lib.viewerRemoval && lib.viewerRemoval->status != "done" && lib.viewerRemoval->status != "error")
    return refuse(Error("Дождитесь завершения удаления Romexis"));
  Json state;
  {
    std::lock_guard l(app.mu);
    // The test and the setting of `busy` share one lock scope, so no other holder of app.mu can
    // act between them. After a successful preparation nothing here clears the flag; a failed one
    // clears it in the task.
    if (earlyWork || workRunsHere(app) || app.update->busy) {
      return refuse(Error("Дождитесь завершения текущей операции"));
    }
    app.update->busy = true;
    state = app.update->state;
  }
  state["phase"] = "downloading";
  // A failed preparation leaves its message beside the package, so a retry has to remove it.
  state.erase("error");
  state["done"] = 0;
  setAppUpdate(app, state);
  {
    std::lock_guard l(app.mu);
    state = app.update->state;
  }
  struct held {
    std::unique_lock<std::mutex> update;
    core::FileOpsGate::Hold files;
    std::unique_lock<std::mutex> open;
  };
  auto locks = std::make_shared<held>(held{std::move(*update), std::move(*files), std::move(*open)});
  // The task reports failure through the state, as the caller already has its reply. It starts
  // from the stored state, keeping `package` so that the user can retry without a new check.
  const bool started = app.updateTask.TryStart(app.ctx, [&app, locks, state, o](const Context& task) {
    auto prepared = prepareAppUpdate(app, task, state, o);
    if (!prepared) {
      Json failed;
      {
        std::lock_guard l(app.mu);
        failed = app.update->state;
        app.update->busy = false;
      }
      failed["phase"] = "error";
      failed["error"] = prepared.error().Message();
      setAppUpdate(app, failed);
    }
    // The order of release is the reverse of the order of taking.
    locks->open.unlock();
    locks->files.Release();
    locks->update.unlock();
    if (!prepared) {
      app.wake.Send();
    } else {
      (void)QuitWindow(app);  // without a window there is nothing to quit
    }
  });
  if (!started) {
    std::lock_guard l(app.mu);
    app.update->busy = false;
    return refuse(Error("Дождитесь завершения текущей операции"));
  }
  return state;
}

// Runs the cheap checks before the download and starts the helper last, so most failures come
// before a second process exists. Only the package is taken from `state`; each progress change
// begins with a fresh copy of the stored state.
Status prepareAppUpdate(App& app, const Context& ctx, const Json& state, const AppUpdateOptions& o) {
  core::Package pkg;
  core::FromJson(state["package"], pkg);
  auto program = o.program.empty() ? platform::ProgramPath() : Result<fs::path>(o.program);
  if (!program) return Fail(program.error());
  const fs::path programDir = program->parent_path();
  // A folder of its own for each attempt keeps markers left by an earlier helper from being taken
  // for this one's.
  const std::string attempt = RandomID();
  const fs::path folder = updater::UpdatesFolder(app.Dir()) / core::PathFromUtf8(attempt);
  if (auto st = core::NoLinks(folder); !st) return st;
  if (auto st = core::Fs().CreateFolders(folder, 0700); !st) return st;
  // Each of the two places must have the full amount free: a package of 100000000 bytes needs
  // 300000000 + 67108864 = 367108864.
  const std::uint64_t need = 3 * static_cast<std::uint64_t>(pkg.bytes) + kSpaceExtra;
  for (const fs::path& where : {folder, programDir}) {
    auto free = platform::FreeSpace(where);
    if (!free) return Fail(free.error());
    if (*free < need) return Fail(Error("Недостаточно места для обновления и резервной копии"));
  }
  {
    // Creating a file beside the program shows before the long download whether this user may
    // write there.
    auto probe = core::Fs().CreateUnique(programDir, ".ks-update-write-");
    if (!probe)
      return Fail(Error("Нет доступа к папке программы. Установите Kestrova для текущего пользователя")
                      .WithCause(std::move(probe.error())));
    const fs::path probePath = (*probe)->Path();
    // The probe only had to be made: an empty file it leaves behind harms neither the update nor the program.
    (void)(*probe)->Close();
    (void)core::Fs().Remove(probePath);
  }
  const fs::path download = folder / core::PathFromUtf8("download.exe");
  {
    auto [deadline, cancel] = ctx.WithTimeout(o.downloadLimit);
    struct Cancel {
      CancelFunc f;
      ~Cancel() { f(); }
    } cancelAtEnd{cancel};
    auto last = Clock::now();
    auto st = core::Download(
        deadline, download, app.Api(),
        [&](std::int64_t done) {
          const auto now = Clock::now();
          // With the default 100 ms interval, a report 60 ms after the last one is dropped. The
          // final byte count always passes, so the bar can reach its total.
          if (now - last <= o.progressInterval && done != pkg.bytes) return;
          last = now;
          Json s;
          {
            std::lock_guard l(app.mu);
            s = app.update->state;
          }
          s["done"] = done;
          setAppUpdate(app, s);
        },
        pkg);
    if (!st) return st;
  }
  {
    Json s;
    {
      std::lock_guard l(app.mu);
      s = app.update->state;
    }
    s["phase"] = "verifying";
    s["done"] = pkg.bytes;
    setAppUpdate(app, s);
  }
  // The downloaded file must match the package's version and hash before it is named in a plan or
  // a helper is started.
  if (auto st = updater::ValidateExe(download, pkg.version, pkg.sha256); !st) return st;
  auto oldHash = updater::Hash(*program);
  if (!oldHash) return Fail(oldHash.error());
  auto self = platform::CurrentProcess();
  if (!self) return Fail(self.error());
  const fs::path helper = folder / core::PathFromUtf8("updater.exe");
  // The helper is the running build under another name. Windows does not let a running executable
  // be overwritten, so it must not run from the file it is to replace.
  if (auto st = updater::CopyNew(*program, helper); !st) return st;
  updater::Plan plan;
  plan.target = *program;
  plan.oldHash = *oldHash;
  plan.package = pkg;
  // The pid and creation time together identify this process to the helper.
  plan.parent.pid = self->pid;
  plan.parent.created = self->created;
  const fs::path planPath = folder / core::PathFromUtf8("plan.json");
  // The plan is written before the start because the helper receives its path as an argument.
  if (auto st = updater::WritePlan(planPath, plan); !st) return st;
  // The process object reaps the helper whenever it ends.
  auto child = platform::Start(helper, folder, {"--apply-app-update", core::Utf8Of(planPath)});
  if (!child) return Fail(child.error());
  const auto start = Clock::now();
  // Waits for the helper's marker files. With the defaults it polls every 100 ms and gives up
  // after 20 s, or sooner if the helper exits or the context ends.
  while (true) {
    // The error file is read first, so a helper that reports a failure is not sent on by a ready
    // marker.
    if (auto text = core::ReadFile(folder / core::PathFromUtf8("helper-error")); text) return Fail(Error(*text));
    if (auto ready = core::ReadFile(folder / core::PathFromUtf8("helper-ready"));
        ready && updater::MarkerReady(*ready)) {
      Json s;
      {
        std::lock_guard l(app.mu);
        s = app.update->state;
      }
      s["phase"] = "restarting";
      setAppUpdate(app, s);
      // The commit file answers the ready marker and is the last step that can fail; `restart` is
      // set only once it is written.
      if (auto st = core::AtomicWrite(folder / core::PathFromUtf8("commit"), updater::kReady, 0600); !st) return st;
      std::lock_guard l(app.mu);
      app.update->restart = true;
      return {};
    }
    if (ctx.Done()) return Fail(Error::Cancelled());
    if (!platform::Alive(child->Id()) || Clock::now() - start >= o.helperLimit)
      return Fail(Error("Не удалось подготовить замену программы. Текущая версия не изменена"));
    std::this_thread::sleep_for(o.helperPoll);
  }
}

Result<Json> AppUpdateNotice(App& app) {
  const fs::path path = updater::ResultPath(app.Dir());
  if (auto st = core::NoLinks(path); !st) return Fail(st.error());
  auto bytes = core::ReadFile(path);
  if (!bytes) {
    // No result file is the ordinary case and gives null, which the page can tell from an error.
    if (bytes.error().Kind() == ErrorKind::NotFound) return Json(nullptr);
    return Fail(bytes.error());
  }
  auto result = updater::DecodeResult(*bytes);
  // A result that does not decode returns before the removal below, so its file stays on disk.
  if (!result) return Fail(result.error());
  // The notice was read; a result file that stays is shown once more, which is harmless.
  (void)core::Fs().Remove(path);
  return updater::ToJson(*result);
}

Status RegisterAppUpdate(App& app, webview::Bindings& table, AppUpdateOptions options) {
  // The handlers hold their own copy of the options but only a reference to `app`, which must
  // outlive the bindings. The first failed Bind ends the registration, leaving earlier names
  // bound.
  if (auto s = table.Bind("CheckAppUpdate", Replying([&app, options] { return CheckAppUpdate(app, options); })); !s)
    return s;
  if (auto s = table.Bind("StartAppUpdate", Replying([&app, options] { return StartAppUpdate(app, options); })); !s)
    return s;
  return table.Bind("AppUpdateNotice", Replying([&app] { return AppUpdateNotice(app); }));
}

int applyAppUpdate(const std::string& planText) {
  const fs::path planPath = core::PathFromUtf8(planText);
  auto configDir = platform::ConfigDir();
  // A missing configuration folder becomes a failed Status too, so both kinds of failure take the
  // same reporting path below.
  Status applied = configDir ? updater::Apply(*configDir, planPath, currentVersion().version) : Status(Fail(configDir.error()));
  if (applied) return 0;
  // The dialog appears only when the failure could not be reported through ReportFailure. The exit
  // code is 0 either way, so it says nothing about the outcome.
  if (!updater::ReportFailure(configDir ? *configDir : fs::path(), planPath, applied.error()))
    platform::ShowStartupError(applied.error());
  return 0;
}

}  // namespace kestrova

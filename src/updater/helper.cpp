#include "updater/helper.h"

#include <regex>
#include <thread>

#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/same_path.h"
#include "platform/process.h"
#include "platform/program_update.h"
#include "platform/registry.h"
#include "updater/program_file.h"
#include "updater/versions.h"

namespace kestrova::updater {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isHex(std::string_view s, std::size_t n, bool lowerOnly) {
  if (s.size() != n) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// A marker counts only when it is exactly "ready".
bool markerReady(const fs::path& p) {
  if (!core::NoLinks(p)) return false;
  auto bytes = core::ReadFile(p);
  return bytes && MarkerReady(*bytes);
}

fs::path ownProgram(const HelperOptions& o) {
  if (!o.ownPath.empty()) return o.ownPath;
  auto p = platform::ProgramPath();
  return p ? *p : fs::path();
}

bool parentRuns(const Plan& plan) { return platform::Alive(plan.parent.pid, plan.parent.created); }

Status writeResult(const fs::path& configDir, const UpdateResult& r) {
  return core::AtomicWrite(ResultPath(configDir), ToJson(r).dump(), 0600);
}

}  // namespace

fs::path UpdatesFolder(const fs::path& configDir) { return configDir / core::PathFromUtf8("Updates"); }
fs::path ResultPath(const fs::path& configDir) { return UpdatesFolder(configDir) / core::PathFromUtf8("result.json"); }
fs::path BackupPath(const fs::path& target, std::string_view attempt) {
  return core::PathFromUtf8(core::Utf8Of(target) + ".ks-backup-" + std::string(attempt));
}
fs::path NewCopyPath(const fs::path& target, std::string_view attempt) {
  return core::PathFromUtf8(core::Utf8Of(target) + ".ks-new-" + std::string(attempt));
}

namespace {

// The plan of an attempt as it stands in its file, before its fields are judged.
Result<Plan> decodePlan(const fs::path& configDir, const fs::path& planPath) {
  const fs::path clean = planPath.lexically_normal();
  const std::string attempt = core::Utf8Of(clean.parent_path().filename());
  if (!core::IsHexID(attempt) ||
      !core::SamePath(clean, UpdatesFolder(configDir) / core::PathFromUtf8(attempt) / core::PathFromUtf8("plan.json")))
    return Fail(Error::Invalid("Недопустимый путь обновления"));
  if (auto st = core::NoLinks(clean); !st) return Fail(st.error());
  auto bytes = core::ReadFile(clean);
  if (!bytes) return Fail(bytes.error());
  return DecodePlan(*bytes);
}

Status checkPlan(const Plan& plan) {
  const std::string name = core::Utf8Of(plan.target.filename());
  if (!plan.target.is_absolute() || !lowerASCII(name).starts_with("kestrova") ||
      !platform::ReplaceableProgramName(name) || !isHex(plan.oldHash, 64, true) || plan.parent.pid == 0 ||
      plan.parent.created == 0)
    return Fail(Error::Invalid("Недопустимое приложение для замены"));
  return core::NoLinks(plan.target);
}

}  // namespace

Result<Plan> ReadPlan(const fs::path& configDir, const fs::path& planPath) {
  auto plan = decodePlan(configDir, planPath);
  if (!plan) return plan;
  if (auto st = checkPlan(*plan); !st) return Fail(st.error());
  return plan;
}

Status WritePlan(const fs::path& planPath, const Plan& plan) {
  return core::AtomicWrite(planPath, EncodePlan(plan), 0600);
}

Status moveReplace(const fs::path& source, const fs::path& target, const HelperOptions& o) {
  if (auto st = core::NoLinks(source); !st) return st;
  if (auto st = core::NoLinks(target); !st) return st;
  const auto start = Clock::now();
  while (true) {
    auto st = platform::ReplaceFileWriteThrough(source, target);
    if (st || st.error().Reason() != platform::kReplaceBusyReason || Clock::now() - start >= o.replaceWait) return st;
    std::this_thread::sleep_for(o.replaceRetry);
  }
}

namespace {

constexpr std::string_view kStepFile = "helper-step.json";

Error notStarted() { return Error("Новая программа не запустилась; восстановлена предыдущая версия"); }

bool hashIs(const fs::path& p, std::string_view expected) {
  auto h = Hash(p);
  return h && *h == expected;
}

// The temporary new copy goes when a replacement or a rollback ends, whatever the outcome.
struct removeNewCopy {
  const fs::path& p;
  // A copy left behind is removed by the next helper or the next start; a destructor has nobody to tell.
  ~removeNewCopy() { (void)core::Fs().Remove(p); }
};

// The backup of the old program: one this attempt already made and that still holds the old
// program is kept (a helper started again); a copy that does not is removed at once.
Status backUp(const Plan& plan, const fs::path& backup) {
  if (hashIs(backup, plan.oldHash)) return {};
  if (auto st = CopyNew(plan.target, backup); !st) return st;
  if (hashIs(backup, plan.oldHash)) return {};
  // The check's error is the one to report.
  (void)core::Fs().Remove(backup);
  return Fail(Error::Invalid("Не удалось проверить резервную копию программы"));
}

// The backup goes back over the program, checked once more as the copy that is moved, so that
// a backup changed since it was made never becomes the program.
Status rollBack(const fs::path& newCopy, const fs::path& backup, const Plan& plan, const HelperOptions& o,
                Status launched) {
  if (hashIs(plan.target, plan.oldHash)) return launched;  // already back (a helper started again)
  const std::string kept = "Ошибка запуска; предыдущая программа сохранена: " + core::Utf8Of(backup);
  (void)core::Fs().Remove(newCopy);  // left by a helper that was ended during the copy
  if (auto st = CopyNew(backup, newCopy); !st) return Fail(Error(kept).WithCause(st.error()));
  if (!hashIs(newCopy, plan.oldHash)) return Fail(Error(kept));
  if (auto st = moveReplace(newCopy, plan.target, o); !st)
    return Fail(Error("Не удалось восстановить программу; резервная копия: " + core::Utf8Of(backup)).WithCause(st.error()));
  return launched;
}

Status launchOrRollBack(const fs::path& newCopy, const fs::path& backup, const LaunchStep& launch, const Plan& plan,
                        const HelperOptions& o, const std::function<void(const Error&)>& beforeRollback) {
  auto [rollback, launched] = launch();
  if (launched || !rollback) return launched;
  if (beforeRollback) beforeRollback(launched.error());
  return rollBack(newCopy, backup, plan, o, std::move(launched));
}

}  // namespace

Result<std::optional<HelperStep>> ReadStep(const fs::path& folder) {
  const fs::path p = folder / core::PathFromUtf8(kStepFile);
  if (auto st = core::NoLinks(p); !st) return Fail(st.error());
  auto bytes = core::ReadFile(p);
  if (!bytes) {
    if (bytes.error().Kind() == ErrorKind::NotFound) return std::optional<HelperStep>();
    return Fail(bytes.error());
  }
  auto step = DecodeStep(*bytes);
  if (!step) return Fail(step.error());
  return std::optional<HelperStep>(std::move(*step));
}

Status WriteStep(const fs::path& folder, const HelperStep& s) {
  return core::AtomicWrite(folder / core::PathFromUtf8(kStepFile), EncodeStep(s), 0600);
}

void RemoveLeftovers(const fs::path& configDir, const fs::path& program) {
  const fs::path dir = program.parent_path();
  const std::string base = lowerASCII(core::Utf8Of(program.filename()));
  auto names = core::Fs().List(dir);
  if (!names) return;
  for (const fs::path& name : *names) {
    const std::string lower = lowerASCII(core::Utf8Of(name.filename()));
    const bool newCopy = lower.starts_with(base + ".ks-new-");
    if (!newCopy && !lower.starts_with(base + ".ks-backup-")) continue;
    const std::string attempt = core::Utf8Of(name.filename()).substr(base.size() + (newCopy ? 8 : 11));
    if (!core::IsHexID(attempt)) continue;
    // Only what provably is an attempt's: its plan replaces this program, a helper took it past
    // the commit, and no helper works on it now.
    const fs::path folder = UpdatesFolder(configDir) / core::PathFromUtf8(attempt);
    auto plan = ReadPlan(configDir, folder / core::PathFromUtf8("plan.json"));
    if (!plan || !core::SamePath(plan->target, program)) continue;
    auto step = ReadStep(folder);
    if (!step || !*step || platform::Alive((*step)->helper)) continue;
    const fs::path path = dir / name.filename();
    auto status = core::Fs().EntryStatus(path);
    if (!status || !status->exists || status->isSymlink || status->isDir || status->isReparse) continue;
    if (newCopy) {
      // A leftover that cannot go now is tried again at the next start.
      (void)core::Fs().Remove(path);
      continue;
    }
    // A finished attempt's backup was checked when it was made; an unfinished one may be cut short.
    if ((*step)->step == kStepDone) continue;
    auto h = Hash(path);
    // A leftover that cannot go now is tried again at the next start.
    if ((h && *h != plan->oldHash) || (!h && h.error().Kind() == ErrorKind::Invalid)) (void)core::Fs().Remove(path);
  }
}

Status replaceAndLaunch(const fs::path& download, const fs::path& newCopy, const fs::path& backup,
                        const LaunchStep& launch, const Plan& plan, const HelperOptions& o,
                        const std::function<void(const Error&)>& beforeRollback) {
  if (auto st = backUp(plan, backup); !st) return st;
  removeNewCopy cleanup{newCopy};
  if (auto st = CopyNew(download, newCopy); !st) return st;
  if (!hashIs(newCopy, plan.package.sha256))
    return Fail(Error::Invalid("Проверка новой программы перед заменой не пройдена"));
  if (auto st = moveReplace(newCopy, plan.target, o); !st) return st;
  return launchOrRollBack(newCopy, backup, launch, plan, o, beforeRollback);
}

void updateRegistry(const fs::path& program, std::string_view version, const HelperOptions& o) {
  platform::Registry& reg = o.registry ? *o.registry : platform::SystemRegistry();
  auto install = reg.ReadString(platform::Hive::CurrentUser, platform::kAppRegistryKey, "InstallPath");
  if (!install || !*install || (*install)->empty()) return;
  if (!core::SamePath(core::PathFromUtf8(**install) / core::PathFromUtf8(platform::InstalledProgramName()), program))
    return;
  // Only what the system's list of programs shows; the program itself is updated.
  (void)reg.WriteString(platform::Hive::CurrentUser, platform::kUninstallRegistryKey, "DisplayVersion", version);
}

namespace {

// One helper run on one attempt.
struct attemptRun {
  fs::path configDir, planPath, folder, download, newCopy, backup;
  Plan plan;
  const HelperOptions& o;
  platform::ProcessIdentity self;

  // Tells a helper started again where this one was.
  Status record(HelperStep s) const {
    s.helper = self;
    auto st = WriteStep(folder, s);
    if (st && o.afterStep) o.afterStep(s.step);
    return st;
  }

  // Waits for the new build's word; `child` is the process that runs it.
  std::pair<bool, Status> awaitNewBuild(const platform::ProcessIdentity& child) const {
    const fs::path appReady = folder / core::PathFromUtf8("app-ready");
    const auto started = Clock::now();
    while (Clock::now() - started < o.launchWait) {
      if (markerReady(appReady)) return {false, {}};
      // A build that confirmed and ended between the two looks has still confirmed.
      if (!platform::Alive(child)) {
        if (markerReady(appReady)) return {false, {}};
        return {true, Fail(notStarted())};
      }
      std::this_thread::sleep_for(o.launchPoll);
    }
    if (markerReady(appReady)) return {false, {}};
    return {false,
            Fail(Error("Новая программа запущена, но подтверждение готовности задержалось. Резервная копия сохранена"))};
  }

  std::pair<bool, Status> launchNewBuild() const {
    // The process object reaps the child whenever it ends.
    auto child = platform::Start(plan.target, plan.target.parent_path(), {"--updated", core::Utf8Of(planPath)});
    if (!child) return {true, Fail(child.error())};
    // The step only guides a helper started again; the launch goes on without it.
    (void)record({.step = std::string(kStepLaunch), .child = child->Id()});
    return awaitNewBuild(child->Id());
  }

  void recordRollback(const Error& e) const {
    // The step is only for a helper started again; the rollback itself goes on.
    (void)record({.step = std::string(kStepRollback), .error = e.Message()});
  }

  Status replace() const {
    return replaceAndLaunch(
        download, newCopy, backup, [this] { return launchNewBuild(); }, plan, o,
        [this](const Error& e) { recordRollback(e); });
  }

  // A helper started again after the commit: what is on disk (the program file's hash) and the
  // recorded step decide where it goes on, so that the program is never left unlaunchable.
  Status resume(const HelperStep& s) const {
    const auto h = Hash(plan.target);
    const bool oldInPlace = h && *h == plan.oldHash;
    const bool newInPlace = h && *h == plan.package.sha256;
    removeNewCopy cleanup{newCopy};
    // A copy left by the ended helper; one that cannot go makes the next copy over it fail, which is reported.
    (void)core::Fs().Remove(newCopy);
    if (s.step == kStepReplace && oldInPlace) {
      // A backup the ended helper had not finished is made again.
      if (!hashIs(backup, plan.oldHash)) (void)core::Fs().Remove(backup);
      if (auto st = ValidateExe(download, plan.package.version, plan.package.sha256); !st) return st;
      return replace();
    }
    if (s.step == kStepReplace && !newInPlace) return Fail(Error::Invalid("Программа изменилась перед заменой"));
    if (s.step == kStepRollback || !newInPlace) {
      const Error why = s.error.empty() ? notStarted() : Error(s.error);
      recordRollback(why);
      return rollBack(newCopy, backup, plan, o, Fail(why));
    }
    const LaunchStep launch = [&]() {
      if (s.step == kStepLaunch && s.child.pid != 0) return awaitNewBuild(s.child);
      return launchNewBuild();
    };
    return launchOrRollBack(newCopy, backup, launch, plan, o, [this](const Error& e) { recordRollback(e); });
  }

  // The outcome for the next start of the page.
  Status finish(Status replaced) const {
    const UpdateResult outcome = replaced ? UpdateResult{true, "Программа обновлена до " + plan.package.version}
                                          : UpdateResult{false, replaced.error().Message()};
    // The replacement's outcome is what is returned; without the file the page only shows no notice.
    (void)writeResult(configDir, outcome);
    // The step only guides a helper started again, and this one has finished.
    (void)record({.step = std::string(kStepDone)});
    if (!replaced) return replaced;
    updateRegistry(plan.target, plan.package.version, o);
    // The download is no longer needed; a file left only takes space.
    (void)core::Fs().Remove(download);
    return {};
  }
};

}  // namespace

Status Apply(const fs::path& configDir, const fs::path& planPath, std::string_view runningVersion,
             const HelperOptions& o) {
  auto plan = ReadPlan(configDir, planPath);
  if (!plan) return Fail(plan.error());
  const fs::path folder = planPath.lexically_normal().parent_path();
  const std::string attempt = core::Utf8Of(folder.filename());
  const fs::path self = ownProgram(o);
  if (self.empty() || !core::SamePath(self, folder / core::PathFromUtf8("updater.exe")))
    return Fail(Error::Invalid("Недопустимый запуск обновления"));
  if (auto st = ValidatePackage(runningVersion, plan->package); !st) return st;
  auto me = platform::CurrentProcess();
  if (!me) return Fail(me.error());
  const attemptRun run{configDir,
                       planPath,
                       folder,
                       folder / core::PathFromUtf8("download.exe"),
                       NewCopyPath(plan->target, attempt),
                       BackupPath(plan->target, attempt),
                       *plan,
                       o,
                       *me};
  RemoveLeftovers(configDir, plan->target);

  auto step = ReadStep(folder);
  if (!step) return Fail(step.error());
  if (*step) {
    const HelperStep& s = **step;
    if (s.step == kStepDone) return {};  // the outcome is already recorded
    if (platform::Alive(s.helper) && s.helper != *me) return Fail(Error("Обновление уже выполняется"));
    if (!markerReady(folder / core::PathFromUtf8("commit"))) return Fail(Error("Обновление не подтверждено"));
    if (!hashIs(self, plan->oldHash)) return Fail(Error::Invalid("Помощник обновления повреждён"));
    if (auto st = run.record(s); !st) return st;
    return run.finish(run.resume(s));
  }

  // A helper took this attempt past the commit and was ended before it recorded its first step:
  // the program quit for this update and nothing was replaced yet.
  if (!parentRuns(*plan) && markerReady(folder / core::PathFromUtf8("helper-ready")) &&
      markerReady(folder / core::PathFromUtf8("commit"))) {
    if (!hashIs(plan->target, plan->oldHash)) return Fail(Error::Invalid("Программа изменилась перед заменой"));
    return Fail(Error(std::string(kInterruptedBeforeReplaceText)));
  }
  auto image = platform::ProcessImagePath(plan->parent.pid);
  if (!parentRuns(*plan) || !image || !core::SamePath(*image, plan->target))
    return Fail(Error::Invalid("Исходное приложение уже изменилось"));
  if (auto h = Hash(plan->target); !h || *h != plan->oldHash) {
    if (!h) return Fail(h.error());
    return Fail(Error::Invalid("Исходная программа изменилась"));
  }
  if (!hashIs(self, plan->oldHash)) return Fail(Error::Invalid("Помощник обновления повреждён"));
  if (auto st = ValidateExe(run.download, plan->package.version, plan->package.sha256); !st) return st;
  if (auto st = core::AtomicWrite(folder / core::PathFromUtf8("helper-ready"), kReady, 0600); !st) return st;

  const auto ready = Clock::now();
  while (parentRuns(*plan)) {
    if (Clock::now() - ready >= o.parentWait) return Fail(Error("Программа не закрылась. Обновление отменено"));
    std::this_thread::sleep_for(o.poll);
  }
  if (!markerReady(folder / core::PathFromUtf8("commit"))) return Fail(Error("Обновление не подтверждено"));
  if (!hashIs(plan->target, plan->oldHash)) return Fail(Error::Invalid("Программа изменилась перед заменой"));
  if (auto st = ValidateExe(run.download, plan->package.version, plan->package.sha256); !st) return st;
  if (auto st = run.record({.step = std::string(kStepReplace)}); !st) return st;
  return run.finish(run.replace());
}

bool ReportFailure(const fs::path& configDir, const fs::path& planPath, const Error& error, const HelperOptions&) {
  // A plan refused for its fields is still reported to the program that wrote it.
  auto plan = decodePlan(configDir, planPath);
  if (!plan) return false;
  const bool acceptable = checkPlan(*plan).has_value();
  const fs::path folder = planPath.lexically_normal().parent_path();
  // Another helper still works on this attempt: its outcome is the one to record.
  auto step = ReadStep(folder);
  auto me = platform::CurrentProcess();
  if (step && *step && platform::Alive((*step)->helper) && (!me || (*step)->helper != *me)) return false;
  if (parentRuns(*plan))
    return core::AtomicWrite(folder / core::PathFromUtf8("helper-error"), error.Message(), 0600).has_value();
  if (!acceptable || !markerReady(folder / core::PathFromUtf8("commit"))) return false;
  if (!writeResult(configDir, UpdateResult{false, error.Message()})) return false;
  // The old program is back in place (untouched or rolled back): give the user the program back.
  if (hashIs(plan->target, plan->oldHash)) {
    if (!platform::Start(plan->target, plan->target.parent_path(), {})) return false;
  }
  return true;
}

Status Acknowledge(const fs::path& configDir, const fs::path& planPath, std::string_view runningVersion,
                   const HelperOptions& o) {
  auto plan = ReadPlan(configDir, planPath);
  if (!plan) return Fail(plan.error());
  const fs::path self = ownProgram(o);
  if (self.empty() || !core::SamePath(self, plan->target) || runningVersion != plan->package.version)
    return Fail(Error::Invalid("Другая версия программы"));
  if (auto h = Hash(self); !h || *h != plan->package.sha256)
    return Fail(Error::Invalid("Программа не прошла проверку после замены"));
  return core::AtomicWrite(planPath.lexically_normal().parent_path() / core::PathFromUtf8("app-ready"), kReady, 0600);
}

}  // namespace kestrova::updater

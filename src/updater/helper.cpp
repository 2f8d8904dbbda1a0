#include "updater/helper.h"

#include <regex>
#include <thread>

#include "core/file_system.h"
#include "core/files.h"
#include "platform/process.h"
#include "platform/program_update.h"
#include "platform/registry.h"
#include "updater/program_file.h"
#include "updater/versions.h"

namespace kestrova::updater {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxPlanBytes = 16384;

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
  return bytes && *bytes == kReady;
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

Json ToJson(const UpdateResult& r) { return Json{{"success", r.success}, {"message", r.message}}; }

Result<UpdateResult> DecodeResult(std::string_view bytes) {
  try {
    const Json j = Json::parse(bytes);
    if (!j.is_object() || !j.contains("success") || !j["success"].is_boolean() || !j.contains("message") ||
        !j["message"].is_string())
      return Fail(Error::Invalid("Некорректный результат обновления"));
    return UpdateResult{j["success"].get<bool>(), j["message"].get<std::string>()};
  } catch (const std::exception&) {
    return Fail(Error::Invalid("Некорректный результат обновления"));
  }
}

fs::path UpdatesFolder(const fs::path& configDir) { return configDir / "Updates"; }
fs::path ResultPath(const fs::path& configDir) { return UpdatesFolder(configDir) / "result.json"; }
fs::path BackupPath(const fs::path& target, std::string_view attempt) {
  return fs::path(target.string() + ".ks-backup-" + std::string(attempt));
}
fs::path NewCopyPath(const fs::path& target, std::string_view attempt) {
  return fs::path(target.string() + ".ks-new-" + std::string(attempt));
}

bool SamePathIgnoringCase(const fs::path& a, const fs::path& b) {
  return lowerASCII(a.lexically_normal().string()) == lowerASCII(b.lexically_normal().string());
}

Result<Plan> ReadPlan(const fs::path& configDir, const fs::path& planPath) {
  const fs::path clean = planPath.lexically_normal();
  const std::string attempt = clean.parent_path().filename().string();
  if (!isHex(attempt, 32, false) || !SamePathIgnoringCase(clean, UpdatesFolder(configDir) / attempt / "plan.json"))
    return Fail(Error::Invalid("Недопустимый путь обновления"));
  if (auto st = core::NoLinks(clean); !st) return Fail(st.error());
  auto bytes = core::ReadFile(clean);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kMaxPlanBytes) return Fail(Error::Invalid("Некорректный запрос обновления"));
  Json j;
  try {
    j = Json::parse(*bytes);
  } catch (const std::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
  Plan plan;
  if (!j.is_object()) return Fail(Error::Invalid("Недопустимое приложение для замены"));
  if (j.contains("target") && j["target"].is_string()) plan.target = j["target"].get<std::string>();
  if (j.contains("oldHash") && j["oldHash"].is_string()) plan.oldHash = j["oldHash"].get<std::string>();
  if (j.contains("package")) core::FromJson(j["package"], plan.package);
  if (j.contains("parent")) core::FromJson(j["parent"], plan.parent);
  const std::string name = lowerASCII(plan.target.filename().string());
  const std::string whole = lowerASCII(plan.target.string());
  if (!plan.target.is_absolute() || !name.starts_with("kestrova") || !whole.ends_with(".exe") ||
      !isHex(plan.oldHash, 64, true) || plan.parent.pid == 0 || plan.parent.created == 0)
    return Fail(Error::Invalid("Недопустимое приложение для замены"));
  if (auto st = core::NoLinks(plan.target); !st) return Fail(st.error());
  return plan;
}

Status WritePlan(const fs::path& planPath, const Plan& plan) {
  core::Running parent;
  parent.pid = plan.parent.pid;
  parent.created = plan.parent.created;
  const Json j{{"target", plan.target.string()},
               {"oldHash", plan.oldHash},
               {"package", core::ToJson(plan.package)},
               {"parent", core::ToJson(parent)}};
  return core::AtomicWrite(planPath, j.dump(), 0600);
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

Status replaceAndLaunch(const fs::path& download, const fs::path& newCopy, const fs::path& backup,
                        const LaunchStep& launch, const Plan& plan, const HelperOptions& o) {
  if (auto st = CopyNew(plan.target, backup); !st) return st;
  if (auto h = Hash(backup); !h || *h != plan.oldHash)
    return Fail(Error::Invalid("Не удалось проверить резервную копию программы"));
  // From here on the new copy goes when this step ends, whatever the outcome.
  struct removeNewCopy {
    const fs::path& p;
    ~removeNewCopy() { (void)core::Fs().Remove(p); }
  } cleanup{newCopy};
  if (auto st = CopyNew(download, newCopy); !st) return st;
  if (auto h = Hash(newCopy); !h || *h != plan.package.sha256)
    return Fail(Error::Invalid("Проверка новой программы перед заменой не пройдена"));
  if (auto st = moveReplace(newCopy, plan.target, o); !st) return st;
  auto [rollback, launched] = launch();
  if (launched || !rollback) return launched;
  if (auto st = CopyNew(backup, newCopy); !st)
    return Fail(Error("Ошибка запуска; предыдущая программа сохранена: " + backup.string()).WithCause(st.error()));
  if (auto st = moveReplace(newCopy, plan.target, o); !st)
    return Fail(Error("Не удалось восстановить программу; резервная копия: " + backup.string()).WithCause(st.error()));
  return launched;
}

void updateRegistry(const fs::path& program, std::string_view version, const HelperOptions& o) {
  platform::Registry& reg = o.registry ? *o.registry : platform::SystemRegistry();
  auto install = reg.ReadString(platform::Hive::CurrentUser, platform::kAppRegistryKey, "InstallPath");
  if (!install || !*install || (*install)->empty()) return;
  if (!SamePathIgnoringCase(fs::path(**install) / "Kestrova.exe", program)) return;
  (void)reg.WriteString(platform::Hive::CurrentUser, platform::kUninstallRegistryKey, "DisplayVersion", version);
}

Status Apply(const fs::path& configDir, const fs::path& planPath, std::string_view runningVersion,
             const HelperOptions& o) {
  auto plan = ReadPlan(configDir, planPath);
  if (!plan) return Fail(plan.error());
  const fs::path folder = planPath.lexically_normal().parent_path();
  const std::string attempt = folder.filename().string();
  const fs::path download = folder / "download.exe";
  const fs::path self = ownProgram(o);
  if (self.empty() || !SamePathIgnoringCase(self, folder / "updater.exe"))
    return Fail(Error::Invalid("Недопустимый запуск обновления"));
  if (auto st = ValidatePackage(runningVersion, plan->package); !st) return st;
  auto image = platform::ProcessImagePath(plan->parent.pid);
  if (!parentRuns(*plan) || !image || !SamePathIgnoringCase(*image, plan->target))
    return Fail(Error::Invalid("Исходное приложение уже изменилось"));
  if (auto h = Hash(plan->target); !h || *h != plan->oldHash) {
    if (!h) return Fail(h.error());
    return Fail(Error::Invalid("Исходная программа изменилась"));
  }
  if (auto h = Hash(self); !h || *h != plan->oldHash) return Fail(Error::Invalid("Помощник обновления повреждён"));
  if (auto st = ValidateExe(download, plan->package.version, plan->package.sha256); !st) return st;
  if (auto st = core::AtomicWrite(folder / "helper-ready", kReady, 0600); !st) return st;

  const auto ready = Clock::now();
  while (parentRuns(*plan)) {
    if (Clock::now() - ready >= o.parentWait) return Fail(Error("Программа не закрылась. Обновление отменено"));
    std::this_thread::sleep_for(o.poll);
  }
  if (!markerReady(folder / "commit")) return Fail(Error("Обновление не подтверждено"));
  if (auto h = Hash(plan->target); !h || *h != plan->oldHash)
    return Fail(Error::Invalid("Программа изменилась перед заменой"));
  if (auto st = ValidateExe(download, plan->package.version, plan->package.sha256); !st) return st;

  const fs::path appReady = folder / "app-ready";
  const LaunchStep launch = [&]() -> std::pair<bool, Status> {
    auto child = platform::Start(plan->target, plan->target.parent_path(), {"--updated", planPath.string()});
    if (!child) return {true, Fail(child.error())};
    const auto started = Clock::now();
    while (Clock::now() - started < o.launchWait) {
      if (markerReady(appReady)) return {false, {}};
      if (!platform::Alive(child->Id()))
        return {true, Fail(Error("Новая программа не запустилась; восстановлена предыдущая версия"))};
      std::this_thread::sleep_for(o.launchPoll);
    }
    if (markerReady(appReady)) return {false, {}};
    return {false, Fail(Error("Новая программа запущена, но подтверждение готовности задержалось. Резервная копия сохранена"))};
  };
  const Status replaced =
      replaceAndLaunch(download, NewCopyPath(plan->target, attempt), BackupPath(plan->target, attempt), launch, *plan, o);
  const UpdateResult outcome = replaced ? UpdateResult{true, "Программа обновлена до " + plan->package.version}
                                  : UpdateResult{false, replaced.error().Message()};
  (void)writeResult(configDir, outcome);
  if (!replaced) return replaced;
  updateRegistry(plan->target, plan->package.version, o);
  (void)core::Fs().Remove(download);
  return {};
}

bool ReportFailure(const fs::path& configDir, const fs::path& planPath, const Error& error, const HelperOptions&) {
  auto plan = ReadPlan(configDir, planPath);
  if (!plan) return false;
  const fs::path folder = planPath.lexically_normal().parent_path();
  if (parentRuns(*plan)) return core::AtomicWrite(folder / "helper-error", error.Message(), 0600).has_value();
  if (!markerReady(folder / "commit")) return false;
  if (!writeResult(configDir, UpdateResult{false, error.Message()})) return false;
  // The old program is back in place (untouched or rolled back): give the user the program back.
  if (auto h = Hash(plan->target); h && *h == plan->oldHash) {
    if (!platform::Start(plan->target, plan->target.parent_path(), {})) return false;
  }
  return true;
}

Status Acknowledge(const fs::path& configDir, const fs::path& planPath, std::string_view runningVersion,
                   const HelperOptions& o) {
  auto plan = ReadPlan(configDir, planPath);
  if (!plan) return Fail(plan.error());
  const fs::path self = ownProgram(o);
  if (self.empty() || !SamePathIgnoringCase(self, plan->target) || runningVersion != plan->package.version)
    return Fail(Error::Invalid("Другая версия программы"));
  if (auto h = Hash(self); !h || *h != plan->package.sha256)
    return Fail(Error::Invalid("Программа не прошла проверку после замены"));
  return core::AtomicWrite(planPath.lexically_normal().parent_path() / "app-ready", kReady, 0600);
}

}  // namespace kestrova::updater

#pragma once
// The update helper: a copy of the program, started from the update attempt folder, that
// re-checks the plan, waits for the program to quit, swaps the program file with a backup,
// starts the new build and records the outcome. The new build's confirmation and the helper's
// fallback reporting belong to the same hand-shake.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/model.h"
#include "platform/process.h"
#include "updater/handshake.h"

namespace kestrova::platform {
class Registry;
}

namespace kestrova::updater {

// The names in and beside an attempt.
std::filesystem::path UpdatesFolder(const std::filesystem::path& configDir);
std::filesystem::path ResultPath(const std::filesystem::path& configDir);
std::filesystem::path BackupPath(const std::filesystem::path& target, std::string_view attempt);
std::filesystem::path NewCopyPath(const std::filesystem::path& target, std::string_view attempt);

// A helper started again on an attempt whose first helper was ended after the program quit for
// it and before anything was replaced.
inline constexpr std::string_view kInterruptedBeforeReplaceText =
    "Обновление было прервано до замены программы. Текущая версия не изменена";

// Durations the tests shorten, and the seams of the helper's own identity.
struct HelperOptions {
  std::chrono::milliseconds poll{100};           // waiting for the program to quit
  std::chrono::milliseconds parentWait{60000};   // after helper-ready
  std::chrono::milliseconds launchPoll{150};     // waiting for app-ready
  std::chrono::milliseconds launchWait{45000};
  std::chrono::milliseconds replaceRetry{100};   // a target still in use
  std::chrono::milliseconds replaceWait{8000};
  std::filesystem::path ownPath;                 // empty: this program's file
  platform::Registry* registry = nullptr;        // null: the system's
  // Called right after each step is recorded; tests end the helper there, as a kill would.
  std::function<void(std::string_view step)> afterStep;
};

Result<std::optional<HelperStep>> ReadStep(const std::filesystem::path& attemptFolder);
Status WriteStep(const std::filesystem::path& attemptFolder, const HelperStep& step);

// Removes the temporary new copies and the unfinished backups beside `program` that belong to
// an attempt on it which a helper took past the commit and which no helper works on any more.
void RemoveLeftovers(const std::filesystem::path& configDir, const std::filesystem::path& program);

Result<Plan> ReadPlan(const std::filesystem::path& configDir, const std::filesystem::path& planPath);
Status WritePlan(const std::filesystem::path& planPath, const Plan& plan);

// The helper's whole run (`--apply-app-update PLAN`); `runningVersion` is the helper's own.
Status Apply(const std::filesystem::path& configDir, const std::filesystem::path& planPath,
             std::string_view runningVersion, const HelperOptions& options = {});
// After Apply failed: tells the still-running program, or records the failure and starts the
// old program again. False when nothing could be reported.
bool ReportFailure(const std::filesystem::path& configDir, const std::filesystem::path& planPath, const Error& error,
                   const HelperOptions& options = {});
// In a build started with `--updated PLAN`, once its page has loaded.
Status Acknowledge(const std::filesystem::path& configDir, const std::filesystem::path& planPath,
                   std::string_view runningVersion, const HelperOptions& options = {});

// The launch step's outcome: whether to roll back, and its error.
using LaunchStep = std::function<std::pair<bool, Status>()>;
// `beforeRollback` learns the launch step's error before the backup goes back.
Status replaceAndLaunch(const std::filesystem::path& download, const std::filesystem::path& newCopy,
                        const std::filesystem::path& backup, const LaunchStep& launch, const Plan& plan,
                        const HelperOptions& options = {},
                        const std::function<void(const Error&)>& beforeRollback = {});
// Replaces `target` by `source`, retrying while the target is in use.
Status moveReplace(const std::filesystem::path& source, const std::filesystem::path& target,
                   const HelperOptions& options = {});
// DisplayVersion of the uninstall entry, only when `program` is the installed program.
void updateRegistry(const std::filesystem::path& program, std::string_view version, const HelperOptions& options = {});

}  // namespace kestrova::updater

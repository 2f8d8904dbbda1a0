/*
 * Detects the web-view runtime and, when asked, installs it and then looks in the registry again.
 * Run writes its first state to the optional status file, then ends in one of four ways: failed
 * lookup, runtime found, runtime absent, or installation through prepare. prepare keeps a fixed
 * order of download, signature check, execution and detection, so a file that fails the check is
 * not run. Its reports return through a callback that feeds both standard output and the status
 * file.
 */
#include "prerequisites/run.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/context.h"
#include "core/crypto.h"
#include "core/file_system.h"
#include "core/files.h"
#include "core/paths.h"
#include "kestrova/build_info.h"
#include "prerequisites/download.h"

namespace kestrova::prerequisites {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadLimit = std::chrono::minutes(10);
constexpr std::string_view kTempPrefix = "Kestrova-WebView2-";
constexpr std::string_view kInstallerName = "webview2-x64.exe";

platform::Registry& registryOf(const Options& o) { return o.registry != nullptr ? *o.registry : platform::SystemRegistry(); }

// A new folder of this run's own in the user's temporary folder.
Result<fs::path> newTempFolder(const fs::path& root) {
  const Error failed("не удалось создать временную папку");
  if (root.empty()) return Fail(failed);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path folder = root / core::PathFromUtf8(std::string(kTempPrefix) + core::RandomID().substr(0, 16));
    auto st = core::Fs().CreateFolder(folder, 0700);
    if (st) return folder;
    // Only a name already taken is worth another random one; a different error would likely
    // repeat, so it ends the loop and is kept as the cause.
    if (st.error().Errno() != EEXIST) return Fail(Error(failed).WithCause(std::move(st.error())));
  }
  return Fail(failed);
}

fs::path userTempFolder() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path() : p;
}

}  // namespace

Status prepare(const reportFunc& report, const Options& o) {
  const fs::path root = o.tempRoot.empty() ? userTempFolder() : o.tempRoot;
  auto folder = newTempFolder(root);
  if (!folder) return Fail(std::move(folder.error()));
  // Declared before the download starts, so each later return removes the folder. It holds
  // references to root and folder, which are declared earlier and therefore outlive it.
  struct removeAtEnd {
    const fs::path& root;
    const fs::path& folder;
    // The installer's file can stay locked for a moment after its process has ended.
    ~removeAtEnd() {
      // Up to 20 tries with 100 ms after each failed one, about 2 seconds in all; a folder that
      // still cannot be removed is left without an error.
      for (int attempt = 0; attempt < 20 && !core::RemoveManaged(root, folder); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } cleanup{root, *folder};
  const fs::path installer = *folder / core::PathFromUtf8(std::string(kInstallerName));

  report({std::string(kDownloading), "Скачивание…", -1});
  {
    std::shared_ptr<client::HttpTransport> http = o.transport;
    if (!http) http = client::NewHttpTransport({.caFile = o.caFile});
    // The limit covers the download alone: this block ends before the signature check, and stop
    // cancels the context on success and failure alike.
    auto [ctx, cancel] = Context::Background().WithTimeout(kDownloadLimit);
    struct cancelAtEnd {
      CancelFunc f;
      ~cancelAtEnd() { f(); }
    } stop{cancel};
    const std::string origin = o.origin.empty() ? std::string(build::kServiceOrigin) : o.origin;
    if (auto st = download(ctx, *http, componentAddress(origin), installer, report); !st) return st;
  }

  report({std::string(kVerifying), "Проверка подписи…", -1});
  auto verified = o.signer ? verifyMicrosoft(installer, o.signer) : verifyMicrosoft(installer);
  if (!verified) return Fail(Error::Wrap("компонент не прошёл проверку подписи Microsoft: ", std::move(verified.error())));

  report({std::string(kInstalling), "Установка…", -1});
  if (auto st = o.installer ? o.installer(installer) : installRuntime(installer); !st) return st;

  // The installer's exit code is not enough: success needs a valid version in the registry, and a
  // failed read ends in the same error as an empty version.
  auto version = installedVersion(registryOf(o), o.runtimeKey);
  if (!version || version->empty())
    return Fail(Error("WebView2 не найден после установки. Перезагрузите компьютер и повторите установку"));
  report({std::string(kReady), "Установлено · " + *version, 100});
  return Ok();
}

int Run(bool install, std::ostream& out, const std::string& statusPath, const Options& o) {
  utf16Output stdout16(out);
  const fs::path statusFile = statusPath.empty() ? fs::path() : core::PathFromUtf8(statusPath);
  // Without a status path this returns true, so callers see a failure only when a write was asked
  // for and failed.
  auto put = [&](std::string_view phase, std::string_view text, int percent) -> bool {
    return statusFile.empty() || writeStatus(statusFile, phase, text, percent).has_value();
  };

  if (!put(kChecking, "Проверка…", -1)) return kExitFailed;
  auto found = installedVersion(registryOf(o), o.runtimeKey);
  Status outcome = Ok();
  if (!found) {
    outcome = Fail(std::move(found.error()));
  } else if (!found->empty()) {
    stdout16.Write(*found);
    return put(kReady, "Уже установлено · " + *found, 100) ? kExitPresent : kExitFailed;
  } else if (!install) {
    return put(kMissing, "Не установлено", 0) ? kExitAbsent : kExitFailed;
  } else {
    // A failed status write does not stop the installation, but it stays recorded and turns a
    // successful outcome into kExitFailed.
    bool statusFailed = false;
    outcome = prepare(
        [&](const status& s) {
          stdout16.Line(s.text);
          if (!put(s.phase, s.text, s.percent)) statusFailed = true;
        },
        o);
    if (outcome) return statusFailed ? kExitFailed : kExitPresent;
  }
  stdout16.Line(outcome.error().Message());
  // The exit code and the line above already tell the failure.
  (void)put(kFailed, outcome.error().Message(), -1);
  return kExitFailed;
}

}  // namespace kestrova::prerequisites

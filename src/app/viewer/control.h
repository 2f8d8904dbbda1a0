#pragma once
// Control of the running local viewer: which one the signed-in account may see, and bringing it
// forward, asking it to close and ending it forcibly. Every command names the viewer by its
// study key and the session string the page got from the status, so a command meant for one
// viewer process never reaches a later one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app.h"
#include "core/model.h"
#include "platform/romexis.h"

namespace kestrova {

inline constexpr const char* kViewerChangedMenuText = "Открытое КТ изменилось. Откройте меню заново";
inline constexpr const char* kViewerClosedText = "Romexis уже закрыт";
inline constexpr const char* kForceUnconfirmedText =
    "Подтвердите принудительное завершение: несохранённые изменения будут потеряны";
inline constexpr const char* kForceUnsafeText =
    "Не удалось безопасно подтвердить процесс Romexis. Другие процессы не затронуты";

// The live local viewer as the page sees it.
struct viewerStatus {
  std::string study;
  std::string viewer;
  std::string session;  // "<pid>-<creation time in lower-case hex>"
  friend bool operator==(const viewerStatus&, const viewerStatus&) = default;
};
Json ToJson(const viewerStatus& s);

// The session string of a viewer process: the id in decimal, "-", the creation time in hex.
std::string viewerSession(std::uint32_t pid, std::uint64_t created);

// A CT opened straight from a disc by `accountKey`: "disc-" + account key + "-" + 64 lower-case
// hex digits.
bool isAccountDisc(const std::string& studyKey, const std::string& accountKey);

// The tracked viewer shows a study that the signed-in account may use.
bool accessibleRunning(const core::Library& lib);
// The status of the tracked viewer while it runs and the account may see it.
std::optional<viewerStatus> localViewerStatus(const core::Library& lib);

// The platform operations the commands act through; tests replace entries.
struct ViewerControlOps {
  std::function<bool(std::uint32_t, std::uint64_t)> alive;
  std::function<Status(const Context&, std::uint32_t, std::uint64_t)> maximize;
  std::function<Status(std::uint32_t, std::uint64_t)> requestClose;
  std::function<Result<std::vector<platform::ViewerProcess>>(const std::vector<std::string>&)> romexisProcesses;
  std::function<Status(const Context&, const std::vector<platform::ViewerProcess>&)> terminateTrees;
};
// The package's one table, filled with the real operations.
ViewerControlOps& viewerControlOps();

enum class ViewerAction { Focus, Close, Force };

struct ViewerControlOptions {
  std::chrono::milliseconds forceDeadline{12000};  // of its own, not tied to the app's context
};

// The common body of FocusLocalCT, CloseLocalCT and ForceCloseRomexis.
Result<Json> controlLocalViewer(App& app, const std::string& key, const std::string& session, ViewerAction action,
                                bool confirmed, const ViewerControlOps& ops, const ViewerControlOptions& options = {});

Result<Json> LocalViewerStatus(App& app);
Result<Json> FocusLocalCT(App& app, const std::string& key, const std::string& session);
Result<Json> CloseLocalCT(App& app, const std::string& key, const std::string& session);
Result<Json> ForceCloseRomexis(App& app, const std::string& key, const std::string& session, bool confirmed);

// Registers LocalViewerStatus, FocusLocalCT, CloseLocalCT and ForceCloseRomexis.
Status RegisterViewerControl(App& app, webview::Bindings& table);

}  // namespace kestrova

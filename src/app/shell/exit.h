#pragma once
// The exit protocol: closing the main window asks the page first (app-exit-request) and the
// page's answer comes back through RespondAppExit, which runs the close decision again.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "webview/bindings.h"

namespace kestrova {

class App;

inline constexpr const char* kExitPromptStale = "Подтверждение выхода больше не актуально";
inline constexpr const char* kExitCloseAllNotOffered = "Закрытие окон просмотра не было предложено";
inline constexpr const char* kExitBadAction = "Недопустимый ответ на подтверждение выхода";
inline constexpr const char* kExitOpeningStillCancelling =
    "Отмена открытия ещё выполняется. Повторите выход через несколько секунд";
inline constexpr const char* kExitKept = "Выход отменён. Завершите текущую операцию и повторите попытку";

// The user's answer inside the decision: 0 cancel, 1 exit, 2 close-all.
using ExitQuestion = std::function<Result<int>(bool active)>;

// What the close decision needs of the rest of the program; empty members do nothing (or,
// for the checks, find nothing running).
struct ExitSeams {
  std::function<void(const std::string& text)> warn;  // native warning box titled "Romexis"
  std::function<void()> quit;                          // tells the framework to quit
  std::function<void()> remember;                      // rememberMainWindow
  std::function<bool()> discActive;
  std::function<void()> cancelDisc;
  std::function<Status()> closeViewer;  // the local viewer, without asking again
  std::function<Status()> closeOnline;  // every online window
  std::chrono::milliseconds openingWait{3000};
};

// The exit prompt waiting for the page's answer, behind a lock that guards nothing else.
struct exitPromptState {
  std::mutex mu;
  std::optional<Json> prompt;  // mu
};

// The seams of `app`; set once by the desktop start (or a test) before the page is ready.
ExitSeams& exitSeams(App& app);

// The close decision; true keeps the window open.
bool beforeCloseWithConfirmation(App& app, const ExitQuestion& question);
// The before-close hook: the decision asking the page.
bool beforeCloseHook(App& app);
// Posts the one pending prompt to the page and answers 0.
Result<int> requestAppExit(App& app, bool active);

// Bound: the pending prompt as `data`, or no `data`.
Result<Json> PendingAppExit(App& app);
// Bound: the page's answer.
Result<Json> RespondAppExit(App& app, const std::string& id, const std::string& action);

Status RegisterAppExit(App& app, webview::Bindings& table);

}  // namespace kestrova

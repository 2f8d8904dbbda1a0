#pragma once
// The exit protocol: closing the main window asks the page first (app-exit-request) and the
// page's answer comes back through RespondAppExit, which runs the close decision again.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "app/shell/exit_seams.h"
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

// The exit's own state. The close decision runs one at a time under closeMu, the first lock of
// App's order; the prompt waiting for the page's answer is behind a lock that guards nothing
// else. The main window's seams are set once by the desktop start (or a test) before the page
// is ready; without a window (the bridge driver, the page server) there is nothing to warn, quit
// or remember.
struct exitProtocol {
  std::mutex closeMu;
  bool closing = false;  // closeMu; the close was allowed
  std::mutex mu;
  std::optional<Json> prompt;  // mu
  std::optional<ExitWindow> window;
  std::chrono::milliseconds openingWait{3000};  // for a cancelled opening to end
};

// The features' seams of `app`, given whole while App is made; tests may replace members.
ExitSeams& exitSeams(App& app);
// Gives the close decision the main window's seams.
void AttachExitWindow(App& app, ExitWindow window);
// Asks the framework to quit; false without a window.
bool QuitWindow(App& app);

// Captures the main window's placement, unless the image editor is open (it captured it
// before it opened).
void rememberMainWindow(App& app);

// The answer "exit" inside the decision.
inline constexpr int kExitAnswerExit = 1;

// The close decision; true keeps the window open. Without `pageAnswers` the image editor of the
// page is not waited for.
bool beforeCloseWithConfirmation(App& app, const ExitQuestion& question, bool pageAnswers = true);
// The before-close hook: the decision asking the page, or, while the page cannot answer,
// deciding for it with the prompt's default "exit".
bool beforeCloseHook(App& app);
// Posts the one pending prompt to the page and answers 0.
Result<int> requestAppExit(App& app, bool active);

// Bound: the pending prompt as `data`, or no `data`.
Result<Json> PendingAppExit(App& app);
// Bound: the page's answer.
Result<Json> RespondAppExit(App& app, const std::string& id, const std::string& action);

Status RegisterAppExit(App& app, webview::Bindings& table);

}  // namespace kestrova

#pragma once
// App: the one object of the desktop application. The page calls its operations by name; all
// backend state, the background tasks and the locks that keep operations apart live here.
//
// Lock order (a task holding a lock may take only later ones): the close decision's
// (exitState->closeMu), authMu, the document save lock (pdf->saveMu), the shared-library check's
// (shareSync->mu), the update's (update->mu); downloadMu; viewerMu, the local open's; the
// viewer-process lock (opening->processMu); the document lease's (pdf->mu) and the image
// session's (image->mu); its render lock (image->renderMu); the state map's cache's (states); mu;
// the store's own lock. The exit prompt's, the disc state's and the online check's locks, the
// window preferences' lock, the visit tracker's and the client's locks guard only their own state.
//
// The window's thread takes locks too (the close decision: its own and viewerMu tried, the image
// session's, mu, the exit prompt's and the store's lock waited for; the window preferences' lock
// when a close is allowed). No lock that it takes is ever held while waiting for the window's
// thread, and the window's queries made from other threads give up after a limit (the
// framework's dialogs wait for the user instead).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/lock_texts.h"
#include "app/shell/options.h"
#include "app/library/queue.h"
#include "app/shell/reply.h"
#include "app/shell/sign_out.h"
#include "app/shell/tasks.h"
#include "client/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/locks.h"
#include "core/store.h"
#include "webview/assets.h"
#include "webview/bindings.h"
#include "webview/event_payload.h"

namespace kestrova {

class visitTracker;
class discSession;
class onlineChecks;
struct imageSession;
struct pdfSession;
struct viewerOpening;
struct updateState;
struct sharedLibrarySync;
struct LibraryDeps;
class stateCache;
class windowPreferences;
struct exitProtocol;
struct FeatureSeams;

// Where events go: the window, the bridge driver or the page server. The state map comes
// already encoded; a sink that reads the value gets it decoded.
using EventSink = std::function<void(const std::string& name, const webview::EventPayload& payload)>;

// Durations of the monitor that tests shorten.
struct MonitorOptions {
  std::chrono::milliseconds interval{30000};     // between cycles
  std::chrono::milliseconds healthLimit{8000};  // health and profile of one cycle
};

// Durations and hooks of the sign-in and settings operations that tests replace.
struct SignInOptions {
  std::chrono::milliseconds logoutWait{10000};  // for a download still stopping
  std::chrono::milliseconds logoutPoll{50};
  // Writes the data folder for the installer and the next start; null: the registry.
  std::function<void(const std::filesystem::path&, bool chosen)> rememberDataDir;
};

class App;

// Tests only: a stand-in for the page of the desktop window, so that a whole-process test can
// answer what the page would (the exit dialog among them). `attached` gets the bound operations
// once the framework's start-up hook has run; `detached` runs when the window has gone, before
// the operations go; `events` sees every event sent to the page.
struct PageStandIn {
  std::function<void(const webview::Bindings& bound)> attached;
  std::function<void()> detached;
  EventSink events;
};

struct AppOptions {
  MonitorOptions monitor;
  SignInOptions signIn;
  DiscOptions disc;
  OnlineLaunchOptions onlineLaunch;
  OnlineCheckOptions onlineCheck;
  std::filesystem::path configDir;  // empty: the user's configuration folder
  std::string serviceOrigin;        // empty: the build's service
  std::string serviceCA;            // PEM file trusted instead of the system's
  const core::Clock* clock = nullptr;
  PageStandIn pageStandIn;  // the desktop start's only
  // Runs on the window's thread once the page has loaded and the main window is shown: where
  // a start-up measurement stops (it may quit through the app's exit seams).
  std::function<void(App&)> pageLoaded;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Bound operations.
  Json State();
  // The state map as the page receives it: JsLiteral's text of what State answers.
  std::string StateText();
  // The same map with its studies and jobs as the entries' kept texts, which a push compares
  // with the last one it sent.
  webview::EventPayload StatePayload();
  Json VersionInfo() const;

  // The fallback handler of the page's asset server: the local media addresses. Every refusal
  // is 404 "404 page not found".
  webview::SchemeResponse serveLocalMedia(const webview::SchemeRequest& request);

  // Download history: removes the signed-in account's finished CT and viewer jobs.
  Result<Json> ClearDownloadHistory();
  // Cancels every running download and pauses every unfinished one, of every account.
  void pauseAll();

  // Sign-in, stored sign-in and settings (auth.cpp, settings.cpp).
  Result<Json> Login(const std::string& kind, const std::string& login, const std::string& password);
  Result<Json> Logout();
  Result<Json> Request(const std::string& method, const std::string& path, const Json& body);
  Result<Json> SaveSettings(const Json& settings);
  Result<Json> SetFontSize(int size);
  Result<Json> SetRemember(bool on);
  Result<Json> ChooseDataDir();
  Result<Json> DesktopFallback();
  // The client's save callback: the account into the library and, remembered, session.bin.
  Status saveSignIn(const client::Tokens& tokens);
  // At start: session.bin back into the client when it belongs to the library's account.
  void restoreSignIn();
  // Removes session.bin; a missing file is no failure.
  Status removeSession();

  // The monitor (monitor.cpp): one cycle at once, then one per interval until `stop`.
  void monitor();
  void monitorCycle();
  Status refreshAccountProfile(const Context& deadline);
  // The check of the shared library, in the background.
  void syncSharedStudies();

  // Registers App's own bound operations in `table`, then every feature's (features.cpp).
  Status Register(webview::Bindings& table);

  // The framework's start-up hook: keeps the context and the event sink, marks the page ready
  // and starts the background tasks.
  void startup(Context ctx, EventSink sink);
  // For a window that sends no `state` push before the page's first State call: until that
  // call, emit builds nothing.
  void holdPushesUntilState();
  // Pushes the state map as `state` once the page is ready; never call it holding mu or the
  // store's lock.
  void emit();
  void emitEvent(const std::string& name, const webview::EventPayload& payload);
  // Closes `stop` (once); the background tasks end.
  void stopTasks();

  core::Store& Store() { return *store; }
  const std::filesystem::path& Dir() const { return dir; }
  client::Client& Api() { return *api; }
  core::TimePoint Now() const { return clock->Now(); }
  const core::Clock& Clock() const { return *clock; }

  // Fields, in declaration order.
  Context ctx = Context::Background();  // the framework's context, set by startup

 private:
  // Here, not below: everything after it reaches it until it goes.
  std::unique_ptr<core::Store> store;

 public:
  std::unique_ptr<client::Client> api;
  std::shared_ptr<visitTracker> visits;  // visit reporting (visits.h)
  std::mutex mu;  // the main lock
  core::NamedMutex authMu{locktext::kAuthBusy};
  std::string network = "checking";  // mu
  std::string activeJob;             // mu
  std::map<std::string, CancelFunc> activeAttachments;  // mu
  std::map<std::string, bool> preparingDownloads;       // mu
  WakeSignal wake;
  StopSignal stop;  // closed under the close decision's lock
  // The local-open lock: the features take it through viewer/local_open.h, which says what it
  // keeps apart; the viewer, the close decision, the sign-out and the library's deps hold it here.
  core::NamedMutex viewerMu{locktext::kLocalOpenBusy, locktext::kLocalOpenBusyReason};
  // The viewer opening in progress and the viewer-process lock (viewer/opening_state.h).
  std::unique_ptr<viewerOpening> opening;
  // The close decision's lock and outcome, the exit prompt and the main window's seams (shell/exit.h).
  std::unique_ptr<exitProtocol> exitState;
  std::atomic<bool> uiReady{false};
  std::unique_ptr<pdfSession> pdf;        // the document lease (documents/pdf_lease.h)
  std::unique_ptr<imageSession> image;    // the image editor's session (documents/image_session.h)
  core::FileOpsGate downloadMu;
  std::unique_ptr<updateState> update;  // the update's lock and state (update/update_state.h)
  std::unique_ptr<discSession> disc;  // the disc dialog's state (import/disc_state.h)
  std::shared_ptr<windowPreferences> windowPrefs;  // the main window's preferences
  std::unique_ptr<onlineChecks> onlineCheck;  // the connection check (online/check.h)
  MonitorOptions monitorOptions;
  // The options' copies; tests may replace entries while no such operation runs.
  DiscOptions discOptions;
  OnlineLaunchOptions onlineLaunchOptions;
  OnlineCheckOptions onlineCheckOptions;
  // What features reset when the user signs out; they add to it while App is made.
  SignOutObservers signOutObservers;
  // What features fill in of the state map, over the same library snapshot (of its studies
  // only the running viewer's and the online windows'); added while App is made, they only
  // replace entries that the map already has (so that its order stays).
  std::vector<std::function<void(const core::Library& library, Json& state)>> stateParts;
  // The framework's folder dialog and window frame, set by the desktop start.
  std::function<std::optional<std::filesystem::path>(const std::string& title, const std::filesystem::path& start)>
      chooseFolder;
  std::function<void(bool dark)> setDarkFrame;
  // The framework's save-file dialog (title, start folder, proposed name, one filter's label and
  // pattern) and open-file dialog; none: cancelled. Set by the desktop start.
  std::function<std::optional<std::filesystem::path>(const std::string& title, const std::filesystem::path& folder,
                                                     const std::string& name, const std::string& filterLabel,
                                                     const std::string& filterPattern)>
      saveFile;
  std::function<std::optional<std::filesystem::path>(const std::string& title, const std::filesystem::path& folder)>
      openFile;
  // The framework's multiple-file open dialog (title, one filter's label and pattern); empty:
  // cancelled. Set by the desktop start.
  std::function<std::vector<std::filesystem::path>(const std::string& title, const std::string& filterLabel,
                                                   const std::string& filterPattern)>
      openFiles;
  // What the features give the shell, all of it at once while App is made (shell/features.h).
  std::unique_ptr<FeatureSeams> seams;

 private:
  friend Result<std::unique_ptr<App>> NewApp(const AppOptions& options);
  App();

  std::filesystem::path dir;
  CancelFunc jobCancel;  // mu; the job runner's
  SignInOptions signInOptions;
  std::mutex sessionMu;  // serialises every write and removal of session.bin
  std::mutex sinkMu;
  EventSink sink;
  // State pushes leave in the order their builds began: one built from an older snapshot is
  // dropped once a newer one has gone, since the newer saw every change the older did.
  std::atomic<std::uint64_t> stateSerial{0};
  std::mutex stateMu;
  std::uint64_t stateSent = 0;
  // Until the page's first State call no push is built (stateMu): the window would not send it,
  // and that call's answer holds every change it would have brought.
  bool pushesHeld = false;
  // The studies and jobs of the state map, encoded once and kept while they do not change.
  std::unique_ptr<stateCache> states;
  const core::Clock* clock = nullptr;

 public:
  // The download worker and the job runner, over store, api, mu, activeJob, jobCancel,
  // activeAttachments, wake and stop. Declared after everything its tasks reach, the event
  // sink included: a download cut short at exit still reports its end while App goes.
  std::unique_ptr<JobRunner> runner;
  // The update's preparation; it owns the update, file-operations and local-open locks.
  SingleTask updateTask;
  // The disc scans and copies: they reach the disc state, the store and the event sink.
  TaskGroup discTasks;
  // What the library's operations reach of App (library/deps.h), over the fields above and
  // shareSync; it outlives shareSync's task.
  std::unique_ptr<LibraryDeps> library;
  // The shared-library check: its lock, what it checked when and its task (library/sharing.h).
  std::unique_ptr<sharedLibrarySync> shareSync;

 private:
  AppTask visitsTask;   // the visit delivery loop
  AppTask monitorTask;  // last: ends before everything it uses
};

// Builds App: configuration folder, store, client, stored sign-in, stale process records, and
// the start-up recoveries in their order. A failure here ends the desktop start.
Result<std::unique_ptr<App>> NewApp(const AppOptions& options = {});

// The empty disc state and update state the page sees before any operation.
Json EmptyDiscState();

}  // namespace kestrova

#pragma once
// The connection check before the online viewer opens: a hidden probe process (this program
// with --online-probe) times HTTPS requests in the web-view engine, the check evaluates them and
// relays its progress to the page as `online-check-progress`.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/online/probe_message.h"
#include "app/shell/app.h"
#include "netcheck/netcheck.h"

namespace kestrova {

inline constexpr const char* kOnlineCheckInvalidText = "Некорректная проверка соединения";
inline constexpr const char* kOnlineCheckAccountChangedText = "Аккаунт изменился. Повторите проверку";

// Starts `program [programArgs] --online-probe owner` and follows its lines until the final
// measurement; `outputGrace` is how long the output of a killed probe may take to close.
netcheck::Measurement measureOnlineHTTPSExecutable(const Context& ctx, const std::string& owner,
                                                   const std::filesystem::path& program,
                                                   const netcheck::Report& report,
                                                   std::chrono::milliseconds outputGrace = OnlineCheckOptions{}.outputGrace,
                                                   const std::vector<std::string>& programArgs = {});
// The same with the options' probe (or this program).
netcheck::Measurement measureOnlineHTTPS(const Context& ctx, const std::string& owner, const OnlineCheckOptions& options,
                                         const netcheck::Report& report);

// What the check reaches of the application; all references outlive it.
struct OnlineCheckDeps {
  core::Store& store;                  // the signed-in account
  const Context& ctx;                  // the application's: every check's parent
  const core::Clock& clock;            // how long a cancelled id is remembered
  const std::atomic<bool>& pageReady;  // progress is pushed only once the page is ready
  const OnlineCheckOptions& options;   // App's, read once when a check starts
  std::function<void(const std::string& name, const Json& payload)> event;
};

// One check at a time and the ids cancelled lately, behind a lock of its own that guards
// nothing else.
class onlineChecks {
 public:
  explicit onlineChecks(OnlineCheckDeps deps) : deps_(std::move(deps)) {}
  onlineChecks(const onlineChecks&) = delete;
  onlineChecks& operator=(const onlineChecks&) = delete;

  // Runs check `id`, cancelling the one running; an id cancelled lately is refused.
  Result<Json> Run(const std::string& id);
  // Cancels check `id`, running or still to come.
  void Cancel(const std::string& id);
  // Whether a check runs; the ids cancelled lately and when.
  bool Running() const;
  std::map<std::string, core::TimePoint> Cancelled() const;

 private:
  // Makes check `id` the running one; false when it was cancelled lately.
  bool begin(const std::string& id, const CancelFunc& cancel);
  void end(const std::string& id);

  OnlineCheckDeps deps_;
  mutable std::mutex mu_;
  std::string id_;      // the running check's
  CancelFunc cancel_;   // the running check's
  std::map<std::string, core::TimePoint> cancelled_;
};

Result<Json> CheckOnlineConnection(App& app, const std::string& id);
void CancelOnlineCheck(App& app, const std::string& id);

Status RegisterOnlineCheck(App& app, webview::Bindings& table);

}  // namespace kestrova

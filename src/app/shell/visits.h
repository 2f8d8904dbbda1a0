#pragma once
// Visit reporting: one visit per password sign-in and one per remembered start once the service
// confirmed the account; undelivered visits wait in visit-delivery.json and are delivered in the
// background at least once, with back-off.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/visit_journal.h"
#include "client/client.h"
#include "core/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signals.h"

namespace kestrova {

// The service calls the tracker makes.
struct VisitTransport {
  std::function<Result<bool>(const Context&)> supported;
  std::function<Result<client::VisitResult>(const Context&, std::string_view, const client::Visit&)> record;
};
VisitTransport ClientVisitTransport(client::Client& api);

// 5 s doubling per attempt up to 300 s, plus up to a fifth at random; `retryAfter` seconds
// (clamped to a year) is a lower bound.
std::chrono::milliseconds visitRetryDelay(int attempts, std::int64_t retryAfter);

// Durations and hooks that tests replace.
struct VisitOptions {
  std::function<core::TimePoint()> now;  // null: the system clock
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds stepLimit{12000};
  std::chrono::milliseconds supportRecheck{5 * 60 * 1000};
  std::function<std::chrono::milliseconds(int, std::int64_t)> delay;  // null: visitRetryDelay
  std::function<Status(const std::filesystem::path&, std::string_view)> write;  // null: AtomicWrite 0600
};

class visitTracker {
 public:
  visitTracker(std::filesystem::path journal, std::string version, VisitTransport api, VisitOptions options = {});

  void arm(const std::string& kind, std::int64_t id, const std::string& device);
  void password(const std::string& kind, std::int64_t id, const std::string& device);
  std::uint64_t ticket();
  void confirm(std::uint64_t generation, const std::string& kind, std::int64_t id, const std::string& device);
  void deactivate();

  // The delivery loop, until `stop` closes or `ctx` ends.
  void run(const Context& ctx, const StopSignal& stop);
  // One delivery step (the loop's body).
  void step();
  void wakeUp();

  bool disabled();
  std::vector<pendingVisit> pending();

 private:
  friend std::unique_ptr<visitTracker> newVisitTracker(const std::filesystem::path&, const std::string&,
                                                        VisitTransport, VisitOptions);
  void reset(visitActor actor, std::string mode);
  void makeEvent();  // under mu
  Status writeJournal();  // under mu
  core::TimePoint now() const { return options_.now(); }

  std::mutex stepMu;  // taken before mu
  std::mutex mu;
  std::filesystem::path path_;
  std::string version_;
  VisitTransport api_;
  VisitOptions options_;

  std::vector<pendingVisit> pending_;
  std::optional<pendingVisit> current_;
  visitActor actor_;
  std::string mode_;
  std::uint64_t generation_ = 0;
  bool created_ = false;
  bool confirmed_ = false;
  bool disabled_ = false;
  Context genCtx_ = Context::Background();
  CancelFunc genCancel_;
  bool supported_ = false;
  core::TimePoint supportDue_{};
  int healthTries_ = 0;

  std::condition_variable cv_;  // with mu: the one-slot wake
  bool woken_ = false;
};

// Loads the journal; a journal that cannot be trusted disables the tracker and stays on disk.
std::unique_ptr<visitTracker> newVisitTracker(const std::filesystem::path& journal, const std::string& version,
                                              VisitTransport api, VisitOptions options = {});

}  // namespace kestrova

namespace kestrova {

// App's side of visit reporting: the tracker on the configuration folder's journal, armed for a
// remembered sign-in that belongs to the library's account (`options.now` is App's clock).
std::shared_ptr<visitTracker> newAppVisitTracker(const std::filesystem::path& configDir, client::Client& api,
                                                 core::Store& store, VisitOptions options);
// A successful password sign-in of `account`; without a tracker, nothing.
void startPasswordVisit(visitTracker* visits, core::Store& store, const core::Account& account);
// Sign-out.
void deactivateVisits(visitTracker* visits);
// The ticket the profile refresh takes before asking the service, and its confirmation after.
std::uint64_t visitTicket(visitTracker* visits);
void confirmVisit(visitTracker* visits, core::Store& store, std::uint64_t ticket, const core::Account& account);

}  // namespace kestrova

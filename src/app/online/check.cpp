#include "app/online/check.h"

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/library/signed_in.h"
#include "app/shell/patterns.h"
#include "app/shell/reply.h"
#include "core/crypto.h"
#include "platform/network.h"
#include "platform/process.h"

namespace kestrova {

namespace {

constexpr std::size_t kProbeQueueCapacity = 8;
constexpr auto kCancelMemory = std::chrono::seconds(60);
constexpr std::size_t kCancelMemoryLimit = 15;

netcheck::Diagnostics systemDiagnostics(const Context& ctx) {
  auto f = platform::OnlineNetworkDiagnostics(ctx);
  return {f.complete, std::move(f.findings)};
}

// The probe's lines between the reader task and the measurement.
struct probeRun {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<probeMessage> queue;
  bool closed = false;
  platform::Process process;
};

void queueLine(const std::shared_ptr<probeRun>& run, const Context& ctx, std::string_view line) {
  auto msg = parseProbeMessage(line);
  if (!msg || !validProbeMessage(*msg)) return;
  std::unique_lock lock(run->mu);
  while (run->queue.size() >= kProbeQueueCapacity && !ctx.Done())
    run->cv.wait_for(lock, std::chrono::milliseconds(20));
  if (ctx.Done()) return;
  run->queue.push_back(std::move(*msg));
  run->cv.notify_all();
}

// Splits the output into lines; a line longer than the limit is dropped whole.
void readProbe(const std::shared_ptr<probeRun>& run, const Context& ctx) {
  std::string pending;
  bool overlong = false;
  while (!ctx.Done()) {
    auto chunk = platform::ReadSome(run->process.Output());
    if (!chunk || chunk->empty()) break;
    for (char c : *chunk) {
      if (c == '\n') {
        if (!overlong) queueLine(run, ctx, pending);
        pending.clear();
        overlong = false;
      } else if (!overlong) {
        pending.push_back(c);
        if (pending.size() > kProbeLineLimit) {
          pending.clear();
          overlong = true;
        }
      }
    }
  }
  // How the probe ended does not matter here, only that it has; the caller judges its output.
  (void)run->process.Wait(ctx);
  std::lock_guard lock(run->mu);
  run->closed = true;
  run->cv.notify_all();
}

// The check's time: the budget runs from the probe's first line, which it writes once its
// window and web view are up, so that starting the engine on a busy machine does not eat the
// time of the requests; the start has a limit of its own. Either running out ends the check.
class checkBudget {
 public:
  checkBudget(CancelFunc end, std::chrono::milliseconds startLimit, std::chrono::milliseconds budget)
      : timer_([this, end = std::move(end), startLimit, budget] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, startLimit, [&] { return ready_ || stopped_; })) return end();
          if (stopped_) return;
          if (!cv_.wait_for(lock, budget, [&] { return stopped_; })) end();
        }) {}
  ~checkBudget() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
  checkBudget(const checkBudget&) = delete;
  checkBudget& operator=(const checkBudget&) = delete;

  void Ready() {
    {
      std::lock_guard lock(mu_);
      if (ready_) return;
      ready_ = true;
    }
    cv_.notify_all();
  }
  bool WasReady() const {
    std::lock_guard lock(mu_);
    return ready_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool stopped_ = false;
  std::thread timer_;  // last: it reads the fields above
};

}  // namespace

netcheck::Measurement measureOnlineHTTPSExecutable(const Context& ctx, const std::string& owner,
                                                   const std::filesystem::path& program,
                                                   const netcheck::Report& report,
                                                   std::chrono::milliseconds outputGrace,
                                                   const std::vector<std::string>& programArgs) {
  if (!WholeMatch(probeOwnerPattern(), owner) || ctx.Done()) return {};
  auto [probeCtx, endProbe] = ctx.WithCancel();
  platform::StartOptions start;
  start.program = program;
  start.args = programArgs;
  start.args.insert(start.args.end(), {"--online-probe", owner});
  start.output = platform::StreamMode::Pipe;
  auto process = platform::Start(start);
  if (!process) {
    endProbe();
    return {};
  }
  auto run = std::make_shared<probeRun>();
  run->process = std::move(*process);
  std::thread reader([run, probeCtx] { readProbe(run, probeCtx); });

  netcheck::Measurement last;
  bool finished = false;
  while (!finished) {
    std::unique_lock lock(run->mu);
    run->cv.wait_for(lock, std::chrono::milliseconds(20),
                     [&] { return !run->queue.empty() || run->closed || ctx.Done(); });
    if (ctx.Done()) break;  // the last warm-up and the samples received
    if (!run->queue.empty()) {
      probeMessage msg = std::move(run->queue.front());
      run->queue.pop_front();
      run->cv.notify_all();
      lock.unlock();
      last = msg.measurement;
      if (report) report(msg.measurement);
      if (msg.done) finished = true;
      continue;
    }
    if (run->closed) {
      last.Samples.clear();  // ended without its final line
      break;
    }
  }

  // Ending the probe's context kills it (its whole tree: the engine's helpers share the pipe).
  endProbe();
  const platform::ProcessIdentity id = run->process.Id();
  // A tree already gone is what is wanted; the wait below tells whether the probe closed.
  (void)platform::EndProcessTree(id.pid, id.created);
  bool closed = false;
  {
    std::unique_lock lock(run->mu);
    closed = run->cv.wait_for(lock, outputGrace, [&] { return run->closed; });
  }
  if (closed)
    reader.join();
  else
    reader.detach();  // a helper still holds the pipe; the task ends with it and owns its state
  return last;
}

netcheck::Measurement measureOnlineHTTPS(const Context& ctx, const std::string& owner, const OnlineCheckOptions& options,
                                         const netcheck::Report& report) {
  std::filesystem::path program = options.probeProgram;
  if (program.empty()) {
    auto self = platform::ProgramPath();
    if (!self) return {};
    program = *self;
  }
  return measureOnlineHTTPSExecutable(ctx, owner, program, report, options.outputGrace, options.probeArgs);
}

Result<Json> onlineChecks::Run(const std::string& id) {
  if (!core::IsHexID(id)) return Fail(Error::Invalid(kOnlineCheckInvalidText));
  const auto snap = deps_.store.Snapshot();
  if (auto signedIn = requireSignedInOnline(snap); !signedIn) return Fail(signedIn.error());
  const std::string owner = snap.account->Key();

  const OnlineCheckOptions options = deps_.options;
  auto [ctx, cancel] = deps_.ctx.WithCancel();
  if (!begin(id, cancel)) {
    cancel();
    return Fail(Error::Cancelled());
  }
  struct endCheck {
    onlineChecks& checks;
    const std::string& id;
    CancelFunc& cancel;
    ~endCheck() {
      checks.end(id);
      cancel();
    }
  };
  endCheck end{*this, id, cancel};
  checkBudget budget(cancel, options.startLimit, options.deadline);

  auto diagnose = options.diagnose ? options.diagnose : systemDiagnostics;
  const Context checkCtx = ctx;
  netcheck::Result result = netcheck::Run(
      ctx,
      [&owner, &options, &budget](const Context& c, const netcheck::Report& r) {
        return measureOnlineHTTPS(c, owner, options, [&budget, &r](const netcheck::Measurement& m) {
          budget.Ready();
          r(m);
        });
      },
      diagnose,
      [this, &id, checkCtx](const netcheck::Result& r) {
        if (checkCtx.Done() || !deps_.pageReady || !deps_.event) return;
        deps_.event("online-check-progress", Json{{"id", id}, {"result", netcheck::ToJson(r)}});
      });

  const auto after = deps_.store.Snapshot();
  if (!after.account || after.account->Key() != owner) return Fail(Error(kOnlineCheckAccountChangedText));
  // A probe that never became ready (no runtime, a crash or a start too slow) measured nothing
  // of the network: the page says the check could not start instead of blaming a VPN.
  Json reply = netcheck::ToJson(result);
  reply["probeStarted"] = budget.WasReady();
  return reply;
}

bool onlineChecks::begin(const std::string& id, const CancelFunc& cancel) {
  std::lock_guard lock(mu_);
  if (auto it = cancelled_.find(id); it != cancelled_.end() && deps_.clock.Now() - it->second < kCancelMemory)
    return false;
  if (cancel_) cancel_();
  id_ = id;
  cancel_ = cancel;
  return true;
}

void onlineChecks::end(const std::string& id) {
  std::lock_guard lock(mu_);
  if (id_ != id) return;
  id_.clear();
  cancel_ = nullptr;
}

void onlineChecks::Cancel(const std::string& id) {
  if (!core::IsHexID(id)) return;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    const auto now = deps_.clock.Now();
    std::erase_if(cancelled_, [&](const auto& e) { return now - e.second >= kCancelMemory; });
    if (cancelled_.size() > kCancelMemoryLimit) cancelled_.clear();
    cancelled_[id] = now;
    if (id_ == id) cancel = cancel_;
  }
  if (cancel) cancel();
}

bool onlineChecks::Running() const {
  std::lock_guard lock(mu_);
  return !id_.empty() || cancel_;
}

std::map<std::string, core::TimePoint> onlineChecks::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Result<Json> CheckOnlineConnection(App& app, const std::string& id) { return app.onlineCheck->Run(id); }

void CancelOnlineCheck(App& app, const std::string& id) { app.onlineCheck->Cancel(id); }

Status RegisterOnlineCheck(App& app, webview::Bindings& table) {
  if (auto s = table.Bind("CheckOnlineConnection",
                          Replying([&app](const std::string& id) { return CheckOnlineConnection(app, id); }));
      !s)
    return s;
  return table.Bind("CancelOnlineCheck", [&app](const std::string& id) { CancelOnlineCheck(app, id); });
}

}  // namespace kestrova

#pragma once
// The download worker and the job runner: one worker sleeps until woken, then starts the
// signed-in account's queued jobs, each in a task of its own (any number of attachments, at
// most one CT or viewer job), and every task downloads, unpacks, proves, moves and registers
// its job's result.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/library/recovery.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/download.h"
#include "core/error.h"
#include "core/fetch.h"
#include "core/model.h"
#include "core/signals.h"
#include "core/store.h"

namespace kestrova {

// The final move of a folder result: never over anything that already stands at `target`.
Status commitDirectory(const std::filesystem::path& stage, const std::filesystem::path& target);

// The hooks into features that come later; each answers "none" when unset.
struct RunnerHooks {
  // Viewer reinstall: the swap of a staged version into place.
  std::function<Status(const Context&, const std::filesystem::path& stage, const core::Job&)> commitViewerReplacement;
  // A CT folder reserved for online saves of this owner, record and file.
  std::function<bool(const core::Job&)> reservedOnlineCT;
  std::function<Status(const std::filesystem::path& stage, const core::Job&)> commitCTWithOnlineSaves;
};

struct RunnerOptions {
  std::chrono::milliseconds progressEvery{350};
  core::DownloadOptions download;
  // The free bytes of a data folder; unset: the platform's.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeSpace;
};

// What the runner works with; all references outlive it.
struct RunnerDeps {
  core::Store& store;
  core::Fetcher& fetch;
  const core::Clock& clock;
  std::mutex& mu;  // the main lock of App, taken before the store's
  // The running jobs, fields of App guarded by `mu`.
  std::string& activeJob;  // the running CT or viewer job
  CancelFunc& jobCancel;
  std::map<std::string, CancelFunc>& activeAttachments;
  WakeSignal& wake;
  StopSignal& stop;
  std::function<void()> emit;       // pushes `state`
  std::function<bool()> updateBusy; // read under `mu`
  ViewerReplacementHooks viewer;
  RunnerHooks hooks;
};

class JobRunner {
 public:
  JobRunner(RunnerDeps deps, RunnerOptions options = {});
  // Cancels the running jobs and waits for every task and the worker.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts the worker with the application's context.
  void Start(Context ctx);
  // Waits until the worker has ended (after `stop` closed) and every job task has finished.
  void Join();

  // Cancels every running job and pauses every queued or running job of every account.
  void pauseAll();
  // Under `mu`: whether the job's task runs, and its cancel function.
  bool runningLocked(const std::string& id, CancelFunc* cancel = nullptr) const;

  void dispatchDownloads();
  Status runJob(const Context& ctx, const core::Job& job);
  void progress(const std::string& id, const std::string& status, std::int64_t done, std::int64_t total);

  JobStorage storage() const { return {deps_.store, deps_.viewer}; }

 private:
  void worker();
  void runQueuedDownload(Context ctx, CancelFunc cancel, core::Job job);
  void startTask(std::function<void()> body);
  void reapTasks();
  void emit() const {
    if (deps_.emit) deps_.emit();
  }

  RunnerDeps deps_;
  RunnerOptions options_;
  Context ctx_ = Context::Background();
  bool started_ = false;

  std::thread worker_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::list<std::thread> tasks_;
  std::vector<std::thread::id> finished_;
  std::size_t runningTasks_ = 0;
};

}  // namespace kestrova

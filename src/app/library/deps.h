#pragma once
// What the library's operations (the downloads, the study deletion and the shared library's
// check) reach of the application. The library's install unit (shell/library_install.h) makes it
// from App once its store, clock and context are there; every reference outlives it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/client.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/locks.h"
#include "core/model.h"
#include "core/signals.h"
#include "core/store.h"

namespace kestrova {

class JobRunner;
struct sharedLibrarySync;

struct LibraryDeps {
  core::Store& store;
  const core::Clock& clock;
  const Context& ctx;                        // the application's: every operation's parent
  const std::unique_ptr<client::Client>& api;  // absent: no check with the service
  const std::unique_ptr<JobRunner>& runner;  // absent until the runner is made
  std::mutex& mu;                            // the main lock, taken before the store's
  const std::string& network;                // mu; "online" when the service answers
  std::map<std::string, bool>& preparing;    // mu; the DownloadCT calls being prepared
  sharedLibrarySync& sync;                   // the shared library's check (library/sharing.h)
  // The file-operations lock, shared by a download and whole for a deletion, and the local-open
  // lock; each refuses at once with its own text.
  std::function<Result<core::FileOpsGate::Hold>()> shareFiles;
  std::function<Result<core::FileOpsGate::Hold>()> ownFiles;
  core::NamedMutex& opening;
  WakeSignal& wake;
  const StopSignal& stop;
  std::function<void()> emit;  // pushes `state`; never called holding mu or the store's lock
  std::function<void(const std::string& name, const Json& payload)> event;
  // The record folder an online opening reserved for a job being queued, empty when none.
  std::function<std::string(const core::Job&)> reservedRecordFolder;

  core::TimePoint Now() const { return clock.Now(); }
  client::Client& Api() const { return *api; }
};

}  // namespace kestrova

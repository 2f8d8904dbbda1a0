#pragma once
// The shared library's check with the service (library/sharing.h): what an account's read of a
// record says about the local studies of that record, the check of every such record in the
// background, and the gate of every operation on one study.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/shell/app.h"
#include "core/error.h"
#include "core/model.h"

namespace kestrova {

// The check in the background: one at a time, and when each record was last checked.
struct sharedLibrarySync {
  std::mutex mu;  // held by the running check
  std::map<std::string, core::TimePoint> checks;  // App's mu; the last check of each account's record
  SingleTask task;  // last: ends before the rest goes
};

// Durations of the check that tests shorten.
struct SharedLibraryOptions {
  std::chrono::milliseconds checkLimit{8000};      // one record read, the gate's included
  std::chrono::milliseconds runLimit{45000};       // one whole sync
  std::chrono::milliseconds recheckAfter{300000};  // a record checked more recently is skipped
};

// What `ownerKey`'s read of `record` says about every local study of that record.
Status rememberRecordAccess(App& app, const std::string& ownerKey, const core::Record& record);
// Withdraws `ownerKey`'s entries for the record.
void revokeRecordAccess(App& app, const std::string& ownerKey, std::int64_t recordId);
// Reads the record for `ownerKey` under `deadline` and records the result.
Status verifySharedRecord(App& app, const Context& deadline, const std::string& ownerKey, std::int64_t recordId);

// Checks every record that has local studies for the signed-in account; returns at once while
// another check runs. Pushes `state` at the end.
void syncSharedStudies(App& app, const SharedLibraryOptions& options = {});
// The same in the background (the monitor, the sign-in and the page start it).
void StartSharedLibrarySync(App& app);
// Bound: starts a check in the background and answers success at once.
Result<Json> SyncLocalLibrary(App& app);

// The gate of every operation on one study by its key.
Result<core::Study> ownStudy(App& app, const std::string& key, const SharedLibraryOptions& options = {});

// Registers SyncLocalLibrary.
Status RegisterSharedLibrary(App& app, webview::Bindings& table);

}  // namespace kestrova

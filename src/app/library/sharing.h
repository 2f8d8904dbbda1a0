#pragma once
// One data folder used by several accounts in turn: a study belongs to the account that made it,
// and another account may use the same local copy only while the service shows that account the
// same record with the same file. The right is kept per account in the study's `access` entries;
// this also holds the check with the service: what an account's read of a record says about the
// local studies of that record, the check of every such record in the background, and the gate
// of every operation on one study.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/library/deps.h"
#include "core/error.h"
#include "core/model.h"
#include "core/single_task.h"

namespace kestrova {

inline constexpr const char* kStudyUnavailableText = "Исследование недоступно этому аккаунту";

// The gate on a snapshot: the owner, or an account whose access entry lists the study's file.
bool studyAccessible(const std::optional<core::Account>& account, const core::Study& study);
// The study as `account` sees it: another owner's study carries the account's view of the
// record; `shared` tells whether any other account has access; `access` never leaves.
core::Study studyForAccount(const std::optional<core::Account>& account, core::Study study);
// The record lists the file.
bool recordListsFile(const core::Record& record, std::int64_t fileId);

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
  std::size_t batch = 2000;  // records read before what they say is saved, at most
};

// What `ownerKey`'s read of `record` says about every local study of that record.
Status rememberRecordAccess(const LibraryDeps& deps, const std::string& ownerKey, const core::Record& record);
// Withdraws `ownerKey`'s entries for the record.
void revokeRecordAccess(const LibraryDeps& deps, const std::string& ownerKey, std::int64_t recordId);
// Reads the record for `ownerKey` under `deadline` and records the result.
Status verifySharedRecord(const LibraryDeps& deps, const Context& deadline, const std::string& ownerKey, std::int64_t recordId);

// Checks every record that has local studies for the signed-in account; returns at once while
// another check runs. Pushes `state` at the end.
void syncSharedStudies(const LibraryDeps& deps, const SharedLibraryOptions& options = {});
// The same in the background (the monitor, the sign-in and the page start it).
void StartSharedLibrarySync(const LibraryDeps& deps);
// Bound: starts a check in the background and answers success at once.
Result<Json> SyncLocalLibrary(const LibraryDeps& deps);

// The gate of every operation on one study by its key.
Result<core::Study> ownStudy(const LibraryDeps& deps, const std::string& key, const SharedLibraryOptions& options = {});

}  // namespace kestrova

/*
 * Dates finished jobs, drops them from the list once they are older than the retention period, and
 * clears them on request. Both writers work inside a store transaction and decide again there,
 * because the library may have changed since the earlier read.
 */
#include "app/library/signed_in.h"
#include "app/library/history.h"

#include <vector>

namespace kestrova {

core::Time completedDownloadTime(const core::Library& library, const core::Job& job) {
  if (job.completedAt.IsSet()) return job.completedAt;
  if (job.kind == "viewer") {
    for (const auto& v : library.viewers)
      if (v.package.id == job.package.id && v.package.sha256 == job.package.sha256) {
        if (v.installedAt.IsSet()) return v.installedAt;
        break;
      }
  } else {
    // The first entry with the same owner, file and revision decides; if it has no time, the
    // search stops and the queue time is used.
    for (const auto& s : library.studies)
      if (s.owner == job.owner && s.fileId == job.fileId && s.revision == job.package.sha256) {
        if (s.downloadedAt.IsSet()) return s.downloadedAt;
        break;
      }
  }
  return job.createdAt;
}

bool historyExpired(core::TimePoint now, const core::Library& library, const core::Job& job) {
  if (job.status != "done") return false;
  const core::Time done = completedDownloadTime(library, job);
  // The comparison is strict: a job done on the 1st at 10:00 is still kept on the 8th at 10:00 and
  // expires just after. A job without any known time does not expire.
  return done.IsSet() && done.Instant() < now - kDownloadHistoryRetention;
}

namespace {

bool needsPruning(core::TimePoint now, const core::Library& library) {
  for (const auto& j : library.jobs) {
    if (historyExpired(now, library, j)) return true;
    // The last test matters: a job for which no time can be derived would otherwise ask for a
    // write on each call.
    if (j.status == "done" && !j.completedAt.IsSet() && completedDownloadTime(library, j).IsSet()) return true;
  }
  return false;
}

}  // namespace

Status pruneDownloadHistory(core::Store& store, core::TimePoint now) {
  // The snapshot test keeps the monitor from writing the library every 30 s for nothing.
  bool needed = false;
  store.Read([&](const core::Library& l) { needed = needsPruning(now, l); });
  if (!needed) return Ok();
  return store.Update([&](core::Library& lib) -> Status {
    std::vector<core::Job> kept;
    kept.reserve(lib.jobs.size());
    for (const auto& j : lib.jobs) {
      if (historyExpired(now, lib, j)) continue;
      kept.push_back(j);
      // Storing the derived time fixes it, so removing the study or viewer later cannot alter the
      // expiry.
      if (j.status == "done") kept.back().completedAt = completedDownloadTime(lib, j);
    }
    lib.jobs = std::move(kept);
    return Ok();
  });
}

Status clearDownloadHistory(core::Store& store) {
  const core::Library snap = store.Snapshot();
  if (auto signedIn = requireSignedIn(snap); !signedIn) return Fail(signedIn.error());
  const std::string key = snap.account->Key();
  return store.Update([&](core::Library& lib) -> Status {
    // The account may have changed between the snapshot and this transaction; the key taken
    // earlier must still match before its jobs are erased.
    if (!lib.account || lib.account->Key() != key) return Fail(Error("Аккаунт изменился. Откройте загрузки заново"));
    std::erase_if(lib.jobs, [&](const core::Job& j) {
      return j.owner == key && j.status == "done" && (j.kind == "ct" || j.kind == "viewer");
    });
    return Ok();
  });
}

}  // namespace kestrova

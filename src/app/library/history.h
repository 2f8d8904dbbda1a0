#pragma once
// Finished downloads stay in the job list as a 7-day history; these are its completion times,
// its expiry, the pruning at start and in the monitor, and the user's "Очистить".
#include <chrono>

#include "core/clock.h"
#include "core/error.h"
#include "core/model.h"
#include "core/store.h"

namespace kestrova {

inline constexpr std::chrono::hours kDownloadHistoryRetention{7 * 24};

// completedAt, else (for entries older than that field) the time of what the job produced,
// else when it was queued.
core::Time completedDownloadTime(const core::Library& library, const core::Job& job);
bool historyExpired(core::TimePoint now, const core::Library& library, const core::Job& job);
// Drops expired entries and stores derived completion times; writes only when something changes.
Status pruneDownloadHistory(core::Store& store, core::TimePoint now);
// Removes the signed-in account's finished CT and viewer jobs.
Status clearDownloadHistory(core::Store& store);

}  // namespace kestrova

// Completion times, the 7-day expiry, pruning and "Очистить".
#include "app/library/history.h"

#include <gtest/gtest.h>

#include "app/library/job_fixture.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::SampleJob;

// A fixed moment handed to the functions under test, so the limits below do not depend on the real
// clock. Sample jobs are created 100,000,000 seconds earlier, about 1157 days, far beyond the
// expiry.
const core::TimePoint kNow = core::TimePoint(std::chrono::seconds(1'800'000'000));

// A finished job. Passing an empty time point leaves `completedAt` unset, and the code then has to
// derive the time.
core::Job doneJob(const std::string& kind, core::TimePoint completed, std::int64_t fileId = 5) {
  core::Job j = SampleJob("/data", kind, fileId, kind == "attachment" ? "file-pdf" : "ct-dcm-txt-v1");
  j.status = "done";
  if (completed != core::TimePoint{}) j.completedAt = core::Time::At(completed);
  return j;
}

TEST(HistoryExpired, SevenDayBoundary) {
  const core::Library lib;
  // The limit is strict: seven days and one second has expired, exactly seven days has not.
  EXPECT_TRUE(historyExpired(kNow, lib, doneJob("ct", kNow - 7 * 24h - 1s)));
  EXPECT_FALSE(historyExpired(kNow, lib, doneJob("ct", kNow - 7 * 24h)));
  EXPECT_FALSE(historyExpired(kNow, lib, doneJob("ct", kNow - 6 * 24h - 23h)));
  // Thirty days old by both of its times, yet it stays: only finished downloads expire.
  core::Job paused = doneJob("ct", kNow - 30 * 24h);
  paused.status = "paused";
  paused.createdAt = core::Time::At(kNow - 30 * 24h);
  EXPECT_FALSE(historyExpired(kNow, lib, paused));
}

TEST(CompletedDownloadTime, DerivedFromWhatTheJobMade) {
  core::Library lib;
  core::Job ct = doneJob("ct", {});
  // The study is matched to the job by owner, file id and package hash, and then lends its
  // download time.
  core::Study s;
  s.owner = ct.owner;
  s.fileId = ct.fileId;
  s.revision = ct.package.sha256;
  s.downloadedAt = core::Time::At(kNow - 3 * 24h);
  lib.studies.push_back(s);
  EXPECT_EQ(completedDownloadTime(lib, ct), s.downloadedAt);

  core::Job viewer = doneJob("viewer", {});
  EXPECT_EQ(completedDownloadTime(lib, viewer), viewer.createdAt);  // no longer installed
  // Once the same package is listed as installed, its install time takes precedence over the job's
  // creation time.
  lib.viewers.push_back({viewer.package, "/data/Viewers/x", core::Time::At(kNow - 24h)});
  EXPECT_EQ(completedDownloadTime(lib, viewer), core::Time::At(kNow - 24h));
}

class Pruning : public testing::Test {
 protected:
  test::LibraryFixture lib_;
};

TEST_F(Pruning, RemovesExpiredAndStoresDerivedTimes) {
  const core::Job old = doneJob("ct", kNow - 8 * 24h, 1);
  const core::Job recent = doneJob("ct", kNow - 24h, 2);
  core::Job derived = doneJob("ct", {}, 3);
  core::Job paused = doneJob("ct", {}, 4);
  paused.status = "paused";
  for (const auto& j : {old, recent, derived, paused}) lib_.AddJob(j);
  // Gives `derived` a study downloaded three days ago. The time worked out from it lies inside the
  // seven days, so the job is kept and the time is stored with it.
  ASSERT_TRUE(lib_.store->Update([&](core::Library& lib) -> Status {
    core::Study s;
    s.owner = derived.owner;
    s.fileId = derived.fileId;
    s.revision = derived.package.sha256;
    s.downloadedAt = core::Time::At(kNow - 3 * 24h);
    lib.studies.push_back(s);
    return Ok();
  }));
  ASSERT_TRUE(pruneDownloadHistory(*lib_.store, kNow));
  const auto jobs = lib_.store->Snapshot().jobs;
  // One of four jobs goes, and the rest keep their order. The paused job gets no completion time.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, recent.id);
  EXPECT_EQ(jobs[1].id, derived.id);
  EXPECT_EQ(jobs[1].completedAt, core::Time::At(kNow - 3 * 24h));
  EXPECT_EQ(jobs[2].id, paused.id);
  EXPECT_FALSE(jobs[2].completedAt.IsSet());
}

TEST_F(Pruning, WritesNothingWhenNothingChanges) {
  // The job is recent and already has its time, so there is nothing to remove and nothing to
  // derive.
  lib_.AddJob(doneJob("ct", kNow - 24h));
  const auto before = std::filesystem::last_write_time(lib_.store->Path());
  std::filesystem::remove(lib_.store->Path());  // a write would bring it back
  ASSERT_TRUE(pruneDownloadHistory(*lib_.store, kNow));
  EXPECT_FALSE(std::filesystem::exists(lib_.store->Path()));
  (void)before;
}

TEST_F(Pruning, ClearKeepsOtherOwnersAttachmentsAndUnfinished) {
  // Clearing works on the signed-in account's jobs, so without an account it refuses.
  EXPECT_EQ(clearDownloadHistory(*lib_.store).error().Message(), "Войдите в кабинет");
  lib_.SignIn("clinic", 5);
  core::Job doctors = doneJob("ct", kNow);
  core::Job clinicCT = doneJob("ct", kNow, 6);
  clinicCT.owner = "clinic-5";
  core::Job clinicViewer = doneJob("viewer", kNow, 7);
  clinicViewer.owner = "clinic-5";
  core::Job clinicAttachment = doneJob("attachment", kNow, 8);
  clinicAttachment.owner = "clinic-5";
  core::Job clinicFailed = doneJob("ct", kNow, 9);
  clinicFailed.owner = "clinic-5";
  clinicFailed.status = "error";
  // Of these five only the clinic's finished CT and viewer are cleared. The doctor's job, the
  // clinic's attachment and its failed download each survive for a different reason.
  for (const auto& j : {doctors, clinicCT, clinicViewer, clinicAttachment, clinicFailed}) lib_.AddJob(j);
  ASSERT_TRUE(clearDownloadHistory(*lib_.store));
  const auto jobs = lib_.store->Snapshot().jobs;
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, doctors.id);
  EXPECT_EQ(jobs[1].id, clinicAttachment.id);
  EXPECT_EQ(jobs[2].id, clinicFailed.id);
}

}  // namespace
}  // namespace kestrova

// The download worker and the job runner against the fake service over TLS.
#include "core/paths.h"
#include "app/library/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "app/app_fixture.h"
#include "app/shell/app.h"
#include "app/library/markers.h"
#include "app/library/layout.h"
#include "client/client.h"
#include "app/library/job_fixture.h"
#include "support/ct_package.h"
#include "support/fake_service.h"
#include "support/eventually.h"
#include "support/fault_fs.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passes every download to the client; the first transfer of `held` stops after its first
// piece until released, so the service has seen that request while the job still runs.
class HoldingFetcher final : public core::Fetcher {
 public:
  // Keeps a reference, so `inner` has to outlive this object; in the fixture client_ is declared
  // before holding_ for that reason.
  explicit HoldingFetcher(core::Fetcher& inner) : inner_(inner) {}
  // Call this before the transfer starts: Fetch compares the URL once, on entry, so a request
  // already under way is not caught. It has no effect after Release, because released_ never
  // returns to false.
  void Hold(std::string url) {
    std::lock_guard lock(mu_);
    held_ = std::move(url);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    // Notified after the lock is dropped, so a woken thread does not run straight into a mutex
    // that is still taken.
    cv_.notify_all();
  }
  Status Fetch(const Context& ctx, const core::FetchRequest& request, core::FetchHandler& handler) override {
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      // An empty held_ means nothing is held, so a request with an empty URL is not taken for a
      // match.
      hold = !held_.empty() && request.url == held_ && !released_;
    }
    if (!hold) {
      Status st = inner_.Fetch(ctx, request, handler);
      // Counted once the inner call has returned, whether it succeeded or not, so a test that sees
      // the count rise knows the transfer is over.
      ++fetched_;
      return st;
    }
    // A copy, so the caller's handler stays as it was and its other callbacks are passed on; only
    // onData is replaced.
    core::FetchHandler gated = handler;
    gated.onData = [&](std::span<const std::byte> data) -> Status {
      std::unique_lock lock(mu_);
      // Waits for released_ alone and knows nothing of a stop signal or a cancelled context. Once
      // it is released the condition is true at once, and later pieces pass without a pause.
      cv_.wait(lock, [&] { return released_; });
      // Unlocked before the data is handed on, so the handler does not run under mu_ and hold up
      // Release or another Fetch.
      lock.unlock();
      return handler.onData(data);
    };
    return inner_.Fetch(ctx, request, gated);
  }
  // Transfers that have returned, of those not held.
  int Fetched() const { return fetched_; }

 private:
  core::Fetcher& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool released_ = false;
  std::atomic<int> fetched_{0};
};

// Points the client at the fake service and gives it that service's own CA file, without which its
// TLS certificate would not be accepted.
client::ClientOptions clientOptions(const test::FakeService& s) {
  client::ClientOptions o;
  o.origin = s.Origin();
  o.caFile = s.CAPath().string();
  return o;
}

// Owns the state that a JobRunner shares with the application: the mutex, the active-job marks,
// and the wake and stop signals. Tests queue jobs first, then call start(), then poll the store
// and these marks.
class Runner : public testing::Test {
 protected:
  Runner() : client_(clientOptions(service_)), holding_(client_) {
    service_.AddSampleData();
    test::RestoreSession(client_, service_, "doctor-17");
    lib_.SignIn();
  }
  ~Runner() override {
    // The order matters. Stop is closed first, so no further work is wanted; then a held transfer
    // is let go, since its thread would otherwise wait for ever; then the runner is destroyed
    // while the members it refers to still exist.
    stop_.Close();
    holding_.Release();
    runner_.reset();
  }
  // Jobs, progressEvery_ and onEmit_ have to be in place before this call, since the interval is
  // copied here and the callback is read without a lock.
  void start() {
    RunnerOptions options;
    options.progressEvery = progressEvery_;
    // Reports 2^40 bytes (1 TiB) free for any path, so the disk of the machine running the tests
    // cannot decide a result.
    options.freeSpace = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; };
    runner_ = std::make_unique<JobRunner>(RunnerDeps{.store = *lib_.store,
                                                     .fetch = holding_,
                                                     .clock = core::SystemClock(),
                                                     .mu = mu_,
                                                     .activeJob = activeJob_,
                                                     .jobCancel = jobCancel_,
                                                     .activeAttachments = activeAttachments_,
                                                     .wake = wake_,
                                                     .stop = stop_,
                                                     .emit =
                                                         [this] {
                                                           // May run on a runner thread while the test reads
                                                           // the counter, hence the atomic.
                                                           ++emits_;
                                                           if (onEmit_) onEmit_();
                                                         },
                                                     .updateBusy = [] { return false; },
                                                     .viewer = {},
                                                     .hooks = {}},
                                          options);
    runner_->Start(Context::Background());
    wake_.Send();
  }
  // The returned copy carries the package, whose URL and hash the tests compare. It does not
  // follow later changes of the stored job, so read progress through status() or lib_.Job().
  core::Job queue(core::Job job, const core::Package& pkg) {
    job.package = pkg;
    lib_.AddJob(job);
    return job;
  }
  core::Job ctJob(std::int64_t fileId) {
    // Distinct bytes, so that every file has a package of its own.
    return queue(test::SampleJob(lib_.data, "ct", fileId),
                 test::ServeCTPackage(service_, fileId, {.padding = std::to_string(fileId)}));
  }
  core::Job fileJob(std::int64_t fileId, const std::string& ext) {
    // The body is derived from the id, so file 201 holds "bytes of 201" and a mix-up between two
    // files would show in the content.
    return queue(test::SampleJob(lib_.data, "attachment", fileId, "file-" + ext),
                 test::ServeFilePackage(service_, fileId, ext, "bytes of " + std::to_string(fileId)));
  }
  std::string status(const core::Job& j) const { return lib_.Job(j.id).status; }
  // The job has its final status and its task has ended.
  bool finished(const core::Job& j) {
    // Error, paused and cancelled count as ends too: a job that fails then ends the wait at once,
    // and the status check after it tells what happened.
    const auto s = status(j);
    if (s != "done" && s != "error" && s != "paused" && s != "cancelled") return false;
    // A final status alone is not enough, because the task may still be cleaning up. The runner's
    // marks are read under the mutex it shares with the fixture.
    std::lock_guard lock(mu_);
    return activeJob_ != j.id && !activeAttachments_.contains(j.id);
  }

  // Declaration order is part of the design: each of service_, client_ and holding_ is used by the
  // next one, and members are destroyed in reverse.
  test::FakeService service_;
  client::Client client_;
  HoldingFetcher holding_;
  test::LibraryFixture lib_;
  std::mutex mu_;
  // One id for the CT or other job that runs alone, against a map keyed by job id for attachments,
  // of which several can run together.
  std::string activeJob_;
  CancelFunc jobCancel_;
  std::map<std::string, CancelFunc> activeAttachments_;
  WakeSignal wake_;
  StopSignal stop_;
  std::atomic<int> emits_{0};
  std::chrono::milliseconds progressEvery_{350};
  std::function<void()> onEmit_;  // set before start()
  std::unique_ptr<JobRunner> runner_;
};

TEST_F(Runner, OneCTAtATimeAndEveryAttachmentAtOnce) {
  const core::Job ct1 = ctJob(101);
  const core::Job ct2 = ctJob(102);
  const core::Job att1 = fileJob(201, "pdf");
  const core::Job att2 = fileJob(202, "png");
  // Keeps the first CT running for as long as the test needs, so that what the others do meanwhile
  // can be observed.
  holding_.Hold(ct1.package.url);
  start();

  // Both attachments finish while ct1 is still held, which shows that they do not wait for it; the
  // second CT has made no request by then.
  ASSERT_TRUE(test::Eventually([&] { return finished(att1) && finished(att2); }))
      << status(att1) << " " << lib_.Job(att1.id).error << " / " << status(att2);
  EXPECT_EQ(service_.Count(ct1.package.url, "GET"), 1u);
  EXPECT_EQ(service_.Count(ct2.package.url, "GET"), 0u);
  EXPECT_EQ(status(ct1), "downloading");
  EXPECT_EQ(status(ct2), "queued");

  holding_.Release();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct1) && finished(ct2); }));
  EXPECT_EQ(status(ct1), "done") << lib_.Job(ct1.id).error;
  EXPECT_EQ(status(ct2), "done") << lib_.Job(ct2.id).error;
  EXPECT_EQ(service_.Count(ct2.package.url, "GET"), 1u);

  const auto snap = lib_.store->Snapshot();
  // Two CTs and two attachments, each registered as a study of its own.
  ASSERT_EQ(snap.studies.size(), 4u);
  for (const auto& j : {ct1, ct2, att1, att2}) {
    EXPECT_FALSE(fs::exists(jobWorkFolder(j))) << j.fileId;
    EXPECT_TRUE(lib_.Job(j.id).completedAt.IsSet());
  }
  // Both attachments belong to one record and share its folder, so the path of att1 serves for
  // file 202 as well.
  const fs::path record = artifactPath(att1);
  EXPECT_EQ(test::ReadText(record / core::PathFromUtf8("Файл_201.pdf")), "bytes of 201");
  EXPECT_EQ(test::ReadText(record / core::PathFromUtf8("Иванов Иван_02.01.1980_202.png")), "bytes of 202");
  // The marker name contains the file id, so attachments in one folder do not overwrite each
  // other's markers.
  EXPECT_TRUE(fs::exists(record / ".ks-file-201.json"));
  EXPECT_TRUE(fs::exists(artifactPath(ct1) / "study" / "ct.dcm"));
  for (const auto& s : snap.studies)
    if (s.attachment.empty()) { EXPECT_TRUE(fs::exists(core::PathFromUtf8(s.dcm)) && fs::exists(s.txt)) << s.key; }
  EXPECT_GT(emits_.load(), 0);
}

// A progress report that takes as long as it likes (a state push on a large library) never
// holds the transfer back: the download runs to its end meanwhile, and its figures follow.
TEST_F(Runner, AStuckProgressReportNeverHoldsTheTransfer) {
  // 4 << 20 is 4,194,304 bytes, the figure that the finished job has to report in the end.
  const std::string content(4 << 20, 'x');
  const core::Job att = queue(test::SampleJob(lib_.data, "attachment", 201, "file-pdf"),
                              test::ServeFilePackage(service_, 201, "pdf", content));
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> pushes{0};
  // The first push is the phase's start; the second, the first figures of the transfer.
  onEmit_ = [&] {
    // The increment is atomic, so exactly one push sees the value 2 and blocks; the first and
    // those after it return at once.
    if (++pushes != 2) return;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
  };
  start();
  // The transfer has to return while `released` is still false. EXPECT is used rather than ASSERT
  // because leaving the test here would skip the release below and strand the blocked push.
  EXPECT_TRUE(test::Eventually([&] { return holding_.Fetched() == 1; }));
  EXPECT_TRUE(test::Eventually([&] { return pushes >= 2; }));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::Eventually([&] { return finished(att); }));
  const core::Job done = lib_.Job(att.id);
  EXPECT_EQ(done.status, "done") << done.error;
  EXPECT_EQ(done.done, static_cast<std::int64_t>(content.size()));
  runner_.reset();  // no push reaches this test's locals after it
}

// The download itself goes through, as the remaining download.part shows, and the job then fails
// because the target is taken. The stage is dropped, and neither a marker nor a study is added to
// the user's folder.
TEST_F(Runner, FolderWithoutMarkerAtTheTargetIsNeverOverwritten) {
  const core::Job ct = ctJob(101);
  test::WriteText(artifactPath(ct) / "mine.txt", "user data");
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct); }));
  EXPECT_EQ(status(ct), "error");
  EXPECT_EQ(lib_.Job(ct.id).error, "Эта копия уже находится на диске. Существующие данные не перезаписаны");
  EXPECT_EQ(test::ReadText(artifactPath(ct) / "mine.txt"), "user data");
  EXPECT_FALSE(fs::exists(artifactPath(ct) / ".ks-artifact.json"));
  EXPECT_FALSE(fs::exists(jobWorkFolder(ct) / "stage"));
  EXPECT_TRUE(fs::exists(jobWorkFolder(ct) / "download.part"));
  EXPECT_TRUE(lib_.store->Snapshot().studies.empty());
}

TEST_F(Runner, FolderOfAnotherJobIsUntouched) {
  const core::Job ct = ctJob(101);
  core::Job other = ct;
  // Only the hash differs, which is enough to make the folder another package's result. The
  // conflict is found before any request, hence the count of 0 at the end.
  other.package.sha256 = std::string(64, 'c');
  test::WriteText(artifactPath(ct) / "study" / "ct.dcm", "older");
  ASSERT_TRUE(writeArtifact(artifactPath(ct), test::MarkerFor(other)));
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct); }));
  EXPECT_EQ(status(ct), "error");
  EXPECT_EQ(lib_.Job(ct.id).error,
            "На компьютере уже есть другая копия этого файла. Она не изменена. Для замены сначала удалите её в «Загруженные КТ»");
  EXPECT_EQ(test::ReadText(artifactPath(ct) / "study" / "ct.dcm"), "older");
  EXPECT_EQ(service_.Count(ct.package.url, "GET"), 0u);
}

TEST_F(Runner, RegisteredResultFinishesWithoutARequest) {
  const core::Job ct = ctJob(101);
  test::WriteText(artifactPath(ct) / "study" / "ct.dcm", "dcm");
  test::WriteText(artifactPath(ct) / "study" / "ct.txt", "txt");
  // A matching marker with both of its files in place stands for a finished download: the job
  // registers it as one study and sends no GET.
  ASSERT_TRUE(writeArtifact(artifactPath(ct), test::MarkerFor(ct)));
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct); }));
  EXPECT_EQ(status(ct), "done");
  EXPECT_EQ(service_.Count(ct.package.url, "GET"), 0u);
  EXPECT_EQ(lib_.store->Snapshot().studies.size(), 1u);
}

TEST_F(Runner, FailedCleanUpAfterRegistrationStaysDone) {
  const core::Job ct = ctJob(101);
  test::FaultFileSystem faults;
  // Makes removal of this job's work folder fail. By then the study is registered, so the failure
  // must not turn a good result into an error.
  faults.FailOn({.op = test::FsOp::Remove, .path = (std::string(kTempFolderName) + "/" + ct.id)});
  core::ScopedFileSystem scoped(faults);
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct); }));
  EXPECT_EQ(status(ct), "done") << lib_.Job(ct.id).error;
  EXPECT_EQ(lib_.store->Snapshot().studies.size(), 1u);
  EXPECT_TRUE(fs::exists(jobWorkFolder(ct)));  // left for the next start
  // The runner has to be gone before recovery works on the same folder; with the fault cleared,
  // recovery can then finish the removal.
  runner_.reset();
  faults.Clear();
  recoverJobs({*lib_.store, {}});
  EXPECT_FALSE(fs::exists(jobWorkFolder(ct)));
}

TEST_F(Runner, OnlyTheSignedInAccountsJobsStart) {
  core::Job foreign = test::SampleJob(lib_.data, "attachment", 201, "file-pdf");
  // The session belongs to doctor-17. This job is added ahead of the account's own one, so it must
  // neither start nor hold that one up.
  foreign.owner = "clinic-5";
  foreign = queue(foreign, test::ServeFilePackage(service_, 201, "pdf", "x"));
  const core::Job own = fileJob(202, "pdf");
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(own); }));
  EXPECT_EQ(status(own), "done");
  EXPECT_EQ(status(foreign), "queued");
}

TEST_F(Runner, BadPackageHashEndsInErrorAndKeepsNothingStaged) {
  core::Job ct = test::SampleJob(lib_.data, "ct", 101);
  core::Package pkg = test::ServeCTPackage(service_, 101);
  // Well formed, with 64 hex digits, so the job is accepted and fails on the content instead.
  pkg.sha256 = std::string(64, 'd');
  ct = queue(ct, pkg);
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct); }));
  EXPECT_EQ(status(ct), "error");
  EXPECT_FALSE(lib_.Job(ct.id).error.empty());
  EXPECT_FALSE(fs::exists(jobWorkFolder(ct) / "stage"));
  // The marker stays with the work folder, since recovery does not delete an orphaned folder
  // without one.
  EXPECT_TRUE(fs::exists(jobWorkFolder(ct) / ".ks-job.json"));
}

// The connection ends between two progress reports: the job shows what download.part holds,
// which is where its resume starts.
TEST_F(Runner, CutDownloadShowsTheBytesOnDisk) {
  progressEvery_ = std::chrono::hours(1);  // only the first report would be written
  core::Job ct = test::SampleJob(lib_.data, "ct", 103);
  const core::Package pkg = test::ServeCTPackage(service_, 103, {.padding = std::string(1 << 20, 'c')});
  // The padding alone is 1,048,576 bytes, so a cut after 300,000 falls well inside the transfer.
  service_.SetDownloadFault(pkg.url, {.cutAfter = 300000});
  ct = queue(ct, pkg);
  start();
  ASSERT_TRUE(test::Eventually([&] { return finished(ct); }));
  EXPECT_EQ(status(ct), "error");
  const auto onDisk = static_cast<std::int64_t>(fs::file_size(jobWorkFolder(ct) / kPartialFileName));
  ASSERT_GT(onDisk, 16384) << "more than one piece arrived before the cut";
  // With an hour between reports, a figure above 16,384 that equals the file size has to come from
  // the end of the transfer, not from a periodic report.
  EXPECT_EQ(lib_.Job(ct.id).done, onDisk);
  EXPECT_EQ(lib_.Job(ct.id).total, pkg.bytes);
}

TEST_F(Runner, StopPausesRunningAndQueuedJobs) {
  const core::Job ct1 = ctJob(101);
  const core::Job ct2 = ctJob(102);
  holding_.Hold(ct1.package.url);
  start();
  // Waiting for the request makes sure that ct1 is running and ct2 still queued when the stop
  // comes, so both cases are covered.
  ASSERT_TRUE(test::Eventually([&] { return service_.Count(ct1.package.url, "GET") == 1; }));
  stop_.Close();
  // The held piece does not react to stop_, so without this its task could not end and Join would
  // have nothing to return on.
  holding_.Release();
  runner_->Join();
  EXPECT_EQ(status(ct1), "paused");
  EXPECT_EQ(status(ct2), "paused");
  EXPECT_TRUE(fs::exists(jobWorkFolder(ct1) / ".ks-job.json"));
}

TEST(CommitDirectory, NeverReplaces) {
  test::TempDir dir;
  test::WriteText(dir / "stage" / "a", "new");
  // Even an empty folder counts as taken.
  fs::create_directories(dir / "target");
  EXPECT_EQ(commitDirectory(dir / "stage", dir / "target").error().Message(),
            "Эта копия уже находится на диске. Существующие данные не перезаписаны");
  // The same stage is used again, so the refused call must have left it whole. The parents deep/er
  // do not exist yet and are created on the way.
  ASSERT_TRUE(commitDirectory(dir / "stage", dir / "deep" / "er" / "target"));
  EXPECT_EQ(test::ReadText(dir / "deep" / "er" / "target" / "a"), "new");
}

}  // namespace
}  // namespace kestrova

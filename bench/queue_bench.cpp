// Whole-job comparison: an attachment downloaded through the job runner, whose progress goes
// into a library of 10,000 studies and 1,000 jobs and into the page as the whole state map,
// against the same download alone (Download into a file). Goal: the transfer through the runner
// at most 1.1 times the download alone. The two sides alternate run by run.
//   queue [--size-mib=32] [--runs=5] [--studies=10000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/library/job_fixture.h"
#include "app/library/queue.h"
#include "app/shell/app.h"
#include "app/shell/tasks.h"
#include "client/client.h"
#include "compare.h"
#include "core/download.h"
#include "core/paths.h"
#include "large_app.h"
#include "large_library.h"
#include "platform/init.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "webview/webview.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// Passes every request on and adds up the time spent inside Fetch: the transfer itself.
class TimedFetcher final : public core::Fetcher {
 public:
  explicit TimedFetcher(core::Fetcher& inner) : inner_(inner) {}
  Status Fetch(const Context& ctx, const core::FetchRequest& request, core::FetchHandler& handler) override {
    const auto t0 = std::chrono::steady_clock::now();
    Status st = inner_.Fetch(ctx, request, handler);
    seconds_ = seconds_ + std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return st;
  }
  double Seconds() const { return seconds_; }
  void Reset() { seconds_ = 0; }

 private:
  core::Fetcher& inner_;
  std::atomic<double> seconds_{0};
};

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  const std::uint64_t sizeMiB = std::stoull(bench::Arg(argc, argv, "--size-mib", "32"));
  const int runs = std::max(1, std::stoi(bench::Arg(argc, argv, "--runs", "5")));
  const int studies = std::stoi(bench::Arg(argc, argv, "--studies", "10000"));

  test::TempDir dir;
  const fs::path data = dir / "data";
  if (!bench::WriteLargeLibrary(dir.Path(), studies, data)) return 1;

  std::string content = bench::RandomContent(sizeMiB << 20);
  test::FakeService service;
  service.AddSampleData();
  const auto tokens = service.IssueTokens("doctor-17");
  const core::Package pkg = service.AddDownload({.content = std::move(content), .adapter = "file-pdf"});
  client::ClientOptions co;
  co.origin = service.Origin();
  co.caFile = service.CAPath().string();
  client::Client client(co);
  client.Restore({tokens.access, tokens.refresh, tokens.expires, tokens.account});
  TimedFetcher timed(client);

  // The App builds the real state map; its own runner is never started.
  auto made = bench::OpenApp(dir.Path());
  if (!made) return 1;
  App& app = *made;
  (void)app.Store().Update([&](core::Library& l) -> Status {
    l.account = tokens.account;
    l.settings.dataDir = core::Utf8Of(data);
    return Ok();
  });

  std::mutex mu, doneMu;
  std::condition_variable doneCv;
  std::string activeJob;
  CancelFunc jobCancel;
  std::map<std::string, CancelFunc> activeAttachments;
  WakeSignal wake;
  StopSignal stop;
  std::atomic<int> emits{0};
  std::atomic<std::size_t> pushed{0};
  RunnerOptions ro;
  ro.freeSpace = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1} << 40; };
  // Each push builds the state map and turns it into the text the carrier sends.
  JobRunner runner(RunnerDeps{.store = app.Store(),
                              .fetch = timed,
                              .clock = core::SystemClock(),
                              .mu = mu,
                              .activeJob = activeJob,
                              .jobCancel = jobCancel,
                              .activeAttachments = activeAttachments,
                              .wake = wake,
                              .stop = stop,
                              .emit =
                                  [&] {
                                    pushed = webview::JsLiteral(app.State()).size();
                                    {
                                      std::lock_guard lock(doneMu);
                                      ++emits;
                                    }
                                    doneCv.notify_all();
                                  },
                              .updateBusy = [] { return false; },
                              .viewer = {},
                              .hooks = {}},
                   ro);
  runner.Start(Context::Background());

  std::printf("package: %llu MiB; library: %d studies, %d jobs\n", static_cast<unsigned long long>(sizeMiB), studies,
              studies / 10);
  std::vector<double> alone, transfer, whole;
  for (int run = 0; run < runs; ++run) {
    const auto downloadAlone = [&] {
      const fs::path part = dir / "alone" / "download.part";
      fs::remove_all(part.parent_path());
      fs::create_directories(part.parent_path());
      alone.push_back(bench::Seconds([&] {
        if (auto st = core::Download(Context::Background(), part, client, {}, pkg); !st) {
          std::fprintf(stderr, "Download: %s\n", st.error().Detail().c_str());
          std::exit(1);
        }
      }));
    };
    const auto throughRunner = [&] {
      core::Job job = test::SampleJob(data, "attachment", 500'000 + run, "file-pdf");
      job.package = pkg;
      timed.Reset();
      whole.push_back(bench::Seconds([&] {
        (void)app.Store().Update([&](core::Library& l) -> Status {
          l.jobs.push_back(job);
          return Ok();
        });
        wake.Send();
        // The task's last push comes after it has left the running jobs.
        std::unique_lock lock(doneMu);
        doneCv.wait(lock, [&] {
          std::lock_guard m(mu);
          return timed.Seconds() > 0 && !activeAttachments.contains(job.id);
        });
      }));
      transfer.push_back(timed.Seconds());
      const auto st = app.Store().Snapshot();
      for (const auto& j : st.jobs)
        if (j.id == job.id && j.status != "done") {
          std::fprintf(stderr, "job ended %s: %s\n", j.status.c_str(), j.error.c_str());
          std::exit(1);
        }
    };
    if (run % 2) {
      throughRunner();
      downloadAlone();
    } else {
      downloadAlone();
      throughRunner();
    }
  }
  stop.Close();
  runner.Join();
  std::printf("pushes: %d of %zu characters each; whole job through the runner (median): %.3f s\n", emits.load(),
              pushed.load(), bench::Median(whole));
  bench::ReportRatio("transfer through the job runner (median)", bench::Median(transfer),
                     "the same download alone (median)", bench::Median(alone), 1.1);
  return 0;
}

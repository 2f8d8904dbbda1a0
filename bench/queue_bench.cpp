// Whole-job comparison: an attachment asked for with DownloadCT and downloaded by the App's own
// job runner, signed in over a library of 10,000 studies and 1,000 jobs, with the App's
// background work running (the monitor, the shared-library check) and every progress push made
// into the whole state map, against the same download alone (Download into a file). Goal: from
// DownloadCT until the job is done at most 1.1 times the download alone. The two sides
// alternate run by run.
//   queue [--size-mib=32] [--runs=5] [--studies=10000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/library/downloads.h"
#include "app/shell/app.h"
#include "client/client.h"
#include "compare.h"
#include "core/download.h"
#include "core/paths.h"
#include "large_app.h"
#include "large_library.h"
#include "platform/init.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "webview/event_payload.h"

namespace fs = std::filesystem;
using namespace kestrova;

int main(int argc, char** argv) {
  platform::InitProcess();
  const std::uint64_t sizeMiB = std::stoull(bench::Arg(argc, argv, "--size-mib", "32"));
  const int runs = std::max(1, std::stoi(bench::Arg(argc, argv, "--runs", "5")));
  const int studies = std::stoi(bench::Arg(argc, argv, "--studies", "10000"));

  test::TempDir dir;
  const fs::path data = dir / "data";
  if (!bench::WriteLargeLibrary(dir.Path(), studies, data)) return 1;

  const std::string content = bench::RandomContent(sizeMiB << 20);
  test::FakeService service;
  service.AddSampleData();
  // A file of its own for each run: a file downloaded once is not queued again.
  constexpr std::int64_t kRecord = 900'001, kFirstFile = 900'100;
  core::Record record = bench::SampleRecord(kRecord);
  record.files.clear();
  core::Package pkg;
  for (int run = 0; run < runs; ++run) {
    pkg = service.SetFilePackage(kFirstFile + run, {.content = content, .adapter = "file-pdf"});
    record.files.push_back(core::File{.id = kFirstFile + run, .recordId = kRecord, .name = "Заключение", .type = "pdf",
                                      .size = static_cast<std::int64_t>(content.size())});
  }
  service.AddRecord(record, {"doctor-17"});
  const auto tokens = service.IssueTokens("doctor-17");
  client::ClientOptions co;
  co.origin = service.Origin();
  co.caFile = service.CAPath().string();
  client::Client client(co);
  client.Restore({tokens.access, tokens.refresh, tokens.expires, tokens.account});

  auto made = bench::OpenApp(dir.Path(), service.Origin(), core::Utf8Of(service.CAPath()));
  if (!made) return 1;
  App& app = *made;
  app.Api().Restore({tokens.access, tokens.refresh, tokens.expires, tokens.account});
  (void)app.Store().Update([&](core::Library& l) -> Status {
    l.account = tokens.account;
    l.settings.dataDir = core::Utf8Of(data);
    return Ok();
  });

  // Each push builds the state map's text as the carrier sends it; a job's end is seen there.
  std::mutex mu;
  std::condition_variable pushedCv;
  int pushes = 0;
  std::size_t chars = 0;
  app.startup(Context::Background(), [&](const std::string& name, const webview::EventPayload& payload) {
    if (name != "state") return;
    const std::size_t n = payload.Text().size();
    std::lock_guard lock(mu);
    ++pushes;
    chars = n;
    pushedCv.notify_all();
  });
  {
    std::lock_guard lock(app.mu);
    app.network = "online";
  }
  const auto jobStatus = [&](const std::string& id) {
    std::string status;
    app.Store().Read([&](const core::Library& l) {
      for (const auto& j : l.jobs)
        if (j.id == id) status = j.status;
    });
    return status;
  };

  std::printf("package: %llu MiB; library: %d studies, %d jobs\n", static_cast<unsigned long long>(sizeMiB), studies,
              studies / 10);
  std::vector<double> alone, whole;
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
      std::string id, status;
      whole.push_back(bench::Seconds([&] {
        auto queued = DownloadCT(*app.library, kFirstFile + run, core::ToJson(record), "");
        if (!queued || !queued->is_string()) {
          std::fprintf(stderr, "DownloadCT: %s\n", queued ? queued->dump().c_str() : queued.error().Detail().c_str());
          std::exit(1);
        }
        id = queued->get<std::string>();
        // The job's last push comes once it is settled.
        std::unique_lock lock(mu);
        pushedCv.wait(lock, [&] {
          status = jobStatus(id);
          return status == "done" || status == "error" || status == "cancelled";
        });
      }));
      if (status != "done") {
        std::fprintf(stderr, "job ended %s\n", status.c_str());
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
  {
    std::lock_guard lock(mu);
    std::printf("pushes: %d, the last of %zu characters\n", pushes, chars);
  }
  bench::ReportRatio("from DownloadCT until the job is done (median)", whole, "the same download alone (median)", alone,
                     1.1);
  return 0;
}

// The shared-library check after a sign-in on a large library (10,000 studies, 1,000 jobs): one
// whole pass over every record, against the same record reads alone through the same client.
// Goals: the pass at most 1.1 times the reads alone (its own work is small beside the service
// calls), and the bytes it writes at most one library file's size (none when the service shows
// every record as the library has it). The doctor's pass finds nothing to change; the clinic's
// (one study in ten is shared with it) renews its entries. The sides alternate run by run.
// With --former=N the first N records are also checked as the check once did it, two whole
// snapshots and a whole save per record, for a before-and-after figure in the same run.
//   sharing [--studies=10000] [--runs=3] [--former=0]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/library/deps.h"
#include "app/library/sharing.h"
#include "app/shell/app.h"
#include "compare.h"
#include "core/files.h"
#include "core/paths.h"
#include "large_app.h"
#include "large_library.h"
#include "platform/init.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// Bytes this process has had written to the disk so far (write_bytes of /proc/self/io).
std::uint64_t writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  const int studies = std::stoi(bench::Arg(argc, argv, "--studies", "10000"));
  const int runs = std::max(1, std::stoi(bench::Arg(argc, argv, "--runs", "3")));
  const int former = std::stoi(bench::Arg(argc, argv, "--former", "0"));
  // The fake service answers a read in tens of milliseconds: the studies share their records,
  // ten a record by default, so that a pass over a 10,000-study library takes minutes, not hours.
  const int perRecord = std::max(1, std::stoi(bench::Arg(argc, argv, "--studies-a-record", "10")));

  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  fs::create_directories(dir / "config");
  // Each study's record lists its file, as the service shows it: the doctor's pass changes
  // nothing. One record in ten is the clinic's too.
  core::Library library = bench::LargeLibrary(studies, studies / 10, core::Utf8Of(data));
  test::FakeService service;
  service.AddSampleData();
  std::map<std::int64_t, core::Record> byId;
  std::map<std::int64_t, bool> clinics;
  for (auto& s : library.studies) {
    const std::int64_t id = 1 + (s.record.id / perRecord);
    s.record = bench::SampleRecord(id);
    for (auto& f : s.record.files) f.recordId = id;
    byId.emplace(id, s.record);
    byId[id].files.push_back(core::File{.id = s.fileId, .recordId = id, .name = "КТ", .type = "zip"});
    if (s.access.contains("clinic-5")) clinics[id] = true;
  }
  // Every study's record as the service shows it, its file listed: the doctor's pass changes nothing.
  for (auto& s : library.studies) {
    s.record = byId[s.record.id];
    for (auto& [account, entry] : s.access) entry.record = s.record;
  }
  std::vector<std::int64_t> records;
  for (const auto& [id, r] : byId) {
    records.push_back(id);
    std::vector<std::string> owners{"doctor-17"};
    if (clinics.contains(id)) owners.push_back("clinic-5");
    service.AddRecord(r, owners);
  }
  const std::string text = core::EncodeLibrary(library);
  if (auto st = core::AtomicWrite(dir / "config" / "library.json", text); !st) {
    std::fprintf(stderr, "library: %s\n", st.error().Detail().c_str());
    return 1;
  }

  auto made = bench::OpenApp(dir.Path(), service.Origin(), core::Utf8Of(service.CAPath()));
  if (!made) return 1;
  App& app = *made;
  const auto signIn = [&](const std::string& key) {
    const auto t = service.IssueTokens(key);
    app.Api().Restore({t.access, t.refresh, t.expires, t.account});
    (void)app.Store().Update([&](core::Library& l) -> Status {
      l.account = t.account;
      return Ok();
    });
    std::lock_guard lock(app.mu);
    app.network = "online";
  };

  struct side {
    const char* account;
    std::vector<double> pass, alone;
    std::uint64_t bytes = 0, saves = 0;
    std::uintmax_t file = 0;  // the library's size after the pass
  };
  side sides[] = {{"doctor-17"}, {"clinic-5"}};
  SharedLibraryOptions whole;
  whole.recheckAfter = std::chrono::milliseconds(0);
  whole.runLimit = std::chrono::hours(1);
  for (int run = 0; run < runs; ++run)
    for (auto& s : sides) {
      signIn(s.account);
      const auto readsAlone = [&] {
        s.alone.push_back(bench::Seconds([&] {
          for (std::int64_t id : records) (void)app.Api().Request(Context::Background(), "GET", "/records/" + std::to_string(id));
        }));
      };
      const auto pass = [&] {
        const std::uint64_t bytes = writtenBytes();
        const std::uint64_t saves = app.Store().Saves();
        s.pass.push_back(bench::Seconds([&] { syncSharedStudies(*app.library, whole); }));
        s.bytes = std::max(s.bytes, writtenBytes() - bytes);
        s.saves = std::max(s.saves, app.Store().Saves() - saves);
        s.file = fs::file_size(app.Store().Path());
      };
      if (run % 2) {
        pass();
        readsAlone();
      } else {
        readsAlone();
        pass();
      }
    }
  std::printf("library: %d studies, %d jobs, %zu records checked; the file: %.1f MB\n", studies, studies / 10,
              records.size(), text.size() / 1e6);
  // The pass saves the library as it leaves it: its bytes are set against that file's size.
  for (const auto& s : sides) {
    // Two places, as the goal is given: the process's few other writes beside one save round below them.
    const double share = std::round(double(s.bytes) / double(s.file) * 100) / 100;
    std::printf("%s: one pass wrote %.1f MB in %llu saves (the most of a run)   ratio to the file: %.2f (goal <= 1.0)   %s\n",
                s.account, s.bytes / 1e6, static_cast<unsigned long long>(s.saves), share, bench::Verdict(share <= 1.0));
    const std::string ours = std::string(s.account) + ": one pass over every record (median)";
    bench::ReportRatio(ours.c_str(), s.pass, "the same reads alone (median)", s.alone, 1.1);
  }
  if (former > 0) {
    // The former pass as the doctor: a snapshot for the account, the read, a save of the library.
    signIn("doctor-17");
    const std::size_t n = std::min<std::size_t>(former, records.size());
    const std::uint64_t bytes = writtenBytes();
    const double seconds = bench::Seconds([&] {
      (void)app.Store().Snapshot();
      for (std::size_t i = 0; i < n; ++i) {
        (void)app.Store().Snapshot();
        (void)app.Store().Snapshot();
        auto reply = app.Api().Request(Context::Background(), "GET", "/records/" + std::to_string(records[i]));
        if (!reply) continue;
        core::Record r;
        core::FromJson(*reply, r);
        (void)app.Store().Update([&](core::Library& l) -> Status {
          for (auto& st : l.studies)
            if (!st.imported && st.record.id == r.id && !r.files.empty()) st.serverDeleted = !recordListsFile(r, st.fileId);
          return Ok();
        });
      }
    });
    const double perRecord = seconds / n, perRecordBytes = double(writtenBytes() - bytes) / n;
    std::printf("the former pass, %zu records: %.1f ms and %.1f MB a record; over all %zu records that is %.0f s and "
                "%.1f GB\n",
                n, perRecord * 1e3, perRecordBytes / 1e6, records.size(), perRecord * records.size(),
                perRecordBytes * records.size() / 1e9);
  }
  return 0;
}

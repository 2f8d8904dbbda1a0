// The cost of the library store on a large library (10,000 studies, 1,000 jobs): one Update
// (encode, back up the previous file, write the new one, each with a flush to the disk)
// against writing the same bytes once with fsync, and the cost of a Snapshot.
// Goal: Update at most 1.5 times the single write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/store.h"
#include "platform/init.h"
#include "support/temp_dir.h"

namespace {

using namespace kestrova;
using core::Library;

core::Record sampleRecord(std::int64_t id) {
  core::Record r;
  r.id = id;
  r.name = fmt::format("Иванов Иван Иванович {}", id);
  r.phone = "+7 900 000-00-00";
  r.date = "2026-12-01";
  r.birth = "1980-05-04";
  r.doctor = "Петров Пётр Петрович";
  r.center = "Центр диагностики";
  r.direction = true;
  for (int f = 0; f < 3; ++f)
    r.files.push_back(core::File{.id = id * 10 + f, .recordId = id, .name = "КТ челюсти", .type = "zip",
                                 .size = 300'000'000, .ct = f == 0, .online = f == 0});
  r.services.push_back(core::Json{{"name", "КТ обеих челюстей"}, {"price", 3500}});
  r.contentTypes = {"ct", "pdf"};
  return r;
}

Library largeLibrary() {
  Library l = core::NewLibrary("/data");
  l.settings.fontSize = 14;
  l.account = core::Account{.kind = "doctor", .id = 17, .name = "Врач", .capabilities = {{"lab", true}}};
  const auto when = core::Time::At(core::Time::Point{} + std::chrono::hours(495'000), 180);
  for (int i = 0; i < 10'000; ++i) {
    core::Study s;
    s.owner = "doctor-17";
    s.fileId = 100'000 + i;
    s.revision = std::string(64, 'a' + i % 6);
    s.key = core::StudyKey(s.owner, s.fileId, s.revision);
    s.record = sampleRecord(i);
    s.dataRoot = "/data";
    s.recordFolder = fmt::format("Иванов Иван {} 1980-05-04", i);
    s.path = fmt::format("/data/Patients/doctor-17/{}/CT {}", s.recordFolder, i);
    s.dcm = s.path + "/ct.dcm";
    s.txt = s.path + "/patient.txt";
    s.bytes = 400'000'000;
    s.downloadedAt = when;
    if (i % 10 == 0) s.access["clinic-5"] = core::StudyAccess{.record = s.record, .verifiedAt = when};
    l.studies.push_back(std::move(s));
  }
  for (int i = 0; i < 1'000; ++i) {
    core::Job j;
    j.recordFolder = "Иванов";
    j.id = core::RandomID();
    j.kind = "ct";
    j.owner = "doctor-17";
    j.fileId = 200'000 + i;
    j.record = sampleRecord(i);
    j.package = core::Package{.id = std::string(64, 'b'), .version = "1", .sha256 = std::string(64, 'b'),
                              .bytes = 300'000'000, .expanded = 400'000'000,
                              .url = "https://example.invalid/download/1", .adapter = "ct-dcm-txt-v1"};
    j.root = "/data";
    j.status = "done";
    j.done = j.total = 400'000'000;
    j.createdAt = j.completedAt = when;
    l.jobs.push_back(std::move(j));
  }
  return l;
}

struct Fixture {
  test::TempDir dir;
  std::unique_ptr<core::Store> store;
  std::string bytes;

  Fixture() {
    const Library l = largeLibrary();
    if (auto st = core::AtomicWrite(dir / "library.json", core::EncodeLibrary(l)); !st)
      throw std::runtime_error(st.error().Detail());
    auto s = core::OpenStore(dir / "library.json", "/data");
    if (!s) throw std::runtime_error(s.error().Detail());
    store = std::move(*s);
    bytes = core::EncodeLibrary(store->Snapshot());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Update(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto st = f.store->Update([&](Library& l) {
      l.jobs[0].done = ++n;
      return core::Ok();
    });
    if (!st) state.SkipWithError(st.error().Detail().c_str());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(f.bytes.size()));
}

// The floor: the same bytes written once to a file and flushed.
void BM_WriteOnceWithFsync(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir / "plain.json";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) state.SkipWithError("open");
    std::size_t done = 0;
    while (done < f.bytes.size()) {
      const ssize_t w = ::write(fd, f.bytes.data() + done, f.bytes.size() - done);
      if (w <= 0) break;
      done += std::size_t(w);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(f.bytes.size()));
}

// One of the two writes an Update makes.
void BM_AtomicWrite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (auto st = core::AtomicWrite(f.dir / "atomic.json", f.bytes); !st) state.SkipWithError(st.error().Detail().c_str());
}

void BM_Snapshot(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    Library l = f.store->Snapshot();
    benchmark::DoNotOptimize(l);
  }
}

void BM_Encode(benchmark::State& state) {
  auto& f = fixture();
  const Library l = f.store->Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(core::EncodeLibrary(l));
}

BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteOnceWithFsync)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and then the ratio of Update to the single write.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto u = times_.find("BM_Update");
    const auto w = times_.find("BM_WriteOnceWithFsync");
    if (u == times_.end() || w == times_.end() || w->second <= 0) return;
    std::printf("library %.1f MB; Update / single write with fsync = %.2f (goal <= 1.5)\n",
                double(fixture().bytes.size()) / 1e6, u->second / w->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

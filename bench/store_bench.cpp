// The cost of the library store on a large library (10,000 studies and 1,000 jobs unless
// --studies=N says otherwise; a tenth as many jobs): one Update (encode, back up the previous
// file, write the new one, each with a flush to the disk) against writing the same bytes once
// with fsync, the open of the file, and the cost of a Snapshot.
// Goal: Update at most 1.5 times the single write at every size from 10,000 to 100,000 studies;
// the open of 100,000 studies under 2 s, its peak memory at most 3 times the file's size (an open
// alone, in a process of its own).
//   store [--studies=10000] [benchmark flags]
//   store --open-only=<library.json>   (opens, then prints the process's peak memory in kB)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/store.h"
#include "platform/init.h"
#include "compare.h"
#include "large_library.h"
#include "support/temp_dir.h"

namespace {

using namespace kestrova;
using core::Library;
using core::DecodeLibrary;
using core::EncodeLibrary;

int gStudies = 10'000;

struct Fixture {
  test::TempDir dir;
  std::unique_ptr<core::Store> store;
  std::string bytes;

  Fixture() {
    const Library l = bench::LargeLibrary(gStudies, gStudies / 10, "/data");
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

// The floor: the same bytes written once to a file and flushed.
bool writeOnceWithFsync(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += std::size_t(w);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

double gUpdateRatio = 0;

// One Update and one single write of the same bytes per iteration, their order turning each
// time, so that both meet the same load of a shared machine; the iteration's time is the Update's.
void BM_UpdateBesideSingleWrite(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t n = 0;
  std::vector<double> updates, writes;
  bool writeFirst = false;
  const auto write = [&] {
    writes.push_back(kestrova::bench::Seconds([&] {
      if (!writeOnceWithFsync(f.dir / "plain.json", f.bytes)) state.SkipWithError("write");
    }));
  };
  for (auto _ : state) {
    if (writeFirst) write();
    updates.push_back(kestrova::bench::Seconds([&] {
      auto st = f.store->Update([&](Library& l) {
        l.jobs[0].done = ++n;
        return core::Ok();
      });
      if (!st) state.SkipWithError(st.error().Detail().c_str());
    }));
    if (!writeFirst) write();
    writeFirst = !writeFirst;
    state.SetIterationTime(updates.back());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(f.bytes.size()));
  state.counters["write_ms"] = bench::Median(writes) * 1e3;
  gUpdateRatio = bench::Median(updates) / bench::Median(writes);
}

// One of the two writes an Update makes.
void BM_AtomicWrite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    if (auto st = core::AtomicWrite(f.dir / "atomic.json", f.bytes); !st) state.SkipWithError(st.error().Detail().c_str());
}

// The start's open: read, decode and normalise; a library that needs no normalising is not saved.
void openOf(benchmark::State& state, const std::string& bytes) {
  auto& f = fixture();
  const auto path = f.dir / "open" / "library.json";
  std::filesystem::create_directories(path.parent_path());
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = core::AtomicWrite(path, bytes); !st) state.SkipWithError(st.error().Detail().c_str());
    std::filesystem::remove(path.string() + ".bak");
    state.ResumeTiming();
    auto s = core::OpenStore(path, "/data");
    if (!s) state.SkipWithError(s.error().Detail().c_str());
    benchmark::DoNotOptimize(s);
    // Letting go of the library is no part of the open.
    state.PauseTiming();
    s = Fail(core::Error("closed"));
    state.ResumeTiming();
  }
}

void BM_Open(benchmark::State& state) { openOf(state, fixture().bytes); }

// The same with a job left downloading, which the open pauses and saves: every open saved so.
void BM_OpenThatSaves(benchmark::State& state) {
  static const std::string bytes = [] {
    Library l = *DecodeLibrary(fixture().bytes, Library{});
    if (l.jobs.empty()) l.jobs.emplace_back();
    l.jobs.front().status = "downloading";
    return EncodeLibrary(l);
  }();
  openOf(state, bytes);
}

// The open's decoding of the whole text; letting the library go is no part of it.
void BM_Decode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::optional<core::Result<Library>> l(core::DecodeLibraryText(f.bytes, Library{}));
    benchmark::DoNotOptimize(l);
    state.PauseTiming();
    l.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(f.bytes.size()));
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

BENCHMARK(BM_UpdateBesideSingleWrite)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenThatSaves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// The peak resident memory of this process so far, in kB (0 where unknown).
long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// Opens the library in a process of its own, which holds nothing else; its peak memory in kB.
long openPeakKilobytes() {
  auto& f = fixture();
  const auto path = f.dir / "peak" / "library.json";
  std::filesystem::create_directories(path.parent_path());
  if (!core::AtomicWrite(path, f.bytes)) return 0;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = fmt::format("'{}' '--open-only={}'", self.string(), path.string());
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return 0;
  long kb = 0;
  if (std::fscanf(child, "%ld", &kb) != 1) kb = 0;
  return ::pclose(child) == 0 ? kb : 0;
}

int openOnly(const std::string& path) {
  auto s = core::OpenStore(path, "/data");
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Detail().c_str());
    return 1;
  }
  std::printf("%ld\n", peakKilobytes());
  return 0;
}

// Prints the runs as usual and then the ratio of Update to the single write and the open.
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
    if (gUpdateRatio > 0)
      std::printf("%d studies, library %.1f MB; Update / single write with fsync (medians) = %.2f (goal <= 1.5)   %s\n",
                  gStudies, double(fixture().bytes.size()) / 1e6, gUpdateRatio, bench::Verdict(gUpdateRatio <= 1.5));
    if (const auto d = times_.find("BM_Decode"); d != times_.end()) {
      const double rate = double(fixture().bytes.size()) / 1e3 / d->second;
      std::printf("%d studies: decode %.0f MB/s (goal >= 200 MB/s)   %s\n", gStudies, rate, bench::Verdict(rate >= 200));
    }
    // The open's goal is set at 100,000 studies (--studies=100000); a smaller library only shows its time.
    if (const auto o = times_.find("BM_Open"); o != times_.end()) {
      if (gStudies >= 100000)
        std::printf("%d studies: open %.0f ms (goal < 1000 ms at 100,000 studies)   %s\n", gStudies, o->second,
                    bench::Verdict(o->second < 1000));
      else
        std::printf("%d studies: open %.0f ms (the goal is < 1000 ms at 100,000 studies)\n", gStudies, o->second);
    }
    if (const auto o = times_.find("BM_Open"), w = times_.find("BM_OpenThatSaves"); o != times_.end() && w != times_.end())
      std::printf("%d studies: an open with nothing to change %.0f ms, one that saves what it normalised %.0f ms "
                  "(ratio %.2f)\n",
                  gStudies, o->second, w->second, o->second / w->second);
    if (const long kb = openPeakKilobytes(); kb > 0)
      std::printf("%d studies: peak memory of an open alone %.0f MB = %.2f x the file (goal <= 3)   %s\n", gStudies,
                  double(kb) / 1024, double(kb) * 1024 / double(fixture().bytes.size()),
                  bench::Verdict(double(kb) * 1024 <= 3 * double(fixture().bytes.size())));
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  if (const auto only = kestrova::bench::Arg(argc, argv, "--open-only", ""); !only.empty()) return openOnly(only);
  gStudies = std::stoi(kestrova::bench::Arg(argc, argv, "--studies", "10000"));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("--studies=")) rest.push_back(argv[i]);
  argc = static_cast<int>(rest.size());
  argv = rest.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

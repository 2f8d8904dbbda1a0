// Whole-process comparison: unpacking a large deflated package with Extract against
// `unzip -q` of the same file. Goal: ratio (ours / unzip) at most 0.35.
//   extract [--size-mib=1024] [--entries=64] [--dir=/tmp]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <string_view>

#include "compare.h"
#include "core/archive.h"
#include "core/crypto.h"
#include "platform/init.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// Volume-like content: smooth 16-bit samples with noise, compressing roughly as CT data does.
std::string sampleData(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  int v = 1000;
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    // The remainder is 0..30, so a step is -15..15; the cast comes before the subtraction because
    // unsigned arithmetic would wrap. A remainder of 4 takes 1000 to 989, or 0x03DD, stored low
    // byte first as DD 03.
    v += static_cast<int>(rng() % 31) - 15;
    v = std::clamp(v, 0, 4095);
    s[i] = static_cast<char>(v & 0xFF);
    s[i + 1] = static_cast<char>(v >> 8);
  }
  return s;
}

}  // namespace

// Builds one archive, then has both sides unpack it in three rounds, leaving the building outside
// the timings. A failed unpacking exits with 1, so no time of an incomplete run reaches the
// medians.
int main(int argc, char** argv) {
  platform::InitProcess();
  const std::uint64_t sizeMiB = std::stoull(bench::Arg(argc, argv, "--size-mib", "1024"));
  // At least one entry, since total is divided by this number.
  const std::uint64_t entries = std::max<std::uint64_t>(1, std::stoull(bench::Arg(argc, argv, "--entries", "64")));
  const fs::path dir = fs::path(bench::Arg(argc, argv, "--dir", fs::temp_directory_path().string())) /
                       ("kestrova-extract-bench-" + core::RandomID());
  fs::create_directories(dir);
  const fs::path zip = dir / "package.zip";
  const std::uint64_t total = sizeMiB << 20;
  const std::uint64_t each = total / entries;
  std::printf("package: %llu MiB in %llu entries, deflated\n", static_cast<unsigned long long>(sizeMiB),
              static_cast<unsigned long long>(entries));
  {
    test::ZipFixtureWriter w(zip);
    // One block serves all the entries, so the samples are generated only once.
    const std::string block = sampleData(each, 1);
    for (std::uint64_t i = 0; i < entries; ++i) {
      auto e = test::ZipFixtureEntry::File("CT/slice" + std::to_string(i) + ".bin", block, true);
      // The last entry takes the remainder of the division, so the sizes add up to exactly the
      // total later given to Extract: 1 MiB in 3 entries is 349525 bytes each, plus 1 byte here.
      if (i == entries - 1) e.data += std::string(total - each * entries, 'x');
      w.Add(e);
    }
    // The archive has to be finished, and the writer gone with its scope, before its size is read
    // and the rounds open it.
    w.Finish();
  }
  std::printf("archive: %.1f MiB\n", static_cast<double>(fs::file_size(zip)) / (1 << 20));

  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; ++round) {
    // Both trees go before each round; unzip would otherwise stop to ask about overwriting
    // existing files.
    fs::remove_all(dir / "ours");
    fs::remove_all(dir / "unzip");
    ours.push_back(bench::Seconds([&] {
      auto r = core::Extract(core::Context::Background(), zip, dir / "ours", total, false);
      if (!r) {
        std::fprintf(stderr, "Extract: %s\n", r.error().Detail().c_str());
        std::exit(1);
      }
    }));
    const std::string cmd = "unzip -q '" + zip.string() + "' -d '" + (dir / "unzip").string() + "'";
    // This time includes starting the shell and unzip, while Extract runs inside this process.
    theirs.push_back(bench::Seconds([&] {
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "unzip failed\n");
        std::exit(1);
      }
    }));
  }
  bench::ReportRatio("Extract (median)", ours, "unzip -q (median)", theirs, 0.35);
  fs::remove_all(dir);
  return 0;
}

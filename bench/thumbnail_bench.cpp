// Whole-process comparison: a gallery thumbnail (240 x 160 PNG) of a 32-megapixel JPEG made the
// way the image route makes it (the file read, decoded, fitted and encoded) against
// vipsthumbnail on the same file, each in a fresh child, medians of the wall time and the
// children's peak memory. Goal: ratio at most 1.0.
//   build/bin/bench/thumbnail [--runs=5]
// vipsthumbnail comes with Debian's libvips-tools.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/documents/images.h"
#include "compare.h"
#include "core/files.h"
#include "platform/init.h"
#include "support/image_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// 6900 x 4600: 31.74 megapixels, within the editor's limit of 32.
constexpr std::uint32_t kWidth = 6900, kHeight = 4600;

struct Run {
  double seconds = 0;
  double peakMB = 0;
  bool ok = false;
};

// Runs `child` in a fresh process; its wall time and peak resident memory.
template <typename F>
Run inChild(F&& child) {
  Run run;
  const double s = bench::Seconds([&] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakMB = double(usage.ru_maxrss) / 1024.0;
  });
  run.seconds = s;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  const int runs = std::max(1, std::atoi(bench::Arg(argc, argv, "--runs", "5").c_str()));
  test::TempDir dir;
  const fs::path picture = dir / "scan.jpg";
  { std::ofstream(picture, std::ios::binary) << test::MakeJPEG(kWidth, kHeight); }
  const std::string ours = (dir / "ours.png").string(), theirs = (dir / "theirs.png").string();

  std::vector<double> oursTime, oursMem, theirsTime, theirsMem;
  for (int i = 0; i < runs; ++i) {
    const Run a = inChild([&] {
      auto bytes = core::ReadFile(picture);
      if (!bytes) return 1;
      auto png = encodeImagePNG(*bytes, kThumbnailWidth, kThumbnailHeight);
      if (!png) return 1;
      std::ofstream(ours, std::ios::binary) << *png;
      return 0;
    });
    const Run b = inChild([&] {
      ::execlp("vipsthumbnail", "vipsthumbnail", picture.c_str(), "--size", "240x160", "-o", theirs.c_str(),
               static_cast<char*>(nullptr));
      return 127;
    });
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "%s failed (is libvips-tools installed?)\n", a.ok ? "vipsthumbnail" : "our thumbnail");
      return 1;
    }
    oursTime.push_back(a.seconds);
    oursMem.push_back(a.peakMB);
    theirsTime.push_back(b.seconds);
    theirsMem.push_back(b.peakMB);
  }
  std::printf("%u x %u JPEG, %d runs, medians\n", kWidth, kHeight, runs);
  bench::ReportRatio("thumbnail", median(oursTime), "vipsthumbnail", median(theirsTime), 1.0);
  std::printf("peak memory: thumbnail %.1f MB   vipsthumbnail %.1f MB   ratio %.2f\n", median(oursMem),
              median(theirsMem), median(oursMem) / median(theirsMem));
  return 0;
}

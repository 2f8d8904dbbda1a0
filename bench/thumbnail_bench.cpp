// Whole-process comparison: a gallery thumbnail (240 x 160 PNG) made the way the image route
// makes it (the file opened, decoded as it is read, fitted and encoded) against vipsthumbnail on
// the same file, each in a fresh child, the two sides taking turns; medians of the wall time and
// the children's peak memory, for a 32-megapixel JPEG, a 24-megapixel 16-bit grey TIFF (an
// X-ray device's kind), a 32-megapixel PNG and a 16.5-megapixel 24-bit BMP, each within the
// editor's 48 MiB file limit. vipsthumbnail reads BMP through its ImageMagick loader, a weak
// yardstick; so the BMP row also shows how far our peak rises above a child that does nothing,
// against the size of the whole picture decoded.
// Goals: time ratio at most 1.0, memory ratio at most 1.5.
//   build/bin/bench/thumbnail [--runs=5]
// vipsthumbnail comes with Debian's libvips-tools (./scripts/install-deps --bench).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/documents/images.h"
#include "compare.h"
#include "platform/documents.h"
#include "platform/init.h"
#include "support/image_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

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

// What the image route does for "thumb=1".
int routeThumbnail(const fs::path& picture, const std::string& out) {
  auto file = platform::ReadOnlyFile::Open(picture);
  if (!file) return 1;
  auto info = file->Info();
  if (!info) return 1;
  auto png = encodeImagePNG(imageFileSource(*file, info->size), kThumbnailWidth, kThumbnailHeight);
  if (!png) return 1;
  std::ofstream(out, std::ios::binary) << *png;
  return 0;
}

// Answers false when a side failed. With `pixels`, our peak is also set against an empty child's
// plus the picture decoded whole to RGBA: what holding the whole picture would cost.
bool compare(const char* name, const fs::path& picture, const fs::path& dir, int runs, std::uint64_t pixels = 0) {
  const std::string ours = (dir / "ours.png").string(), theirs = (dir / "theirs.png").string();
  std::vector<double> oursTime, oursMem, theirsTime, theirsMem;
  for (int i = 0; i < 2 * runs; ++i) {
    const bool mine = i % 2 == 0;
    const Run r = mine ? inChild([&] { return routeThumbnail(picture, ours); }) : inChild([&] {
      ::execlp("vipsthumbnail", "vipsthumbnail", picture.c_str(), "--size", "240x160", "-o", theirs.c_str(),
               static_cast<char*>(nullptr));
      return 127;
    });
    if (!r.ok) {
      std::fprintf(stderr, "%s: %s failed (is libvips-tools installed?)\n", name, mine ? "our thumbnail" : "vipsthumbnail");
      return false;
    }
    (mine ? oursTime : theirsTime).push_back(r.seconds);
    (mine ? oursMem : theirsMem).push_back(r.peakMB);
  }
  std::printf("%s, %d runs each, medians\n", name, runs);
  bench::ReportRatio("  thumbnail", oursTime, "vipsthumbnail", theirsTime, 1.0);
  const double oursMB = bench::Median(oursMem), theirsMB = bench::Median(theirsMem);
  std::printf("  peak memory: thumbnail %.1f MB   vipsthumbnail %.1f MB   ratio: %.2f (goal <= 1.5)   %s\n", oursMB,
              theirsMB, oursMB / theirsMB, bench::Verdict(oursMB / theirsMB <= 1.5));
  if (pixels > 0) {
    std::vector<double> empty;
    for (int i = 0; i < runs; ++i) empty.push_back(inChild([] { return 0; }).peakMB);
    const double wholeMB = double(pixels) * 4 / (1024.0 * 1024.0);
    const double aboveMB = oursMB - bench::Median(empty);
    std::printf("  peak memory over an empty child: thumbnail +%.1f MB   the whole RGBA picture %.1f MB   ratio: %.2f\n",
                aboveMB, wholeMB, aboveMB / wholeMB);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitProcess();
  const int runs = std::max(1, std::atoi(bench::Arg(argc, argv, "--runs", "5").c_str()));
  test::TempDir dir;
  // 6900 x 4600: 31.74 megapixels, within the editor's limit of 32.
  const fs::path jpeg = dir / "scan.jpg";
  { std::ofstream(jpeg, std::ios::binary) << test::MakeJPEG(6900, 4600); }
  // 6000 x 4000 x 2 bytes: 48,000,000 bytes of samples, under the 48 MiB limit.
  const fs::path tiff = dir / "scan.tif";
  {
    test::TIFFOptions o;
    o.sixteenBits = true;
    o.grey = true;
    o.rowsPerStrip = 16;
    std::ofstream(tiff, std::ios::binary) << test::MakeTIFF(6000, 4000, o);
  }
  const fs::path png = dir / "scan.png";
  { std::ofstream(png, std::ios::binary) << test::MakePNG(6900, 4600); }
  // 5000 x 3300 x 3 bytes: 49,500,000 bytes of rows, under the 48 MiB limit.
  const fs::path bmp = dir / "scan.bmp";
  { std::ofstream(bmp, std::ios::binary) << test::MakeBMP(5000, 3300); }
  const bool ok = compare("6900 x 4600 JPEG", jpeg, dir.Path(), runs) &&
                  compare("6000 x 4000 16-bit grey TIFF", tiff, dir.Path(), runs) &&
                  compare("6900 x 4600 PNG", png, dir.Path(), runs) &&
                  compare("5000 x 3300 24-bit BMP", bmp, dir.Path(), runs, 5000ull * 3300);
  return ok ? 0 : 1;
}

// Reading a multi-gigabyte volume's facts costs a few header reads, not the file: a sparse
// 6 GiB file with a real header and the pixel data far behind it must read in well under a
// second (each iteration here is microseconds).
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "core/dicom.h"
#include "platform/init.h"
#include "support/dicom_builder.h"
#include "support/temp_dir.h"

namespace {

using kestrova::test::DICOMBuilder;
using kestrova::test::DICOMEncoding;

constexpr std::uintmax_t kFileSize = std::uintmax_t{6} << 30;

// A volumetric CT whose header is followed by a private block and the pixel data element; the
// file is then stretched to 6 GiB without writing the bytes.
std::filesystem::path sparseVolume(const std::filesystem::path& dir, DICOMEncoding encoding) {
  DICOMBuilder b(encoding);
  b.StandardMeta().Text(0x0008, 0x0005, "CS", "ISO_IR 192").Text(0x0008, 0x0016, "UI", kestrova::test::kCTImageUID);
  b.Text(0x0008, 0x0020, "DA", "20240229").Text(0x0008, 0x0060, "CS", "CT");
  b.Text(0x0010, 0x0010, "PN", "ИВАНОВ^ИВАН").Text(0x0010, 0x0030, "DA", "19800115");
  b.Text(0x0020, 0x000D, "UI", "1.2.3.4.5");
  b.BeginSequence(0x0020, 0x1000);
  for (int i = 0; i < 50; ++i) b.BeginItem().Text(0x0020, 0x1002, "LO", "item").End();
  b.End();
  b.Text(0x0028, 0x0008, "IS", "1500").US(0x0028, 0x0010, 1024).US(0x0028, 0x0011, 1024);
  b.Header(0x7FE0, 0x0010, "OW", 0xFFFFFFF0u);
  const auto path = dir / "volume.dcm";
  b.Write(path);
  std::filesystem::resize_file(path, kFileSize);
  return path;
}

void readVolume(benchmark::State& state, DICOMEncoding encoding) {
  kestrova::test::TempDir dir;
  const auto path = sparseVolume(dir.Path(), encoding);
  for (auto _ : state) {
    auto v = kestrova::core::ReadDICOMVolume(path);
    if (!v) {
      state.SkipWithError(v.error().Detail().c_str());
      break;
    }
    benchmark::DoNotOptimize(v->frames);
  }
  state.counters["file_GiB"] = static_cast<double>(kFileSize) / (1u << 30);
}

void BM_ReadDICOMVolumeSparse6GiB(benchmark::State& state) { readVolume(state, DICOMEncoding::ExplicitLittle); }
void BM_ReadDICOMVolumeSparse6GiBImplicit(benchmark::State& state) { readVolume(state, DICOMEncoding::ImplicitLittle); }
void BM_ReadDICOMVolumeSparse6GiBBigEndian(benchmark::State& state) { readVolume(state, DICOMEncoding::ExplicitBig); }

BENCHMARK(BM_ReadDICOMVolumeSparse6GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDICOMVolumeSparse6GiBImplicit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDICOMVolumeSparse6GiBBigEndian)->Unit(benchmark::kMicrosecond);

}  // namespace

// The reads go through the installed file system, as in the program.
int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

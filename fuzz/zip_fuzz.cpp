// fuzz-sources: src/core/zip_reader.cpp src/core/archive.cpp src/core/text_encoding.cpp src/core/files.cpp src/core/file_system.cpp src/core/context.cpp src/core/error.cpp src/core/linux/text_encoding_linux.cpp src/core/paths.cpp
// fuzz-libs: zlib icu-uc fmt
// Any bytes as a ZIP archive: the central directory walk, the entry readers (stored and
// deflated, with lying sizes) and the name rules end within their limits and never read out
// of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/archive.h"
#include "core/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova::core;
  auto zip = ZipReader::Open(MemoryZipSource(std::string(reinterpret_cast<const char*>(data), size)));
  if (!zip) return 0;
  std::byte buf[4096];
  for (int i = 0; i < 1000; ++i) {
    auto next = zip->Next();
    if (!next || !*next) break;
    const ZipEntry& entry = **next;
    if (auto name = ArchiveName(entry)) (void)SafeArchiveName(*name);
    auto reader = zip->OpenEntry(entry);
    if (!reader) continue;
    // Bounded, so that a small bomb cannot stall the run.
    std::size_t total = 0;
    while (total < (1u << 20)) {
      auto n = (*reader)->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}

#pragma once
// Whether a folder or ZIP archive chosen for import may be imported, judged from directory
// listings, the ZIP's central directory and the first 132 bytes of its one DCM file; nothing is
// copied, unpacked or changed. Run for the compatibility check and again before every import.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/archive.h"
#include "core/context.h"
#include "core/error.h"

namespace kestrova {

// Reads through the cancellation context; an ended context stops the next read.
using importReader = core::contextReader;

inline constexpr std::uint64_t kMaxImportSize = std::uint64_t{128} << 30;  // 128 GiB
inline constexpr std::uint64_t kMaxImportNames = 100000;
inline constexpr std::uint64_t kMaxImportMembers = 100000;
// The refusal of a source that holds the program's own ".ks-" files.
inline constexpr const char* kServiceCopyText = "Выберите исходный экспорт, а не служебную копию Kestrova";

// One file of a folder source.
struct importEntry {
  std::filesystem::path source;  // absolute
  std::filesystem::path name;    // relative to the source folder, cleaned
  std::int64_t size = 0;         // as listed at inspection
};

struct importInspection {
  bool folder = false;
  std::vector<importEntry> entries;  // a folder's files in walk order; empty for a ZIP
  std::int64_t total = 0;            // bytes of all files, or uncompressed bytes of all members
};

Result<importInspection> inspectImportSource(const Context& ctx, const std::filesystem::path& source,
                                             const std::filesystem::path& dataDir);

}  // namespace kestrova

#pragma once
// Archive rules: the safe relative name of anything that comes from outside, guarded
// unpacking of ZIP packages with their limits, and the checks of what an unpacked folder holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/zip_reader.h"

namespace kestrova::core {

inline constexpr std::uint64_t kMaxUnpackedSize = std::uint64_t{128} << 30;  // 128 GiB
inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
inline constexpr std::size_t kMaxArchiveName = 2000;
inline constexpr std::size_t kDICOMProbeBytes = 132;

// 64 lower-case hex digits.
bool ValidPackageHash(std::string_view s);

// The entry's name as text: stored UTF-8, else a matching Unicode Path record, else CP866.
Result<std::string> ArchiveName(const ZipEntry& entry);
// The clean relative name (slashes, no trailing slash) of a name that comes from outside.
Result<std::string> SafeArchiveName(std::string_view name);

using ProgressFunc = std::function<void(std::uint64_t)>;

// Unpacks `archive` into the fresh folder `destination`; returns the bytes written. The
// declared sizes of the unpacked entries must add up to `expectedSize`. A viewer package
// skips the macOS trees. A failure leaves what was written for the caller to remove.
Result<std::uint64_t> Extract(const Context& ctx, const std::filesystem::path& archive,
                              const std::filesystem::path& destination, std::uint64_t expectedSize,
                              bool viewerPackage, const ProgressFunc& progress = {});

struct CTFiles {
  std::filesystem::path dicom;
  std::filesystem::path text;  // may be empty for an import
};
// The CT of an unpacked package (`pairRequired`) or of an import.
Result<CTFiles> findCT(const std::filesystem::path& root, bool pairRequired);

// Whether the first bytes of a file read as DICOM (Part 10 prefix or a plausible first element).
bool DICOMHeader(std::span<const std::byte> first);

// The one folder holding RomexisViewer.jar with its own jre_x64\bin\javaw.exe.
Result<std::filesystem::path> ViewerHome(const std::filesystem::path& root);

// Reads through a context: an ended context stops the next read with its error; `onRead`
// receives every read's byte count.
class contextReader {
 public:
  using Source = std::function<Result<std::size_t>(std::span<std::byte>)>;
  contextReader(Context ctx, Source source, std::function<void(std::size_t)> onRead = {})
      : ctx_(std::move(ctx)), source_(std::move(source)), onRead_(std::move(onRead)) {}
  Result<std::size_t> Read(std::span<std::byte> out);

 private:
  Context ctx_;
  Source source_;
  std::function<void(std::size_t)> onRead_;
};

}  // namespace kestrova::core

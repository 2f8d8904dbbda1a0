#pragma once
// The verified, resumable download of one service package into one partial file, and the
// free-space rule applied before any byte of a package is written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "core/fetch.h"
#include "core/model.h"

namespace kestrova::core {

inline constexpr std::int64_t kMaxPackageBytes = std::int64_t{128} << 30;
inline constexpr std::int64_t kSpaceReserve = std::int64_t{2} << 30;

struct DownloadOptions {
  std::size_t pieceSize = 256 * 1024;
  // The transfer ends as a cancellation when no byte arrives for this long.
  std::chrono::milliseconds idleLimit{90'000};
};

// Brings `pkg` (bytes, sha256, url) into the partial file `path`, continuing after the bytes
// already there, and succeeds only when the file holds exactly `pkg.bytes` bytes whose SHA-256
// is `pkg.sha256`. The partial file is never removed here. `progress` receives the bytes on
// disk after every write.
Status Download(const Context& ctx, const std::filesystem::path& path, Fetcher& fetch,
                const std::function<void(std::int64_t)>& progress, const Package& pkg,
                const DownloadOptions& options = {});

// Room for the rest of the download, its unpacked content and the reserve, on a volume with
// `free` bytes free; `have` is what the partial file already holds.
Status CheckSpace(std::uint64_t free, std::int64_t bytes, std::int64_t expanded, std::int64_t have);

}  // namespace kestrova::core

#pragma once
// The runtime's installer from the service's download site, with progress reports.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "client/http.h"
#include "core/context.h"
#include "core/error.h"
#include "core/file_system.h"
#include "prerequisites/status.h"

namespace kestrova::prerequisites {

inline constexpr std::int64_t kMaxComponentBytes = std::int64_t{512} << 20;
inline constexpr std::string_view kComponentPath = "/downloads/components/webview2-x64.exe";

// The installer's address on the download site of the service at `origin` ("https://host").
std::string componentAddress(std::string_view origin);

// Counts what is written to `out` and reports the progress: with a known `total` each new
// 5 % step ("Скачивание: N%"), without one every new 5 MiB ("Скачано: N МБ", percent -1).
struct progressWriter {
  core::WritableFile* out = nullptr;
  std::int64_t total = 0;  // 0 or less: unknown
  std::int64_t done = 0;
  std::int64_t last = -1;  // the last reported percent, or byte count when the size is unknown
  reportFunc report;

  Status Write(std::span<const std::byte> data);
};

// GET `address` into the new file `target` (0600) through `http`, which sends no sign-in and
// follows only same-host https redirects. On any failure the partial file is removed.
Status download(const Context& ctx, client::HttpTransport& http, const std::string& address,
                const std::filesystem::path& target, const reportFunc& report);

}  // namespace kestrova::prerequisites

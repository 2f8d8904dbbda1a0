// Whole-process comparison: a verified download of a large package from the fake service on
// loopback (TLS) with Download against `curl -o` followed by `sha256sum`. Goal: ratio at most 0.4.
//   download [--size-mib=1024] [--dir=/tmp]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "client/client.h"
#include "compare.h"
#include "core/crypto.h"
#include "core/download.h"
#include "platform/init.h"
#include "support/fake_service.h"

namespace fs = std::filesystem;
using namespace kestrova;

// Both sides run once in every round against the same service and package, so ours[i] and
// theirs[i] pair up for ReportRatio, which judges the median of the three per-round ratios. A
// missed goal still returns 0; only a failed transfer exits with 1.
int main(int argc, char** argv) {
  platform::InitProcess();
  const std::uint64_t sizeMiB = std::stoull(bench::Arg(argc, argv, "--size-mib", "1024"));
  // The random suffix gives each run its own folder, so the closing remove_all leaves the --dir
  // folder itself in place.
  const fs::path dir = fs::path(bench::Arg(argc, argv, "--dir", fs::temp_directory_path().string())) /
                       ("kestrova-download-bench-" + core::RandomID());
  fs::create_directories(dir);

  std::string content = bench::RandomContent(sizeMiB << 20);
  test::FakeService service;
  service.AddSampleData();
  const auto tokens = service.IssueTokens("doctor-17");
  // The bytes are moved into the service, so content must not be read after this call.
  const core::Package pkg = service.AddDownload({.content = std::move(content)});
  client::ClientOptions options;
  options.origin = service.Origin();
  options.caFile = service.CAPath().string();
  client::Client client(options);
  client.Restore({tokens.access, tokens.refresh, tokens.expires, tokens.account});
  // The package may carry a path without an origin, while curl needs a full URL.
  const std::string url = pkg.url.starts_with("https://") ? pkg.url : service.Origin() + pkg.url;
  std::printf("package: %llu MiB from %s\n", static_cast<unsigned long long>(sizeMiB), service.Origin().c_str());

  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; ++round) {
    // Each round starts without earlier output; in the first round both removals find nothing,
    // which is not an error.
    fs::remove_all(dir / "ours");
    fs::remove(dir / "curl.bin");
    ours.push_back(bench::Seconds([&] {
      auto st = core::Download(core::Context::Background(), dir / "ours" / "download.part", client, {}, pkg);
      if (!st) {
        std::fprintf(stderr, "Download: %s\n", st.error().Detail().c_str());
        std::exit(1);
      }
    }));
    // --fail turns an HTTP error status into a failing exit, and && carries that to the check
    // below; without it a saved error page would be hashed and timed as a success. The digest is
    // discarded because only the cost of hashing counts.
    const std::string cmd = "curl -sS --fail --cacert '" + service.CAPath().string() + "' -H 'Authorization: Bearer " +
                            tokens.access + "' -H 'X-Kestrova-Authorization: Bearer " + tokens.access + "' -o '" +
                            (dir / "curl.bin").string() + "' '" + url + "' && sha256sum '" + (dir / "curl.bin").string() +
                            "' > /dev/null";
    theirs.push_back(bench::Seconds([&] {
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
      }
    }));
  }
  bench::ReportRatio("Download (median)", ours, "curl -o + sha256sum (median)", theirs, 0.4);
  fs::remove_all(dir);
  return 0;
}

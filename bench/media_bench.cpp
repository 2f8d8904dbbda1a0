// The first byte of a local document: a 1 GiB file against a 1 MiB one, answered with the media
// handler's seekable answer, once through the window's scheme handler (a hidden window whose
// page fetches it) and once through the page server's HTTP side. Goal: the first byte within
// 50 ms and within 20 MB of extra memory of this process, whatever the file's size.
//   ./scripts/with-desktop build/bin/bench/media
// The files are sparse, so the disk plays no part: what is measured is what is read before the
// answer starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "compare.h"
#include "app/documents/pdf.h"
#include "platform/documents.h"
#include "platform/init.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "webview/desktop.h"
#include "webview/gtk_loop.h"

namespace fs = std::filesystem;
using namespace kestrova;

namespace {

constexpr std::uint64_t kSmall = 1ull << 20;
constexpr std::uint64_t kLarge = 1ull << 30;

void sparseFile(const fs::path& p, std::uint64_t size) {
  { std::ofstream(p, std::ios::binary) << "%PDF-1.4\n"; }
  fs::resize_file(p, size);
}

// The resident memory of this process, in MB.
double residentMB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The media handler's answer for the file named by the request's path.
webview::FallbackHandler fileHandler(const fs::path& folder) {
  return [folder](const webview::SchemeRequest& r) {
    auto file = platform::ReadOnlyFile::Open(folder / fs::path(r.path).filename());
    if (!file) return mediaRefusal();
    auto info = file->Info();
    if (!info) return mediaRefusal();
    return serveSeekable(r, std::move(*file), *info, "application/pdf", {});
  };
}

struct FirstByte {
  double ms = -1;
  double extraMB = 0;
};

// GET over a plain socket until the first byte of the body.
FirstByte overHTTP(int port, const std::string& path) {
  FirstByte out;
  const double before = residentMB();
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() > end + 4) {
      out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      out.extraMB = residentMB() - before;
      break;
    }
  }
  ::close(fd);
  return out;
}

// A fetch in the window's page until its first chunk, timed by the page.
FirstByte overScheme(webview::Desktop& d, const std::string& path) {
  FirstByte out;
  const double before = residentMB();
  d.Host()->Eval("window.__first=undefined;(async()=>{const t0=performance.now();const r=await fetch('" + path +
                 "');const rd=r.body.getReader();await rd.read();window.__first=performance.now()-t0;"
                 "rd.cancel();})()");
  auto ms = test::WaitJs(d.Host()->Browser(), "window.__first", std::chrono::seconds(120));
  out.extraMB = residentMB() - before;
  if (ms) out.ms = std::stod(*ms);
  return out;
}

void report(const char* where, const FirstByte& small, const FirstByte& large) {
  const bool met = small.ms < 50 && large.ms < 50 && small.extraMB < 20 && large.extraMB < 20;
  std::printf("%s: 1 MiB first byte %.1f ms (+%.1f MB)   1 GiB first byte %.1f ms (+%.1f MB)   "
              "(goal < 50 ms, < 20 MB)   %s\n",
              where, small.ms, small.extraMB, large.ms, large.extraMB, bench::Verdict(met));
}

}  // namespace

int main() {
  platform::InitProcess();
  test::TempDir dir;
  sparseFile(dir / "small.pdf", kSmall);
  sparseFile(dir / "large.pdf", kLarge);
  const auto handler = fileHandler(dir.Path());

  {
    test::AnswerServer server(handler);
    (void)overHTTP(server.Port(), "/small.pdf");  // warm-up
    const auto small = overHTTP(server.Port(), "/small.pdf");
    const auto large = overHTTP(server.Port(), "/large.pdf");
    report("page server", small, large);
  }

  webview::DesktopOptions o;
  o.title = "bench";
  o.startHidden = true;
  o.dataPath = dir / "web";
  webview::Bindings none;
  o.bound = &none;
  o.fallback = handler;
  webview::Desktop* self = nullptr;
  bool once = false;
  o.onPageLoaded = [&] {
    if (once) return;
    once = true;
    self->Host()->Dispatch([&] {
      (void)overScheme(*self, "/local-pdf/small.pdf");  // warm-up
      const auto small = overScheme(*self, "/local-pdf/small.pdf");
      const auto large = overScheme(*self, "/local-pdf/large.pdf");
      report("scheme handler", small, large);
      self->Quit();
    });
  };
  webview::Desktop desktop(std::move(o));
  self = &desktop;
  if (auto s = desktop.Run(); !s) {
    std::fprintf(stderr, "%s\n", s.error().Detail().c_str());
    return 1;
  }
  return 0;
}

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's Status macro would take the place of ours.
#undef Status
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/romexis.h"

namespace kestrova::platform {
namespace {

// The window search and the ping run one at a time on a connection of their own: the ping
// reply arrives as an event on the root window, which a shared connection would hand to
// whoever reads events next.
struct viewerConnection {
  std::mutex mu;
  Display* display = nullptr;
  bool tried = false;
  Atom wmProtocols = 0, ping = 0, motifHints = 0, windowType = 0, typeSplash = 0, typeNormal = 0;
};

viewerConnection& vconn() {
  static viewerConnection c;
  return c;
}

std::atomic<int> viewerXError{0};
XErrorHandler chainedHandler = nullptr;
// Errors of our connection (a window that went away) are remembered; others go on to the
// handler that was installed before.
int onViewerXError(Display* d, XErrorEvent* e) {
  if (d == vconn().display) {
    viewerXError = e->error_code;
    return 0;
  }
  return chainedHandler ? chainedHandler(d, e) : 0;
}

Display* openViewerDisplay(viewerConnection& c) {
  if (c.display == nullptr && !c.tried) {
    c.tried = true;
    c.display = XOpenDisplay(nullptr);
    if (c.display != nullptr) {
      chainedHandler = XSetErrorHandler(onViewerXError);
      auto atom = [&](const char* name) { return XInternAtom(c.display, name, False); };
      c.wmProtocols = atom("WM_PROTOCOLS");
      c.ping = atom("_NET_WM_PING");
      c.motifHints = atom("_MOTIF_WM_HINTS");
      c.windowType = atom("_NET_WM_WINDOW_TYPE");
      c.typeSplash = atom("_NET_WM_WINDOW_TYPE_SPLASH");
      c.typeNormal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
      XSelectInput(c.display, DefaultRootWindow(c.display), SubstructureNotifyMask);
      XSync(c.display, False);
    }
  }
  return c.display;
}

std::vector<unsigned long> longs(Display* d, Window w, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, name, 0, 64, False, AnyPropertyType, &type, &format, &count, &after, &raw) == Success &&
      raw != nullptr) {
    if (format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(raw);
      out.assign(v, v + count);
    }
    XFree(raw);
  }
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<std::uint64_t> AvailablePhysicalMemory() {
  // MemAvailable is what the kernel can give without swapping: the figure Windows reports as
  // available physical memory.
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
}

Result<std::vector<ViewerProcess>> RomexisProcesses(const std::vector<std::string>& folders) {
  auto all = ListProcesses();
  if (!all) return Fail(all.error());
  // The Windows session's counterpart here is the user: the program starts its children in
  // sessions of their own, so the POSIX session would miss the viewer it started itself.
  const uid_t user = ::getuid();
  std::vector<ViewerProcess> out;
  for (const auto& e : *all) {
    std::error_code ec;
    const auto image = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", e.pid), ec);
    if (ec) continue;
    const std::string name = lowerAscii(image.filename().string());
    if (name != "javaw.exe" && name != "java.exe") continue;
    struct stat owner {};
    if (::stat(fmt::format("/proc/{}", e.pid).c_str(), &owner) != 0 || owner.st_uid != user) continue;
    const std::string raw = readText(fmt::format("/proc/{}/cmdline", e.pid));
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
      std::size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      args.emplace_back(raw.substr(start, end - start));
      start = end + 1;
    }
    if (!Alive(e.pid, e.created)) continue;
    if (matchesRomexis(image.string(), args, folders)) out.push_back({e.pid, e.created});
  }
  return out;
}

ViewerWindowTraits WindowTraits(WindowHandle window) {
  auto& c = vconn();
  std::lock_guard lock(c.mu);
  Display* d = openViewerDisplay(c);
  ViewerWindowTraits t;
  if (d == nullptr) return t;
  const auto w = static_cast<Window>(window);
  // Disabled: the window refuses keyboard input (WM_HINTS input false).
  if (XWMHints* hints = XGetWMHints(d, w)) {
    if ((hints->flags & InputHint) && !hints->input) t.enabled = false;
    XFree(hints);
  }
  // No caption: decorations switched off through the Motif hints, or a splash window.
  const auto motif = longs(d, w, c.motifHints);
  if (motif.size() >= 3 && (motif[0] & 2) && motif[2] == 0) t.framed = false;
  for (auto type : longs(d, w, c.windowType))
    if (type == c.typeSplash) t.framed = false;
  // No sizing frame: the smallest and largest sizes are the same.
  XSizeHints size{};
  long supplied = 0;
  if (XGetWMNormalHints(d, w, &size, &supplied) != 0 && (size.flags & PMinSize) && (size.flags & PMaxSize) &&
      size.min_width == size.max_width && size.min_height == size.max_height) {
    t.framed = false;
  }
  XSync(d, False);
  return t;
}

bool WindowAnswers(WindowHandle window, std::chrono::milliseconds limit) {
  static std::atomic<long> stamp{1};
  auto& c = vconn();
  std::lock_guard lock(c.mu);
  Display* d = openViewerDisplay(c);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  const auto w = static_cast<Window>(window);
  const long mine = stamp.fetch_add(1);
  // Drop replies to earlier pings that came too late.
  while (XPending(d) > 0) {
    XEvent skip;
    XNextEvent(d, &skip);
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = c.wmProtocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(c.ping);
  ev.xclient.data.l[1] = mine;
  ev.xclient.data.l[2] = static_cast<long>(w);
  viewerXError = 0;
  const bool sent = XSendEvent(d, w, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  if (!sent || viewerXError != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent reply;
      XNextEvent(d, &reply);
      if (reply.type == ClientMessage && reply.xclient.window == root && reply.xclient.message_type == c.wmProtocols &&
          static_cast<Atom>(reply.xclient.data.l[0]) == c.ping && reply.xclient.data.l[1] == mine &&
          static_cast<Window>(reply.xclient.data.l[2]) == w) {
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace kestrova::platform

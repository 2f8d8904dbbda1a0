// A stand-in for the viewer: copied into a viewer home as jre_x64/bin/javaw.exe and started with
// the viewer's command line. It reads its scenario from <home>/kestrova-fake-viewer.scenario
// (key=value lines, see FakeViewerScenario) and appends what it was given to
// <home>/kestrova-fake-viewer.log: its process id, every argument, the working folder, and the
// image list's bytes (copied to <home>/kestrova-fake-viewer.image-list).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/init.h"
#include "core/paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Splits at the first =, so a title may contain more of them; a repeated key keeps its last value.
// A file that can't be opened gives an empty map, and the callers' defaults then apply.
std::map<std::string, std::string> readScenario(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct scenario {
  std::map<std::string, std::string> v;
  std::string text(const std::string& k, const std::string& def) const {
    auto it = v.find(k);
    return it == v.end() ? def : it->second;
  }
  // The default applies only to a missing key. A value that doesn't start with a number reads as
  // 0.
  long num(const std::string& k, long def) const {
    auto it = v.find(k);
    return it == v.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

// main fills this by position, so the order here must match its list of XInternAtom calls.
struct atoms {
  Atom protocols, deleteWindow, ping, pid, name, utf8, type, typeSplash, typeNormal, motif;
};

// Sets the UTF-8 title of newer window managers and the older WM_NAME, so that a reader of either
// property finds it. Format 8 makes the length a count of bytes.
void setTitle(Display* d, const atoms& a, Window w, const std::string& title) {
  XChangeProperty(d, w, a.name, a.utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XStoreName(d, w, title.c_str());
}

// A top-level window as the viewer's toolkit would make it.
Window makeWindow(Display* d, const atoms& a, const std::string& cls, const std::string& title, bool frame,
                  bool splash, bool enabled, Window owner) {
  const int screen = DefaultScreen(d);
  const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 10, 10, splash ? 300 : 640, splash ? 200 : 480, 0,
                                       BlackPixel(d, screen), WhitePixel(d, screen));
  XClassHint hint{};
  // XClassHint wants writable char pointers, hence the local strings; they have to live until
  // XSetClassHint has run.
  std::string instance = "sun-awt-X11-XFramePeer";
  hint.res_name = instance.data();
  std::string klass = cls;
  hint.res_class = klass.data();
  XSetClassHint(d, w, &hint);
  setTitle(d, a, w, title);
  // Announcing these makes the window manager send a message for a close or a ping. Without the
  // delete protocol it would typically cut the client's connection instead, and no close request
  // could be logged.
  Atom protocols[] = {a.deleteWindow, a.ping};
  XSetWMProtocols(d, w, protocols, 2);
  // Xlib reads format 32 data as an array of long, even where long has 64 bits, so the process id
  // and the type atom are widened first.
  const long pid = ::getpid();
  XChangeProperty(d, w, a.pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  const long type = splash ? static_cast<long>(a.typeSplash) : static_cast<long>(a.typeNormal);
  XChangeProperty(d, w, a.type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  if (!frame || splash) {
    // The 2 marks the decorations field, the third value, as set.
    const long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    XChangeProperty(d, w, a.motif, a.motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
    XSizeHints size{};
    size.flags = PMinSize | PMaxSize;
    // Equal minimum and maximum sizes make the window a fixed size.
    size.min_width = size.max_width = splash ? 300 : 640;
    size.min_height = size.max_height = splash ? 200 : 480;
    XSetWMNormalHints(d, w, &size);
  }
  XWMHints wm{};
  wm.flags = InputHint;
  // A false input hint tells the window manager that the window doesn't want the keyboard focus.
  wm.input = enabled ? True : False;
  XSetWMHints(d, w, &wm);
  // The transient hint is what makes a window count as owned.
  if (owner != None) XSetTransientForHint(d, w, owner);
  XSelectInput(d, w, StructureNotifyMask);
  return w;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  std::error_code ec;
  // Asks the kernel for the running image, whatever argv[0] says. A link would resolve to its
  // target, so the home is found only if the program was copied into it.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Three steps up: from <home>/jre_x64/bin/javaw.exe to bin, to jre_x64, to the home.
  const fs::path home = self.parent_path().parent_path().parent_path();
  const scenario sc{readScenario(home / "kestrova-fake-viewer.scenario")};

  {
    // Appending keeps the runs of earlier starts. The enclosing block closes this stream before
    // children are forked and before later lines are appended through other streams.
    std::ofstream log(home / "kestrova-fake-viewer.log", std::ios::app);
    log << "start=" << ::getpid() << "\n";
    for (int i = 0; i < argc; ++i) log << "arg=" << argv[i] << "\n";
    log << "cwd=" << kestrova::core::Utf8Of(fs::current_path(ec)) << "\n";
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.starts_with("altimagepath*")) {
        // 13 is the length of "altimagepath*", so the rest is the path. The copy lets the bytes be
        // read later even if the list itself is gone by then.
        const std::string bytes = readAll(kestrova::core::PathFromUtf8(arg.substr(13)));
        std::ofstream copy(home / "kestrova-fake-viewer.image-list", std::ios::binary | std::ios::trunc);
        copy << bytes;
      }
    }
  }

  // Children the viewer's runtime might start; they outlive nothing but the tree's end.
  for (long i = 0; i < sc.num("children", 0); ++i) {
    // execl returns only when it fails; _exit then ends the child without running the exit
    // handlers or flushing the buffers it inherited.
    if (::fork() == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The scenario's times all count from here, after the log is written and the children are
  // started.
  const auto start = Clock::now();
  const auto at = [&](const char* key) -> std::optional<Clock::time_point> {
    const long ms = sc.num(key, -1);
    // A missing or negative value means the event never comes, while 0 means at once.
    if (ms < 0) return std::nullopt;
    return start + std::chrono::milliseconds(ms);
  };
  const auto exitAt = at("exit_after_ms");
  const int exitCode = static_cast<int>(sc.num("exit_code", 0));
  // With neither a window nor an exit time there is nothing left to do, so this waits without
  // needing a display. pause returns after a handled signal, hence the loop. With an exit time,
  // the main loop below does the waiting.
  if (sc.num("no_window", 0) != 0 && !exitAt) {
    for (;;) ::pause();
  }

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "fake viewer: no display\n");
    return 3;
  }
  atoms a{XInternAtom(d, "WM_PROTOCOLS", False),
          XInternAtom(d, "WM_DELETE_WINDOW", False),
          XInternAtom(d, "_NET_WM_PING", False),
          XInternAtom(d, "_NET_WM_PID", False),
          XInternAtom(d, "_NET_WM_NAME", False),
          XInternAtom(d, "UTF8_STRING", False),
          XInternAtom(d, "_NET_WM_WINDOW_TYPE", False),
          XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False),
          XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False),
          XInternAtom(d, "_MOTIF_WM_HINTS", False)};

  const std::string title = sc.text("title", "Planmeca Romexis Viewer 6.4.7");
  const std::string cls = sc.text("class", "SunAwtFrame");
  const bool hung = sc.num("hung", 0) != 0;
  const bool refuseClose = sc.num("refuse_close", 0) != 0;
  const bool frame = sc.num("frame", 1) != 0;
  const bool enabled = sc.num("disabled", 0) == 0;
  const bool ownedOnly = sc.num("owned_only", 0) != 0;
  const bool noWindow = sc.num("no_window", 0) != 0;
  const auto delay = start + std::chrono::milliseconds(sc.num("delay_ms", 0));
  const long splashMs = sc.num("splash_ms", -1);

  Window splash = None, main = None, leader = None;
  bool mainShown = false;
  // Stays set after the splash is gone, because the main window's condition still compares against
  // it.
  std::optional<Clock::time_point> splashEnd;
  if (!noWindow && splashMs >= 0) {
    splash = makeWindow(d, a, cls, title, true, true, true, None);
    XMapWindow(d, splash);
    splashEnd = start + std::chrono::milliseconds(splashMs);
  }
  XFlush(d);

  for (;;) {
    const auto now = Clock::now();
    // Checked once a round, so the exit can come about one poll interval late. Only this exit uses
    // exit_code.
    if (exitAt && now >= *exitAt) {
      XCloseDisplay(d);
      return exitCode;
    }
    if (splash != None && splashEnd && now >= *splashEnd) {
      XDestroyWindow(d, splash);
      splash = None;
    }
    // The main window waits for both its delay and the end of the splash. With delay_ms=500 and
    // splash_ms=2000 it appears at about 2000 ms, with 3000 and 2000 at about 3000 ms. Both count
    // from the start, so they don't add up.
    if (!noWindow && !mainShown && now >= delay && (!splashEnd || now >= *splashEnd)) {
      // In this case the scenario's frame and disabled values are not used: both windows are
      // framed and enabled.
      if (ownedOnly) {
        leader = makeWindow(d, a, cls, title, true, false, true, None);  // never shown
        main = makeWindow(d, a, cls, title, true, false, true, leader);
      } else {
        main = makeWindow(d, a, cls, title, frame, false, enabled, None);
      }
      XMapWindow(d, main);
      mainShown = true;
      std::ofstream(home / "kestrova-fake-viewer.log", std::ios::app) << "window=" << main << "\n";
    }
    XFlush(d);
    // Empties the queue before polling: poll watches only the socket and would not wake for events
    // Xlib has already read into memory.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != ClientMessage || ev.xclient.message_type != a.protocols) continue;
      const auto what = static_cast<Atom>(ev.xclient.data.l[0]);
      if (what == a.ping && !hung) {
        // The answer to a ping is the same message with its window changed to the root, sent to
        // the root. Leaving it out is how a hung viewer shows itself to the window manager.
        XEvent reply = ev;
        reply.xclient.window = DefaultRootWindow(d);
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &reply);
        XFlush(d);
      } else if (what == a.deleteWindow) {
        // Logged before the refusal is considered, so a refused request is recorded too.
        std::ofstream(home / "kestrova-fake-viewer.log", std::ios::app) << "close-request\n";
        if (!refuseClose) {
          // An accepted close ends with 0, whatever exit_code says.
          XCloseDisplay(d);
          return 0;
        }
      }
    }
    // Waits for events, but for 20 ms at most, so that the timed steps above are checked again on
    // a quiet connection.
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&pfd, 1, 20);
  }
}

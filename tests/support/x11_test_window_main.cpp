// kestrova-x11-test-window [--class C] [--instance I] [--title T] [--ignore-close] [--hidden]
//                          [--transient] [--sibling-class C]
// A plain X11 top-level window for the window tests: it sets WM_CLASS, the title and
// _NET_WM_PID, takes WM_DELETE_WINDOW, and either obeys the close request (exit 0) or ignores it.
// It writes "ready <window id>" (and "transient <id>" for an owned second window) to standard
// output once mapped, "close-ignored" for each ignored request and "message <name> <a> <b>" for
// any other client message. --sibling-class first maps a second unowned window with the same
// title and that class ("sibling <id>" is written before "ready").

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/init.h"

namespace {

void setTexts(Display* d, Window w, const std::string& cls, const std::string& instance, const std::string& title) {
  XClassHint hint;
  hint.res_name = const_cast<char*>(instance.c_str());
  hint.res_class = const_cast<char*>(cls.c_str());
  XSetClassHint(d, w, &hint);
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &del, 1);
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  std::string cls = "KestrovaTest", instance = "kestrova-test", title = "Kestrova test window";
  std::string siblingClass;
  bool ignoreClose = false, hidden = false, transient = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--class") cls = next();
    else if (a == "--instance") instance = next();
    else if (a == "--title") title = next();
    else if (a == "--ignore-close") ignoreClose = true;
    else if (a == "--hidden") hidden = true;
    else if (a == "--transient") transient = true;
    else if (a == "--sibling-class") siblingClass = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  Window sibling = None;
  if (!siblingClass.empty()) {
    sibling = XCreateSimpleWindow(d, root, 20, 20, 320, 200, 0, 0, 0xDDDDDD);
    setTexts(d, sibling, siblingClass, instance, title);
    XSelectInput(d, sibling, StructureNotifyMask);
    if (!hidden) {
      XMapWindow(d, sibling);
      // Mapped, and so listed by the window manager, before the main one.
      XEvent ev;
      do XWindowEvent(d, sibling, StructureNotifyMask, &ev);
      while (ev.type != MapNotify);
    }
    std::printf("sibling %lu\n", sibling);
    std::fflush(stdout);
  }
  Window w = XCreateSimpleWindow(d, root, 10, 10, 320, 200, 0, 0, 0xFFFFFF);
  setTexts(d, w, cls, instance, title);
  XSelectInput(d, w, StructureNotifyMask);
  Window owned = None;
  if (transient) {
    owned = XCreateSimpleWindow(d, root, 40, 40, 160, 100, 0, 0, 0xEEEEEE);
    setTexts(d, owned, cls, instance, title + " (dialog)");
    XSetTransientForHint(d, owned, w);
  }
  if (hidden) {
    XSync(d, False);
    std::printf("ready %lu\n", w);
    std::fflush(stdout);
  } else {
    XMapWindow(d, w);
    if (owned != None) XMapWindow(d, owned);
  }
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify && ev.xmap.window == w) {
      if (owned != None) std::printf("transient %lu\n", owned);
      std::printf("ready %lu\n", w);
      std::fflush(stdout);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
               static_cast<Atom>(ev.xclient.data.l[0]) == del) {
      if (!ignoreClose) {
        XCloseDisplay(d);
        return 0;
      }
      std::printf("close-ignored\n");
      std::fflush(stdout);
    } else if (ev.type == ClientMessage) {
      char* name = XGetAtomName(d, ev.xclient.message_type);
      std::printf("message %s %ld %ld\n", name ? name : "?", ev.xclient.data.l[0], ev.xclient.data.l[1]);
      std::fflush(stdout);
      XFree(name);
    }
  }
}

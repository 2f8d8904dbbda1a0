// Asks an X11 window to close from another process, as a window manager or a user would:
//   kestrova-x-close WINDOW-ID          WM_DELETE_WINDOW straight to the window
//   kestrova-x-close WINDOW-ID --net    _NET_CLOSE_WINDOW through the window manager
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/init.h"

int main(int argc, char** argv) {
  kestrova::platform::InitProcess();
  char* end = nullptr;
  const Window window = argc >= 2 ? std::strtoul(argv[1], &end, 0) : 0;
  const bool net = argc == 3 && std::strcmp(argv[2], "--net") == 0;
  if (argc < 2 || argc > 3 || end == argv[1] || *end != '\0' || (argc == 3 && !net)) {
    std::fprintf(stderr, "usage: kestrova-x-close WINDOW-ID [--net]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.format = 32;
  if (net) {
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a pager or taskbar asks
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

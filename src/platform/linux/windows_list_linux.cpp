/*
 * Finds, describes and steers top-level X11 windows, and passes marks and named messages between
 * processes through window properties and client messages. Each public function first takes the
 * shared connection through lockDisplay, which also clears lastError, and keeps the lock until it
 * returns. The helpers in the unnamed namespace expect that lock to be held and do not take it
 * themselves. X errors arrive asynchronously, so functions that send or change something call
 * XSync and then read lastError to learn whether the window was still there.
 */
#include "platform/windows_list.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's Status macro would take the place of ours.
#undef Status

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>

namespace kestrova::platform {

namespace {

// One connection of our own, separate from GDK's, used under its lock from any thread (libX11
// 1.8 initialises its thread support by itself).
struct xConnection {
  // Not recursive: a public function that calls another one while holding it would deadlock.
  std::mutex mu;
  Display* display = nullptr;
  // Set before the first attempt to connect, so a process without a display tries once and then
  // fails at once on later calls.
  bool tried = false;
  Atom clientList = 0, wmPid = 0, netWmName = 0, utf8 = 0, wmState = 0, netWmState = 0, stateHidden = 0,
       stateMaxV = 0, stateMaxH = 0, stateFull = 0, wmProtocols = 0, wmDelete = 0, activeWindow = 0,
       supported = 0;
};

xConnection& conn() {
  static xConnection c;
  return c;
}

XErrorHandler previousHandler = nullptr;
// Windows come and go between two requests; an error on our connection is remembered and the
// window passed over. Errors of other connections (GDK's) go to the handler that was there
// before. When GDK installs its handler after ours, it ignores errors of connections it did not
// open, which suits us too.
int lastError = 0;
// Xlib's default handler ends the process, so returning 0 here is what lets a request to a
// vanished window fail quietly. The handler must not send requests itself; it only notes the code.
int onXError(Display* d, XErrorEvent* e) {
  if (d == conn().display) {
    lastError = e->error_code;
    return 0;
  }
  return previousHandler ? previousHandler(d, e) : 0;
}

// The connection, locked; fails without a display.
Result<std::unique_lock<std::mutex>> lockDisplay() {
  auto& c = conn();
  // The lock is handed to the caller inside the result, so the connection stays reserved for the
  // caller's whole sequence of requests, not just for this function.
  std::unique_lock lock(c.mu);
  if (c.display == nullptr && !c.tried) {
    c.tried = true;
    c.display = XOpenDisplay(nullptr);
    if (c.display != nullptr) {
      // The handler is process-wide, and the one it replaces is kept for onXError to forward to.
      // It goes in after display is set, because onXError tells our errors from others by
      // comparing with that field.
      previousHandler = XSetErrorHandler(onXError);
      // False makes the server create a name it does not know yet, so the atoms are usable even
      // when no window manager has registered them.
      auto atom = [&](const char* name) { return XInternAtom(c.display, name, False); };
      c.clientList = atom("_NET_CLIENT_LIST");
      c.wmPid = atom("_NET_WM_PID");
      c.netWmName = atom("_NET_WM_NAME");
      c.utf8 = atom("UTF8_STRING");
      c.wmState = atom("WM_STATE");
      c.netWmState = atom("_NET_WM_STATE");
      c.stateHidden = atom("_NET_WM_STATE_HIDDEN");
      c.stateMaxV = atom("_NET_WM_STATE_MAXIMIZED_VERT");
      c.stateMaxH = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
      c.stateFull = atom("_NET_WM_STATE_FULLSCREEN");
      c.wmProtocols = atom("WM_PROTOCOLS");
      c.wmDelete = atom("WM_DELETE_WINDOW");
      c.activeWindow = atom("_NET_ACTIVE_WINDOW");
      c.supported = atom("_NET_SUPPORTED");
    }
  }
  if (c.display == nullptr) return Fail(Error(std::string(kNoDisplayText)));
  // An error left by an earlier call would otherwise be blamed on this one. From here on, a
  // nonzero value means that some request made under this lock has failed.
  lastError = 0;
  return lock;
}

struct xFree {
  void operator()(void* p) const noexcept {
    if (p) XFree(p);
  }
};

// A property as raw items: format-32 items come back from Xlib as longs.
struct property {
  Atom type = None;
  int format = 0;
  // The format decides which member is filled: 32 fills items, 8 fills bytes, and 16 leaves both
  // empty. Callers therefore test items for emptiness instead of trusting that the property has
  // the expected shape.
  std::vector<unsigned long> items;
  std::string bytes;
};

// Gives nothing both when the request fails and when the property is absent; a caller that must
// tell the two apart looks at lastError. maxItems counts 32-bit units whatever the format, so the
// default of 4096 allows 4096 atoms or 16384 bytes of text. Longer values are cut there.
std::optional<property> getProperty(Display* d, Window w, Atom name, long maxItems = 4096) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, w, name, 0, maxItems, False, AnyPropertyType, &type, &format, &count, &after, &raw) !=
      Success) {
    return std::nullopt;
  }
  // Takes ownership before the type check, so the early return also frees what Xlib allocated.
  std::unique_ptr<unsigned char, xFree> data(raw);
  if (type == None) return std::nullopt;
  property p;
  p.type = type;
  p.format = format;
  if (format == 32) {
    const auto* v = reinterpret_cast<const unsigned long*>(raw);
    // count is in items, not bytes, and each item takes a full long in memory, which is 8 bytes on
    // 64-bit Linux.
    p.items.assign(v, v + count);
  } else if (format == 8 && raw) {
    p.bytes.assign(reinterpret_cast<const char*>(raw), count);
  }
  return p;
}

// The id is what the client wrote on its own window, so a window without the property has no known
// process.
std::optional<std::uint32_t> windowPid(Display* d, Window w) {
  auto p = getProperty(d, w, conn().wmPid, 1);
  if (!p || p->items.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(p->items[0]);
}

// Collects a window's state from separate requests, between which the window may disappear. Only
// the first request decides whether there is a result; a later failure leaves that field at its
// default. A caller that needs a complete picture must also check lastError, as WindowState does.
std::optional<WindowInfo> describe(Display* d, Window w) {
  auto& c = conn();
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, w, &attrs) == 0) return std::nullopt;
  WindowInfo info;
  info.handle = w;
  info.pid = windowPid(d, w).value_or(0);
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) != 0) {
    if (hint.res_name) info.instanceName = hint.res_name;
    if (hint.res_class) info.className = hint.res_class;
    // Xlib allocates the two strings separately, so each is freed by itself after copying.
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  // The UTF-8 title is preferred, and the older WM_NAME is read only when that one is missing or
  // has another type.
  if (auto name = getProperty(d, w, c.netWmName); name && name->type == c.utf8) {
    info.title = name->bytes;
  } else if (auto old = getProperty(d, w, XA_WM_NAME); old && old->format == 8) {
    info.title = old->bytes;
  }
  Window owner = None;
  // A window that names itself as its owner counts as unowned, so following owners does not loop
  // on it.
  if (XGetTransientForHint(d, w, &owner) != 0 && owner != None && owner != w) info.owner = owner;
  // WM_STATE is the window manager's word: Normal (1) or Iconic (3) is shown, Withdrawn is not.
  // Without a window manager, the map state says it.
  if (auto st = getProperty(d, w, c.wmState, 2); st && !st->items.empty()) {
    info.visible = st->items[0] == NormalState || st->items[0] == IconicState;
    info.minimized = st->items[0] == IconicState;
  } else {
    info.visible = attrs.map_state != IsUnmapped;
  }
  // This runs after WM_STATE and can only add to it: the hidden state marks a window as minimized
  // even if WM_STATE said Normal.
  if (auto st = getProperty(d, w, c.netWmState); st) {
    bool v = false, h = false;
    for (auto a : st->items) {
      if (a == c.stateHidden) info.minimized = true;
      if (a == c.stateMaxV) v = true;
      if (a == c.stateMaxH) h = true;
      if (a == c.stateFull) info.fullScreen = true;
    }
    // The two directions are separate states, so a window stretched only vertically does not count
    // as maximized.
    info.maximized = v && h;
  }
  Atom* protocols = nullptr;
  int n = 0;
  if (XGetWMProtocols(d, w, &protocols, &n) != 0) {
    // A window that does not list WM_DELETE_WINDOW has not agreed to be asked to close, and
    // RequestClose turns it down on this flag.
    info.closable = std::find(protocols, protocols + n, c.wmDelete) != protocols + n;
    XFree(protocols);
  }
  return info;
}

std::vector<Window> childrenOf(Display* d, Window w) {
  Window rootRet = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &rootRet, &parent, &children, &n) == 0) return out;
  out.assign(children, children + n);
  XFree(children);
  return out;
}

// The managed windows (the window manager's client list), the direct children of the root that
// carry a process id, and those inside the root's other children: windows never shown or hidden
// again are not managed but still are the process's windows, and a window just shown may already
// sit in the manager's frame before the manager lists it.
std::vector<Window> candidates(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<Window> out;
  // The sources overlap, since a managed window may also be a child of the root or of a frame. The
  // set keeps each window once, while the vector keeps the order of discovery, with managed
  // windows first.
  std::set<Window> seen;
  if (auto list = getProperty(d, root, conn().clientList, 1 << 16)) {
    for (auto w : list->items) {
      if (seen.insert(w).second) out.push_back(w);
    }
  }
  // True means the window is settled, either taken, already known or of no interest; false means
  // it carries no process id and may be a frame worth looking into. Menus and tooltips usually set
  // override_redirect and are passed over together with their children.
  const auto take = [&](Window w) {
    if (seen.count(w)) return true;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) == 0 || a.override_redirect || a.c_class != InputOutput) return true;
    if (!windowPid(d, w)) return false;
    seen.insert(w);
    out.push_back(w);
    return true;
  };
  for (const Window top : childrenOf(d, root)) {
    if (take(top)) continue;
    // The search goes one level below the root's children and no deeper, so the result for inner
    // windows is not needed.
    for (const Window inner : childrenOf(d, top)) take(inner);
  }
  return out;
}

std::vector<WindowInfo> windowsOf(Display* d, std::uint32_t pid) {
  std::vector<WindowInfo> out;
  for (Window w : candidates(d)) {
    // An empty optional never equals a number, so windows without a process id are dropped here,
    // even for pid 0.
    if (windowPid(d, w) != pid) continue;
    if (auto info = describe(d, w)) out.push_back(std::move(*info));
  }
  return out;
}

// Window managers listen on the root window with these two masks, so the request goes there and
// names its target inside the event. Success means the request was sent, not that the manager has
// obeyed.
Status sendToRoot(Display* d, Window w, Atom type, std::array<long, 5> data) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
  if (XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev) == 0) {
    return Fail(Error(std::string(kWindowGoneText)));
  }
  // Waits until the server has handled the requests, so that their errors have reached onXError
  // before lastError is read.
  XSync(d, False);
  if (lastError != 0) return Fail(Error(std::string(kWindowGoneText)));
  return Ok();
}

// A window manager announces its features in this root property; its presence is enough, so one
// item is read and its value ignored.
bool hasWindowManager(Display* d) { return getProperty(d, DefaultRootWindow(d), conn().supported, 1).has_value(); }

}  // namespace

Result<std::vector<WindowInfo>> ProcessWindows(std::uint32_t pid) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  return windowsOf(conn().display, pid);
}

Result<WindowInfo> WindowState(WindowHandle window) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  auto info = describe(conn().display, static_cast<::Window>(window));
  // describe can succeed although the window vanished halfway, so a recorded error also rejects
  // the half-filled result.
  if (!info || lastError != 0) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  return *info;
}

// Asks politely through WM_PROTOCOLS, so the application may still prompt the user or stay open.
// Success means the message was sent, not that the window closed.
Status RequestClose(WindowHandle window) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  auto& c = conn();
  Display* d = c.display;
  auto info = describe(d, static_cast<::Window>(window));
  if (!info) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  if (!info->closable) return Fail(Error(std::string(kWindowRefusesCloseText)));
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<::Window>(window);
  ev.xclient.message_type = c.wmProtocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(c.wmDelete);
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // with no need for that client to have selected it.
  if (XSendEvent(d, static_cast<::Window>(window), False, NoEventMask, &ev) == 0) {
    return Fail(Error(std::string(kWindowGoneText)));
  }
  XSync(d, False);
  if (lastError != 0) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  return Ok();
}

Status FocusWindow(WindowHandle window) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  auto& c = conn();
  Display* d = c.display;
  const auto w = static_cast<::Window>(window);
  if (!describe(d, w)) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  if (hasWindowManager(d)) {
    // Source 2 (a pager) asks for the change on the user's behalf, which window managers obey
    // despite their focus-stealing prevention; activation also restores a minimized window.
    return sendToRoot(d, w, c.activeWindow, {2, CurrentTime, 0, 0, 0});
  }
  // Without a manager nobody would answer a request, so the window is mapped, raised and focused
  // directly. The server refuses focus for a window that is not viewable, which then shows in
  // lastError.
  XMapRaised(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  if (lastError != 0) return Fail(Error(std::string(kWindowGoneText)));
  return Ok();
}

Status MaximizeWindow(WindowHandle window, bool maximize) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  auto& c = conn();
  // The fields are the action (1 adds, 0 removes), the two states to change together, and source 2
  // as in FocusWindow. Maximizing thus sends 1, vertical, horizontal, 2, 0.
  return sendToRoot(c.display, static_cast<::Window>(window), c.netWmState,
                    {maximize ? 1 : 0, static_cast<long>(c.stateMaxV), static_cast<long>(c.stateMaxH), 2, 0});
}

Result<WindowHandle> ActiveWindow() {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  auto p = getProperty(conn().display, DefaultRootWindow(conn().display), conn().activeWindow, 1);
  // No property, as without a window manager, is reported as handle 0 and not as an error, so
  // callers can treat it as no active window.
  if (!p || p->items.empty()) return WindowHandle{0};
  return static_cast<WindowHandle>(p->items[0]);
}

Status SetWindowMark(WindowHandle window, std::string_view name, std::uint32_t value) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  Display* d = conn().display;
  const Atom atom = XInternAtom(d, std::string(name).c_str(), False);
  // Format 32 makes Xlib read a long, so the 32-bit value is widened first; passing its own
  // address would read beyond it on 64-bit systems.
  const unsigned long v = value;
  XChangeProperty(d, static_cast<::Window>(window), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&v), 1);
  XSync(d, False);
  if (lastError != 0) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  return Ok();
}

Result<std::optional<std::uint32_t>> WindowMark(WindowHandle window, std::string_view name) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  Display* d = conn().display;
  const Atom atom = XInternAtom(d, std::string(name).c_str(), False);
  auto p = getProperty(d, static_cast<::Window>(window), atom, 1);
  // Must come before the test of p, because getProperty returns nothing both for a vanished window
  // and for a missing mark. The first is an error, the second a normal empty answer.
  if (lastError != 0) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  if (!p || p->type != XA_CARDINAL || p->items.empty()) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(p->items[0]));
}

// Atoms are shared by all clients of one X server, so two processes that ask for the same name get
// the same number. HandleOnlineFocus relies on this to recognise its message.
Result<std::uint64_t> MessageNumber(std::string_view name) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  return static_cast<std::uint64_t>(XInternAtom(conn().display, std::string(name).c_str(), False));
}

// The name travels as the message type and the two numbers as the first data fields. Success does
// not show that the receiver has acted on it.
Status PostWindowMessage(WindowHandle window, std::string_view name, long first, long second) {
  auto lock = lockDisplay();
  if (!lock) return Fail(lock.error());
  Display* d = conn().display;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<::Window>(window);
  ev.xclient.message_type = XInternAtom(d, std::string(name).c_str(), False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = first;
  ev.xclient.data.l[1] = second;
  if (XSendEvent(d, static_cast<::Window>(window), False, NoEventMask, &ev) == 0) {
    return Fail(Error(std::string(kWindowGoneText)));
  }
  XSync(d, False);
  if (lastError != 0) return Fail(Error(std::string(kWindowGoneText), ErrorKind::NotFound));
  return Ok();
}

}  // namespace kestrova::platform

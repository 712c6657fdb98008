/*
 * Looks at and acts on an X display from outside the programs on it. XWindows holds one
 * connection, opened by either open(), and each query walks the window tree from the root, picking
 * windows by their _NET_WM_PID property and their attributes. window_of, menu_of and embedded_of
 * call XSync first, so windows the process has just made are seen. XEmbedTray and XServer spawn
 * trayer and Xvfb as children and wait, bounded, until each is usable; their stop() ends the
 * child, and their destructors call it. click moves and clicks the real pointer through xdotool.
 */
#include "tests/desktop/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process.hpp"

// Handed to posix_spawnp, so both children inherit this process's environment, DISPLAY included.
extern char** environ;

namespace vlt::test {

XWindows::~XWindows() {
  if (display_) XCloseDisplay(display_);
}

bool XWindows::open() {
  // Windows of other clients come and go while they are looked at: a call on
  // one that is gone fails (and says so by its result) rather than ending the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // A second open() keeps the first connection. The error handler is process-wide, so it covers
  // every XWindows object.
  if (!display_) display_ = XOpenDisplay(nullptr);
  return display_ != nullptr;
}

// With format 32, Xlib hands each item back as a C long, so the value is read as a long. A missing
// property, or one with another format or length, yields nullopt.
std::optional<long> XWindows::pid_of(Window window) {
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// Pre-order: a window is visited before its children. A window that vanishes before XQueryTree is
// still visited, just without children. The root is visited at depth 0 with parent None.
void XWindows::walk(Window window, Window parent, int depth,
                    const std::function<void(Window, Window, int)>& visit) {
  visit(window, parent, depth);
  Window root = 0, own_parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, window, &root, &own_parent, &children, &count)) return;
  // The children are copied and the Xlib list freed before recursing, so no list is held across
  // the nested queries.
  std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  for (Window child : list) walk(child, window, depth + 1, visit);
}

// Depth 1 is a child of the root and depth 2 a child of a window manager's frame.
// Override-redirect windows, windows of 10 pixels or less either way and InputOnly windows are
// skipped.
Window XWindows::window_of(pid_t pid) {
  XSync(display_, False);
  Window found = 0;
  walk(DefaultRootWindow(display_), None, 0, [&](Window w, Window, int depth) {
    // A top-level window (a child of the root, or of a window manager's frame).
    if (depth == 0 || depth > 2 || pid_of(w) != pid) return;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a) || a.override_redirect || a.width <= 10 ||
        a.height <= 10 || a.c_class != InputOutput)
      return;
    // The first match stays unless a later one is viewable and the kept one is not. For example,
    // an unmapped window at depth 1 and then a mapped one at depth 2 give the second.
    if (!found || (a.map_state == IsViewable && !viewable(found))) found = w;
  });
  return found;
}

// Reads at most 8 atoms of _NET_WM_WINDOW_TYPE. It is true if any of them is the popup or dropdown
// menu type.
bool XWindows::is_menu(Window window) {
  const Atom type_atom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  const Atom dropdown = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool menu = false;
  if (XGetWindowProperty(display_, window, type_atom, 0, 8, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (atoms[i] == popup || atoms[i] == dropdown) menu = true;
  }
  if (data) XFree(data);
  return menu;
}

Window XWindows::menu_of(pid_t pid) {
  XSync(display_, False);
  Window found = 0;
  walk(DefaultRootWindow(display_), None, 0, [&](Window w, Window, int depth) {
    // Only depth 1: override-redirect windows are not framed, so they sit directly under the root.
    // When several match, the last one visited wins.
    if (depth != 1 || pid_of(w) != pid) return;
    XWindowAttributes a{};
    // A tooltip over the icon is a popup too, but no menu.
    if (XGetWindowAttributes(display_, w, &a) && a.override_redirect && a.map_state == IsViewable &&
        a.width > 10 && a.height > 10 && is_menu(w))
      found = w;
  });
  return found;
}

std::optional<std::pair<std::string, std::string>> XWindows::wm_class(Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return std::nullopt;
  // A missing instance or class name becomes an empty string.
  std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return names;
}

bool XWindows::viewable(Window window) {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
}

void XWindows::close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // XFlush sends the event at once, since nothing here waits for a reply that would flush it.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

std::optional<ScreenRect> XWindows::rect(Window window) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, window, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The origin in root coordinates; the size comes from the attributes and leaves out the border.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return ScreenRect{x, y, a.width, a.height};
}

std::vector<ScreenRect> XWindows::embedded_of(pid_t pid) {
  XSync(display_, False);
  std::vector<ScreenRect> out;
  // Depth 2 or more makes parent a real window. A tray icon of the process reparented under
  // trayer's window is kept, because the parent's pid differs.
  walk(DefaultRootWindow(display_), None, 0, [&](Window w, Window parent, int depth) {
    // Below another client's top-level window, and shown there.
    if (depth < 2 || pid_of(w) != pid || !viewable(w)) return;
    if (pid_of(parent) == pid) return;  // inside its own window
    if (auto r = rect(w)) out.push_back(*r);
  });
  return out;
}

bool XWindows::tray_manager_present() {
  // The selection is named after the screen number, for example _NET_SYSTEM_TRAY_S0 for screen 0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
  return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != None;
}

// trayer's output goes to /dev/null. If the spawn fails, pid_ is 0 and running_ stays false.
// Otherwise the tray selection is polled every 20 ms for up to 30 s, and running_ keeps the last
// result.
XEmbedTray::XEmbedTray() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"trayer", "--edge",      "top",     "--align",
                        "right",  "--widthtype", "request", nullptr};
  if (posix_spawnp(&pid_, "trayer", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) return;
  XWindows x;
  if (!x.open()) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(running_ = x.tray_manager_present()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

XEmbedTray::~XEmbedTray() { stop(); }

void XEmbedTray::stop() {
  // SIGKILL gives trayer no chance to clean up, and waitpid reaps it. A second call does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
  running_ = false;
}

// For example, a rect {100, 50, 20, 40} with y_fraction 0.5 clicks at (110, 70). --sync waits
// until the pointer is there. Success is xdotool's exit code 0.
bool click(const ScreenRect& rect, int button, double y_fraction) {
  const int x = rect.x + rect.width / 2;
  const int y = rect.y + static_cast<int>(rect.height * y_fraction);
  return run_process("xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y),
                                 "click", std::to_string(button)})
             .exit_code == 0;
}

bool XWindows::open(const std::string& display_name) {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (!display_) display_ = XOpenDisplay(display_name.c_str());
  return display_ != nullptr;
}

XServer::XServer() {
  int ready[2];
  // If the pipe cannot be made, display_ stays empty and no server is started.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The write end becomes descriptor 3 in the child; dup2 clears O_CLOEXEC on the copy, so it
  // survives the exec.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // It picks a free display number and writes it to descriptor 3 once it
  // takes connections.
  const char* argv[] = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                        "-screen", "0",          "1280x800x24", nullptr};
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    pid_ = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // End-of-file, a read error or the newline ends the number. For example, "1\n" gives display_
    // ":1".
    if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(ready[0]);
  // A server that started but gave no number in 60 s keeps pid_, so stop() still ends it.
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() { stop(); }

void XServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Bounded: one that does not end at SIGTERM is killed.
  wait_child_within(pid_, std::chrono::seconds(60));
  pid_ = 0;
}

}  // namespace vlt::test

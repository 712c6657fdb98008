#pragma once
// The X server as the desktop tests see it from outside the launcher: its
// windows by process, their state, a window manager's close request, the
// system tray's embedded icons and a real pointer click (xdotool).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlt::test {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class XWindows {
 public:
  XWindows() = default;
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // Connects to $DISPLAY.
  bool open();
  // Connects to the named display (":N").
  bool open(const std::string& display_name);
  // The process's top-level window that a window manager would manage (not a
  // popup), preferring a viewable one; 0 when there is none.
  Window window_of(pid_t pid);
  // The process's viewable menu (not a tooltip), 0 when none.
  Window menu_of(pid_t pid);
  // The window's WM_CLASS: its instance and class names.
  std::optional<std::pair<std::string, std::string>> wm_class(Window window);
  bool viewable(Window window);
  // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
  void close(Window window);
  // The process's windows embedded below another client's window (the icons
  // an XEmbed tray holds), on the screen.
  std::vector<ScreenRect> embedded_of(pid_t pid);
  std::optional<ScreenRect> rect(Window window);
  // Whether a tray manager owns the screen's tray selection.
  bool tray_manager_present();

 private:
  std::optional<long> pid_of(Window window);
  bool is_menu(Window window);
  // Visits `window` and every window below it with its parent and depth.
  void walk(Window window, Window parent, int depth,
            const std::function<void(Window, Window, int)>& visit);

  Display* display_ = nullptr;
};

// An old-style system tray (XEmbed, no status-notifier watcher) on the
// display, as some desktop panels still offer: trayer, started with the
// object and ended with it (or by stop(), as a panel that crashes).
class XEmbedTray {
 public:
  XEmbedTray();
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;
  // Whether it owns the display's tray selection (waited for, bounded).
  bool running() const { return running_; }
  void stop();

 private:
  pid_t pid_ = 0;
  bool running_ = false;
};

// An X server of the test's own (Xvfb on a free display number), that a test
// can end under the programs on it. Ended with the object.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", empty when it did not start.
  const std::string& display() const { return display_; }
  // Ends the server (SIGTERM, as a session's end does) and waits for it.
  void stop();

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// A real click of `button` at the middle of `rect`, through xdotool.
bool click(const ScreenRect& rect, int button = 1, double y_fraction = 0.5);

}  // namespace vlt::test

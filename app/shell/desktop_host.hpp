#pragma once
// The GTK forms of the desktop's hosts: the main window, the shell port
// (exit, window active, folder dialog), the tray through
// libayatana-appindicator and notifications through libnotify.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/desktop/main_window.hpp"
#include "app/desktop/notify.hpp"
#include "app/desktop/tray.hpp"
#include "app/ports.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _AppIndicator AppIndicator;

namespace vlt::app::shell {

// The decoded default window icon, or nothing (the warning is logged).
struct WindowIcon {
  GdkPixbuf* pixbuf = nullptr;  // owned
  WindowIcon() = default;
  explicit WindowIcon(GdkPixbuf* p) : pixbuf(p) {}
  WindowIcon(WindowIcon&& other) noexcept;
  WindowIcon& operator=(WindowIcon&&) = delete;
  ~WindowIcon();
};
// Decodes PNG bytes; on failure logs the icon warning and returns no icon.
WindowIcon decode_window_icon(std::string_view png);
// The PNG compiled into the program.
std::string_view default_icon_png();

// Main thread only. Stays valid after the GTK window is destroyed (then
// exists() is false).
class GtkMainWindow final : public MainWindow {
 public:
  GtkMainWindow() = default;
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;
  // The window created from the configuration (once).
  void attach(GtkWindow* window);
  bool exists() const override;
  void show() override;
  void hide() override;
  void unminimize() override;
  void minimize() override;
  void focus() override;
  bool visible() const override;
  bool focused() const override;
  // Not shown at all (put away to the tray), as opposed to minimized.
  bool hidden() const;
  // The activation token of a hand-over, used by the next focus().
  void set_startup_id(const std::string& token);

 private:
  GtkWindow* window_ = nullptr;  // cleared by GTK when the window is destroyed
};

// The tray host left while the window was put away in it: the window comes
// back minimized (logged), so that it is never lost.
void bring_back_from_tray(GtkMainWindow& window);

// The shell port: an exit request quits the main loop with its code; the
// window question is asked on the main loop (waiting at most 2 s from other
// threads); the folder dialog runs on the main loop while the task waits; a
// launch is announced through the display's launch context (an X startup
// notification dated by the player's last press or key, or a Wayland
// activation token); on X the start is followed until the program's first
// window maps or the program ends, which ends the desktop's "starting" state,
// and a double click's second press does not keep that window behind.
class GtkShell final : public Shell {
 public:
  // `window` is reached only on the main thread; `quit` ends the main loop
  // with a code.
  GtkShell(std::shared_ptr<MainWindow> window, std::function<void(int)> quit);
  void request_exit(int code) override;
  bool main_window_active() override;
  std::optional<std::string> pick_folder(const std::filesystem::path& start) override;
  LaunchNotice announce_launch(const std::filesystem::path& program,
                               const std::string& name) override;

 private:
  std::shared_ptr<MainWindow> window_;
  std::function<void(int)> quit_;
};

// Whether the session shows tray icons: a status-notifier host (the watcher,
// org.kde.StatusNotifierWatcher on the session bus, is there and says a host
// is registered) or, where no watcher runs, an old-style XEmbed tray (a
// client owns the display's _NET_SYSTEM_TRAY_S<screen> selection). Asked once when made (main
// thread, bounded), then followed on the main loop through the bus's and the watcher's signals and
// the tray manager's announcement and end. Logs kNoTrayHostMessage the first time no host is found
// while an icon is wanted.
class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;
  bool present() const;
  // Whether the tray icon is wanted (the tray option); from any thread.
  void set_wanted(bool wanted);
  // Runs on the main loop each time the last host leaves. Main thread.
  void set_on_gone(std::function<void()> on_gone);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tray icon through libayatana-appindicator, or, where no status-notifier
// watcher runs, an XEmbed icon of our own in its place. The indicator's menu
// holds the items it is given; its secondary activation (the middle click;
// the status-notifier protocol gives the left click to the menu) opens the
// window like "Open launcher". Every call runs on the main loop. Made on the
// main thread.
class AyatanaTrayHost final : public TrayHost {
 public:
  // `on_item` gets the id of a chosen item; `icon_path` is a PNG file for the
  // indicator (empty: the indicator shows no image of its own).
  AyatanaTrayHost(std::function<void(std::string)> on_item, std::string icon_path);
  ~AyatanaTrayHost() override;
  bool has_icon(std::string_view id) override;
  void remove_icon(std::string_view id) override;
  std::expected<void, std::string> create_icon(const TrayIconSpec& icon) override;
  bool host_present() override;
  // See TrayHostWatch::set_on_gone.
  void set_on_host_gone(std::function<void()> on_gone);

 private:
  struct Icon;
  std::function<void(std::string)> on_item_;
  std::string icon_path_;
  std::mutex mutex_;  // guards icon_ for look-ups from any thread
  std::shared_ptr<Icon> icon_;
  TrayHostWatch host_;
};

// Notifications through libnotify, from any thread. The body is escaped when
// the notification server reads markup in it.
class LibnotifyNotifier final : public Notifier {
 public:
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override;

 private:
  std::mutex mutex_;  // libnotify's own state is not thread-safe
};

}  // namespace vlt::app::shell

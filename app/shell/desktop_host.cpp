#include "app/shell/desktop_host.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "app/desktop/app_config.hpp"
#include "app/shell/main_loop.hpp"
#include "core/log/log.hpp"

namespace vlt::embedded {
extern const std::string_view window_icon_png;
}

namespace vlt::app::shell {

std::string_view default_icon_png() { return embedded::window_icon_png; }

WindowIcon::WindowIcon(WindowIcon&& other) noexcept
    : pixbuf(std::exchange(other.pixbuf, nullptr)) {}

WindowIcon::~WindowIcon() {
  if (pixbuf) g_object_unref(pixbuf);
}

WindowIcon decode_window_icon(std::string_view png) {
  GError* error = nullptr;
  WindowIcon icon;
  if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error)) {
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
    // A loader is always closed, also after a failed write.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) icon.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  if (!icon.pixbuf)
    log::warn("vlt_launcher", "{}{}", kIconWarningPrefix,
              error ? error->message : "the image holds no picture");
  if (error) g_error_free(error);
  return icon;
}

// ---- main window ----

void GtkMainWindow::attach(GtkWindow* window) {
  window_ = window;
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

GtkMainWindow::~GtkMainWindow() {
  if (window_)
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

bool GtkMainWindow::exists() const { return window_ != nullptr; }
void GtkMainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }
void GtkMainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void GtkMainWindow::unminimize() { gtk_window_deiconify(window_); }
void GtkMainWindow::minimize() { gtk_window_iconify(window_); }
void GtkMainWindow::focus() { gtk_window_present(window_); }

bool GtkMainWindow::visible() const {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return !gdk || !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

bool GtkMainWindow::focused() const { return gtk_window_is_active(window_); }

bool GtkMainWindow::hidden() const {
  return window_ && !gtk_widget_get_visible(GTK_WIDGET(window_));
}

void bring_back_from_tray(GtkMainWindow& window) {
  if (!window.hidden()) return;
  // Minimized before it is shown, so that it appears in the task bar only.
  window.minimize();
  window.show();
  log::warn("vlt_launcher::tray", "{}", kTrayHostGoneMessage);
}

void GtkMainWindow::set_startup_id(const std::string& token) {
  // Lets the window take the foreground the second start was granted.
  if (window_ && !token.empty()) gtk_window_set_startup_id(window_, token.c_str());
}

// ---- shell port ----

GtkShell::GtkShell(std::shared_ptr<MainWindow> window, std::function<void(int)> quit)
    : window_(std::move(window)), quit_(std::move(quit)) {}

void GtkShell::request_exit(int code) {
  post_to_main([quit = quit_, code] { quit(code); });
}

bool GtkShell::main_window_active() {
  auto window = window_;
  return ask_main<bool>([window] { return app::main_window_active(*window); },
                        std::chrono::seconds(2))
      .value_or(false);
}

namespace {

// A start the desktop was told of, followed until the program's first window
// maps or the program ends: the desktop's "starting" state (a busy pointer,
// a spinning entry) then ends, also for a program that never ends it itself,
// instead of lasting until the desktop's own time-out. Main thread only.
struct Launch {
  std::shared_ptr<GdkAppLaunchContext> context;
  std::string id;
  guint32 dated = 0;  // the X time of the press or key the start was dated by
  std::uint32_t pid = 0;
};

// Whether X time `a` is after `b` (they wrap around).
bool time_after(guint32 a, guint32 b) { return a != b && static_cast<gint32>(a - b) > 0; }

class LaunchWatch {
 public:
  static LaunchWatch& get() {
    static LaunchWatch watch;
    return watch;
  }

  void follow(std::shared_ptr<Launch> launch) {
    if (!watching_ && !start()) return;
    launches_.push_back(std::move(launch));
  }

  // The program ended: a start that showed no window ends with it.
  void ended(const std::shared_ptr<Launch>& launch) {
    if (std::erase(launches_, launch) > 0) end(*launch);
  }

  static void end(const Launch& launch) {
    // Tells the desktop the start is over ("remove"), and ends GDK's own
    // wait for its time-out.
    g_app_launch_context_launch_failed(G_APP_LAUNCH_CONTEXT(launch.context.get()),
                                       launch.id.c_str());
  }

 private:
  bool start() {
    display_ = gdk_display_get_default();
    if (!display_ || !GDK_IS_X11_DISPLAY(display_)) return false;
    xdisplay_ = GDK_DISPLAY_XDISPLAY(display_);
    pid_atom_ = XInternAtom(xdisplay_, "_NET_WM_PID", False);
    startup_atom_ = XInternAtom(xdisplay_, "_NET_STARTUP_ID", False);
    utf8_atom_ = XInternAtom(xdisplay_, "UTF8_STRING", False);
    active_atom_ = XInternAtom(xdisplay_, "_NET_ACTIVE_WINDOW", False);
    // A new top-level window (or a window manager's frame around one) maps
    // as a child of the root window.
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &LaunchWatch::on_x_event, this);
    watching_ = true;
    return true;
  }

  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<LaunchWatch*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == MapNotify && !self->launches_.empty() &&
        event->xmap.event == DefaultRootWindow(self->xdisplay_))
      self->mapped(event->xmap.window);
    // Presses and keys come as input extension events (GenericEvent).
    if (!self->shown_.empty() && !self->check_queued_ &&
        (event->type == GenericEvent || event->type == ButtonPress || event->type == KeyPress)) {
      self->check_queued_ = true;
      g_idle_add(&LaunchWatch::check_shown, self);
    }
    return GDK_FILTER_CONTINUE;
  }

  void mapped(Window top) {
    gdk_x11_display_error_trap_push(display_);
    // The program's own window is the mapped one, or, under a window
    // manager, inside the frame it mapped.
    std::vector<Window> windows{top};
    for (std::size_t i = 0; i < windows.size() && i < 64; ++i) {
      Window root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(xdisplay_, windows[i], &root, &parent, &children, &count) && children) {
        if (windows.size() < 64) windows.insert(windows.end(), children, children + count);
        XFree(children);
      }
    }
    for (const Window window : windows) {
      const std::optional<std::uint32_t> pid = cardinal(window, pid_atom_);
      const std::string id = text(window, startup_atom_);
      const auto found = std::ranges::find_if(launches_, [&](const auto& launch) {
        return (pid && *pid == launch->pid) || (!id.empty() && id == launch->id);
      });
      if (found == launches_.end()) continue;
      const std::shared_ptr<Launch> launch = *found;
      launches_.erase(found);
      end(*launch);
      shown(launch, window);
      break;
    }
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // The start was dated by the player's press, so the window manager lets
  // the game's window in front unless the player used another window since.
  // The second press of a double click on Play comes after that date, in the
  // launcher: before the game's window maps, it keeps the game behind the
  // launcher; after, the window manager raises the launcher it was pressed
  // in. Either way the game's window is then asked for with that press's
  // time, as the player's request. A press or key in the launcher later than
  // a double click is the player's own use of it, and is left to rule.
  enum class Second { not_yet, now, too_late };
  Second second_press(const Launch& launch) const {
    if (!launch.dated) return Second::too_late;
    const guint32 last = gdk_x11_display_get_user_time(display_);
    if (!time_after(last, launch.dated)) return Second::not_yet;
    return last - launch.dated <= double_click_ms() ? Second::now : Second::too_late;
  }

  guint32 double_click_ms() const {
    gint ms = 400;
    if (GtkSettings* settings =
            gtk_settings_get_for_screen(gdk_display_get_default_screen(display_)))
      g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return static_cast<guint32>(std::max(ms, 0));
  }

  void shown(const std::shared_ptr<Launch>& launch, Window window) {
    switch (second_press(*launch)) {
      case Second::now:
        bring_forward(window);
        return;
      case Second::too_late:
        return;
      case Second::not_yet:
        break;
    }
    // The second press may still come, within the double-click time of the
    // first, which came before the map.
    shown_.push_back({launch, window});
    g_timeout_add(
        double_click_ms(),
        [](gpointer data) -> gboolean {
          auto* launch = static_cast<std::shared_ptr<Launch>*>(data);
          std::erase_if(get().shown_, [&](const Shown& s) { return s.launch == *launch; });
          delete launch;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Launch>(launch));
  }

  // After a press or key has been read (and the launcher's last use dated
  // by it).
  static gboolean check_shown(gpointer data) {
    auto* self = static_cast<LaunchWatch*>(data);
    self->check_queued_ = false;
    std::erase_if(self->shown_, [&](const Shown& s) {
      switch (self->second_press(*s.launch)) {
        case Second::now:
          self->bring_forward(s.window);
          return true;
        case Second::too_late:
          return true;
        case Second::not_yet:
          return false;
      }
      return true;
    });
    return G_SOURCE_REMOVE;
  }

  void bring_forward(Window window) {
    gdk_x11_display_error_trap_push(display_);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = active_atom_;
    request.xclient.format = 32;
    request.xclient.data.l[0] = 1;  // from an application
    request.xclient.data.l[1] = static_cast<long>(gdk_x11_display_get_user_time(display_));
    XSendEvent(xdisplay_, DefaultRootWindow(xdisplay_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(xdisplay_);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  std::optional<std::uint32_t> cardinal(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    std::optional<std::uint32_t> out;
    if (XGetWindowProperty(xdisplay_, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &value) == Success &&
        value && format == 32 && items == 1)
      out = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(value));
    if (value) XFree(value);
    return out;
  }

  std::string text(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    std::string out;
    if (XGetWindowProperty(xdisplay_, window, property, 0, 1024, False, utf8_atom_, &type, &format,
                           &items, &after, &value) == Success &&
        value && format == 8)
      out.assign(reinterpret_cast<const char*>(value), items);
    if (value) XFree(value);
    return out;
  }

  bool watching_ = false;
  GdkDisplay* display_ = nullptr;
  Display* xdisplay_ = nullptr;
  Atom pid_atom_ = None, startup_atom_ = None, utf8_atom_ = None, active_atom_ = None;
  std::vector<std::shared_ptr<Launch>> launches_;
  // Games whose window showed before the double click's second press could
  // come, each for the double-click time.
  struct Shown {
    std::shared_ptr<Launch> launch;
    Window window;
  };
  std::vector<Shown> shown_;
  bool check_queued_ = false;
};

}  // namespace

LaunchNotice GtkShell::announce_launch(const std::filesystem::path& program,
                                       const std::string& name) {
  // A token the launcher was itself started with belongs to that start: the
  // game gets its own, or none.
  LaunchNotice notice;
  notice.environment = {{"DESKTOP_STARTUP_ID", std::nullopt},
                        {"XDG_ACTIVATION_TOKEN", std::nullopt}};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return notice;
  GError* error = nullptr;
  // Only described, never run through it: quoted, so that any folder name
  // (a space, a quote) describes the one program.
  char* quoted = g_shell_quote(program.c_str());
  GAppInfo* info = g_app_info_create_from_commandline(
      quoted, name.c_str(), G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, &error);
  g_free(quoted);
  if (!info) {
    log::warn("vlt_launcher", "no startup notification for {}: {}", name,
              error ? error->message : "no application information");
    if (error) g_error_free(error);
    return notice;
  }
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  // The window manager lets the new window take the focus only when the
  // start is newer than the player's last use of another window: it is
  // dated by the press or key that asked for it.
  const bool x11 = GDK_IS_X11_DISPLAY(display);
  const guint32 dated = x11 ? gdk_x11_display_get_user_time(display) : 0;
  if (x11) gdk_app_launch_context_set_timestamp(context, dated);
  char* id =
      g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr);
  g_object_unref(info);
  if (!id) {
    g_object_unref(context);
    return notice;
  }
  notice.environment[0].second = id;
  if (GDK_IS_WAYLAND_DISPLAY(display)) notice.environment[1].second = id;
  auto launch = std::make_shared<Launch>(
      Launch{std::shared_ptr<GdkAppLaunchContext>(context, g_object_unref), id, dated, 0});
  g_free(id);
  // Without it the desktop shows the start as going on until its own time-out.
  notice.failed = [launch] { LaunchWatch::end(*launch); };
  if (!x11) return notice;
  notice.started = [launch](std::uint32_t pid) {
    launch->pid = pid;
    LaunchWatch::get().follow(launch);
  };
  notice.ended = [launch] { post_to_main([launch] { LaunchWatch::get().ended(launch); }); };
  return notice;
}

std::optional<std::string> GtkShell::pick_folder(const std::filesystem::path& start) {
  if (on_main_thread()) return std::nullopt;  // the dialog would wait for the loop it blocks
  auto choice = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = choice->get_future();
  post_to_main([choice, start] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Choose a library folder", nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(choice);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* promise =
              static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = chosen;
              g_free(chosen);
            }
          }
          (*promise)->set_value(std::move(path));
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
        },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return answer.get();
}

// ---- tray host ----

namespace {
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kAskTimeoutMs = 1000;
}  // namespace

struct TrayHostWatch::State {
  GDBusConnection* bus = nullptr;
  guint name_watch = 0;
  guint signals = 0;
  std::atomic<bool> present{false};
  // Main thread only from here on.
  bool watcher = false;          // a status-notifier watcher is on the bus
  bool status_notifier = false;  // and says a host is registered
  bool xembed = false;           // a client owns the XEmbed tray selection
  bool wanted = false;
  bool told_absent = false;
  std::function<void()> on_gone;
  // The XEmbed side: the owner of the screen's tray selection, followed
  // through the manager's announcement on the root window and the owner's end.
  Display* xdisplay = nullptr;
  GdkDisplay* gdk_display = nullptr;
  Atom selection = None;
  Atom manager_atom = None;
  Window manager = None;

  ~State() {
    if (xdisplay) gdk_window_remove_filter(nullptr, &State::on_x_event, this);
    if (signals) g_dbus_connection_signal_unsubscribe(bus, signals);
    if (name_watch) g_bus_unwatch_name(name_watch);
    if (bus) g_object_unref(bus);
  }

  void update() {
    const bool was = present.load();
    // Where a watcher runs, the indicator shows through it and puts no XEmbed
    // icon up, so an XEmbed tray counts only without one.
    const bool now = status_notifier || (xembed && !watcher);
    present.store(now);
    if (!now && wanted && !told_absent) {
      told_absent = true;
      log::warn("vlt_launcher::tray", "{}", kNoTrayHostMessage);
    }
    if (was && !now && on_gone) on_gone();
  }

  void set_status_notifier(bool watcher_there, bool host) {
    watcher = watcher_there;
    status_notifier = host;
    update();
  }

  void watch_xembed() {
    gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return;
    xdisplay = GDK_DISPLAY_XDISPLAY(gdk_display);
    const int screen = DefaultScreen(xdisplay);
    const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
    selection = XInternAtom(xdisplay, name.c_str(), False);
    manager_atom = XInternAtom(xdisplay, "MANAGER", False);
    // A new manager announces itself on the root window.
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(nullptr, &State::on_x_event, this);
    find_manager();
  }

  void find_manager() {
    gdk_x11_display_error_trap_push(gdk_display);
    XGrabServer(xdisplay);
    const Window owner = XGetSelectionOwner(xdisplay, selection);
    // Its end (a panel closed or crashed) is a DestroyNotify to us.
    if (owner != None) XSelectInput(xdisplay, owner, StructureNotifyMask);
    XUngrabServer(xdisplay);
    XFlush(xdisplay);
    const bool failed = gdk_x11_display_error_trap_pop(gdk_display) != 0;
    manager = failed ? None : owner;
    xembed = manager != None;
    update();
  }

  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<State*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == ClientMessage && event->xclient.message_type == self->manager_atom &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection)
      self->find_manager();
    else if (event->type == DestroyNotify && self->manager != None &&
             event->xdestroywindow.window == self->manager)
      self->find_manager();
    return GDK_FILTER_CONTINUE;
  }

  // The answer of the watcher's IsStatusNotifierHostRegistered; false for
  // any error (no watcher, no answer in time).
  static bool registered(GVariant* reply) {
    if (!reply) return false;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const bool yes = boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) &&
                     g_variant_get_boolean(boxed);
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    return yes;
  }

  static GVariant* question() {
    return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
  }

  // Asks again without blocking the loop; the answer lands while the state lives.
  static void ask(const std::shared_ptr<State>& self) {
    g_dbus_connection_call(
        self->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", question(),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* weak = static_cast<std::weak_ptr<State>*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (auto state = weak->lock()) {
            const bool answered = reply != nullptr;
            state->set_status_notifier(answered || state->watcher, registered(reply));
          } else if (reply) {
            g_variant_unref(reply);
          }
          delete weak;
        },
        new std::weak_ptr<State>(self));
  }
};

TrayHostWatch::TrayHostWatch() : state_(std::make_shared<State>()) {
  state_->watch_xembed();
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!state_->bus) {
    state_->set_status_notifier(false, false);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      State::question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs,
      nullptr, nullptr);
  const bool answered = reply != nullptr;
  state_->set_status_notifier(answered, State::registered(reply));
  // Every signal of the watcher (a host registered or gone, its properties
  // changed) and every change of its owner leads to asking again. The
  // closures hold the state weakly; the subscriptions end with it.
  auto* weak = new std::weak_ptr<State>(state_);
  state_->signals = g_dbus_connection_signal_subscribe(
      state_->bus, nullptr, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) State::ask(state);
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
  state_->name_watch = g_bus_watch_name_on_connection(
      state_->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) {
          state->watcher = true;
          State::ask(state);
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock())
          state->set_status_notifier(false, false);
      },
      new std::weak_ptr<State>(state_),
      [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

void TrayHostWatch::set_wanted(bool wanted) {
  post_to_main([weak = std::weak_ptr<State>(state_), wanted] {
    if (auto state = weak.lock()) {
      state->wanted = wanted;
      state->update();
    }
  });
}

void TrayHostWatch::set_on_gone(std::function<void()> on_gone) {
  state_->on_gone = std::move(on_gone);
}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::present() const { return state_->present.load(); }

// ---- tray ----

namespace {

void pop_up_menu(AppIndicator* indicator) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (!menu) return;
  GdkEvent* event = gtk_get_current_event();
  gtk_menu_popup_at_pointer(menu, event);
  if (event) gdk_event_free(event);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The old-style (XEmbed) tray icon the indicator falls back to where no
// status-notifier watcher runs and removes when one appears. This icon's
// clicks are ours: a left click, on its release, opens the window (the
// secondary target, "Open launcher"); the right button opens the menu; every
// other press is ignored. GTK's own "activate" (on the left press) would pop
// the menu up, so the left press is taken before it.
GtkStatusIcon* xembed_icon(AppIndicator* indicator) {
  const gchar* picture = app_indicator_get_icon(indicator);
  GtkStatusIcon* icon = picture && g_path_is_absolute(picture)
                            ? gtk_status_icon_new_from_file(picture)
                            : gtk_status_icon_new_from_icon_name("application-x-executable");
  if (const gchar* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     pop_up_menu(static_cast<AppIndicator*>(data));
                   }),
                   indicator);
  g_signal_connect(icon, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer) -> gboolean {
                     // The right press goes on to "popup-menu".
                     return event->button != GDK_BUTTON_SECONDARY;
                   }),
                   indicator);
  g_signal_connect(
      icon, "button-release-event",
      G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
        if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
        GtkWidget* target =
            app_indicator_get_secondary_activate_target(static_cast<AppIndicator*>(data));
        if (target) gtk_widget_activate(target);
        return TRUE;
      }),
      indicator);
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

void remove_xembed_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

// An indicator whose fallback is our own XEmbed icon.
GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VltIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator = static_cast<AppIndicatorClass*>(klass);
        indicator->fallback = xembed_icon;
        indicator->unfallback = remove_xembed_icon;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags{});
  return type;
}

AppIndicator* new_indicator(const std::string& id, const std::string& icon_path) {
  return APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category",
                                    "ApplicationStatus", "icon-name", icon_path.c_str(), nullptr));
}

}  // namespace

struct AyatanaTrayHost::Icon {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  ~Icon() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) gtk_widget_destroy(menu);
  }
};

AyatanaTrayHost::AyatanaTrayHost(std::function<void(std::string)> on_item, std::string icon_path)
    : on_item_(std::move(on_item)), icon_path_(std::move(icon_path)) {}

AyatanaTrayHost::~AyatanaTrayHost() = default;

bool AyatanaTrayHost::host_present() { return host_.present(); }

void AyatanaTrayHost::set_on_host_gone(std::function<void()> on_gone) {
  host_.set_on_gone(std::move(on_gone));
}

bool AyatanaTrayHost::has_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  return icon_ && icon_->id == id;
}

void AyatanaTrayHost::remove_icon(std::string_view id) {
  std::shared_ptr<Icon> gone;
  {
    std::lock_guard lock(mutex_);
    if (!icon_ || icon_->id != id) return;
    gone = std::move(icon_);
  }
  host_.set_wanted(false);
  // The indicator is torn down on the main loop, like every tray call.
  (void)ask_main<bool>(
      [gone = std::move(gone)]() mutable {
        gone.reset();
        return true;
      },
      std::chrono::seconds(5));
}

std::expected<void, std::string> AyatanaTrayHost::create_icon(const TrayIconSpec& wanted) {
  host_.set_wanted(true);
  auto on_item = on_item_;
  const std::string icon_path = icon_path_;
  auto made = ask_main<std::shared_ptr<Icon>>(
      [wanted, on_item, icon_path]() -> std::shared_ptr<Icon> {
        auto icon = std::make_shared<Icon>();
        icon->id = wanted.id;
        icon->menu = gtk_menu_new();
        g_object_ref_sink(icon->menu);
        GtkWidget* first = nullptr;
        for (const auto& item : wanted.menu) {
          GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
          gtk_widget_set_sensitive(widget, item.enabled);
          auto* handler = new std::function<void()>([on_item, id = item.id] { on_item(id); });
          g_signal_connect_data(
              widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
              }),
              handler,
              [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
              G_CONNECT_DEFAULT);
          gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), widget);
          if (!first) first = widget;
        }
        gtk_widget_show_all(icon->menu);
        icon->indicator = new_indicator(wanted.id, icon_path);
        if (!icon->indicator) return nullptr;
        app_indicator_set_title(icon->indicator, wanted.title.c_str());
        app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
        if (first) app_indicator_set_secondary_activate_target(icon->indicator, first);
        app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
        return icon;
      },
      std::chrono::seconds(5));
  if (!made) return std::unexpected(std::string("the main loop did not answer"));
  if (!*made) return std::unexpected(std::string("the indicator could not be created"));
  std::lock_guard lock(mutex_);
  icon_ = std::move(*made);
  return {};
}

// ---- notifications ----

std::expected<void, std::string> LibnotifyNotifier::show(const std::string& title,
                                                         const std::string& body) {
  std::lock_guard lock(mutex_);
  if (!notify_is_initted() && !notify_init(std::string(kProductName).c_str()))
    return std::unexpected(std::string("the notification library could not start"));
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next)
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  // Catalogue text must not turn into markup on the player's desktop.
  gchar* escaped = markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
  g_free(escaped);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  std::string text = error ? error->message : "the notification was not shown";
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace vlt::app::shell

// The GTK forms of the desktop hosts, on a real display and session bus
// (run under an X server and a session bus of its own).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app/desktop/app_config.hpp"
#include "app/desktop/logging.hpp"
#include "app/desktop/notify.hpp"
#include "app/linux/spawn.hpp"
#include "app/shell/desktop_host.hpp"
#include "app/shell/launcher.hpp"
#include "app/shell/main_loop.hpp"
#include "app/shell/page_window.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"
#include "tests/desktop/x_windows.hpp"
#include "tests/support/command_harness.hpp"
#include "tests/support/desktop_fakes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

// X's own headers last: their macros (Status, None) clash with names above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace vlt::app::shell {
namespace {

// A service of our own on the session bus, on a thread of its own: owns
// `name` and answers at `path` through the handlers it is given, until it
// is destroyed. The handlers run on its thread.
class FakeBusService {
 public:
  using Call = std::function<void(std::string_view method, GVariant* params,
                                  GDBusMethodInvocation* invocation)>;
  using Property = std::function<GVariant*(std::string_view property)>;

  FakeBusService(const char* name, const char* path, const char* interface_xml, Call call,
                 Property property = nullptr)
      : name_(name),
        path_(path),
        xml_(interface_xml),
        call_(std::move(call)),
        property_(std::move(property)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return owned_.has_value(); });
  }
  ~FakeBusService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool owned() const { return owned_.value_or(false); }

  // Runs `step` on the service's thread with its bus connection.
  void on_bus(std::function<void(GDBusConnection*)> step) {
    auto* call = new std::pair<FakeBusService*, std::function<void(GDBusConnection*)>>(
        this, std::move(step));
    g_main_context_invoke(
        context_,
        [](gpointer data) {
          auto* c =
              static_cast<std::pair<FakeBusService*, std::function<void(GDBusConnection*)>>*>(data);
          c->second(c->first->bus_);
          delete c;
          return G_SOURCE_REMOVE;
        },
        call);
  }

 private:
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<FakeBusService*>(data)->call_(method, params, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer data) -> GVariant* {
          auto* self = static_cast<FakeBusService*>(data);
          return self->property_ ? self->property_(property) : nullptr;
        },
        nullptr,
        {}};
    const guint object = g_dbus_connection_register_object(bus_, path_, info->interfaces[0],
                                                           &vtable, this, nullptr, nullptr);
    const guint name = g_bus_own_name_on_connection(
        bus_, name_, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<FakeBusService*>(data)->set(true);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<FakeBusService*>(data)->set(false);
        },
        this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus_, object);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void set(bool owned) {
    std::lock_guard lock(mutex_);
    if (!owned_) owned_ = owned;
    ready_.notify_all();
  }

  const char* name_;
  const char* path_;
  const char* xml_;
  Call call_;
  Property property_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<bool> owned_;
};

// A notification server of our own: records every notification it is sent.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(bool reads_markup)
      : reads_markup_(reads_markup),
        bus_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kInterface,
             [this](std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
               call(method, params, invocation);
             }) {}
  bool owned() const { return bus_.owned(); }
  std::vector<std::pair<std::string, std::string>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static constexpr const char* kInterface = R"(<node>
    <interface name="org.freedesktop.Notifications">
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
      </method>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    </interface></node>)";

  void call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetCapabilities") {
      const char* markup[] = {"body", "body-markup", nullptr};
      const char* plain[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(^as)", reads_markup_ ? markup : plain));
    } else if (method == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard lock(mutex_);
        received_.emplace_back(summary, body);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  const bool reads_markup_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
  FakeBusService bus_;  // last: it goes first, before what its handler touches
};

// A status-notifier watcher of our own: says whether a host is registered and
// signals each change.
class FakeStatusNotifierWatcher {
 public:
  explicit FakeStatusNotifierWatcher(bool host)
      : host_(host),
        bus_(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kInterface,
            [](std::string_view, GVariant*, GDBusMethodInvocation* invocation) {
              g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [this](std::string_view property) -> GVariant* {
              if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
              if (property == "ProtocolVersion") return g_variant_new_int32(0);
              return g_variant_new_strv(nullptr, 0);
            }) {}
  bool owned() const { return bus_.owned(); }
  // Registers or unregisters the host, with the watcher's signal.
  void set_host(bool host) {
    bus_.on_bus([this, host](GDBusConnection* bus) {
      host_ = host;
      g_dbus_connection_emit_signal(
          bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
          host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
          nullptr);
    });
  }

 private:
  static constexpr const char* kInterface = R"(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
      <signal name="StatusNotifierHostUnregistered"/>
    </interface></node>)";

  std::atomic<bool> host_;
  FakeBusService bus_;  // last: it goes first, before what its handlers touch
};

std::shared_ptr<App> consenting_app() {
  auto app = test::make_test_app();
  app->settings.lock()->consent.accepted_version = 1;
  return app;
}

TEST(NotificationTest, ReachesTheSessionsServiceEscapedWhereItReadsMarkup) {
  auto app = consenting_app();
  LibnotifyNotifier notifier;
  log::Capture capture;
  for (bool markup : {true, false}) {
    FakeNotificationService service(markup);
    ASSERT_TRUE(service.owned());
    show_notification(*app, notifier, "Irm: update available", "Version <b>2</b> & more");
    const std::string body =
        markup ? "Version &lt;b&gt;2&lt;/b&gt; &amp; more" : "Version <b>2</b> & more";
    EXPECT_EQ(service.received(),
              (std::vector<std::pair<std::string, std::string>>{{"Irm: update available", body}}));
  }
  EXPECT_TRUE(capture.records().empty());

  // Without a service the failure is logged once per attempt; nothing else happens.
  show_notification(*app, notifier, "Irm installed", "Ready to play.");
  const auto warnings = capture.messages(log::Level::warn, "vlt_launcher::notify");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("notification failed: ")) << warnings[0];
}

// Runs the default main context until `done`, for at most two minutes (a
// wake-up each 100 ms checks the bound); a wait that runs out fails the test.
void spin_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!done()) ADD_FAILURE() << "the window's event did not come within 120 s";
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (tests/support/own-display)";
  }
};

TEST_F(WindowTest, MainWindowRequestsAndActiveQuestionFromAnotherThread) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto window = std::make_shared<GtkMainWindow>();
  window->attach(GTK_WINDOW(widget));
  int exit_code = -1;
  GtkShell shell(window, [&](int code) { exit_code = code; });

  EXPECT_FALSE(window->visible());
  show_main_window(*window);
  EXPECT_TRUE(window->visible());

  // From a task thread the answer comes from the main loop: false while hidden.
  window->hide();
  std::optional<bool> answer;
  std::thread asker([&] { answer = shell.main_window_active(); });
  spin_until([&] { return answer.has_value(); });
  asker.join();
  EXPECT_FALSE(*answer);
  show_main_window(*window);
  window->hide();
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(shell.main_window_active());

  std::thread([&] { shell.request_exit(0); }).join();
  spin_until([&] { return exit_code != -1; });
  EXPECT_EQ(exit_code, 0);

  gtk_widget_destroy(widget);
  EXPECT_FALSE(window->exists());
  show_main_window(*window);  // a window that is gone: skipped
  EXPECT_FALSE(shell.main_window_active());
}

TEST_F(WindowTest, CloseRequestHidesWithTheTrayOptionOn) {
  auto app = test::make_test_app();
  app->settings.lock()->tray = true;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkMainWindow window;
  window.attach(GTK_WINDOW(widget));
  window.show();
  EXPECT_TRUE(handle_close_request(*app, window));
  EXPECT_FALSE(window.visible());
  gtk_widget_destroy(widget);
}

TEST_F(WindowTest, TrayIconFollowsTheSettingFromAnyThread) {
  std::vector<std::string> chosen;
  AyatanaTrayHost host([&](std::string id) { chosen.push_back(std::move(id)); }, "");
  bool done = false;
  std::thread worker([&] {
    sync_tray(host, true);
    sync_tray(host, true);  // not rebuilt
    done = true;
  });
  spin_until([&] { return done; });
  worker.join();
  EXPECT_TRUE(host.has_icon("vlt-tray"));
  sync_tray(host, false);
  EXPECT_FALSE(host.has_icon("vlt-tray"));
}

// The page's window before the page has drawn: the page's background colour
// (never the toolkit's white), and a size that fits the monitor's work area
// without going below the minimum.
TEST_F(WindowTest, PageWindowOpensInThePageColourWithinTheWorkArea) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  struct Case {
    int width, height, min_width, min_height;
    int expected_width, expected_height;
  } cases[] = {
      {800, 600, 400, 300, 800, 600},
      {area.width + 500, area.height + 400, 400, 300, area.width, area.height},
      {area.width + 500, area.height + 400, area.width + 100, area.height + 50, area.width + 100,
       area.height + 50},
  };
  for (const auto& c : cases) {
    WindowOptions options;
    options.width = c.width;
    options.height = c.height;
    options.min_width = c.min_width;
    options.min_height = c.min_height;
    options.background = Rgba{7, 8, 12, 255};
    options.start_page.clear();
    auto page = PageWindow::create(options, [](std::string, std::string, ReplyFn) {});
    ASSERT_TRUE(page);
    int width = 0, height = 0;
    gtk_window_get_default_size(page->window(), &width, &height);
    EXPECT_EQ(width, c.expected_width) << c.width;
    EXPECT_EQ(height, c.expected_height) << c.height;

    GdkRGBA* colour = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(page->window()));
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour,
                          nullptr);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(std::lround(colour->red * 255), 7);
    EXPECT_EQ(std::lround(colour->green * 255), 8);
    EXPECT_EQ(std::lround(colour->blue * 255), 12);
    gdk_rgba_free(colour);
  }
}

// The window as the X server shows it between its mapping and GTK's first
// paint (the main loop does not run in between here, as on a loaded
// machine): the page's colour, light or dark, not black or what lay below.
// Read from the screen through a connection of its own, as a player sees it.
TEST_F(WindowTest, TheXWindowShowsThePagesColourBeforeItsFirstPaint) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  for (const Rgba colour : {Rgba{7, 8, 12, 255}, Rgba{0xf4, 0xf2, 0xec, 255}}) {
    WindowOptions options;
    options.width = 640;
    options.height = 400;
    options.background = colour;
    options.start_page.clear();
    auto page = PageWindow::create(options, [](std::string, std::string, ReplyFn) {});
    ASSERT_TRUE(page);
    gtk_widget_show_all(GTK_WIDGET(page->window()));
    gdk_display_sync(gdk_display_get_default());
    const Window window = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(page->window())));
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(x, window, &attributes), 0);
    ASSERT_EQ(attributes.map_state, IsViewable);
    XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const std::string wanted =
        fmt::format("{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
    std::size_t other = 0;
    std::string seen;
    for (int y = 0; y < image->height; y += 7)
      for (int i = 0; i < image->width; i += 7) {
        const unsigned long pixel = XGetPixel(image, i, y);
        const std::string text = fmt::format("{:02x}{:02x}{:02x}", (pixel >> 16) & 0xff,
                                             (pixel >> 8) & 0xff, pixel & 0xff);
        if (text != wanted && ++other == 1) seen = text;
      }
    XDestroyImage(image);
    EXPECT_EQ(other, 0u) << "#" << wanted << " wanted, #" << seen << " seen";
  }
  XCloseDisplay(x);
}

// A player's plain use of the window: the page drawn, the tray icon, a close
// to the tray and a restore, on a desktop whose only tray is an XEmbed one.
// GTK and GDK report no failed assertion on the way.
TEST_F(WindowTest, CloseToTrayAndRestoreWithoutToolkitAssertions) {
  route_library_messages();
  log::Capture capture;
  test::XEmbedTray xembed_tray;
  ASSERT_TRUE(xembed_tray.running()) << "trayer (scripts/bootstrap)";
  auto app = test::make_test_app();
  app->settings.lock()->tray = true;
  AyatanaTrayHost tray([](std::string) {}, "");
  sync_tray(tray, true);
  WindowOptions options;
  options.width = 960;
  options.height = 600;
  options.background = Rgba{7, 8, 12, 255};
  auto page = PageWindow::create(options, [](std::string, std::string, ReplyFn reply) {
    reply(CommandReply{true, "null"});
  });
  ASSERT_TRUE(page);
  auto window = std::make_shared<GtkMainWindow>();
  window->attach(page->window());
  struct Close {
    App* app;
    GtkMainWindow* window;
  } close{app.get(), window.get()};
  g_signal_connect(page->window(), "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Close*>(data);
                     return handle_close_request(*c->app, *c->window) ? TRUE : FALSE;
                   }),
                   &close);
  gtk_widget_show_all(GTK_WIDGET(page->window()));
  auto settle = [] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  };
  settle();
  gtk_window_close(page->window());
  settle();
  EXPECT_FALSE(window->visible());
  show_main_window(*window);
  settle();
  EXPECT_TRUE(window->visible());
  std::vector<std::string> assertions;
  for (const auto& r : capture.records())
    if (r.level == log::Level::error && (r.target == "Gtk" || r.target == "Gdk"))
      assertions.push_back(r.message);
  EXPECT_TRUE(assertions.empty()) << ::testing::PrintToString(assertions);
  sync_tray(tray, false);
}

// Runs the default main context until `done`, at most `limit`.
bool spin_for(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Whether the session shows tray icons follows the status-notifier watcher:
// none at all, one without a host, a host registering and leaving, the
// watcher itself leaving. The missing host is logged once, and only while
// the tray icon is wanted.
TEST_F(WindowTest, TrayHostFollowsTheStatusNotifierWatcher) {
  log::Capture capture;
  {
    AyatanaTrayHost alone([](std::string) {}, "");
    EXPECT_FALSE(alone.host_present());
    EXPECT_TRUE(capture.messages(log::Level::warn, "vlt_launcher::tray").empty())
        << "the tray option is off";
    sync_tray(alone, true);
    sync_tray(alone, false);
  }
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher::tray"),
            std::vector<std::string>{std::string(kNoTrayHostMessage)});
  capture.clear();

  auto watcher = std::make_unique<FakeStatusNotifierWatcher>(false);
  ASSERT_TRUE(watcher->owned());
  AyatanaTrayHost host([](std::string) {}, "");
  sync_tray(host, true);
  EXPECT_FALSE(host.host_present());
  watcher->set_host(true);
  EXPECT_TRUE(spin_for([&] { return host.host_present(); }));
  watcher->set_host(false);
  EXPECT_TRUE(spin_for([&] { return !host.host_present(); }));
  watcher->set_host(true);
  EXPECT_TRUE(spin_for([&] { return host.host_present(); }));
  watcher.reset();
  EXPECT_TRUE(spin_for([&] { return !host.host_present(); }));
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher::tray"),
            std::vector<std::string>{std::string(kNoTrayHostMessage)});
  sync_tray(host, false);

  // A host there from the start: nothing logged.
  capture.clear();
  FakeStatusNotifierWatcher with_host(true);
  AyatanaTrayHost hosted([](std::string) {}, "");
  EXPECT_TRUE(hosted.host_present());
  EXPECT_TRUE(capture.messages(log::Level::warn, "vlt_launcher::tray").empty());
}

// Counts the XEmbed "embedded" notices this process's windows get. A tray
// sends one once it holds an icon for good, after putting it in its save-set;
// a tray that ends before that takes the icon's window with it, which GDK
// answers by ending the process, so a test ends a tray only after the notice
// (as a panel that crashes long after it took the icon in).
class TrayDocks {
 public:
  TrayDocks() : xembed_(gdk_x11_get_xatom_by_name("_XEMBED")) {
    gdk_window_add_filter(nullptr, &TrayDocks::filter, this);
  }
  ~TrayDocks() { gdk_window_remove_filter(nullptr, &TrayDocks::filter, this); }
  TrayDocks(const TrayDocks&) = delete;
  TrayDocks& operator=(const TrayDocks&) = delete;
  int count() const { return count_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayDocks*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    constexpr long kEmbeddedNotify = 0;
    if (event->type == ClientMessage && event->xclient.message_type == self->xembed_ &&
        event->xclient.data.l[1] == kEmbeddedNotify)
      ++self->count_;
    return GDK_FILTER_CONTINUE;
  }
  Atom xembed_;
  int count_ = 0;
};

// An old-style XEmbed tray is a tray host too, followed as it comes and
// goes; when it goes while the window is put away in it, the window comes
// back (minimized where a window manager runs) and the log says so.
TEST_F(WindowTest, TrayHostFollowsTheXEmbedTrayAndBringsTheWindowBack) {
  log::Capture capture;
  TrayDocks docks;
  auto tray = std::make_unique<test::XEmbedTray>();
  ASSERT_TRUE(tray->running()) << "trayer (scripts/bootstrap)";
  AyatanaTrayHost host([](std::string) {}, "");
  EXPECT_TRUE(host.host_present());
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkMainWindow window;
  window.attach(GTK_WINDOW(widget));
  host.set_on_host_gone([&] { bring_back_from_tray(window); });
  sync_tray(host, true);
  ASSERT_TRUE(spin_for([&] { return docks.count() > 0; })) << "the icon never docked";
  window.show();
  put_away_main_window(window, host.host_present());
  EXPECT_TRUE(window.hidden());
  EXPECT_TRUE(capture.messages(log::Level::warn, "vlt_launcher::tray").empty());

  tray->stop();  // the panel crashed
  EXPECT_TRUE(spin_for([&] { return !host.host_present(); }));
  EXPECT_FALSE(window.hidden());
  const std::vector<std::string> logged{std::string(kNoTrayHostMessage),
                                        std::string(kTrayHostGoneMessage)};
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher::tray"), logged);

  // A panel that comes back is a host again; one that goes while the window
  // is shown changes nothing else.
  const int docked = docks.count();
  tray = std::make_unique<test::XEmbedTray>();
  ASSERT_TRUE(tray->running());
  EXPECT_TRUE(spin_for([&] { return host.host_present(); }));
  ASSERT_TRUE(spin_for([&] { return docks.count() > docked; }))
      << "the icon never docked again: " << docked << " notices";
  tray.reset();
  EXPECT_TRUE(spin_for([&] { return !host.host_present(); }));
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher::tray"), logged);

  // Where a status-notifier watcher runs the indicator shows through it, not
  // in the XEmbed tray: a watcher without a host beside one is no host.
  tray = std::make_unique<test::XEmbedTray>();
  ASSERT_TRUE(tray->running());
  EXPECT_TRUE(spin_for([&] { return host.host_present(); }));
  {
    FakeStatusNotifierWatcher watcher(false);
    ASSERT_TRUE(watcher.owned());
    EXPECT_TRUE(spin_for([&] { return !host.host_present(); }));
  }
  EXPECT_TRUE(spin_for([&] { return host.host_present(); }));
  sync_tray(host, false);
  gtk_widget_destroy(widget);
}

// The live web processes WebKit started for this process's views (a killed
// one stays a zombie until WebKit reaps it).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& p : test::running_processes())
    if (p.parent == ::getpid() && p.state != 'Z' && p.name.starts_with("WebKitWebProces"))
      out.push_back(p.pid);
  return out;
}

// Calls an async function body in the page and gives its result as text
// (nothing when it failed or did not answer in time).
std::optional<std::string> call_in_page(WebKitWebView* view, const char* body) {
  struct Call {
    bool done = false;
    std::optional<std::string> value;
  };
  auto call = std::make_shared<Call>();
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          (*held)->value = text;
          g_free(text);
          g_object_unref(value);
        }
        (*held)->done = true;
      },
      new std::shared_ptr<Call>(call));
  spin_for([&] { return call->done; }, std::chrono::seconds(60));
  return call->value;
}

// What the window shows on the screen, written where the tests' screenshots go.
void save_window(GtkWindow* window, const std::string& name) {
  const char* dir = std::getenv("VLT_SCREENSHOTS");
  if (!dir) return;
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  spin_for([&] { return std::chrono::steady_clock::now() >= settle; });
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(
      gdk_get_default_root_window(), x, y, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!shot) return;
  std::filesystem::create_directories(dir);
  gdk_pixbuf_save(shot, (std::filesystem::path(dir) / (name + ".png")).c_str(), "png", nullptr,
                  nullptr);
  g_object_unref(shot);
}

// The page's web process killed under it (as a crash in the GL driver does):
// the death is logged, the page is drawn again from a new process, tells the
// player why and takes a command; a second death at once is logged, not
// retried, and the window says so in place of a frozen last frame.
TEST_F(WindowTest, AKilledWebProcessReloadsThePageAndASecondAtOnceShowsAMessage) {
  log::Capture capture;
  test::CommandHarness h;
  {
    auto s = h.app().settings.lock();
    s->consent.accepted_version = 1;
    s->tour_seen = true;  // no tour offer over the page
  }
  std::atomic<int> snapshots{0};
  WindowOptions options;
  options.width = 1100;
  options.height = 700;
  options.background = Rgba{7, 8, 12, 255};
  options.theme = "dark";
  options.content_security_policy = page_content_security_policy();
  auto page = PageWindow::create(options, [&](std::string name, std::string args, ReplyFn reply) {
    if (name == "get_snapshot") ++snapshots;
    h.dispatcher().handle(std::move(name), std::move(args), std::move(reply));
  });
  ASSERT_TRUE(page);
  gtk_widget_show_all(GTK_WIDGET(page->window()));
  const char* kDrawn = "return document.body ? document.body.innerText.trim().length : 0;";
  auto drawn = [&] {
    const auto length = call_in_page(page->view(), kDrawn);
    return length && *length != "0";
  };
  ASSERT_TRUE(spin_for([&] { return snapshots >= 1 && drawn(); }, std::chrono::seconds(120)));
  // The player is in Settings when the web process dies.
  const char* kWhere =
      "return location.href + ' ' + document.getElementById('main')?.dataset.key + ' ' + "
      "document.body.innerText.slice(0, 300);";
  const char* kInSettings =
      "return !!document.querySelector('main[data-key^=\"view:settings\"] .settings');";
  ASSERT_TRUE(spin_for(
      [&] {
        (void)call_in_page(page->view(),
                           "document.querySelector('[data-key=\"nav:settings\"]')?.click();");
        return call_in_page(page->view(), kInSettings) == "true";
      },
      std::chrono::seconds(60)))
      << call_in_page(page->view(), kWhere).value_or("?");
  // The toasts on the page, watched from here on (each lasts a few seconds).
  const char* kToasts =
      "return [...document.querySelectorAll('.toast')].map((t) => t.textContent).join('|');";
  std::vector<std::string> toasts;
  auto watch_toasts = [&] {
    const auto now = call_in_page(page->view(), kToasts).value_or("");
    if (!now.empty() && (toasts.empty() || toasts.back() != now)) toasts.push_back(now);
  };
  watch_toasts();
  EXPECT_EQ(toasts, std::vector<std::string>{}) << "none before the web process ends";
  const auto first = web_processes();
  ASSERT_EQ(first.size(), 1u);

  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(spin_for(
      [&] {
        watch_toasts();
        const auto now = web_processes();
        return snapshots >= 2 && now.size() == 1 && now[0] != first[0] && drawn();
      },
      std::chrono::seconds(120)))
      << "snapshots asked: " << snapshots;
  // The reloaded page comes back on the view the player was on, and says
  // why the page went away.
  EXPECT_TRUE(spin_for(
      [&] {
        watch_toasts();
        return call_in_page(page->view(), kInSettings) == "true" && !toasts.empty();
      },
      std::chrono::seconds(30)))
      << call_in_page(page->view(), kWhere).value_or("?");
  EXPECT_EQ(toasts, std::vector<std::string>{"The launcher's page stopped and was reloaded"});
  EXPECT_EQ(capture.messages(log::Level::warn, "vlt_launcher"),
            std::vector<std::string>{"the page's web process crashed; reloading the page"});
  // A command from the reloaded page is answered.
  const int before = snapshots;
  EXPECT_EQ(call_in_page(page->view(),
                         "const s = await window.__vlt.invoke('get_snapshot', {});"
                         "return typeof s.games;"),
            "object");
  EXPECT_EQ(snapshots, before + 1);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(page->window()));
  EXPECT_EQ(child, GTK_WIDGET(page->view()));
  save_window(page->window(), "web-process-reloaded");

  const auto second = web_processes();
  ASSERT_EQ(second.size(), 1u);
  ::kill(second[0], SIGKILL);
  ASSERT_TRUE(spin_for([&] { return GTK_IS_LABEL(gtk_bin_get_child(GTK_BIN(page->window()))); },
                       std::chrono::seconds(60)));
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  spin_for([&] { return std::chrono::steady_clock::now() >= settle; });
  EXPECT_TRUE(web_processes().empty()) << "no third web process is started";
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(page->window())))),
               "The launcher's page stopped working twice in a row, so it was not started "
               "again. Quit the launcher and start it again. The launcher's log has the details.");
  EXPECT_EQ(
      capture.messages(log::Level::error, "vlt_launcher"),
      std::vector<std::string>{"the page's web process crashed again at once; not reloading it"});
  save_window(page->window(), "web-process-ended-twice");
}

// "Match the desktop": the window's colour before the page draws is the
// colour of the page the desktop's theme makes, light on a light desktop and
// dark on a dark one (GTK's theme named as dark, the web view's rule).
TEST_F(WindowTest, MatchTheDesktopOpensInTheColourOfThePageItDraws) {
  test::CommandHarness h;
  {
    auto s = h.app().settings.lock();
    s->consent.accepted_version = 1;
    s->theme = "system";
  }
  GtkSettings* gtk = gtk_settings_get_default();
  g_autofree char* desktop_theme = nullptr;
  g_object_get(gtk, "gtk-theme-name", &desktop_theme, nullptr);
  for (const bool dark : {false, true}) {
    g_object_set(gtk, "gtk-theme-name", dark ? "Adwaita-dark" : "Adwaita", nullptr);
    const WindowOptions options = main_window_options(build_app_config(), "system");
    auto page = PageWindow::create(options, [&](std::string name, std::string args, ReplyFn reply) {
      h.dispatcher().handle(std::move(name), std::move(args), std::move(reply));
    });
    ASSERT_TRUE(page);
    GdkRGBA* colour = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(page->window()));
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour,
                          nullptr);
    ASSERT_NE(colour, nullptr);
    const std::string window_colour =
        fmt::format("rgb({}, {}, {})", std::lround(colour->red * 255),
                    std::lround(colour->green * 255), std::lround(colour->blue * 255));
    gdk_rgba_free(colour);
    EXPECT_EQ(window_colour, dark ? "rgb(7, 8, 12)" : "rgb(244, 242, 236)");
    EXPECT_EQ(options.background.red, dark ? 7 : 0xf4);

    gtk_widget_show_all(GTK_WIDGET(page->window()));
    // The page has drawn from its snapshot (its library or discover view).
    ASSERT_TRUE(spin_for(
        [&] {
          return call_in_page(page->view(), "return !!document.querySelector('#app .topbar');") ==
                 "true";
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(call_in_page(page->view(), "return document.documentElement.dataset.theme;"),
              dark ? "dark" : "light");
    EXPECT_EQ(call_in_page(page->view(), "return getComputedStyle(document.body).backgroundColor;"),
              window_colour);
    save_window(page->window(), dark ? "match-desktop-dark" : "match-desktop-light");
  }
  g_object_set(gtk, "gtk-theme-name", desktop_theme, nullptr);
}

// The library-folder chooser opens at the folder it is given, showing that
// folder's contents rather than an empty "Recent".
TEST_F(WindowTest, FolderChooserOpensAtTheGivenFolder) {
  test::TempDir tmp;
  const std::filesystem::path library = tmp.path() / "Library";
  std::filesystem::create_directories(library / "Scrapwell");
  auto window = std::make_shared<GtkMainWindow>();
  GtkShell shell(window, [](int) {});
  std::optional<std::string> answer = "not answered";
  std::atomic<bool> answered{false};
  std::thread asker([&] {
    answer = shell.pick_folder(library);
    answered = true;
  });
  GtkFileChooser* chooser = nullptr;
  const bool opened = spin_for([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        chooser = GTK_FILE_CHOOSER(w->data);
    g_list_free(windows);
    return chooser != nullptr;
  });
  ASSERT_TRUE(opened);
  EXPECT_TRUE(spin_for([&] {
    g_autofree char* folder = gtk_file_chooser_get_current_folder(chooser);
    return folder && library == folder;
  }));
  save_window(GTK_WINDOW(chooser), "folder-chooser");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(spin_for([&] { return answered.load(); }));
  asker.join();
  EXPECT_EQ(answer, std::nullopt);
}

// The startup-notification messages on the root window (_NET_STARTUP_INFO),
// as a desktop hears them: each whole message's text, in order.
class StartupMessages {
 public:
  StartupMessages() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    begin_ = XInternAtom(display_, "_NET_STARTUP_INFO_BEGIN", False);
    more_ = XInternAtom(display_, "_NET_STARTUP_INFO", False);
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    XSync(display_, False);
  }
  ~StartupMessages() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  // What has come so far, after what the launcher sent is through.
  const std::vector<std::string>& heard() {
    gdk_display_sync(gdk_display_get_default());
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.format != 8) continue;
      if (event.xclient.message_type != begin_ && event.xclient.message_type != more_) continue;
      std::string& text = partial_[event.xclient.window];
      if (event.xclient.message_type == begin_) text.clear();
      const std::string_view part(event.xclient.data.b, 20);
      const std::size_t end = part.find('\0');
      text.append(part.substr(0, end));
      if (end != std::string_view::npos) {
        messages_.push_back(text);
        partial_.erase(event.xclient.window);
      }
    }
    return messages_;
  }
  bool has(std::string_view kind, const std::string& id) {
    return std::ranges::any_of(heard(), [&](const std::string& m) {
      return m.starts_with(kind) && m.find(id) != std::string::npos;
    });
  }

 private:
  Display* display_;
  Atom begin_ = 0, more_ = 0;
  std::map<Window, std::string> partial_;
  std::vector<std::string> messages_;
};

// The desktop's "starting" state for a game ends with the game's first
// window, or with the game when it shows none, also for a game that never
// ends it itself; not before. GDK's own time-out would end it after 30 s.
TEST_F(WindowTest, AGamesStartEndsWithItsFirstWindowOrItsEnd) {
  using namespace std::chrono_literals;
  auto window = std::make_shared<GtkMainWindow>();
  GtkShell shell(window, [](int) {});
  StartupMessages messages;
  ASSERT_TRUE(messages.open());
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::vector<std::string> args;
    bool window;
  };
  const Case cases[] = {
      {"a window that never says its start is over", VLT_PLAIN_WINDOW, {}, true},
      {"no window at all", "/bin/sleep", {"600"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchNotice notice = shell.announce_launch(c.program, c.name);
    ASSERT_EQ(notice.environment.at(0).first, "DESKTOP_STARTUP_ID");
    const std::string id = notice.environment.at(0).second.value_or("");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(notice.started && notice.ended);
    ProgramStart start{c.program, c.args, std::nullopt, true, nullptr};
    start.environment = notice.environment;
    auto child = linux_forms::spawn_child(start);
    ASSERT_TRUE(child) << child.error().text;
    const pid_t pid = static_cast<pid_t>((*child)->pid());
    // Ended with the case, pass or fail.
    std::shared_ptr<void> ends(nullptr, [&](void*) {
      if ((*child)->poll().state == ChildStatus::State::running) ::kill(pid, SIGKILL);
      (void)(*child)->wait();
    });
    notice.started(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(spin_for([&] { return messages.has("new:", id); })) << "the start announced";
    test::XWindows x;
    ASSERT_TRUE(x.open());
    if (c.window) {
      // Made, not shown yet: it shows once told to.
      ASSERT_TRUE(spin_for([&] { return x.window_of(pid) != 0; })) << "the game's window made";
      EXPECT_FALSE(messages.has("remove:", id)) << "ended before the game's window showed";
      ::kill(pid, SIGUSR1);
      ASSERT_TRUE(spin_for([&] {
        const Window w = x.window_of(pid);
        return w && x.viewable(w);
      })) << "the game's window on the screen";
    } else {
      EXPECT_FALSE(messages.has("remove:", id)) << "ended while the game runs";
      ::kill(pid, SIGTERM);
      (void)(*child)->wait();
      notice.ended();
    }
    EXPECT_TRUE(spin_for([&] { return messages.has("remove:", id); }, 20s))
        << "the desktop told within 20 s that the start is over; heard: "
        << fmt::format("{}", fmt::join(messages.heard(), " | "));
  }
}

TEST(WindowIconTest, CompiledInIconDecodesAndDamagedBytesWarn) {
  log::Capture capture;
  WindowIcon icon = decode_window_icon(default_icon_png());
  ASSERT_NE(icon.pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon.pixbuf), 128);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon.pixbuf));
  EXPECT_TRUE(capture.records().empty());

  std::string damaged(default_icon_png());
  damaged[1] = 'X';  // not a PNG signature
  WindowIcon none = decode_window_icon(damaged);
  EXPECT_EQ(none.pixbuf, nullptr);
  const auto warnings = capture.messages(log::Level::warn, "vlt_launcher");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(kIconWarningPrefix)) << warnings[0];
}

}  // namespace
}  // namespace vlt::app::shell

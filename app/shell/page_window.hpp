#pragma once
// The launcher window: one GTK window holding one WebKitGTK view that shows
// the page compiled into the program.
//
// Entry points:
//   PageWindow::create(options, handler)  build the window (hidden) on the main
//                                         thread; GTK must be initialised.
//   PageWindow::window() / view()         the GtkWindow and WebKitWebView, for
//                                         showing, hiding, presenting, signals.
//   PageWindow::events()                  an EventFn callable from any thread;
//                                         it reaches the page through the main
//                                         loop and is dropped once the window
//                                         is gone.
//   page_content_security_policy()        the policy the launcher's page runs
//                                         under (also header-only users).
//   web_language_for_locale(locale)       the view's language for a locale.
//
// The page is served from the custom scheme "vlt" ("vlt://app/<path>") out of
// the embedded page files (page_assets.hpp). At document start the view gets
// `window.__vlt`, a frozen object with
//   invoke(name, args) -> Promise   resolves with the command's value, rejects
//                                   with its error record or argument-error text
//   listen(event, handler)          handler(payload) for "state-changed" and
//                                   "progress"
// Only the launcher's command names and those two events pass the bridge;
// every command goes to the CommandHandler with the compact JSON text of its
// arguments, and its reply comes back (from any thread) through the main loop.
// The view navigates only within its own origin.
//
// When the view's web process ends (a crash, its memory limit), that is
// logged and the page is loaded again; when it ends again before the
// reloaded page has been up for 30 seconds, the window shows a message in
// place of the page and no reload is tried.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/reply.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vlt::app::shell {

// Scheme and origin the page is served from.
inline constexpr std::string_view kPageScheme = "vlt";
inline constexpr std::string_view kPageOrigin = "vlt://app";

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool center = true;
  Rgba background;  // what the view shows before the page has drawn
  // The player's theme setting ("dark", "light" or "system"), given to the
  // page before its first paint; any other value gives none.
  std::string theme;
  std::string content_security_policy;
  // Path and query loaded at start, relative to the page origin ("index.html",
  // "index.html?view=settings"). Empty: nothing is loaded.
  std::string start_page = "index.html";
  // Lets a WebDriver session drive this view. Only test builds set it.
  bool allow_automation = false;
  // Browser name the automation session reports (the WebDriver capabilities
  // must name the same).
  std::string automation_name;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The size a window opens at: the wanted one, no larger than the monitor's
// work area (when known: a panel takes part of the screen), and never below
// the minimum.
WindowSize fit_window_size(WindowSize wanted, WindowSize minimum,
                           std::optional<WindowSize> work_area);

// The launcher's thirty command names, and the two events the page may hear.
std::span<const std::string_view> bridge_commands();
std::span<const std::string_view> bridge_events();

// "de_DE.UTF-8" -> "de-DE"; "C", "POSIX", "C.UTF-8" and "" -> "en-US" (the
// engine would otherwise report "C", which every Intl call refuses).
std::string web_language_for_locale(std::string_view locale);

// Whether the desktop asks for a dark theme, by the rule the web view follows
// for the page's "(prefers-color-scheme: dark)": GTK's dark preference (as
// the desktop gave it, before the shell set the player's), else
// a theme named as dark (GTK_THEME, then GTK's theme name). Main thread,
// after GTK has started.
bool desktop_prefers_dark();

// default-src 'self'; img-src 'self' https: data:; style-src 'self'
// 'unsafe-inline'; font-src 'self'; connect-src 'none' -- commands travel
// over the script message handler, never over a connection.
std::string page_content_security_policy();

class PageWindow {
 public:
  // Main thread only. The window is created hidden; the caller shows it.
  static std::unique_ptr<PageWindow> create(const WindowOptions& options, CommandHandler handler);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  GtkWindow* window() const;
  WebKitWebView* view() const;

  // Loads `path_and_query` relative to the page origin.
  void load(std::string_view path_and_query);

  // Safe to call from any thread and after the window is gone (then a no-op).
  // Names other than bridge_events() are dropped.
  EventFn events() const;

  struct Impl;

 private:
  explicit PageWindow(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vlt::app::shell

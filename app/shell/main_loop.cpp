#include "app/shell/main_loop.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace vlt::app::shell {

namespace {
std::atomic<std::thread::id> g_main_thread;

std::function<void(std::string_view)> g_end;
std::atomic<bool> g_display_lost{false};

int display_lost(Display* display) {
  // A call made by the exit's own work that still reaches the closed
  // connection comes back here, and is let back to it.
  XSetIOErrorExitHandler(
      display, [](Display*, void*) {}, nullptr);
  if (g_display_lost.exchange(true)) return 0;
  const char* name = DisplayString(display);
  const std::string text = name ? name : "";
  if (on_main_thread()) {
    g_end(text);  // returns only when the launcher is ending already
    return 0;
  }
  post_to_main([text] { g_end(text); });
  for (;;) ::pause();
}
}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void end_when_display_lost(std::function<void(std::string_view display)> end) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  g_end = std::move(end);
  XSetIOErrorHandler(display_lost);
}

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vlt::app::shell

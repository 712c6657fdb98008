// The shell with automation allowed, driven by WebKitWebDriver in the engine
// tests of the page. Never shipped. Arguments:
//   --scenario=<name>   the scripted back end (scenarios.cpp); default "basic"
//   --automation        allow a WebDriver session (the engine tests pass it)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/shell/page_window.hpp"
#include "tests/shell/scenarios.hpp"
#include "tests/shell/test_window.hpp"

int main(int argc, char** argv) {
  std::string scenario_name = "basic";
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--scenario=")) scenario_name = arg.substr(11);
    if (arg == "--automation") automation = true;
  }
  // Xvfb has no GL: composited layers would be missing from screenshots.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  gtk_init(&argc, &argv);

  const vlt::shell_test::Scenario* scenario = nullptr;
  for (const auto& s : vlt::shell_test::scenarios()) {
    if (s.name == scenario_name) scenario = &s;
  }
  if (!scenario) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario_name.c_str());
    return 2;
  }

  // The scenario "light" is a player whose setting is the light theme.
  const vlt::app::shell::WindowOptions options =
      vlt::shell_test::test_window_options(automation, scenario_name == "light" ? "light" : "dark");

  // The handler needs the window's event sink, which exists only once the
  // window does: route through a slot filled right after.
  vlt::app::EventFn events_slot;
  vlt::app::CommandHandler handler;
  auto window = vlt::app::shell::PageWindow::create(
      options, [&handler](std::string name, std::string args, vlt::app::ReplyFn reply) {
        handler(std::move(name), std::move(args), std::move(reply));
      });
  handler = scenario->make(window->events());

  vlt::shell_test::add_console_probe(window->view());

  // A WebDriver session closes its window when it ends; the program ends with it.
  g_signal_connect_swapped(window->view(), "close", G_CALLBACK(gtk_widget_destroy),
                           window->window());
  g_signal_connect(window->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(GTK_WIDGET(window->window()));
  gtk_main();
  return 0;
}

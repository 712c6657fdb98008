#pragma once
// What the shell's test programs share: the launcher's window as the tests
// drive it, and a console probe.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/shell/page_window.hpp"

namespace vlt::shell_test {

// The launcher's window in the player's theme; with automation the WebDriver
// client navigates, so no start page is loaded.
inline app::shell::WindowOptions test_window_options(bool automation,
                                                     std::string_view theme = "dark") {
  app::shell::WindowOptions options;
  options.title = "Veltrane";
  options.width = 1280;
  options.height = 800;
  options.min_width = 960;
  options.min_height = 600;
  // The launcher's two window colours.
  options.background =
      theme == "light" ? app::shell::Rgba{0xf4, 0xf2, 0xec, 255} : app::shell::Rgba{7, 8, 12, 255};
  options.theme = std::string(theme);
  options.content_security_policy = app::shell::page_content_security_policy();
  options.allow_automation = automation;
  options.automation_name = "vlt-shell-test";
  if (automation) options.start_page.clear();
  return options;
}

// Records what a player would see in the console (errors, uncaught failures,
// refused loads) in window.__vltConsoleErrors, so the tests driving the
// window can assert that the page ran cleanly.
inline void add_console_probe(WebKitWebView* view) {
  constexpr const char* kConsoleProbe = R"JS((() => {
  const seen = [];
  Object.defineProperty(window, "__vltConsoleErrors", { value: seen });
  const original = console.error.bind(console);
  console.error = (...args) => { seen.push(args.map(String).join(" ")); original(...args); };
  window.addEventListener("error", (e) => seen.push(`error: ${e.message || (e.target && (e.target.src || e.target.href))}`), true);
  window.addEventListener("unhandledrejection", (e) => seen.push(`unhandled: ${String(e.reason)}`));
  document.addEventListener("securitypolicyviolation", (e) => seen.push(`csp: ${e.violatedDirective} ${e.blockedURI}`));
})();)JS";
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* probe =
      webkit_user_script_new(kConsoleProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
}

}  // namespace vlt::shell_test

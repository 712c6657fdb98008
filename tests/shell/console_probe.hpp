#pragma once
// Records what a player would see in the console (errors, uncaught failures,
// refused loads) in window.__vltConsoleErrors, so the tests driving the
// window can assert that the page ran cleanly.
#include <webkit2/webkit2.h>

namespace vlt::shell_test {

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
  WebKitUserScript* probe = webkit_user_script_new(kConsoleProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
}

}  // namespace vlt::shell_test

/*
 * Builds the launcher's window: a GTK toplevel holding one WebKit view that loads the compiled-in
 * page files through its own URI scheme. Scripts injected at document start give the page a
 * bridge, set its theme and report theme changes. Commands come in as script messages and go to
 * the CommandHandler, whose replies go back through the main loop. Events go out the same way,
 * through events(). PageWindow holds the shared Impl, and every signal reaches Impl only through a
 * weak_ptr, so callbacks that arrive after the window is gone do nothing. Impl also reloads the
 * page once after its web process ends, and shows a text label instead when it ends again soon
 * after.
 */
#include "app/shell/page_window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "app/shell/page_assets.hpp"
#include "core/log/log.hpp"

// X's own headers last: their macros (Status, None) clash with names above.
#include <gdk/gdkx.h>

namespace vlt::app::shell {

namespace {

// The only names on_message hands to the handler; any other name is refused with "Command <name>
// not found". bridge_commands() exposes this same list.
constexpr std::array<std::string_view, 30> kCommands = {"get_snapshot",
                                                        "quit",
                                                        "play",
                                                        "pause",
                                                        "update",
                                                        "resume",
                                                        "cancel",
                                                        "verify_repair",
                                                        "drives",
                                                        "free_space",
                                                        "install",
                                                        "refresh",
                                                        "rollback",
                                                        "uninstall",
                                                        "get_news",
                                                        "open_url",
                                                        "open_logs",
                                                        "open_folder",
                                                        "set_channel",
                                                        "pick_folder",
                                                        "diagnostics",
                                                        "save_settings",
                                                        "accept_consent",
                                                        "dismiss_update",
                                                        "set_auto_update",
                                                        "update_when_closed",
                                                        "install_prereqs",
                                                        "reset_install_id",
                                                        "check_launcher_update",
                                                        "apply_launcher_update"};

// events() drops any other name. The bridge script keeps its own set of these three names, and the
// two lists must agree.
constexpr std::array<std::string_view, 3> kEvents = {"state-changed", "progress", "open-failed"};

// Must match window.webkit.messageHandlers.vlt in the bridge script and the "::vlt" detail of the
// signal connected in create.
constexpr const char* kHandlerName = "vlt";

constexpr std::string_view kLogTarget = "vlt_launcher";
// A web process that ends again before the page reloaded after the last end
// has been up this long is not reloaded again.
constexpr auto kCrashAgainWithin = std::chrono::seconds(30);
// The label show_failure puts in the window in place of the view.
constexpr const char* kPageStoppedText =
    "The launcher's page stopped working twice in a row, so it was not started again. "
    "Quit the launcher and start it again. The launcher's log has the details.";

// Injected into the top frame before any page script. Commands go out as
// [name, argsJson]; the reply is the envelope {"ok":..,"value"|"error":..}.
// Events come in through __vltEmit, called by the shell only.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlt;
  if (!handler) return;
  const events = new Set(["state-changed", "progress", "open-failed"]);
  const listeners = new Map();
  const send = (name, args) => {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage([String(name), text]).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  };
  // The page's first question is always its snapshot. Asked here, as the
  // page starts, it is answered while the page's files load, so the page's
  // first frame already shows the player's games. The page's first
  // get_snapshot takes it, unless another command went first or the state
  // changed since.
  let early = send("get_snapshot", {});
  early.catch(() => {});
  const invoke = (name, args) => {
    const taken = early;
    early = null;
    return taken && name === "get_snapshot" ? taken : send(name, args);
  };
  const tell = (fn, payload) => {
    try { fn(payload); } catch (e) { console.error(e); }
  };
  // A state change that came while the page was still drawing its first
  // snapshot, before it listened, is told to its first listener: that
  // snapshot may be older than the change.
  let missedChange = null;
  const listen = (event, fn) => {
    if (!events.has(event)) throw new Error(`unknown event ${event}`);
    if (typeof fn !== "function") throw new TypeError("listen needs a function");
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(fn);
    if (event === "state-changed" && missedChange !== null) {
      const payload = JSON.parse(missedChange);
      missedChange = null;
      setTimeout(() => tell(fn, payload), 0);
    }
  };
  const emit = (event, payloadJson) => {
    const list = listeners.get(event);
    if (event === "state-changed") {
      early = null;
      if (!list) missedChange = payloadJson;
    }
    if (!list) return;
    const payload = JSON.parse(payloadJson);
    for (const fn of list) tell(fn, payload);
  };
  Object.defineProperty(window, "__vlt", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__vltEmit", { value: emit });
})();)JS";

// The pop-up lists of the page's selects are GTK's own: they take the
// player's theme, or the system's when the player follows it. Injected like
// the bridge, this tells the shell the root's data-theme-choice ("dark",
// "light" or "system") each time it changes from the one the window
// started with (`kStartChoice`), which the shell sets itself before the page
// runs, so the page's start sends no message for it.
constexpr const char* kThemeHandlerName = "vltTheme";
// Replaced once in the watch script by the start choice, or by nothing when the settings' theme is
// not one of the three. The script's first check then finds the value the theme script already
// set, so it sends no message.
constexpr std::string_view kStartChoice = "%START%";
constexpr const char* kThemeWatchScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vltTheme;
  if (!handler) return;
  let told = "%START%";
  const tell = () => {
    const choice = document.documentElement.dataset.themeChoice || "";
    if (choice !== told) handler.postMessage(told = choice);
  };
  const watch = () => {
    new MutationObserver(tell).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme-choice"] });
    tell();
  };
  if (document.documentElement) return watch();
  new MutationObserver((_, seen) => {
    if (!document.documentElement) return;
    seen.disconnect();
    watch();
  }).observe(document, { childList: true });
})();)JS";

// The page's address with "reloaded" among its parameters (in the part
// that holds them: the query, else the fragment), so that the page loaded
// again tells the player why it went away.
std::string reloaded_address(std::string_view uri) {
  // Worked cases: "/g?t=2#top" becomes "/g?t=2&reloaded=1#top"; "/g?#v" drops its empty query and
  // becomes "/g#v&reloaded=1"; "/g" becomes "/g#reloaded=1".
  const auto hash = uri.find('#');
  std::string_view base = uri.substr(0, hash);
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : uri.substr(hash + 1);
  const auto question = base.find('?');
  // A query with at least one character after '?' takes the parameter, and the original fragment
  // is kept after it.
  if (question != std::string_view::npos && question + 1 < base.size())
    return fmt::format("{}&reloaded=1{}", base,
                       hash == std::string_view::npos ? std::string_view() : uri.substr(hash));
  if (question != std::string_view::npos) base = base.substr(0, question);
  return fmt::format("{}#{}{}reloaded=1", base, fragment, fragment.empty() ? "" : "&");
}

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The origin must be followed by the end of the string or by '/'. An address that only starts with
// the origin's text, such as the origin followed by "x", fails, and so does null.
bool is_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kPageOrigin) &&
         (u.size() == kPageOrigin.size() || u[kPageOrigin.size()] == '/');
}

// The settings' theme when it is one of its three values, else nothing: only
// these are ever written into a script.
std::string_view theme_choice(std::string_view theme) {
  return theme == "dark" || theme == "light" || theme == "system" ? theme : std::string_view();
}

// The page's root takes its theme before the page's first paint (the page's
// own choice follows only once its first snapshot has come). Any value but
// the three puts nothing.
std::string theme_script(std::string_view theme) {
  // Only "dark", "light" and "system" get past this point, so only these are written into the
  // script text.
  theme = theme_choice(theme);
  if (theme.empty()) return {};
  // For "system", the page itself evaluates the colour-scheme media query. For the other two, the
  // value is a quoted literal. The doubled braces below are fmt's escape for literal braces.
  const std::string value =
      theme == "system"
          ? std::string(
                R"JS(matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light")JS")
          : fmt::format("\"{}\"", theme);
  return fmt::format(R"JS((() => {{
  const theme = {};
  const set = () => {{
    document.documentElement.dataset.theme = theme;
    document.documentElement.dataset.themeChoice = "{}";
  }};
  if (document.documentElement) return set();
  new MutationObserver((_, seen) => {{
    if (!document.documentElement) return;
    set();
    seen.disconnect();
  }}).observe(document, {{ childList: true }});
}})();)JS",
                     value, theme);
}

// GTK's preference for its dark variant as the desktop gave it: as GTK had it
// before the shell first set it.
gboolean desktop_gtk_dark() {
  // Read once, on the first call. set_gtk_dark calls this before its first write, so the cached
  // value is the desktop's own and never one the shell set.
  static const gboolean system = [] {
    gboolean value = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &value, nullptr);
    return value;
  }();
  return system;
}

// GTK's preference for its dark variant: the player's (`dark`), else the
// desktop's.
void set_gtk_dark(std::optional<bool> dark) {
  // Must come before the g_object_set below, so the desktop's value is cached before the shell
  // first changes the setting.
  const gboolean system = desktop_gtk_dark();
  // nullopt puts back the desktop's own value. This is what "system", or any other choice, amounts
  // to.
  const gboolean value = dark ? (*dark ? TRUE : FALSE) : system;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", value, nullptr);
}

// "dark" and "light" as the player chose; "system" (or nothing) as GTK had it.
std::optional<bool> gtk_dark_for(std::string_view choice) {
  if (choice == "dark") return true;
  if (choice == "light") return false;
  return std::nullopt;
}

// Runs `fn` on the main loop: at once on the loop's own thread, otherwise
// through an idle source (never on the calling thread, which
// g_main_context_invoke would do for a worker finding the context idle).
template <typename F>
void on_main_loop(F fn) {
  // Ownership of the default context holds on the thread that is running it, so calls made from
  // the loop's own callbacks run synchronously.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  // A one-shot idle source: the callback returns G_SOURCE_REMOVE, and the destroy notify then
  // frees the heap copy of fn. The context keeps the source alive after the local unref.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      new F(std::move(fn)), [](gpointer data) { delete static_cast<F*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// One outstanding command reply. Created, answered and released on the main
// loop; the ReplyFn that carries it may be called and dropped on any thread.
struct PendingReply {
  // Both references are taken in the constructor and dropped in the destructor. That destructor
  // runs on the main loop through make_pending's deleter.
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // Settles the page's postMessage promise with the envelope string, which the bridge's send then
  // parses with JSON.parse.
  void answer(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The custom deleter posts the delete to the main loop, so a ReplyFn dropped last on a worker
// thread still unrefs the WebKit objects there.
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context),
                                       [](PendingReply* p) { on_main_loop([p] { delete p; }); });
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Owned by PageWindow through a shared_ptr. Signal closures, replies and event functions hold
// weak_ptrs to it, so they never keep it alive.
struct PageWindow::Impl : std::enable_shared_from_this<PageWindow::Impl> {
  CommandHandler handler;
  // Both are reset to null by the window's "destroy" handler, and every method checks them before
  // use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The reference from webkit_web_context_new_with_website_data_manager, released in the
  // destructor.
  WebKitWebContext* context = nullptr;
  std::string automation_name;
  Rgba background;
  // Whether the page was reloaded after its web process ended, since when
  // the reloaded page is up, and the view once taken out of the window for
  // the message that replaces it.
  bool reloaded = false;
  std::optional<std::chrono::steady_clock::time_point> reloaded_up_since;
  GtkWidget* parked_view = nullptr;

  // Destroying the window also destroys the view inside it. The parked view is outside any
  // container and holds the extra reference taken in show_failure, so it is destroyed and then
  // unreferenced.
  ~Impl() {
    if (window) gtk_widget_destroy(window);
    if (parked_view) {
      gtk_widget_destroy(parked_view);
      g_object_unref(parked_view);
    }
    if (context) g_object_unref(context);
  }

  // The page boots from a snapshot, so a reload loses nothing; one that ends
  // again at once would only end again, so the window says so instead of a
  // frozen last frame.
  void on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    // "Again" means the process had ended before, and the reloaded page either never finished
    // loading or finished less than 30 s ago. Example: the reload finished at t and the process
    // ends at t+10 s, so the failure text is shown. At t+40 s the page is reloaded once more.
    const bool again =
        reloaded && (!reloaded_up_since ||
                     std::chrono::steady_clock::now() - *reloaded_up_since < kCrashAgainWithin);
    // Used only for the log line.
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "went over its memory limit"
                          : "was ended";
    if (!again) {
      log::warn(kLogTarget, "the page's web process {}; reloading the page", why);
      reloaded = true;
      // Cleared so that on_load_finished takes the time at the next finished load.
      reloaded_up_since.reset();
      // The page keeps the view it shows in its address: loaded again from
      // there, it comes back where the player was.
      const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
      // A page address is loaded again with the reloaded marker. Any other address, such as
      // about:blank, gets a plain reload.
      if (is_page_uri(uri))
        webkit_web_view_load_uri(view, reloaded_address(uri).c_str());
      else if (view)
        webkit_web_view_reload(view);
      return;
    }
    log::error(kLogTarget, "the page's web process {} again at once; not reloading it", why);
    show_failure();
  }

  void on_load_finished() {
    // Only the first finished load after a reload sets the time, so later navigations do not push
    // the 30 s window back.
    if (reloaded && !reloaded_up_since) reloaded_up_since = std::chrono::steady_clock::now();
  }

  void show_failure() {
    // Shown at most once. It does nothing once the window is destroyed.
    if (!window || !view || parked_view) return;
    // The extra reference keeps the view alive once it is removed from the window, and the
    // destructor releases it.
    parked_view = GTK_WIDGET(g_object_ref(view));
    gtk_container_remove(GTK_CONTAINER(window), parked_view);
    GtkWidget* label = gtk_label_new(kPageStoppedText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    // Readable on the window's own background, light or dark.
    const int light = background.red * 299 + background.green * 587 + background.blue * 114;
    const std::string css = fmt::format("label {{ color: {}; font-size: 15px; }}",
                                        light > 128 * 1000 ? "#1c1c22" : "#ececf0");
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(label),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(label, 32);
    gtk_widget_set_margin_end(label, 32);
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show(label);
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Made first, so each early refusal below still answers the page's promise. The error in the
    // envelope is a JSON string.
    auto pending = make_pending(reply, jsc_value_get_context(message));
    auto refuse = [&](std::string text) {
      pending->answer(reply_envelope({false, json_string(text)}));
    };
    // The view's current address is checked, so commands are refused from about:blank, the only
    // other address decide_policy lets the view load.
    if (!is_page_uri(webkit_web_view_get_uri(view)))
      return refuse("command refused outside the page");
    if (!jsc_value_is_array(message)) return refuse("malformed command request");
    JSCValue* name_value = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* args_value = jsc_value_object_get_property_at_index(message, 1);
    // An array shorter than two fails here, because the missing elements are not strings.
    bool well_formed = jsc_value_is_string(name_value) && jsc_value_is_string(args_value);
    char* name = well_formed ? jsc_value_to_string(name_value) : nullptr;
    char* args = well_formed ? jsc_value_to_string(args_value) : nullptr;
    // The strings were already copied, so the JSC values are released on both paths.
    g_object_unref(name_value);
    g_object_unref(args_value);
    if (!well_formed) return refuse("malformed command request");
    std::string command(name);
    std::string args_json(args);
    g_free(name);
    g_free(args);
    if (!contains(kCommands, command)) return refuse(fmt::format("Command {} not found", command));
    // The handler may call the reply from any thread. The envelope is built on that thread, the
    // answer is delivered on the main loop, and the capture keeps pending alive until then.
    handler(std::move(command), std::move(args_json), [pending](CommandReply r) {
      on_main_loop([pending, envelope = reply_envelope(r)] { pending->answer(envelope); });
    });
  }

  // Name and payload go in as arguments of the JS function, never spliced into its source. The
  // guard skips pages without the bridge, such as about:blank.
  void emit(std::string name, std::string payload_json) {
    if (!view) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    constexpr std::string_view body = "if (window.__vltEmit) window.__vltEmit(name, payload);";
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&args), nullptr,
        nullptr, nullptr, nullptr, nullptr);
  }
};

namespace {

// A request on the scheme that is outside the page origin, or that has an empty or "/" path, is
// served "/index.html". A missing file, or one that fails to decompress, finishes with a not-found
// error.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (!is_page_uri(uri)) path = {};
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = find_page_file(path);
  auto contents = file ? decompress_page_file(*file) : core::Result<std::string>{};
  if (!file || !contents) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes owns the string and deletes it through the free function once the stream and the
  // response no longer hold it.
  auto* text = new std::string(std::move(*contents));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The work area of the monitor a new window opens on (the primary one).
std::optional<WindowSize> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // When no monitor is marked primary, the first monitor is used. With no monitors at all, or an
  // empty work area, nothing is returned and fit_window_size does not clamp.
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return WindowSize{area.width, area.height};
}

// The X window's own background, which the X server fills in from the
// window's mapping on: GTK leaves it black until its first paint, which a
// busy main loop may hold back for a moment.
void set_x_background(GtkWidget* window, const Rgba& colour) {
  // Realized first, so the X window exists before its background is set.
  gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Visual* visual = gdk_x11_visual_get_xvisual(gdk_window_get_visual(gdk_window));
  // The pixel is assembled from the visual's channel masks, which only a TrueColor visual gives
  // directly.
  if (!visual || visual->c_class != TrueColor) return;
  // Each 8-bit channel scaled into its mask; alpha (when the visual has it)
  // is what is left of the depth.
  auto place = [](unsigned long mask, std::uint8_t value) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    return ((value * max + 127) / 255) << shift;
  };
  unsigned long pixel = place(visual->red_mask, colour.red) |
                        place(visual->green_mask, colour.green) |
                        place(visual->blue_mask, colour.blue);
  const int depth = gdk_visual_get_depth(gdk_window_get_visual(gdk_window));
  // At depth 24 this is 0xffffff and the leftover mask is 0, so no alpha is set. At depth 32 alpha
  // takes the bits outside the three colour masks.
  const unsigned long all = depth >= 32 ? 0xffffffffUL : ((1UL << depth) - 1);
  pixel |= place(all & ~(visual->red_mask | visual->green_mask | visual->blue_mask), colour.alpha);
  XSetWindowBackground(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), pixel);
}

// The window's own background, drawn before the view's first frame.
void paint_window_background(GtkWidget* window, const GdkRGBA& colour) {
  gchar* text = gdk_rgba_to_string(&colour);
  const std::string css = fmt::format("window {{ background-color: {}; }}", text);
  g_free(text);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves response decisions to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigation actions to the page or to about:blank go ahead. New-window actions are always
  // ignored. TRUE tells WebKit a decision was made.
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 (is_page_uri(uri) || std::string_view(uri ? uri : "") == "about:blank");
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace

// Clamped to the work area first, then raised to the minimum, so the minimum wins. Example: wanted
// 1400x900, work area 1280x800 and minimum 960x600 give 1280x800. A minimum width of 1300 gives
// 1300x800.
WindowSize fit_window_size(WindowSize wanted, WindowSize minimum,
                           std::optional<WindowSize> work_area) {
  if (work_area) {
    wanted.width = std::min(wanted.width, work_area->width);
    wanted.height = std::min(wanted.height, work_area->height);
  }
  return WindowSize{std::max(wanted.width, minimum.width), std::max(wanted.height, minimum.height)};
}

std::span<const std::string_view> bridge_commands() { return kCommands; }
std::span<const std::string_view> bridge_events() { return kEvents; }

// Examples: "de_DE.UTF-8" becomes "de-DE", "sr_RS@latin" becomes "sr-RS", and "C.UTF-8" or ""
// becomes "en-US".
std::string web_language_for_locale(std::string_view locale) {
  auto end = locale.find_first_of(".@");
  std::string_view base = locale.substr(0, end);
  if (base.empty() || base == "C" || base == "POSIX") return "en-US";
  std::string out(base);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  // The desktop's own preference, not the one the shell set for a player's choice.
  if (desktop_gtk_dark()) return true;
  const auto named_dark = [](std::string_view name, bool variant) {
    return name.ends_with("-dark") || name.ends_with("-Dark") ||
           (variant && name.ends_with(":dark"));
  };
  // GTK_THEME names the theme, with ":dark" for its dark variant; when set it
  // decides alone.
  if (const char* forced = g_getenv("GTK_THEME")) return named_dark(forced, true);
  g_autofree char* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  return name && named_dark(name, false);
}

// connect-src 'none' keeps the page from making network requests, so commands reach the shell only
// through the message handler. Images may also come from https and data: addresses.
std::string page_content_security_policy() {
  return "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self'; connect-src 'none'";
}

PageWindow::PageWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageWindow::~PageWindow() = default;

std::unique_ptr<PageWindow> PageWindow::create(const WindowOptions& options,
                                               CommandHandler handler) {
  // The order matters: the scheme, languages and injected scripts are set up before the view is
  // created with them, and the page loads last.
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->automation_name = options.automation_name;
  impl->background = options.background;

  // An ephemeral data manager keeps the page's storage out of the disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitWebContext* context = impl->context;

  std::string scheme(kPageScheme);
  // serve_page_file answers every request on the page scheme from the compiled-in table.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled, so WebKit treats the scheme as it would a secure origin for
  // secure-context checks and cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // A null LC_MESSAGES locale is passed as "", which becomes "en-US".
  std::string language = web_language_for_locale(setlocale(LC_MESSAGES, nullptr) ?: "");
  const char* languages[] = {language.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context, languages);

  if (options.allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    std::weak_ptr<Impl> weak = impl;
    // Each automation session gets the automation name and is answered with this window's view for
    // create-web-view. Once Impl is gone, nothing is set.
    g_signal_connect_data(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
          if (!self) return;
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, self->automation_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) {
                             return static_cast<WebKitWebView*>(view);
                           }),
                           self->view);
        }),
        new std::weak_ptr<Impl>(weak),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
        GConnectFlags{});
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts run in the order added: the bridge first, then the theme, then the theme watcher, all
  // in the top frame at document start.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (const std::string theme = theme_script(options.theme); !theme.empty()) {
    WebKitUserScript* themed =
        webkit_user_script_new(theme.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, themed);
    webkit_user_script_unref(themed);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  const std::string_view start_choice = theme_choice(options.theme);
  // GTK takes the player's start choice before the page runs. The watch script is told the same
  // choice, so it sends no message for it.
  if (!start_choice.empty()) set_gtk_dark(gtk_dark_for(start_choice));
  std::string watch_script(kThemeWatchScript);
  watch_script.replace(watch_script.find(kStartChoice), kStartChoice.size(), start_choice);
  WebKitUserScript* theme_watch =
      webkit_user_script_new(watch_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, theme_watch);
  webkit_user_script_unref(theme_watch);
  // The page's theme choice goes into GTK's dark preference. The reply of undefined settles the
  // page's postMessage promise.
  g_signal_connect(content, "script-message-with-reply-received::vltTheme",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     g_autofree char* choice = jsc_value_to_string(message);
                     set_gtk_dark(gtk_dark_for(choice ? choice : ""));
                     JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(message));
                     webkit_script_message_reply_return_value(reply, done);
                     g_object_unref(done);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kThemeHandlerName,
                                                                         nullptr);
  std::weak_ptr<Impl> weak_for_messages = impl;
  // Returning TRUE tells WebKit the reply is taken care of; on_message answers it, possibly later.
  g_signal_connect_data(
      content, "script-message-with-reply-received::vlt",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock())
          self->on_message(message, reply);
        return TRUE;
      }),
      new std::weak_ptr<Impl>(weak_for_messages),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
      GConnectFlags{});

  // An empty content security policy passes null, which leaves WebKit without a default policy.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", options.allow_automation ? TRUE : FALSE,
      "default-content-security-policy",
      options.content_security_policy.empty() ? nullptr : options.content_security_policy.c_str(),
      nullptr));
  g_object_unref(content);
  // The 0–255 channels scaled to GDK's 0–1 range. The same colour is used for the view, the
  // window's CSS and the X background.
  GdkRGBA background{options.background.red / 255.0, options.background.green / 255.0,
                     options.background.blue / 255.0, options.background.alpha / 255.0};
  webkit_web_view_set_background_color(impl->view, &background);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect_data(
      impl->view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock())
          self->on_web_process_ended(reason);
      }),
      new std::weak_ptr<Impl>(impl),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
      GConnectFlags{});
  g_signal_connect_data(
      impl->view, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->on_load_finished();
      }),
      new std::weak_ptr<Impl>(impl),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
      GConnectFlags{});

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl->window);
  gtk_window_set_title(window, options.title.c_str());
  const WindowSize size = fit_window_size({options.width, options.height},
                                          {options.min_width, options.min_height}, work_area());
  gtk_window_set_default_size(window, size.width, size.height);
  paint_window_background(impl->window, background);
  // Geometry hints are set only when a minimum was given.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  // Called after the view is added. It realizes the window so the X background is there from the
  // first map.
  set_x_background(impl->window, options.background);
  // Closing the window destroys it (and the view) without us.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        // Nulling these makes show_failure, emit, load and the destructor skip the destroyed
        // widgets.
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) {
          self->window = nullptr;
          self->view = nullptr;
        }
      }),
      new std::weak_ptr<Impl>(impl),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(data); },
      GConnectFlags{});
  // Only the view is shown here; showing the window is left to the caller through window().
  gtk_widget_show(GTK_WIDGET(impl->view));

  auto result = std::unique_ptr<PageWindow>(new PageWindow(std::move(impl)));
  // An empty start page leaves the view blank.
  if (!options.start_page.empty()) result->load(options.start_page);
  return result;
}

GtkWindow* PageWindow::window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* PageWindow::view() const { return impl_->view; }

void PageWindow::load(std::string_view path_and_query) {
  if (!impl_->view) return;
  // The path is joined to the origin with one '/', so "index.html?x=1" loads the origin followed
  // by "/index.html?x=1".
  std::string uri = fmt::format("{}/{}", kPageOrigin, path_and_query);
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

EventFn PageWindow::events() const {
  std::weak_ptr<Impl> weak = impl_;
  // May be called from any thread. Unknown names are dropped on the calling thread. Delivery
  // happens on the main loop, and nothing is delivered once the window is gone.
  return [weak](std::string_view name, std::string payload_json) {
    if (!contains(kEvents, name)) return;
    // The name is copied, because the string_view may not outlive the call.
    on_main_loop([weak, name = std::string(name), payload = std::move(payload_json)]() mutable {
      if (auto self = weak.lock()) self->emit(std::move(name), std::move(payload));
    });
  };
}

}  // namespace vlt::app::shell

// The driver of bench/startup/run: the launcher's own start (run_launcher)
// with an observer that reads the page once the window is shown, and ends
// the launcher through its shell's exit path.
//
//   vlt_startup_bench measure [IDLE_SECONDS]
//       A normal start. Prints, in epoch milliseconds, when main() began, when
//       the window was shown, the page's time origin (its navigation start),
//       when its DOMContentLoaded ended and when it set the "library-drawn"
//       mark; then, after IDLE_SECONDS (default 10) with the window open, the
//       resident and proportional set of the launcher process and of every
//       process it started (the web engine's helpers), alone and summed.
//   vlt_startup_bench baseline [IDLE_SECONDS]
//       The same figures for a bare window of the same size with one web view
//       that shows a small document and sets the same mark the same way: what
//       any program on the web engine pays before its page draws.
//   vlt_startup_bench prepare GAME
//       A player's first start: accepts the first-run screen with its
//       defaults, checks the catalogue and installs GAME into the default
//       game folder through the page's bridge, and waits until it is installed.
//
// Lines go to standard output as "key=value" fields. Exit code 0 when done,
// 1 when the page failed or took longer than the limit (VLT_BENCH_LIMIT_S,
// default 300 seconds).

#include <dirent.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/ports.hpp"
#include "app/shell/launcher.hpp"
#include "app/shell/page_window.hpp"
#include "core/json/json.hpp"

namespace {

using vlt::app::Shell;
using vlt::app::shell::PageWindow;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for the page's mark; resolves with its figures as JSON text.
constexpr const char* kReadMark = R"JS(
const name = "library-drawn";
const mark = await new Promise((resolve) => {
  const found = performance.getEntriesByName(name, "mark")[0];
  if (found) return resolve(found);
  new PerformanceObserver((list, observer) => {
    const entry = list.getEntriesByName(name, "mark")[0];
    if (entry) { observer.disconnect(); resolve(entry); }
  }).observe({ type: "mark" });
});
const nav = performance.getEntriesByType("navigation")[0];
const origin = performance.timeOrigin;
return JSON.stringify({ origin, dcl: origin + (nav ? nav.domContentLoadedEventEnd : 0), mark: origin + mark.startTime });
)JS";

// A player's first start, through the bridge the page itself uses.
constexpr const char* kPrepare = R"JS(
const api = window.__vlt;
const choices = { checkOnOpen: true, backgroundDownload: true, tray: false, startWithWindows: false,
  updateWhenClosed: false, offlineMode: false, analytics: false, crashReports: false };
await api.invoke("accept_consent", { choices });
await api.invoke("refresh", {});
await api.invoke("install", { args: { gameId: game } });
for (;;) {
  const snapshot = await api.invoke("get_snapshot", {});
  const entry = snapshot.games.find((g) => g.entry.id === game);
  const job = entry && entry.job;
  if (job && job.finished && job.error) throw new Error(JSON.stringify(job.error));
  if (entry && entry.installed && !(job && !job.finished)) return JSON.stringify(entry.installed);
  await new Promise((r) => setTimeout(r, 200));
}
)JS";

// The baseline's document: a heading and a few cards, marked after the
// first frame that shows them has been painted.
constexpr const char* kBaselinePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>baseline</title>
<style>body { font: 15px sans-serif; background: #14161a; color: #eee; }
.card { display: inline-block; width: 220px; height: 300px; margin: 8px; background: #2a2e36; }</style></head>
<body><h1>Library</h1><div id="grid"></div>
<script>
for (let i = 0; i < 3; i++) {
  const card = document.createElement("div");
  card.className = "card";
  card.textContent = "Game " + (i + 1);
  document.getElementById("grid").appendChild(card);
}
requestAnimationFrame(() => setTimeout(() => performance.mark("library-drawn"), 0));
</script></body></html>)HTML";

struct Bench {
  std::string mode;
  std::string game;
  unsigned idle_seconds = 10;
  double main_ms = 0;
  double shown_ms = 0;
  WebKitWebView* view = nullptr;
  // Ends the program with a code: the launcher through its shell's exit
  // path, the baseline by leaving its loop.
  std::function<void(int)> finish;
  bool loaded = false;
};

Bench g_bench;

void finish(int code) { g_bench.finish(code); }

// What /proc/<pid>/smaps_rollup says of the process, in KiB.
struct Memory {
  long rss = -1;
  long pss = -1;
};

Memory memory_of(pid_t pid) {
  Memory m;
  // After the first line (the address range) come "Name:  value kB" lines.
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line)) {
    long value = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1) m.rss = value;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) m.pss = value;
  }
  return m;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The parent of every process, from /proc/<pid>/stat (the field after the
// command name, which may itself hold spaces and parentheses).
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> result;
  DIR* proc = ::opendir("/proc");
  if (!proc) return result;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string stat = read_line(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      result[static_cast<pid_t>(pid)] = parent;
  }
  ::closedir(proc);
  return result;
}

std::vector<pid_t> descendants(pid_t root) {
  const auto parent_of = parents();
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : parent_of)
      if (parent == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// With VLT_BENCH_SMAPS=DIR, each process's /proc/<pid>/smaps is also copied
// to DIR/<mode>.<role>.<name>.<pid>, to see per mapping where memory goes.
void keep_smaps(pid_t pid, const char* role, const std::string& name) {
  const char* dir = std::getenv("VLT_BENCH_SMAPS");
  if (!dir || !*dir) return;
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::ofstream out(fmt::format("{}/{}.{}.{}.{}", dir, g_bench.mode, role, name, pid));
  out << in.rdbuf();
}

void report_memory() {
  const pid_t self = ::getpid();
  const Memory own = memory_of(self);
  keep_smaps(self, "launcher", read_line(fmt::format("/proc/{}/comm", self)));
  fmt::print("process role=launcher pid={} name={} rss_kib={} pss_kib={}\n", self,
             read_line(fmt::format("/proc/{}/comm", self)), own.rss, own.pss);
  long rss = 0;
  long pss = 0;
  int count = 0;
  for (const pid_t pid : descendants(self)) {
    const Memory m = memory_of(pid);
    if (m.rss < 0) continue;  // ended meanwhile
    keep_smaps(pid, "helper", read_line(fmt::format("/proc/{}/comm", pid)));
    fmt::print("process role=helper pid={} name={} rss_kib={} pss_kib={}\n", pid,
               read_line(fmt::format("/proc/{}/comm", pid)), m.rss, m.pss);
    rss += m.rss;
    pss += m.pss;
    ++count;
  }
  fmt::print(
      "memory launcher_rss_kib={} launcher_pss_kib={} helpers={} helpers_rss_kib={} "
      "helpers_pss_kib={} "
      "total_rss_kib={} total_pss_kib={}\n",
      own.rss, own.pss, count, rss, pss, own.rss + rss, own.pss + pss);
  std::fflush(stdout);
}

// Runs `body` in the page as an async function; `done` gets its string result.
void call_page(const char* body, GVariant* arguments, void (*done)(const std::string&)) {
  webkit_web_view_call_async_javascript_function(
      g_bench.view, body, -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          fmt::print(stderr, "vlt_startup_bench: the page failed: {}\n",
                     error ? error->message : "no reply");
          g_clear_error(&error);
          finish(1);
          return;
        }
        char* text = jsc_value_to_string(value);
        reinterpret_cast<void (*)(const std::string&)>(data)(text ? text : "");
        g_free(text);
        g_object_unref(value);
      },
      reinterpret_cast<gpointer>(done));
}

void on_mark(const std::string& json) {
  const auto reply = vlt::core::json::parse(json);
  auto number = [&reply](std::string_view key) {
    const auto* value = reply ? reply->find(key) : nullptr;
    return value ? value->as_f64().value_or(0) : 0;
  };
  fmt::print(
      "timing main_ms={:.1f} shown_ms={:.1f} origin_ms={:.1f} dcl_ms={:.1f} mark_ms={:.1f}\n",
      g_bench.main_ms, g_bench.shown_ms, number("origin"), number("dcl"), number("mark"));
  std::fflush(stdout);
  g_timeout_add_seconds(
      g_bench.idle_seconds,
      [](gpointer) -> gboolean {
        report_memory();
        finish(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void on_prepared(const std::string& installed) {
  fmt::print("prepared game={} installed={}\n", g_bench.game, installed);
  std::fflush(stdout);
  finish(0);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_bench.loaded) return;
  g_bench.loaded = true;
  if (g_bench.mode != "prepare") {
    call_page(kReadMark, nullptr, on_mark);
  } else {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "game", "s", g_bench.game.c_str());
    call_page(kPrepare, g_variant_dict_end(&args), on_prepared);
  }
}

// Once the window is shown: follow the page's load, and give up after the limit.
void watch_page() {
  g_signal_connect(g_bench.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  const char* limit = std::getenv("VLT_BENCH_LIMIT_S");
  const unsigned seconds = limit ? static_cast<unsigned>(std::strtoul(limit, nullptr, 10)) : 300;
  g_timeout_add_seconds(
      seconds,
      [](gpointer) -> gboolean {
        fmt::print(stderr, "vlt_startup_bench: the page did not answer in time\n");
        finish(1);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void window_shown(PageWindow& page, Shell& shell) {
  g_bench.shown_ms = epoch_ms();
  g_bench.view = page.view();
  g_bench.finish = [&shell](int code) { shell.request_exit(code); };
  watch_page();
}

int run_baseline() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("vlt_startup_bench: cannot open the display\n", stderr);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int exit_code = 0;
  g_bench.finish = [loop, &exit_code](int code) {
    exit_code = code;
    g_main_loop_quit(loop);
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  // Served from a scheme of its own, as the launcher's page is.
  webkit_web_context_register_uri_scheme(
      webkit_web_context_get_default(), "bench",
      [](WebKitURISchemeRequest* request, gpointer) {
        GInputStream* body = g_memory_input_stream_new_from_data(kBaselinePage, -1, nullptr);
        webkit_uri_scheme_request_finish(request, body, -1, "text/html");
        g_object_unref(body);
      },
      nullptr, nullptr);
  g_bench.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_bench.view));
  webkit_web_view_load_uri(g_bench.view, "bench://page/index.html");
  gtk_widget_show_all(window);
  g_bench.shown_ms = epoch_ms();
  watch_page();
  g_main_loop_run(loop);
  gtk_widget_destroy(window);
  g_main_loop_unref(loop);
  return exit_code;
}

int usage() {
  std::fputs("usage: vlt_startup_bench measure|baseline [IDLE_SECONDS] | prepare GAME\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_bench.main_ms = epoch_ms();
  if (argc < 2) return usage();
  g_bench.mode = argv[1];
  if (g_bench.mode == "measure" || g_bench.mode == "baseline") {
    if (argc > 2) g_bench.idle_seconds = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  } else if (g_bench.mode == "prepare" && argc == 3) {
    g_bench.game = argv[2];
  } else {
    return usage();
  }
  if (g_bench.mode == "baseline") return run_baseline();
  // The launcher sees a plain start, without the driver's arguments.
  vlt::app::shell::run_launcher(1, argv, vlt::app::compiled_in_trust(),
                                vlt::app::shell::LauncherObserver{.opening_log = {},
                                                                  .window_shown = window_shown,
                                                                  .exiting = {},
                                                                  .taking_waiting_starts = {}});
}

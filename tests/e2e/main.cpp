// The real launcher's command layer in a window with automation allowed, for
// the end-to-end test of a player's road. Never shipped. It serves, from
// this process, an HTTPS update service on 127.0.0.1 whose tree it
// publishes with keys and a certificate authority made at start, and trusts
// only those (handed to the App directly: nothing in the product learns of
// them). Arguments:
//   --root=DIR      the test's folder: data/ (the data folder), Games/ (the
//                   library), service/ (the tree)
//   --automation    allow a WebDriver session
//   --composited    draw with the engine's compositing, as the launcher's
//                   own window does (off by default, so that WebDriver
//                   screenshots show every layer)
// It writes its process id to <root>/shell.pid. The test steers the service
// (the page's bridge takes only the launcher's own commands) by writing a
// request to <root>/control.request and sending SIGUSR2 (SIGUSR1 belongs to
// the script engine's collector):
//   "release"  the first download of build 1's first chunk is held half
//              sent, so the test sees the install running in the dock
//              whatever the machine's speed; released, the cut-short answer
//              ends at once and the retry is served whole
//   "publish"  build 2 of the game and a catalogue offering it
//   "publish large"  the next build, with a 32 MB file more, so that the
//              update spends seconds downloading even on a fast machine
// Each request handled appends its name to <root>/control.log.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/linux/platform.hpp"
#include "app/runtime.hpp"
#include "app/shell/desktop_host.hpp"
#include "app/shell/page_window.hpp"
#include "core/platform/fs.hpp"
#include "core/settings.hpp"
#include "tests/shell/test_window.hpp"
#include "tests/support/fake_timer.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/publisher.hpp"
#include "tests/support/test_service.hpp"

namespace {
namespace fs = std::filesystem;
using namespace vlt;

constexpr std::string_view kGame = "irm";

// Events reach the page once its window exists.
class WindowEvents final : public app::EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    app::EventFn target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (target) target(name, std::move(payload_json));
  }
  void attach(app::EventFn target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }

 private:
  std::mutex mutex_;
  app::EventFn target_;
};

// Bytes that do not compress, so a download has the size a player expects.
std::string art(std::uint64_t build, std::size_t size = 300000) {
  std::mt19937_64 random(build);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The game's tree: the demo game's own program as the launch file (it opens
// the window "Ironmarch — Build N", closed by a click), started with the
// arguments the launcher adds to the manifest's, and data files whose text
// names the build.
class Service {
 public:
  Service(const fs::path& root, std::string game_program)
      : root_(root), game_program_(std::move(game_program)), publisher_(root / "service") {
    service_.serve_folder(root / "service");
  }

  void publish(std::uint64_t build, std::size_t movie_bytes = 0) {
    publish::BuildRecipe recipe;
    recipe.game_id = std::string(kGame);
    recipe.build_id = build;
    recipe.check = true;
    recipe.files = {
        {"Ironmarch", game_program_},
        {"data/level.txt", fmt::format("level of build {}\n", build)},
        {"data/art.bin", art(build)},
    };
    if (movie_bytes > 0) recipe.files.push_back({"data/movies.bin", art(build + 100, movie_bytes)});
    latest_ = build;
    recipe.launch_exe = "Ironmarch";
    recipe.launch_args = {"Ironmarch", fmt::format("Build {}", build)};
    recipe.preserve = {"saves/**"};
    const auto published = publisher_.publish_build(recipe);
    if (build == 1) hold(published.chunks.front());
    auto game = publish::game_offering(published);
    game.display_name = "Ironmarch";
    publisher_.publish_catalog({build, "2030-01-01T00:00:00Z", std::nullopt, {game}});
  }

  void handle_request() {
    const std::string request = core::platform::read_file(root_ / "control.request").value_or("");
    if (request == "release") {
      release();
    } else if (request == "publish") {
      publish(2);
    } else if (request == "publish large") {
      publish(latest_ + 1, 32 << 20);
    } else {
      std::fprintf(stderr, "unknown control request \"%s\"\n", request.c_str());
      return;
    }
    std::ofstream(root_ / "control.log", std::ios::app) << request << "\n";
  }

  std::string base_url() const { return service_.base_url(); }
  core::NetConfig net_config() const { return service_.net_config(); }
  std::vector<core::TrustedKey> trusted_keys() const { return publisher_.trusted_keys(); }

 private:
  // A request that came before frees at once (its cut-short answer is then
  // retried); one that comes later is answered whole.
  void release() {
    if (held_path_.empty()) return;
    service_.script(held_path_, test::ok(held_bytes_));
    service_.release_stalls();
  }

  void hold(const publish::PublishedChunk& chunk) {
    held_path_ = chunk.service_path();
    held_bytes_ = core::platform::read_file(root_ / "service" / held_path_).value_or("");
    test::Answer half = test::ok(held_bytes_.substr(0, held_bytes_.size() / 2));
    half.declared_length = held_bytes_.size();
    half.stall = true;
    service_.script(held_path_, half);
  }

  fs::path root_;
  std::string game_program_;
  std::string held_path_;
  std::string held_bytes_;
  std::uint64_t latest_ = 0;
  test::TestService service_;
  test::Publisher publisher_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool automation = false;
  bool composited = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--root=")) root = arg.substr(7);
    if (arg == "--automation") automation = true;
    if (arg == "--composited") composited = true;
  }
  if (root.empty()) {
    std::fputs("--root=DIR is needed\n", stderr);
    return 2;
  }
  // Xvfb has no GL: composited layers would be missing from screenshots.
  if (composited) {
    g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  } else {
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  }
  gtk_init(&argc, &argv);

  auto game_program = core::platform::read_file(VLT_GAME_WINDOW);
  if (!game_program) {
    std::fprintf(stderr, "cannot read the game program %s\n", VLT_GAME_WINDOW);
    return 2;
  }
  Service service(root, std::move(*game_program));
  service.publish(1);
  // The handler runs on the main loop, not in signal context.
  g_unix_signal_add(
      SIGUSR2,
      +[](gpointer data) -> gboolean {
        static_cast<Service*>(data)->handle_request();
        return G_SOURCE_CONTINUE;
      },
      &service);
  std::ofstream(root / "shell.pid") << ::getpid() << "\n";

  auto env = std::make_shared<core::platform::MapEnv>();
  for (const char* name :
       {"HOME", "PATH", "DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* value = g_getenv(name)) env->set(name, value);
  }
  env->set("HOME", root.string());
  env->set("VLT_FAKE_METERED", "0");

  core::Settings settings = core::default_settings(*env);
  settings.library_dir = (root / "Games").string();
  settings.base_url = service.base_url();
  auto fetcher =
      core::build_http_client(service.net_config(), std::make_shared<test::FakeNetTimer>());
  if (!fetcher) {
    std::fprintf(stderr, "fetcher: %s\n", fetcher.error().debug().c_str());
    return 2;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto main_window = std::make_shared<app::shell::GtkMainWindow>();
  auto events = std::make_shared<WindowEvents>();
  app::AppHandle handle{
      std::make_shared<app::App>(root / "data", service.trusted_keys(), std::move(settings),
                                 core::LauncherState{}, std::nullopt,
                                 std::optional<core::Fetcher>(std::move(*fetcher))),
      events,
      std::make_shared<app::shell::GtkShell>(main_window, [loop](int) { g_main_loop_quit(loop); }),
      std::make_shared<app::linux_forms::LinuxPlatform>(),
      std::make_shared<app::ThreadTaskRunner>(),
      std::make_shared<app::SystemClock>(),
      env,
      std::make_shared<test::RecordingHooks>(),
  };
  std::shared_ptr<const app::Dispatcher> dispatcher = app::make_dispatcher(handle);
  app::CommandHandler commands = app::command_handler(dispatcher);

  const app::shell::WindowOptions options = vlt::shell_test::test_window_options(automation);

  auto window = app::shell::PageWindow::create(
      options, [&commands](std::string name, std::string args, app::ReplyFn reply) {
        commands(std::move(name), std::move(args), std::move(reply));
      });
  main_window->attach(window->window());
  shell_test::add_console_probe(window->view());
  events->attach(window->events());

  // A WebDriver session closes its window when it ends; the program ends with it.
  g_signal_connect_swapped(window->view(), "close", G_CALLBACK(gtk_widget_destroy),
                           window->window());
  g_signal_connect_swapped(window->window(), "destroy", G_CALLBACK(g_main_loop_quit), loop);
  gtk_widget_show(GTK_WIDGET(window->window()));
  g_main_loop_run(loop);
  handle.tasks->wait_idle();
  return 0;
}

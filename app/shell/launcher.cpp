#include "app/shell/launcher.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "app/commands.hpp"
#include "app/desktop/app_config.hpp"
#include "app/desktop/background_run.hpp"
#include "app/desktop/hooks.hpp"
#include "app/desktop/logging.hpp"
#include "app/desktop/selfupdate.hpp"
#include "app/desktop/setup.hpp"
#include "app/desktop/single_instance.hpp"
#include "app/desktop/start.hpp"
#include "app/first_snapshot.hpp"
#include "app/linux/platform.hpp"
#include "app/runtime.hpp"
#include "app/shell/desktop_host.hpp"
#include "app/shell/main_loop.hpp"
#include "app/shell/page_window.hpp"
#include "app/snapshot.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app::shell {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vlt_launcher";
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// What the configuration thread builds.
struct AppContext {
  AppConfig config;
  WindowIcon icon;
};

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it; any failure ends the process with the start-up code.
AppContext build_app_context_on_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context.emplace(
              AppContext{build_app_config(), decode_window_icon(default_icon_png())});
        } catch (...) {
          j->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    exit_process(kFatalStartExitCode);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("creating the application context failed\n", stderr);
    exit_process(kFatalStartExitCode);
  }
  return std::move(*job.context);
}

// Events reach the page once its window exists; before that they are dropped.
// Every "state-changed" also reaches the page's first snapshot.
class PageEventSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    EventFn target;
    std::shared_ptr<FirstSnapshot> first;
    {
      std::lock_guard lock(mutex_);
      target = target_;
      first = first_snapshot_.lock();
    }
    if (first && name == "state-changed") first->changed();
    if (target) target(name, std::move(payload_json));
  }
  void attach(EventFn target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  // Held weakly: the snapshot's making holds the handle, which holds this.
  void attach(const std::shared_ptr<FirstSnapshot>& first) {
    std::lock_guard lock(mutex_);
    first_snapshot_ = first;
  }

 private:
  std::mutex mutex_;
  EventFn target_;
  std::weak_ptr<FirstSnapshot> first_snapshot_;
};

// What the window's close handler reaches.
struct CloseContext {
  std::shared_ptr<App> app;
  std::shared_ptr<GtkMainWindow> window;
  std::shared_ptr<TrayHost> tray;
};

std::string current_dir() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

std::string activation_token(const core::platform::Env& env) {
  if (auto token = env.get("XDG_ACTIVATION_TOKEN")) return *token;
  return env.get("DESKTOP_STARTUP_ID").value_or("");
}

// Where this launcher holds the single instance: a runtime folder and the
// abstract name of the user and the data folder beside it, or (when neither
// folder can be used) the name alone.
struct InstancePlace {
  fs::path runtime_dir;
  std::string abstract_name;
};

core::Result<InstanceClaim> claim_at(const InstancePlace& place, const HandOver& hand_over) {
  if (place.runtime_dir.empty()) return claim_abstract_instance(place.abstract_name, hand_over);
  auto claim = claim_single_instance(place.runtime_dir, kAppIdentifier, hand_over);
  if (!claim || claim->handed_over()) return claim;
  // The name too: a start whose environment names another runtime folder
  // (with and without XDG_RUNTIME_DIR: su, ssh, a stripped environment)
  // meets this launcher through it.
  auto named = claim_abstract_instance(place.abstract_name, hand_over);
  if (!named) {
    log::warn(kTarget, "single instance: {}; a start with another runtime folder will not find it",
              core::error_detail(named.error()));
    return claim;
  }
  // Another launcher got the name in between (it started with another
  // runtime folder at the same moment) and took the hand-over.
  if (named->handed_over()) return InstanceClaim{};
  claim->guard->also_hold(std::move(named->guard));
  return claim;
}

// The first instance's guard; a start that handed over ends with 0. When no
// runtime folder can hold the guard, the abstract name does; when that
// cannot be had either, the start is refused (exit 1): a second window
// would never be found by later starts.
std::unique_ptr<InstanceGuard> claim_or_hand_over(const std::vector<std::string>& args,
                                                  const core::platform::Env& env,
                                                  const fs::path& data_dir, InstancePlace& place) {
  const HandOver hand_over{args, current_dir(), activation_token(env)};
  const std::string name = abstract_instance_name(data_dir, kAppIdentifier);
  if (hand_over_to_abstract_instance(name, hand_over)) exit_process(0);
  std::string cause;
  if (auto dir = instance_runtime_dir(env, data_dir); !dir) {
    cause = core::error_detail(dir.error());
  } else if (auto claim = claim_at({*dir, name}, hand_over); !claim) {
    cause = core::error_detail(claim.error());
  } else {
    if (claim->handed_over()) exit_process(0);
    place = {*dir, name};
    return std::move(claim->guard);
  }
  auto claim = claim_abstract_instance(name, hand_over);
  if (!claim) {
    const std::string text =
        fmt::format("single instance: {}; {}", cause, core::error_detail(claim.error()));
    log::error(kTarget, "{}: not starting", text);
    std::fprintf(stderr, "veltrane-launcher: %s: not starting\n", text.c_str());
    exit_process(1);
  }
  log::warn(kTarget, "single instance: {}; using the socket @{}", cause, name);
  if (claim->handed_over()) exit_process(0);
  place.abstract_name = name;
  return std::move(claim->guard);
}

// Takes the guard again after it was given up for an installer that then did
// not start; another launcher that got in between keeps it (this one hands
// its window forward to it and runs on without the guard).
std::unique_ptr<InstanceGuard> reclaim_instance(const InstancePlace& place,
                                                const std::vector<std::string>& args) {
  auto claim = claim_at(place, HandOver{args, current_dir(), {}});
  if (!claim) {
    log::warn(kTarget, "single instance: {}", core::error_detail(claim.error()));
    return nullptr;
  }
  if (claim->handed_over())
    log::warn(kTarget, "single instance: another launcher started meanwhile");
  return std::move(claim->guard);
}

// A session's end (logout, systemctl --user stop, Ctrl-C) quits like the
// tray's Quit, from the main loop (one that comes before the loop runs is
// acted on once it does). The exit's own work is short and bounded (at most
// the install of a ready launcher update), and a logout sends more than one
// signal (SIGTERM, then SIGHUP as the terminal or session goes): a SIGTERM
// or SIGHUP after the first signal is caught and changes nothing. A
// person's Ctrl-C after it (SIGINT) ends the process at once.
void quit_on_session_signals(std::function<void(int)> quit) {
  struct Watch {
    std::function<void(int)> quit;
    bool quitting = false;
    std::vector<std::pair<int, guint>> sources;
  };
  auto* watch = new Watch{std::move(quit), false, {}};  // lives as long as the process
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    // Started with the signal ignored (nohup): it stays ignored.
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct Call {
      Watch* watch;
      int sig;
    };
    const guint id = g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          const auto* call = static_cast<Call*>(data);
          Watch* watch = call->watch;
          if (std::exchange(watch->quitting, true)) return G_SOURCE_CONTINUE;
          log::info(kTarget, "SIG{} received: quitting", sigabbrev_np(call->sig));
          bool keep = true;
          for (auto [other, source] : watch->sources) {
            if (other != SIGINT) continue;
            if (other == call->sig)
              keep = false;
            else
              g_source_remove(source);
            ::signal(SIGINT, SIG_DFL);
          }
          watch->quit(0);
          return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Call{watch, sig}, [](gpointer data) { delete static_cast<Call*>(data); });
    watch->sources.emplace_back(sig, id);
  }
}

// The indicator takes its picture from a file.
std::string write_tray_picture(const fs::path& runtime_dir) {
  if (runtime_dir.empty()) return {};
  const fs::path path = runtime_dir / fmt::format("{}.png", kAppIdentifier);
  if (!core::platform::write_file(path, default_icon_png())) return {};
  return path.string();
}

}  // namespace

WindowOptions main_window_options(const AppConfig& config, std::string_view theme) {
  const WindowConfig w = window_for_theme(config.main_window, theme, desktop_prefers_dark());
  WindowOptions options;
  options.title = w.title;
  options.width = w.width;
  options.height = w.height;
  options.min_width = w.min_width;
  options.min_height = w.min_height;
  options.center = w.center;
  options.background =
      Rgba{w.background_red, w.background_green, w.background_blue, w.background_alpha};
  options.theme = std::string(theme);
  options.content_security_policy = page_content_security_policy();
  options.start_page = w.url;
  return options;
}

void run_launcher(int argc, char** argv, LauncherTrust trust, const LauncherObserver& observer) {
  const std::vector<std::string> args(argv, argv + argc);
  const core::platform::Env& env = core::platform::process_env();
  // The program folder's lock an installer passed on, held until this
  // launcher holds its single instance (or ends): an uninstall waits for it
  // until then. Taken while no other thread runs; the variable is no
  // business of the programs this launcher starts.
  core::platform::Fd install_lock;
  if (auto number = env.get(kInstallLockVariable)) {
    install_lock = take_passed_install_lock(*number, launcher_program_dir(env));
    ::unsetenv(std::string(kInstallLockVariable).c_str());
  }
  switch (terminal_ask(args)) {
    case TerminalAsk::help:
      std::fputs(launcher_usage().c_str(), stdout);
      exit_process(0);
    case TerminalAsk::version:
      std::printf("veltrane-launcher %s\n", std::string(kAppVersion).c_str());
      exit_process(0);
    case TerminalAsk::none:
      break;
  }
  for (const auto& flag : unknown_flags(args))
    std::fprintf(stderr, "veltrane-launcher: unknown option %s ignored (see --help)\n",
                 flag.c_str());

  const LaunchFlags flags = parse_launch_flags(args);
  // Caught from here, before anything is loaded: a session's end at any
  // moment of the headless run stops it in order and is logged.
  std::unique_ptr<SessionSignalCatch> headless_signals;
  if (flags.background_update) headless_signals = std::make_unique<SessionSignalCatch>();

  const std::string updater_key = trust.updater_public_key;
  core::RecordNotes unread_records;
  std::shared_ptr<App> app = load_app(env, std::move(trust), &unread_records);
  if (observer.opening_log) observer.opening_log();
  auto logging = init_logging(*app);
  if (!logging) {
    std::fprintf(stderr, "could not set up the log: %s\n", logging.error().c_str());
    ::_exit(kFatalStartExitCode);
  }
  log_start_up(*app, env, unread_records);

  if (flags.background_update) {
    const int code = run_background_update(app, std::move(headless_signals));
    exit_process(code);
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int exit_code = 0;
  auto quit = [loop, &exit_code](int code) {
    exit_code = code;
    g_main_loop_quit(loop);
  };
  // Before the guard exists, so that a session's end never meets a launcher
  // that others already count as running but that cannot end in order yet.
  quit_on_session_signals(quit);

  InstancePlace place;
  std::unique_ptr<InstanceGuard> guard = claim_or_hand_over(args, env, app->data_dir, place);
  const fs::path& runtime_dir = place.runtime_dir;
  install_lock.reset();
  // The only launcher now: an installer copy no installer runs from is left
  // over, and so is a partial program that no running install writes.
  remove_stale_installer_copies(app->data_dir);
  remove_partial_program_copies(launcher_program_dir(env));
  AppContext context = build_app_context_on_thread();

  mark_main_thread();
  // The window's class whatever name the program was started by.
  g_set_prgname(std::string(kWindowClass).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    log::error(kTarget, "could not start the window: {}", "cannot open the display");
    std::fputs("could not start the window: cannot open the display\n", stderr);
    guard.reset();
    exit_process(1);
  }
  // GTK's start gives the class the name capitalised; set after it, before
  // any window exists.
  gdk_set_program_class(std::string(kWindowClass).c_str());

  // The page starts loading first, so that the web engine starts its
  // processes while the rest is set up. Its commands reach the dispatcher
  // made below: they come through the main loop, which runs only later.
  auto commands = std::make_shared<CommandHandler>();
  const std::string theme = app->settings.lock()->theme;
  auto page =
      PageWindow::create(main_window_options(context.config, theme),
                         [commands](std::string name, std::string args_json, ReplyFn reply) {
                           (*commands)(std::move(name), std::move(args_json), std::move(reply));
                         });
  if (!page) {
    log::error(kTarget, "could not start the window: {}", "the web view could not be created");
    std::fputs("could not start the window: the web view could not be created\n", stderr);
    guard.reset();
    exit_process(1);
  }

  // The tray's picture and the guard's socket live in the runtime folder for
  // as long as the launcher runs (also given up for an installer).
  const std::string tray_picture = write_tray_picture(runtime_dir);
  auto main_window = std::make_shared<GtkMainWindow>();
  auto shell = std::make_shared<GtkShell>(main_window, quit);
  auto tray = std::make_shared<AyatanaTrayHost>(
      [main_window, shell](std::string item) {
        switch (tray_menu_action(item)) {
          case TrayAction::show_window:
            show_main_window(*main_window);
            break;
          case TrayAction::quit:
            log::info(kTarget, "Quit chosen in the tray menu: quitting");
            shell->request_exit(0);
            break;
          case TrayAction::none:
            break;
        }
      },
      tray_picture);
  tray->set_on_host_gone([main_window] { bring_back_from_tray(*main_window); });
  auto events = std::make_shared<PageEventSink>();
  // Held where the exit clean-up can release it before an installer starts.
  auto instance = std::make_shared<std::unique_ptr<InstanceGuard>>(std::move(guard));
  DesktopServices services;
  services.tray = tray;
  services.notifier = std::make_shared<LibnotifyNotifier>();
  services.winint = winint_config(env);
  services.self_update = default_self_update_config();
  if (!updater_key.empty()) services.self_update.public_key = updater_key;
  services.self_update.end_process = [](int code) { exit_process(code); };
  services.self_update.take_waiting_starts = [instance, &observer] {
    if (observer.taking_waiting_starts) observer.taking_waiting_starts();
    using Starts = std::shared_ptr<std::vector<WaitingStart>>;
    const auto taken = ask_main<Starts>(
        [instance] {
          auto starts = std::make_shared<std::vector<WaitingStart>>();
          if (*instance) *starts = (*instance)->stop_listening(std::chrono::seconds(1));
          return starts;
        },
        std::chrono::seconds(5));
    const Starts starts = taken.value_or(nullptr);
    WaitingStarts out;
    out.any = starts && !starts->empty();
    out.answer = [starts](bool started) {
      if (starts)
        for (auto& start : *starts) start.answer(started);
    };
    return out;
  };
  auto leave_runtime_folder = [instance, tray_picture] {
    instance->reset();
    if (!tray_picture.empty()) ::unlink(tray_picture.c_str());
  };
  services.release_instance = [leave_runtime_folder] {
    (void)ask_main<bool>(
        [leave_runtime_folder] {
          leave_runtime_folder();
          return true;
        },
        std::chrono::seconds(5));
  };
  // Set once the window exists: how a hand-over reaches it.
  auto on_hand_over = std::make_shared<std::function<void(HandOver)>>();
  services.reclaim_instance = [instance, place, args, on_hand_over] {
    (void)ask_main<bool>(
        [instance, place, args, on_hand_over] {
          *instance = reclaim_instance(place, args);
          (void)write_tray_picture(place.runtime_dir);
          if (*instance && *on_hand_over) (*instance)->listen(nullptr, *on_hand_over);
          return true;
        },
        std::chrono::seconds(5));
  };
  auto hooks = std::make_shared<LauncherHooks>(std::move(services));
  AppHandle handle{
      app,
      events,
      shell,
      std::make_shared<linux_forms::LinuxPlatform>(),
      std::make_shared<ThreadTaskRunner>(),
      std::make_shared<SystemClock>(),
      std::shared_ptr<const core::platform::Env>(&env, [](const core::platform::Env*) {}),
      hooks,
  };
  std::shared_ptr<const Dispatcher> dispatcher = make_dispatcher(handle);
  auto first_snapshot = std::make_shared<FirstSnapshot>(
      handle.tasks, [handle] { return write_snapshot(build_snapshot(handle)); });
  events->attach(first_snapshot);
  *commands = first_snapshot->answer_first(command_handler(dispatcher));

  GtkWindow* window = page->window();
  if (context.icon.pixbuf) {
    gtk_window_set_icon(window, context.icon.pixbuf);
    gtk_window_set_default_icon(context.icon.pixbuf);
  }
  main_window->attach(window);
  events->attach(page->events());

  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* c = static_cast<CloseContext*>(data);
        return handle_close_request(*c->app, *c->window, c->tray->host_present()) ? TRUE : FALSE;
      }),
      new CloseContext{app, main_window, tray},
      [](gpointer data, GClosure*) { delete static_cast<CloseContext*>(data); }, G_CONNECT_DEFAULT);
  // Closing the window with the tray option off ends the launcher.
  auto* on_destroy = new std::function<void()>([quit] {
    log::info(kTarget, "window closed: quitting");
    quit(0);
  });
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      on_destroy,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      G_CONNECT_DEFAULT);

  *on_hand_over = [main_window](HandOver hand_over) {
    // The arguments of the second start change nothing here.
    main_window->set_startup_id(hand_over.activation_token);
    show_main_window(*main_window);
  };
  if (*instance) (*instance)->listen(nullptr, *on_hand_over);

  gtk_widget_show_all(GTK_WIDGET(window));
  setup_app(handle, *main_window, *tray, flags.minimized);
  // Made while the web engine starts the page's processes.
  first_snapshot->prepare();
  if (observer.window_shown) observer.window_shown(*page, *shell);

  // Every exit request ends the loop; a ready launcher update is installed
  // before the normal exit (and then ends the process itself).
  bool ending = false;
  auto finish = [&](bool display_gone) {
    // The display may go away during the exit's own work: that work goes on.
    if (std::exchange(ending, true)) return;
    // Its name while it ends, by which an uninstall tells that the window is
    // gone and the launcher about to go (after its update's install, if any).
    ::prctl(PR_SET_NAME, "vlt-closing");
    if (observer.exiting) observer.exiting();
    if (display_gone)
      hooks->on_display_lost(handle);
    else
      hooks->on_exit_request(handle);
    leave_runtime_folder();
    exit_process(display_gone ? 0 : exit_code);
  };
  // Some logouts take the display before they send SIGTERM.
  end_when_display_lost([&finish, &ending](std::string_view display) {
    if (ending) return;
    log::info(kTarget, "the display {} went away: quitting", display);
    finish(true);
  });

  g_main_loop_run(loop);
  finish(false);
  exit_process(exit_code);  // not reached: finish ends the process
}

}  // namespace vlt::app::shell

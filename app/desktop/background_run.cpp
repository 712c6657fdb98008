#include "app/desktop/background_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "app/desktop/headless.hpp"
#include "app/runtime.hpp"
#include "core/log/log.hpp"

namespace vlt::app {
namespace {

constexpr std::array kSessionSignals = {SIGTERM, SIGINT, SIGHUP};

// The handler's way out to the watching thread (a signal handler may only write).
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const auto byte = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void restore_defaults() {
  for (int sig : kSessionSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == on_signal)
      ::signal(sig, SIG_DFL);
  }
}

void log_stop(unsigned char sig, const core::CancellationToken& stop) {
  log::info("vlt_launcher", "SIG{} received: stopping", sigabbrev_np(sig));
  stop.cancel();
}

}  // namespace

// A session's end (systemctl --user stop, logout, Ctrl-C) stops the run: the
// signal is logged, the running update stops where the next run resumes it,
// and the process exits in order.
SessionSignalCatch::SessionSignalCatch() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  for (int sig : kSessionSignals) {
    struct sigaction current {};
    // Started with the signal ignored (nohup): it stays ignored.
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

SessionSignalCatch::~SessionSignalCatch() {
  if (!watcher_.joinable()) return;
  const unsigned char done = 0;
  (void)!::write(g_signal_pipe[1], &done, 1);
  watcher_.join();
}

void SessionSignalCatch::stop_on_signal(core::CancellationToken stop) {
  if (g_signal_pipe[0] < 0) return;
  pollfd pending{g_signal_pipe[0], POLLIN, 0};
  unsigned char sig = 0;
  if (::poll(&pending, 1, 0) == 1 && ::read(g_signal_pipe[0], &sig, 1) == 1 && sig != 0) {
    restore_defaults();
    log_stop(sig, stop);
    return;
  }
  watcher_ = std::thread([stop = std::move(stop)] {
    unsigned char sig = 0;
    while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    if (sig == 0) return;  // the run ended first
    restore_defaults();
    log_stop(sig, stop);
  });
}

// The App of the headless start holds exactly what the run reads from disk:
// the data folder, the settings, the Fetcher and the keys.
int run_background_update(const std::shared_ptr<App>& app,
                          std::unique_ptr<SessionSignalCatch> signals) {
  const core::Settings settings = core::clone_settings(*app->settings.lock());
  const core::Fetcher fetcher = *app->fetcher.lock();
  const core::CancellationToken stop;
  if (signals) signals->stop_on_signal(stop);
  return run_background_update(app->data_dir, settings, SystemClock().local_hour(), fetcher,
                               app->trusted_keys, stop);
}

}  // namespace vlt::app

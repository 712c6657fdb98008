#include "app/desktop/background_run.hpp"

#include <fcntl.h>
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

// A session's end (systemctl --user stop, logout, Ctrl-C) stops the run: the
// signal is logged, the running update stops where the next run resumes it,
// and the process exits in order. The handlers go with the first signal, so a
// second one ends the process at once.
class StopOnSessionSignals {
 public:
  explicit StopOnSessionSignals(core::CancellationToken stop) {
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
    watcher_ = std::thread([stop = std::move(stop)] {
      unsigned char sig = 0;
      while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
      }
      if (sig == 0) return;  // the run ended first
      for (int other : kSessionSignals) {
        struct sigaction current {};
        if (::sigaction(other, nullptr, &current) == 0 && current.sa_handler == on_signal)
          ::signal(other, SIG_DFL);
      }
      log::info("vlt_launcher", "SIG{} received: stopping", sigabbrev_np(sig));
      stop.cancel();
    });
  }
  ~StopOnSessionSignals() {
    if (!watcher_.joinable()) return;
    const unsigned char done = 0;
    (void)!::write(g_signal_pipe[1], &done, 1);
    watcher_.join();
  }
  StopOnSessionSignals(const StopOnSessionSignals&) = delete;
  StopOnSessionSignals& operator=(const StopOnSessionSignals&) = delete;

 private:
  std::thread watcher_;
};

}  // namespace

// The App of the headless start holds exactly what the run reads from disk:
// the data folder, the settings, the Fetcher and the keys.
int run_background_update(const std::shared_ptr<App>& app) {
  const core::Settings settings = core::clone_settings(*app->settings.lock());
  const core::Fetcher fetcher = *app->fetcher.lock();
  const core::CancellationToken stop;
  StopOnSessionSignals watch(stop);
  return run_background_update(app->data_dir, settings, SystemClock().local_hour(), fetcher,
                               app->trusted_keys, stop);
}

}  // namespace vlt::app

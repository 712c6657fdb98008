#pragma once
// The headless update run started by the daily timer with
// "--background-update".

#include <memory>
#include <thread>

#include "app/state.hpp"
#include "core/net/cancel.hpp"

namespace vlt::app {

// SIGTERM, SIGINT and SIGHUP caught from the headless start's first steps
// (before its log exists), so that a session's end at any moment stops the
// run in order. A signal started ignored (nohup) stays ignored. One per
// process.
class SessionSignalCatch {
 public:
  SessionSignalCatch();
  ~SessionSignalCatch();
  SessionSignalCatch(const SessionSignalCatch&) = delete;
  SessionSignalCatch& operator=(const SessionSignalCatch&) = delete;

  // From here on the first signal is logged and cancels `stop`, and the
  // handlers go, so a second one ends the process at once. One that came
  // before (when nothing could be logged yet) does so at once.
  void stop_on_signal(core::CancellationToken stop);

 private:
  std::thread watcher_;
};

// Runs one pass without a window and returns the process's exit code (0 or
// 1). A caught signal stops the run where the next one resumes it.
int run_background_update(const std::shared_ptr<App>& app,
                          std::unique_ptr<SessionSignalCatch> signals);

}  // namespace vlt::app

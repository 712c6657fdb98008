#pragma once
// Fakes of the application's ports (app/ports.hpp). Each records what it is
// asked, in order, and answers what the test set up. All are safe to use
// from several threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports.hpp"

namespace vlt::test {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingEventSink final : public app::EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override;
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> names() const;
  void clear();

  // Runs on the emitting thread after each event is recorded, with no lock
  // held (to hold a job at a chosen report, move the clock, …).
  void set_on_emit(std::function<void(const RecordedEvent&)> hook);
  // Returns once the recorded events satisfy `done` (checked now and after
  // every event).
  void wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> on_emit_;
};

class FakeShell final : public app::Shell {
 public:
  void request_exit(int code) override;
  bool main_window_active() override { return window_active.load(); }
  std::optional<std::string> pick_folder(const std::filesystem::path& start) override;
  // Each announced launch gets the startup id "fake-launch-<n>", n from 1.
  app::LaunchNotice announce_launch(const std::filesystem::path& program,
                                    const std::string& name) override;

  std::vector<int> exit_requests() const;
  void set_folder_answer(std::optional<std::string> answer);
  int folder_dialogs() const;
  // Where each folder dialog was asked to open.
  std::vector<std::filesystem::path> folder_starts() const;
  // The program and name of each announced launch, and how many were
  // reported as failed.
  std::vector<std::pair<std::filesystem::path, std::string>> launches() const;
  int failed_launches() const;
  // The process ids the announced launches were told they started as, and
  // how many were told their program ended.
  std::vector<std::uint32_t> started_launches() const;
  int ended_launches() const;

  std::atomic<bool> window_active{false};

 private:
  mutable std::mutex mutex_;
  std::vector<int> exits_;
  std::optional<std::string> folder_answer_;
  int dialogs_ = 0;
  std::vector<std::filesystem::path> starts_;
  std::vector<std::pair<std::filesystem::path, std::string>> launches_;
  std::shared_ptr<std::atomic<int>> failed_launches_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::uint32_t> started_launches_;
  std::shared_ptr<std::atomic<int>> ended_launches_ = std::make_shared<std::atomic<int>>(0);
};

// A started program whose end the test decides.
class FakeChild final : public app::ChildProcess {
 public:
  struct State {
    std::mutex mutex;
    app::ChildStatus status;
    int polls = 0;
  };
  FakeChild(std::uint32_t pid, std::shared_ptr<State> state)
      : pid_(pid), state_(std::move(state)) {}
  std::uint32_t pid() const override { return pid_; }
  app::ChildStatus poll() override;

 private:
  std::uint32_t pid_;
  std::shared_ptr<State> state_;
};

class FakePlatform final : public app::Platform {
 public:
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder,
                                               app::LateFailure late) override;
  std::expected<void, std::string> open_url(const std::string& url, app::LateFailure late) override;
  core::platform::IoResult<std::unique_ptr<app::ChildProcess>> start_program(
      const app::ProgramStart& start) override;
  std::vector<std::filesystem::path> volumes() override;

  std::vector<std::filesystem::path> opened_folders() const;
  std::vector<std::string> opened_urls() const;
  std::vector<app::ProgramStart> starts() const;
  // The state of the n-th started program (0-based), to end it: set
  // `status` under its mutex.
  std::shared_ptr<FakeChild::State> child(std::size_t n) const;

  // Failures to answer with (nothing: succeed).
  void fail_open(std::optional<std::string> text);
  void fail_start(std::optional<core::platform::IoError> error);
  void set_volumes(std::vector<std::filesystem::path> volumes);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::string> urls_;
  std::vector<app::ProgramStart> starts_;
  std::vector<std::shared_ptr<FakeChild::State>> children_;
  std::optional<std::string> open_failure_;
  std::optional<core::platform::IoError> start_failure_;
  std::vector<std::filesystem::path> volumes_;
  std::uint32_t next_pid_ = 4000;
};

// Time moves only when told, or by the length of each sleep. A sleep whose
// token is already cancelled returns false at once without moving time.
class FakeClock final : public app::Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  int local_hour() override { return hour.load(); }
  std::string now_rfc3339() override;
  bool sleep_for(std::chrono::nanoseconds duration, const core::CancellationToken& token) override;

  void advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> sleeps() const;
  void set_rfc3339(std::string text);
  // Runs after each sleep is recorded (to cancel a token, end a child, …).
  void set_on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

  std::atomic<int> hour{12};

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::string rfc3339_ = "2030-03-02T07:15:04Z";
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
};

// Tasks wait in a queue until the test runs them, on its own thread.
class ManualTaskRunner final : public app::TaskRunner {
 public:
  void spawn(std::function<void()> task) override;
  // Runs queued tasks, and those they queue, until none is left.
  void wait_idle() override;
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Records the calls of the desktop half.
class RecordingHooks final : public app::DesktopHooks {
 public:
  void apply_settings_effects(const app::AppHandle& handle) override;
  void start_background_loop(const app::AppHandle& handle) override;
  void notify_job_finished(const app::AppHandle& handle, const std::string& display_name,
                           const std::string& kind) override;
  std::expected<void, std::string> check_launcher_update(const app::AppHandle& handle) override;
  std::expected<void, std::string> apply_launcher_update(const app::AppHandle& handle) override;

  // "apply_settings_effects", "start_background_loop",
  // "notify_job_finished {name} {kind}", "check_launcher_update", "apply_launcher_update".
  std::vector<std::string> calls() const;
  void set_check_result(std::expected<void, std::string> result);
  void set_apply_result(std::expected<void, std::string> result);

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::expected<void, std::string> check_result_;
  std::expected<void, std::string> apply_result_ =
      std::unexpected(std::string("No launcher update is ready."));
};

}  // namespace vlt::test

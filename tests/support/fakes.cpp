/*
 * Implements the recording fakes: each method takes its object's mutex, appends what it was asked
 * to a vector and returns the answer the test configured. Accessors return copies, so a test's
 * snapshot never changes under it. Test hooks (on emit, on sleep) are copied under the lock and
 * run after it is released, so a hook may call back into the same fake without deadlocking.
 * ManualTaskRunner holds tasks until wait_idle runs them on the caller's thread.
 */
#include "tests/support/fakes.hpp"

#include <fmt/format.h>

namespace vlt::test {

void RecordingEventSink::emit(std::string_view name, std::string payload_json) {
  RecordedEvent event{std::string(name), std::move(payload_json)};
  std::function<void(const RecordedEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    hook = on_emit_;
  }
  // Waiters are woken after the lock is released; wait_until rechecks the whole list, so it also
  // sees events emitted before it began waiting.
  changed_.notify_all();
  if (hook) hook(event);
}

void RecordingEventSink::set_on_emit(std::function<void(const RecordedEvent&)> hook) {
  std::lock_guard lock(mutex_);
  on_emit_ = std::move(hook);
}

void RecordingEventSink::wait_until(
    const std::function<bool(const std::vector<RecordedEvent>&)>& done) const {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock; calling events() or emit() from inside it would deadlock on
  // the same mutex.
  changed_.wait(lock, [&] { return done(events_); });
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingEventSink::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

// Wakes no waiter; a pending wait_until is rechecked only on the next emit.
void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void FakeShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

std::optional<std::string> FakeShell::pick_folder(const std::filesystem::path& start) {
  std::lock_guard lock(mutex_);
  ++dialogs_;
  starts_.push_back(start);
  return folder_answer_;
}

std::vector<std::filesystem::path> FakeShell::folder_starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

void FakeShell::set_folder_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  folder_answer_ = std::move(answer);
}

app::LaunchNotice FakeShell::announce_launch(const std::filesystem::path& program,
                                             const std::string& name) {
  std::lock_guard lock(mutex_);
  launches_.emplace_back(program, name);
  // The id uses the count after this launch is recorded, so the first launch is "fake-launch-1".
  // The failed and ended callbacks hold the shared counters, so they still work after the shell is
  // gone; the started callback captures this and needs the shell alive.
  return {{{"DESKTOP_STARTUP_ID", fmt::format("fake-launch-{}", launches_.size())}},
          [failed = failed_launches_] { ++*failed; },
          [this](std::uint32_t pid) {
            std::lock_guard lock(mutex_);
            started_launches_.push_back(pid);
          },
          [ended = ended_launches_] { ++*ended; }};
}

std::vector<std::uint32_t> FakeShell::started_launches() const {
  std::lock_guard lock(mutex_);
  return started_launches_;
}

// Read without the mutex because the counter is atomic and shared with the launch callbacks.
int FakeShell::ended_launches() const { return ended_launches_->load(); }

std::vector<std::pair<std::filesystem::path, std::string>> FakeShell::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

int FakeShell::failed_launches() const { return failed_launches_->load(); }

int FakeShell::folder_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

app::ChildStatus FakeChild::poll() {
  std::lock_guard lock(state_->mutex);
  ++state_->polls;
  return state_->status;
}

std::expected<void, std::string> FakePlatform::open_folder(const std::filesystem::path& folder,
                                                           app::LateFailure) {
  std::lock_guard lock(mutex_);
  // A configured failure returns before recording, so opened_folders lists only successful opens.
  if (open_failure_) return std::unexpected(*open_failure_);
  folders_.push_back(folder);
  return {};
}

std::expected<void, std::string> FakePlatform::open_url(const std::string& url, app::LateFailure) {
  std::lock_guard lock(mutex_);
  if (open_failure_) return std::unexpected(*open_failure_);
  urls_.push_back(url);
  return {};
}

core::platform::IoResult<std::unique_ptr<app::ChildProcess>> FakePlatform::start_program(
    const app::ProgramStart& start) {
  std::lock_guard lock(mutex_);
  // Failed starts are neither recorded nor given a pid. Successful ones get pids counting up from
  // 4000, and their state is kept so child(n) lets the test end them.
  if (start_failure_) return std::unexpected(*start_failure_);
  starts_.push_back(start);
  auto state = std::make_shared<FakeChild::State>();
  children_.push_back(state);
  return std::make_unique<FakeChild>(next_pid_++, std::move(state));
}

std::vector<std::filesystem::path> FakePlatform::volumes() {
  std::lock_guard lock(mutex_);
  return volumes_;
}

std::vector<std::filesystem::path> FakePlatform::opened_folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

std::vector<std::string> FakePlatform::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<app::ProgramStart> FakePlatform::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::shared_ptr<FakeChild::State> FakePlatform::child(std::size_t n) const {
  std::lock_guard lock(mutex_);
  return n < children_.size() ? children_[n] : nullptr;
}

void FakePlatform::fail_open(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(text);
}

void FakePlatform::fail_start(std::optional<core::platform::IoError> error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(error);
}

void FakePlatform::set_volumes(std::vector<std::filesystem::path> volumes) {
  std::lock_guard lock(mutex_);
  volumes_ = std::move(volumes);
}

std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::string FakeClock::now_rfc3339() {
  std::lock_guard lock(mutex_);
  return rfc3339_;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds duration, const core::CancellationToken& token) {
  // An already-cancelled token returns at once, unrecorded and with time unmoved.
  if (token.is_cancelled()) return false;
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
    hook = on_sleep_;
  }
  if (hook) hook(duration);
  // Checked again after the hook, so a hook that cancels the token makes this same sleep return
  // false.
  return !token.is_cancelled();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeClock::set_rfc3339(std::string text) {
  std::lock_guard lock(mutex_);
  rfc3339_ = std::move(text);
}

void FakeClock::set_on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mutex_);
  on_sleep_ = std::move(hook);
}

void ManualTaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
}

// Tasks run outside the lock, so a task may spawn more. These join the back of the queue and run
// in this same loop until it is found empty.
void ManualTaskRunner::wait_idle() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::size_t ManualTaskRunner::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void RecordingHooks::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void RecordingHooks::apply_settings_effects(const app::AppHandle&) {
  record("apply_settings_effects");
}

void RecordingHooks::start_background_loop(const app::AppHandle&) {
  record("start_background_loop");
}

void RecordingHooks::notify_job_finished(const app::AppHandle&, const std::string& display_name,
                                         const std::string& kind) {
  record("notify_job_finished " + display_name + " " + kind);
}

std::expected<void, std::string> RecordingHooks::check_launcher_update(const app::AppHandle&) {
  // Recorded before locking because record takes mutex_ itself.
  record("check_launcher_update");
  std::lock_guard lock(mutex_);
  // The check succeeds by default, while apply_result_ starts as an error, so apply fails until
  // set_apply_result changes it.
  return check_result_;
}

std::expected<void, std::string> RecordingHooks::apply_launcher_update(const app::AppHandle&) {
  record("apply_launcher_update");
  std::lock_guard lock(mutex_);
  return apply_result_;
}

std::vector<std::string> RecordingHooks::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingHooks::set_check_result(std::expected<void, std::string> result) {
  std::lock_guard lock(mutex_);
  check_result_ = std::move(result);
}

void RecordingHooks::set_apply_result(std::expected<void, std::string> result) {
  std::lock_guard lock(mutex_);
  apply_result_ = std::move(result);
}

}  // namespace vlt::test

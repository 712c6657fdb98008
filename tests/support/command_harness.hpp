#pragma once
// A headless launcher for command tests.
//
// How to use it
// -------------
//   test::CommandHarness h;                         // fresh data folder, fakes, test service
//   h.env().set("VLT_FAKE_FREE_BYTES", "1000");     // before the calls that read it
//   auto reply = h.call("set_auto_update", R"({"gameId":"irm","on":false})");
//   EXPECT_TRUE(reply.ok);                          // reply.json: "null", a value, an error record
//   EXPECT_EQ(h.event_names(), (std::vector<std::string>{"state-changed"}));
//   h.app().settings.lock()->games.at("irm");       // the shared state itself
//
// - call() returns the command's one reply; for an asynchronous command it
//   waits for the reply from the task. Tasks run on real threads
//   (ThreadTaskRunner); wait_idle() waits for every task (jobs included).
// - Events are recorded in the order they were emitted (events(), event_names()).
// - The fakes record what they are asked: shell() (exit requests, window
//   active, folder dialog answer), platform() (opened folders and links,
//   started programs and their fake children, volumes), clock() (time moves
//   only when told or by sleeps; local hour; RFC 3339 text), hooks() (the
//   desktop half's calls).
// - The data folder and the library folder are fresh temporary folders. The
//   App trusts the run-time keys release_key() and dev_key(); its Fetcher
//   talks to service(), the HTTPS test service on 127.0.0.1 (sleeps of its
//   back-off are not real). VLT_FAKE_METERED is "0" so that no snapshot asks
//   the desktop.
// - On destruction the harness waits for every task and checks that every
//   call was answered exactly once.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/ports.hpp"
#include "core/platform/env.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "tests/support/test_service.hpp"

namespace vlt::test {

class CommandHarness {
 public:
  CommandHarness();
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  app::CommandReply call(std::string name, std::string args_json = "{}");

  std::vector<RecordedEvent> events() const { return events_->events(); }
  std::vector<std::string> event_names() const { return events_->names(); }
  void clear_events() { events_->clear(); }
  RecordingEventSink& event_sink() { return *events_; }
  void wait_idle() { handle_.tasks->wait_idle(); }

  app::App& app() { return *handle_.app; }
  const app::AppHandle& handle() const { return handle_; }
  app::Dispatcher& dispatcher() { return *dispatcher_; }

  FakeShell& shell() { return *shell_; }
  FakePlatform& platform() { return *platform_; }
  FakeClock& clock() { return *clock_; }
  RecordingHooks& hooks() { return *hooks_; }
  // Change only while no task runs.
  core::platform::MapEnv& env() { return *env_; }
  TestService& service() { return service_; }
  const TestKey& release_key() const { return release_key_; }
  const TestKey& dev_key() const { return dev_key_; }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& library_dir() const { return library_dir_; }
  // The folder of a game in the library.
  std::filesystem::path game_dir(std::string_view game_id) const { return library_dir_ / game_id; }

 private:
  TempDir root_;
  std::filesystem::path data_dir_;
  std::filesystem::path library_dir_;
  TestService service_;
  TestKey release_key_;
  TestKey dev_key_;
  std::shared_ptr<RecordingEventSink> events_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<FakePlatform> platform_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<core::platform::MapEnv> env_;
  std::shared_ptr<RecordingHooks> hooks_;
  app::AppHandle handle_;
  std::shared_ptr<app::Dispatcher> dispatcher_;
  std::vector<std::shared_ptr<std::atomic<int>>> reply_counts_;
};

}  // namespace vlt::test

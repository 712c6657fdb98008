/*
 * Builds a launcher App wired to fakes and the local test service, then drives its dispatcher as
 * if synchronously. Each call blocks until the command replies, and keeps a per-call counter that
 * the destructor checks after every task has finished, so a missing or repeated reply fails the
 * test.
 */
#include "tests/support/command_harness.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/runtime.hpp"
#include "core/settings.hpp"
#include "tests/support/fake_timer.hpp"

namespace vlt::test {

// Members start in declaration order, so root_ (declared first) exists before data_dir_ and
// library_dir_ are derived from it.
CommandHarness::CommandHarness()
    : data_dir_(root_ / "data"),
      library_dir_(root_ / "Games"),
      release_key_("test-release", core::KeyRole::release),
      dev_key_("test-dev", core::KeyRole::dev),
      events_(std::make_shared<RecordingEventSink>()),
      shell_(std::make_shared<FakeShell>()),
      platform_(std::make_shared<FakePlatform>()),
      clock_(std::make_shared<FakeClock>()),
      env_(std::make_shared<core::platform::MapEnv>()),
      hooks_(std::make_shared<RecordingHooks>()) {
  // HOME is set before default_settings reads the environment, so any default derived from it
  // stays inside the temporary root.
  env_->set("HOME", root_.path().string());
  env_->set("VLT_FAKE_METERED", "0");

  core::Settings settings = core::default_settings(*env_);
  settings.library_dir = library_dir_.string();
  settings.base_url = service_.base_url();

  auto fetcher = core::build_http_client(service_.net_config(), std::make_shared<FakeNetTimer>());
  // A failed client build is recorded as a test failure, but construction goes on and the App gets
  // no Fetcher.
  if (!fetcher) ADD_FAILURE() << "test fetcher: " << fetcher.error().debug();

  handle_.app = std::make_shared<app::App>(
      data_dir_, std::vector<core::TrustedKey>{release_key_.trusted(), dev_key_.trusted()},
      std::move(settings), core::LauncherState{}, std::nullopt,
      fetcher ? std::optional<core::Fetcher>(std::move(*fetcher)) : std::nullopt);
  handle_.events = events_;
  handle_.shell = shell_;
  handle_.platform = platform_;
  handle_.tasks = std::make_shared<app::ThreadTaskRunner>();
  handle_.clock = clock_;
  handle_.env = env_;
  handle_.hooks = hooks_;
  dispatcher_ = app::make_dispatcher(handle_);
}

CommandHarness::~CommandHarness() {
  // Waiting first lets asynchronous replies land before the counts are checked.
  handle_.tasks->wait_idle();
  for (const auto& count : reply_counts_)
    EXPECT_EQ(count->load(), 1) << "a command was not answered exactly once";
}

app::CommandReply CommandHarness::call(std::string name, std::string args_json) {
  auto count = std::make_shared<std::atomic<int>>(0);
  reply_counts_.push_back(count);
  auto promise = std::make_shared<std::promise<app::CommandReply>>();
  auto future = promise->get_future();
  dispatcher_->handle(std::move(name), std::move(args_json),
                      [count, promise](app::CommandReply reply) {
                        // Only the first reply fulfils the promise, because a second set_value
                        // would throw; extra replies are just counted for the destructor to
                        // report.
                        if (count->fetch_add(1) == 0) promise->set_value(std::move(reply));
                      });
  // Blocks the test thread; a command that never replies makes this wait forever.
  return future.get();
}

}  // namespace vlt::test

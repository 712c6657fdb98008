/*
 * Checks the thread task runner and the system clock: wait_idle and the destructor must wait for
 * every task, including ones spawned by running tasks, and a sleep on an already cancelled token
 * must return false at once.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/log/log.hpp"

namespace vlt::app {
namespace {

TEST(ThreadTaskRunnerTest, WaitIdleCoversTasksStartedByTasks) {
  log::Capture capture;
  std::atomic<int> done{0};
  {
    ThreadTaskRunner runner;
    for (int i = 0; i < 4; ++i)
      runner.spawn([&] {
        runner.spawn([&] { ++done; });
        ++done;
      });
    // A throwing task is logged once as an error and does not stop the other tasks.
    runner.spawn([] { throw std::runtime_error("broken task"); });
    runner.wait_idle();
    // Four outer tasks each add one and each spawn one more that adds one: 4 + 4 = 8.
    EXPECT_EQ(done.load(), 8);
    runner.spawn([&] { ++done; });
  }  // the destructor waits as well
  EXPECT_EQ(done.load(), 9);
  EXPECT_EQ(capture.messages(log::Level::error, "vlt_launcher"),
            std::vector<std::string>{"task failed: broken task"});
}

TEST(SystemClockTest, ASleepRacedWithACancelledTokenEndsAtOnce) {
  SystemClock clock;
  core::CancellationToken token;
  token.cancel();
  EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), token));
  const int hour = clock.local_hour();
  EXPECT_GE(hour, 0);
  EXPECT_LE(hour, 23);
}

}  // namespace
}  // namespace vlt::app

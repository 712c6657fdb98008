#include "app/events.hpp"

#include <gtest/gtest.h>

#include "core/platform/env.hpp"
#include "tests/support/fakes.hpp"

namespace vlt::app {
namespace {

using namespace std::chrono_literals;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() {
    const core::platform::MapEnv env;
    handle.app = std::make_shared<App>("/nonexistent", std::vector<core::TrustedKey>{},
                                       core::default_settings(env), core::LauncherState{});
    handle.events = events;
    handle.clock = clock;
  }

  static core::JobProgress at(std::uint64_t bytes,
                              core::JobPhase phase = core::JobPhase::downloading) {
    core::JobProgress p;
    p.bytes_done = bytes;
    p.bytes_total = 100;
    p.phase = phase;
    return p;
  }

  std::vector<std::uint64_t> sent_bytes() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events->events()) {
      EXPECT_EQ(e.name, "progress");
      const auto v = core::json::parse(e.payload);
      out.push_back(*v->find("progress")->find("bytesDone")->as_u64());
    }
    return out;
  }

  std::shared_ptr<test::RecordingEventSink> events = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  AppHandle handle;
};

TEST_F(EventsTest, StateChangedCarriesNull) {
  emit_state_changed(handle);
  EXPECT_EQ(events->events(), (std::vector<test::RecordedEvent>{{"state-changed", "null"}}));
}

TEST_F(EventsTest, ProgressIsSentAtMostOncePer200msAndDoneAlways) {
  handle.app->jobs.lock()->try_emplace("irm", "installing");
  auto sink = make_job_progress_sink(handle, "irm");
  const core::ProgressSink engine_sink = sink->as_progress_sink();
  // Times since the start of the job; sent when more than 200 ms after the last sent one.
  const std::vector<std::pair<std::chrono::milliseconds, core::JobProgress>> reports = {
      {0ms, at(1)},                              // first: always
      {100ms, at(2)},                            // 100 ms after: dropped
      {200ms, at(3)},                            // exactly 200 ms after: dropped
      {250ms, at(4)},                            // sent
      {260ms, at(5, core::JobPhase::done)},      // done: always
      {270ms, at(6, core::JobPhase::verifying)}  // 10 ms after the done: dropped
  };
  auto start = clock->now();
  for (const auto& [t, p] : reports) {
    clock->advance(start + t - clock->now());
    core::report_progress(engine_sink, p);
    // Every report reaches the entry, sent or not.
    EXPECT_EQ(handle.app->jobs.lock()->at("irm").progress, p);
  }
  EXPECT_EQ(sent_bytes(), (std::vector<std::uint64_t>{1, 4, 5}));
  EXPECT_EQ(events->events()[0].payload,
            R"({"gameId":"irm","progress":{"bytesDone":1,"bytesTotal":100,"chunksDone":0,)"
            R"("chunksTotal":0,"filesDone":0,"filesTotal":0,"phase":"downloading","rateBps":0}})");
}

TEST_F(EventsTest, ALateReportAfterTheEntryWentChangesNoEntry) {
  auto sink = make_job_progress_sink(handle, "irm");
  sink->report(at(9));
  EXPECT_TRUE(handle.app->jobs.lock()->empty());
  EXPECT_EQ(sent_bytes(), (std::vector<std::uint64_t>{9}));
}

}  // namespace
}  // namespace vlt::app

/*
 * Tests how job progress and state changes become events on a recording sink. The fixture builds
 * an App with default settings and gives the handle a fake clock, and sent_bytes reads bytesDone
 * back out of each recorded progress event. The tests cover the time-based throttling of progress
 * events, the floor a job keeps when it takes up a stopped job's progress, and a report that
 * arrives after the job's entry is gone.
 */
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
    // The app gets a folder path that does not exist and no trusted keys. These tests use only its
    // jobs map.
    handle.app = std::make_shared<App>("/nonexistent", std::vector<core::TrustedKey>{},
                                       core::default_settings(env), core::LauncherState{});
    handle.events = events;
    handle.clock = clock;
  }

  // Builds progress with the given bytes out of a fixed total of 100, in the given phase, with
  // every other field left at its default.
  static core::JobProgress at(std::uint64_t bytes,
                              core::JobPhase phase = core::JobPhase::downloading) {
    core::JobProgress p;
    p.bytes_done = bytes;
    p.bytes_total = 100;
    p.phase = phase;
    return p;
  }

  // Expects every recorded event to be named progress, and collects progress.bytesDone from each
  // payload in the order the events were sent.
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
  // The job must have an entry, or reports have nowhere to be stored.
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
  // Sends happen at 0, 250 and 260 ms, so bytes 1, 4 and 5 go out. The verifying report at 270 ms
  // is dropped because the done report started a new 200 ms window.
  auto start = clock->now();
  for (const auto& [t, p] : reports) {
    // Moves the fake clock to exactly start plus t, whatever earlier steps did.
    clock->advance(start + t - clock->now());
    core::report_progress(engine_sink, p);
    // Every report reaches the entry, sent or not.
    EXPECT_EQ(handle.app->jobs.lock()->at("irm").progress, p);
  }
  EXPECT_EQ(sent_bytes(), (std::vector<std::uint64_t>{1, 4, 5}));
  // The first payload lists every progress field, including the chunk, file and rate counts at
  // zero.
  EXPECT_EQ(events->events()[0].payload,
            R"({"gameId":"irm","progress":{"bytesDone":1,"bytesTotal":100,"chunksDone":0,)"
            R"("chunksTotal":0,"filesDone":0,"filesTotal":0,"phase":"downloading","rateBps":0}})");
}

// A job that takes up a stopped one never shows less done than it did, for
// the same work: the same phase and totals. Other work is shown as it is.
TEST_F(EventsTest, AJobThatTakesUpAnotherNeverShowsLessDone) {
  // The stopped job's last progress: 60 of 100 bytes, 3 of 5 chunks, at a rate of 1000.
  core::JobProgress floor = at(60);
  floor.chunks_done = 3;
  floor.chunks_total = 5;
  floor.rate_bps = 1000;
  struct Case {
    const char* name;
    core::JobProgress reported;
    std::uint64_t shown_bytes;
    std::uint64_t shown_chunks;
  };
  // Copies the floor, sets bytes and chunks, sets the rate to 7, then applies change. Each case
  // therefore differs from the floor only where it says.
  auto with = [&](std::uint64_t bytes, std::uint64_t chunks, auto change) {
    core::JobProgress p = floor;
    p.bytes_done = bytes;
    p.chunks_done = chunks;
    p.rate_bps = 7;
    change(p);
    return p;
  };
  const auto same = [](core::JobProgress&) {};
  // When the phase and both totals match the floor, bytes and chunks are each raised to the
  // floor's value, so 40 bytes and 2 chunks show as 60 and 3. When any of them differs, the report
  // is shown as sent.
  const Case cases[] = {
      {"less, same work", with(40, 3, same), 60, 3},
      {"fewer chunks too", with(40, 2, same), 60, 3},
      {"more", with(70, 4, same), 70, 4},
      {"another total", with(40, 2, [](auto& p) { p.bytes_total = 90; }), 40, 2},
      {"another chunk total", with(40, 2, [](auto& p) { p.chunks_total = 4; }), 40, 2},
      {"another phase", with(40, 2, [](auto& p) { p.phase = core::JobPhase::assembling; }), 40, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is reset and old events cleared, so each case starts from an empty entry and sink.
    handle.app->jobs.lock()->insert_or_assign("irm", JobEntry("installing"));
    events->clear();
    auto sink = make_job_progress_sink(handle, "irm", 0, floor);
    sink->report(c.reported);
    const core::JobProgress stored = *handle.app->jobs.lock()->at("irm").progress;
    EXPECT_EQ(stored.bytes_done, c.shown_bytes);
    EXPECT_EQ(stored.chunks_done, c.shown_chunks);
    EXPECT_EQ(stored.bytes_total, c.reported.bytes_total);
    EXPECT_EQ(stored.rate_bps, 7u);  // the job's own rate
    // The sent event carries the same value as the stored entry.
    EXPECT_EQ(sent_bytes(), std::vector<std::uint64_t>{c.shown_bytes});
  }
}

// No entry exists for the job, so the report changes nothing in the jobs map but is still sent as
// an event.
TEST_F(EventsTest, ALateReportAfterTheEntryWentChangesNoEntry) {
  auto sink = make_job_progress_sink(handle, "irm");
  sink->report(at(9));
  EXPECT_TRUE(handle.app->jobs.lock()->empty());
  EXPECT_EQ(sent_bytes(), (std::vector<std::uint64_t>{9}));
}

}  // namespace
}  // namespace vlt::app

/*
 * Checks the progress pieces of a job: JobProgress and its JSON form, the default JobOptions, how
 * reports reach a progress sink, and the rate and saturating sums used for the counts.
 */
#include "core/engine/progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace vlt::core {
namespace {

TEST(JobProgressTest, JsonHasThePhaseFirstThenTheCounts) {
  // The braces follow member order, bytes, chunks, files, rate and then phase, while the JSON puts
  // the phase first.
  JobProgress p{1, 2, 3, 4, 5, 6, 7, JobPhase::downloading};
  EXPECT_EQ(json::to_json(p),
            R"({"phase":"downloading","bytesDone":1,"bytesTotal":2,"chunksDone":3,)"
            R"("chunksTotal":4,"filesDone":5,"filesTotal":6,"rateBps":7})");
  const std::pair<JobPhase, const char*> phases[] = {
      {JobPhase::preparing, "preparing"},   {JobPhase::downloading, "downloading"},
      {JobPhase::assembling, "assembling"}, {JobPhase::committing, "committing"},
      {JobPhase::verifying, "verifying"},   {JobPhase::done, "done"}};
  for (const auto& [phase, text] : phases) EXPECT_EQ(job_phase_text(phase), text);
  EXPECT_EQ(JobProgress{}.phase, JobPhase::preparing);
}

TEST(JobOptionsTest, DefaultsAndAtLeastOneWorker) {
  JobOptions o = default_job_options();
  EXPECT_FALSE(o.stop_after_chunks);
  EXPECT_FALSE(o.free_bytes_override);
  EXPECT_TRUE(o.extra_preserve.empty());
  EXPECT_TRUE(o.force_rewrite.empty());
  EXPECT_EQ(o.concurrency, 6u);
  EXPECT_TRUE(o.pause_on_metered);
  EXPECT_FALSE(o.force_verify_failure);
  EXPECT_EQ(o.metered_mode, MeteredMode::ask_system);
  EXPECT_EQ(download_workers(o), 6u);
  o.concurrency = 0;
  // download_workers turns a concurrency of 0 into one worker.
  EXPECT_EQ(download_workers(o), 1u);
}

TEST(ProgressSinkTest, ReportsReachTheSinkAndEmptySinksAreSafe) {
  std::vector<JobProgress> seen;
  const auto sink = make_progress_sink([&](const JobProgress& p) { seen.push_back(p); });
  report_progress(sink, JobProgress{.files_total = 3, .phase = JobPhase::committing});
  report_progress(silent_progress_sink(), JobProgress{});
  // A silent sink and a null sink each take a report without effect, so only the first report is
  // seen.
  report_progress(nullptr, JobProgress{});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files_total, 3u);
}

}  // namespace
TEST(ProgressSinkTest, WhateverASinkThrowsStaysWithTheSink) {
  int calls = 0;
  const ProgressSink sink = make_progress_sink([&](const JobProgress&) {
    ++calls;
    throw std::runtime_error("the caller's own failure");
  });
  // report_progress keeps the sink's exception from the caller: neither call throws, and both
  // reach the sink.
  report_progress(sink, JobProgress{});
  report_progress(sink, JobProgress{});
  EXPECT_EQ(calls, 2);
}

TEST(RateTest, BytesPerSecondOverAtLeastAMillisecond) {
  using namespace std::chrono_literals;
  EXPECT_EQ(rate_bps(0, 0ns), 0u);
  // A zero duration counts as one millisecond: 5 bytes in 1 ms give 5000 bytes per second.
  EXPECT_EQ(rate_bps(5, 0ns), 5000u);
  EXPECT_EQ(rate_bps(3000, 2s), 1500u);
  // Scaling the maximum up to a full second would overflow, so the rate stays at the maximum, as
  // saturating_add does for sums.
  EXPECT_EQ(rate_bps(std::numeric_limits<std::uint64_t>::max(), 1ms),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

}  // namespace vlt::core

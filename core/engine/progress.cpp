#include "core/engine/progress.hpp"

#include <algorithm>

namespace vlt::core {

std::string_view job_phase_text(JobPhase phase) {
  switch (phase) {
    case JobPhase::preparing: return "preparing";
    case JobPhase::downloading: return "downloading";
    case JobPhase::assembling: return "assembling";
    case JobPhase::committing: return "committing";
    case JobPhase::verifying: return "verifying";
    case JobPhase::done: return "done";
  }
  return "preparing";
}

void write_json(json::Writer& w, const JobProgress& p) {
  w.begin_object();
  w.field("phase", job_phase_text(p.phase));
  w.field("bytesDone", p.bytes_done);
  w.field("bytesTotal", p.bytes_total);
  w.field("chunksDone", p.chunks_done);
  w.field("chunksTotal", p.chunks_total);
  w.field("filesDone", p.files_done);
  w.field("filesTotal", p.files_total);
  w.field("rateBps", p.rate_bps);
  w.end_object();
}

ProgressSink make_progress_sink(ProgressFn fn) {
  return std::make_shared<const ProgressFn>(std::move(fn));
}

ProgressSink silent_progress_sink() {
  return make_progress_sink([](const JobProgress&) {});
}

void report_progress(const ProgressSink& sink, const JobProgress& progress) {
  if (sink && *sink) (*sink)(progress);
}

JobOptions default_job_options() { return JobOptions{}; }

std::uint64_t download_workers(const JobOptions& options) {
  return std::max<std::uint64_t>(options.concurrency, 1);
}

}  // namespace vlt::core

// job.json: the reader over a game folder's `.vlt/job.json` in a scratch
// folder, and the writer's bytes read back.

#include "core/jobfiles.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);
  const auto game_dir = vlt::fuzz::scratch_dir() / "game";
  // The path-based reader and the direct text parser must agree on accepting and on the value, and
  // the writer's output must read back and be a fixed point.
  vlt::fuzz::write_file(game_dir / ".vlt" / "job.json", bytes);

  const auto job = read_job_state(game_dir);
  const auto direct = json::parse_document<JobState>(bytes);
  // Both must accept or both reject: the path-based reader adds nothing beyond parsing the file's
  // bytes.
  VLT_FUZZ_CHECK(job.has_value() == direct.has_value());
  if (!job) return 0;
  VLT_FUZZ_CHECK(*job == *direct);
  const std::string written = job_state_to_json(*job);
  // The written bytes replace the input in the same file, so the second read sees only what the
  // writer produced.
  vlt::fuzz::write_file(game_dir / ".vlt" / "job.json", written);
  const auto again = read_job_state(game_dir);
  VLT_FUZZ_CHECK(again.has_value() && *again == *job);
  // A second writing equal to the first shows the writer settles after one round trip.
  VLT_FUZZ_CHECK(job_state_to_json(*again) == written);
  return 0;
}

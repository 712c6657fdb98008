// journal.json: the parser, the rule on its backup folder, and the writer's
// bytes read back.

#include "core/jobfiles.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vlt::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vlt::fuzz::install_log_check();
  const std::string_view bytes = vlt::fuzz::as_text(data, size);
  const auto journal = parse_journal(bytes);
  if (!journal) {
    VLT_FUZZ_CHECK(journal.error().kind() == ErrorKind::badFormat);
    return 0;
  }
  // The commit moves files into the folder the journal names: only the two
  // backup folders may pass.
  VLT_FUZZ_CHECK(is_valid_journal_backup(journal->backup));
  VLT_FUZZ_CHECK(journal->backup == kRepairBackup || journal->backup.starts_with("backup/"));
  VLT_FUZZ_CHECK(journal->backup.find("..") == std::string::npos);
  const std::string written = journal_to_json(*journal);
  const auto again = parse_journal(written);
  VLT_FUZZ_CHECK(again.has_value() && *again == *journal);
  VLT_FUZZ_CHECK(journal_to_json(*again) == written);
  return 0;
}

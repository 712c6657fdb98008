/*
 * Helpers shared by the fuzz targets. A failed check prints where it failed and aborts, so the
 * fuzzer records a crash. The test keys are fixed and built once per process. A scratch folder is
 * made on first use and removed at exit. A log sink fails a check on any formatted line that holds
 * a line break.
 */
#include "tests/fuzz/fuzz_support.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "core/log/log.hpp"
#include "core/platform/env.hpp"

namespace vlt::fuzz {

void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Gives at most max_parts parts, and the last one keeps the rest, NULs included. For example,
// "a\0b\0c" with max_parts 2 gives "a" and "b\0c". A max_parts of 0 or 1 gives the whole input as
// one part.
std::vector<std::string_view> split_at_nul(std::string_view input, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  return parts;
}

const test::TestKey& release_key() {
  static const test::TestKey key("release-fuzz", core::KeyRole::release, 0x52);
  return key;
}

const test::TestKey& dev_key() {
  static const test::TestKey key("dev-fuzz", core::KeyRole::dev, 0x44);
  return key;
}

const std::vector<core::TrustedKey>& trusted_keys() {
  // Both keys are trusted, so a dev-signed input reaches the role checks rather than failing as an
  // unknown key.
  static const std::vector<core::TrustedKey> keys{dev_key().trusted(), release_key().trusted()};
  return keys;
}

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string tmpl = (core::platform::temp_folder() / "vlt-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the new folder's name.
    if (::mkdtemp(tmpl.data()) == nullptr) check_failed("mkdtemp", __FILE__, __LINE__);
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

class LineCheckSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Record record) override {
    const std::string line = log::format_line(record);
    VLT_FUZZ_CHECK(line.find('\n') == std::string::npos);
    VLT_FUZZ_CHECK(line.find('\r') == std::string::npos);
  }
};

}  // namespace

// Made on the first call; the static's destructor removes the folder when the process exits.
const std::filesystem::path& scratch_dir() {
  static const Scratch scratch;
  return scratch.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // An error here is ignored; it shows up as the failed write checked below.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  VLT_FUZZ_CHECK(!out.fail());
}

void install_log_check() {
  // The lambda runs once, so the sink is installed once even though every input calls this.
  static const bool installed = [] {
    log::set_sink(std::make_shared<LineCheckSink>());
    return true;
  }();
  (void)installed;
}

}  // namespace vlt::fuzz

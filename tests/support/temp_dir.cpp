/*
 * Makes a uniquely named folder under the system temporary folder and removes it with its contents
 * on destruction unless keep() was called; the text helpers pass straight through to the
 * publisher's byte read and write.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "tools/publish/publisher.hpp"

namespace vlt::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlt-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (kept_) return;
  std::error_code ec;
  // Gives the owner full rights on the top folder first, so a test that took them away does not
  // block the removal; errors go into ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  publish::write_file_bytes(path, text);
}

std::string read_text(const std::filesystem::path& path) { return publish::read_file_bytes(path); }

}  // namespace vlt::test

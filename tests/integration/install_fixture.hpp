#pragma once
// Helpers of the install job's end-to-end tests.

#include <filesystem>
#include <map>
#include <string>

#include "core/engine/progress.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::test {

using BuildTree = std::map<std::string, std::string>;

// Options for tests: no question to the desktop about the connection, no
// question to the disk about its free space.
inline core::JobOptions quick_options() {
  core::JobOptions options = core::default_job_options();
  options.metered_mode = core::MeteredMode::never;
  options.free_bytes_override = std::uint64_t{1} << 40;
  return options;
}

enum class TreeFolders : bool { no, yes };
enum class TreeVlt : bool { skipped, listed };

// Everything below `root` outside `.vlt` (or with it), by relative path: files
// by content, links as "-> target", anything else as "(not a file)"; with
// folders, each folder as "path/" with empty content.
inline BuildTree game_tree(const std::filesystem::path& root, TreeFolders folders = TreeFolders::no,
                           TreeVlt vlt = TreeVlt::skipped) {
  namespace fs = std::filesystem;
  BuildTree out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".vlt" && vlt == TreeVlt::skipped) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) {
      if (folders == TreeFolders::yes) out[rel + "/"] = "";
    } else if (it->is_regular_file())
      out[rel] = read_text(it->path());
    else
      out[rel] = "(not a file)";
  }
  return out;
}

}  // namespace vlt::test

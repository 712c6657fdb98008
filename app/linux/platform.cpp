#include "app/linux/platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "app/linux/spawn.hpp"
#include "core/log/log.hpp"
#include "core/platform/fs.hpp"

namespace vlt::app::linux_forms {
namespace {

constexpr std::string_view kTarget = "vlt_launcher";

// File systems that hold no player files: kernel views, memory and helper mounts.
constexpr std::array<std::string_view, 26> kPseudoTypes = {
    "proc",       "sysfs",      "tmpfs",     "devtmpfs",    "devpts",         "ramfs",    "cgroup",
    "cgroup2",    "securityfs", "pstore",    "debugfs",     "tracefs",        "configfs", "fusectl",
    "mqueue",     "hugetlbfs",  "bpf",       "autofs",      "binfmt_misc",    "efivarfs", "nsfs",
    "rpc_pipefs", "squashfs",   "selinuxfs", "fuse.portal", "fuse.gvfsd-fuse"};

// Mount tables write blank, tab, line feed and backslash as \ooo.
std::string unescape_mount_field(std::string_view field) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) &&
        oct(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<std::filesystem::path> parse_mount_points(std::string_view mounts) {
  std::vector<std::string> points;
  while (!mounts.empty()) {
    const std::size_t end = mounts.find('\n');
    const std::string_view line = mounts.substr(0, end);
    mounts = end == std::string_view::npos ? std::string_view() : mounts.substr(end + 1);
    const auto fields = split_blanks(line);
    if (fields.size() < 3) continue;
    if (std::ranges::find(kPseudoTypes, fields[2]) != kPseudoTypes.end()) continue;
    std::string point = unescape_mount_field(fields[1]);
    if (point.empty() || point.front() != '/') continue;
    if (std::ranges::find(points, point) == points.end()) points.push_back(std::move(point));
  }
  std::ranges::sort(points, [](const std::string& a, const std::string& b) {
    if ((a == "/") != (b == "/")) return a == "/";
    return a < b;
  });
  return {points.begin(), points.end()};
}

namespace {

// What an opener's end says: nothing when it opened the target, else the
// failure. Only an exit code tells: xdg-open's 3 is its code for "no method
// available" and for a missing tool.
std::optional<std::string> opener_failure(const ChildStatus& status,
                                          const std::filesystem::path& opener,
                                          std::string_view nothing_set) {
  if (status.state != ChildStatus::State::exited || status.value == 0) return std::nullopt;
  if (status.value == 3) return std::string(nothing_set);
  return fmt::format("{} could not open it (exit code {})", opener.filename().string(),
                     status.value);
}

}  // namespace

std::expected<void, std::string> LinuxPlatform::open_with_desktop(std::string target,
                                                                  std::string_view nothing_set,
                                                                  LateFailure late) {
  ProgramStart start;
  start.program = opener_;
  start.args.push_back(target);
  start.quiet = true;
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    log::warn(kTarget, "could not open {}: {}", target, text);
    return std::unexpected(std::move(text));
  };
  auto child = spawn_child(start);
  if (!child) {
    if (child.error().code == ENOENT) return failed(std::string(kNoOpener));
    return failed(child.error().text);
  }
  // The opener ends at once when it finds no program; one it hands the target
  // to may keep it running (a browser started in its place): that counts as
  // opened once the wait is over.
  const auto end = std::chrono::steady_clock::now() + opener_verdict_;
  for (;;) {
    const ChildStatus status = (*child)->poll();
    if (status.state != ChildStatus::State::running) {
      if (auto failure = opener_failure(status, opener_, nothing_set)) return failed(*failure);
      return {};
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a busy machine the verdict may come seconds later: it is watched for
  // to the opener's end, however long its program keeps it, and a failure is
  // still logged and told.
  try {
    std::thread([child = std::move(*child), target = std::move(target), opener = opener_,
                 nothing_set = std::string(nothing_set), late = std::move(late)] {
      const auto failure = opener_failure(child->wait(), opener, nothing_set);
      if (!failure) return;
      log::warn(kTarget, "could not open {}: {}", target, *failure);
      if (late) late(*failure);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to watch it: dropping the handle reaps it later.
    log::warn(kTarget, "the opener of {} is not watched: {}", target, e.what());
  }
  return {};
}

std::expected<void, std::string> LinuxPlatform::open_folder(const std::filesystem::path& folder,
                                                            LateFailure late) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return open_with_desktop(absolute.lexically_normal().string(), kNoFolderOpener, std::move(late));
}

std::expected<void, std::string> LinuxPlatform::open_url(const std::string& url, LateFailure late) {
  return open_with_desktop(url, kNoLinkOpener, std::move(late));
}

core::platform::IoResult<std::unique_ptr<ChildProcess>> LinuxPlatform::start_program(
    const ProgramStart& start) {
  return spawn_program(start);
}

std::vector<std::filesystem::path> LinuxPlatform::volumes() {
  auto text = core::platform::read_file(mount_table_);
  if (!text) return {};
  std::vector<std::filesystem::path> out;
  for (auto& point : parse_mount_points(*text)) {
    std::error_code ec;
    if (std::filesystem::is_directory(point, ec)) out.push_back(std::move(point));
  }
  return out;
}

}  // namespace vlt::app::linux_forms

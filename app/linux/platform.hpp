#pragma once
// The Linux form of the Platform port: folders and links handed to xdg-open,
// programs started through spawn_program, volumes read from the mount table.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/ports.hpp"

namespace vlt::app::linux_forms {

// The mount points of real file systems in a mount table (the text of
// /proc/self/mounts): pseudo and memory file systems left out, each mount
// point once, "/" first and the rest in byte order. Octal escapes (\040) are
// decoded.
std::vector<std::filesystem::path> parse_mount_points(std::string_view mounts);

// What a folder or a link opened with nothing to open it replies (and logs):
// xdg-open itself is missing, or it finds no program for the target.
inline constexpr std::string_view kNoOpener =
    "xdg-open is not installed. Install xdg-utils to open folders and links.";
inline constexpr std::string_view kNoFolderOpener =
    "No file manager is installed. Install one to open folders.";
inline constexpr std::string_view kNoLinkOpener =
    "No web browser is installed. Install one to open links.";

class LinuxPlatform final : public Platform {
 public:
  // `opener` opens folders and links (looked up in PATH when it has no
  // slash); `mount_table` is read for the volumes. The opener's verdict is
  // awaited at most `opener_verdict`: xdg-open ends at once when it finds no
  // program (on a busy machine after seconds), and may stay while the
  // program it started runs. An opener still running then is watched to its
  // end by a thread of its own, which logs a failure and hands it to `late`.
  explicit LinuxPlatform(std::filesystem::path opener = "xdg-open",
                         std::filesystem::path mount_table = "/proc/self/mounts",
                         std::chrono::milliseconds opener_verdict = std::chrono::seconds(3))
      : opener_(std::move(opener)),
        mount_table_(std::move(mount_table)),
        opener_verdict_(opener_verdict) {}

  std::expected<void, std::string> open_folder(const std::filesystem::path& folder,
                                               LateFailure late = {}) override;
  std::expected<void, std::string> open_url(const std::string& url, LateFailure late = {}) override;
  core::platform::IoResult<std::unique_ptr<ChildProcess>> start_program(
      const ProgramStart& start) override;
  // The mount points that are folders (a file bind-mounted over another is not a volume).
  std::vector<std::filesystem::path> volumes() override;

 private:
  // `nothing_set` is the failure when no program opens the target.
  std::expected<void, std::string> open_with_desktop(std::string target,
                                                     std::string_view nothing_set,
                                                     LateFailure late);

  std::filesystem::path opener_;
  std::filesystem::path mount_table_;
  std::chrono::milliseconds opener_verdict_;
};

}  // namespace vlt::app::linux_forms

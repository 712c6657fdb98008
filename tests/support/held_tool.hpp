#pragma once
// Stand-ins, first in a script's PATH, for the tools it runs: one that does
// its work at once, and one held at its first run until the test lets it go,
// so that the script is surely at that step when the test acts.

#include <filesystem>
#include <functional>
#include <string>

namespace vlt::test {

// A stand-in tool in `bin` that does `work` (shell text) at once.
void write_tool(const std::filesystem::path& bin, const std::string& tool, const std::string& work);

// A stand-in tool in `bin`: it runs `before`, then at its first run waits
// until released (a line through a pipe), then does `work`.
class HeldTool {
 public:
  HeldTool(const std::filesystem::path& bin, const std::string& tool, const std::string& work,
           const std::string& before = "");
  HeldTool(const HeldTool&) = delete;
  HeldTool& operator=(const HeldTool&) = delete;
  ~HeldTool();

  // Whether the tool came to wait (it has opened the pipe) within two
  // minutes, unless `ended` held first.
  bool reached(const std::function<bool()>& ended);
  // Whether it waits now (it has been reached and not released).
  bool waiting() const { return release_fd_ >= 0; }
  // Lets it go on; false when it was not waiting.
  bool release();

 private:
  std::filesystem::path gate_;
  int release_fd_ = -1;
};

}  // namespace vlt::test

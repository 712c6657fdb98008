#pragma once
// The one way the launcher starts a program: posix_spawn with an argument
// array (never a shell), every descriptor above standard error closed in the
// child, ignored signals set back to their defaults.

#include <sys/types.h>

#include <memory>

#include "app/ports.hpp"

namespace vlt::app::linux_forms {

// The started child, waited for by its own pid only.
class SpawnedChild final : public ChildProcess {
 public:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {}
  // A child that has not ended yet is reaped by a background thread.
  ~SpawnedChild() override;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  ChildStatus poll() override;
  // Waits for the child's end and gives how it ended.
  ChildStatus wait();

 private:
  ChildStatus reap(int flags);

  pid_t pid_;
  bool ended_ = false;
  ChildStatus last_;
};

core::platform::IoResult<std::unique_ptr<ChildProcess>> spawn_program(const ProgramStart& start);
// The same, for a caller that may wait for the child's end.
core::platform::IoResult<std::unique_ptr<SpawnedChild>> spawn_child(const ProgramStart& start);

struct RunResult {
  int exit_code = 0;         // -1 when the program died by a signal
  std::string error_output;  // its standard error (the first 64 KiB)
};

// Starts a program and waits for its end, its standard error captured.
// Standard input and output follow `start.quiet` and `start.input`.
core::platform::IoResult<RunResult> run_program(const ProgramStart& start);

}  // namespace vlt::app::linux_forms

#pragma once
// Test seam beside the fault plan: a call on the thread that makes a file
// step, just before the step, so that a test can act at a chosen moment of
// work that has no other seam (another command in the middle of a delete).
// Compiled into builds with tests only.

#include <functional>

#include "core/platform/fs.hpp"

namespace vlt::core::platform {

#ifdef VLT_FAULT_SEAM
// Runs `hook` before every step of the kind `step`, on whichever thread makes
// it, until clear_fault (which the tests' FaultGuard calls). No lock of the
// seam is held while it runs.
void set_step_hook(FileStep step, std::function<void()> hook);
#endif

}  // namespace vlt::core::platform

#pragma once
// Clears the file-step fault seam when a test ends, however it ends, so a
// planted fault never reaches the next test.
#include "core/platform/fs.hpp"

namespace vlt::test {

struct FaultGuard {
  FaultGuard() = default;
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard() { core::platform::clear_fault(); }
};

}  // namespace vlt::test

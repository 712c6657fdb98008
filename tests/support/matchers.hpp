#pragma once
// Matchers for the core's results.

#include <gmock/gmock.h>

namespace vlt::test {

// A result that holds a value; otherwise the failure shows the error's debug
// form: ASSERT_THAT(r, test::Succeeded()).
MATCHER(Succeeded, "succeeded") {
  if (arg.has_value()) return true;
  *result_listener << "failed with " << arg.error().debug();
  return false;
}

}  // namespace vlt::test

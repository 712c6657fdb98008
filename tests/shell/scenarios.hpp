#pragma once
// Scripted back ends for the shell's test executable. A scenario stands in
// for the command dispatcher: it answers the page's commands and may emit
// events. Add one by writing a function and a row in scenarios.cpp; the
// engine tests choose it with the executable's --scenario=<name> argument.

#include <span>
#include <string>
#include <string_view>

#include "app/commands/reply.hpp"

namespace vlt::shell_test {

struct Scenario {
  std::string_view name;
  // Builds the handler; `events` reaches the page from any thread.
  app::CommandHandler (*make)(app::EventFn events);
};

std::span<const Scenario> scenarios();

}  // namespace vlt::shell_test

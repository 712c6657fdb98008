#include "app/commands.hpp"

namespace vlt::app {

std::shared_ptr<Dispatcher> make_dispatcher(AppHandle handle) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(handle));
  register_simple_commands(*dispatcher);
  return dispatcher;
}

}  // namespace vlt::app

#include "app/commands.hpp"

namespace vlt::app {

std::shared_ptr<Dispatcher> make_dispatcher(AppHandle handle) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(handle));
  register_simple_commands(*dispatcher);
  for (auto add : {register_settings_commands, register_news_commands, register_diagnostics_commands,
                   register_launcher_update_commands})
    add(*dispatcher);
  return dispatcher;
}

}  // namespace vlt::app

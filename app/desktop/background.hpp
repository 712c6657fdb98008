#pragma once
// The background loop of a running launcher: a pass at once, then one pass
// 30 minutes after the end of the previous one. A pass refreshes the
// catalogue, looks for a launcher update, starts updates of the games set to
// update automatically (background downloads on, quiet hours not in force)
// and announces, once per build, updates of the others.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ports.hpp"
#include "core/errors.hpp"

namespace vlt::app {

inline constexpr std::chrono::seconds kBackgroundPause{1800};

// What a pass calls out to; the desktop wires the launcher's own operations,
// tests their fakes.
struct BackgroundOps {
  std::function<core::Status(const AppHandle&)> refresh_catalog;
  std::function<std::expected<void, std::string>(const AppHandle&)> fetch_launcher_update;
  // An update job of the game ("updating", no channel switch); the refusal is dropped.
  std::function<std::expected<void, core::ErrorInfo>(const AppHandle&, std::string_view game_id)>
      start_update;
  std::function<bool(const AppHandle&)> is_metered;
  // The guarded notification (consent and the notifications setting).
  std::function<void(const AppHandle&, const std::string& title, const std::string& body)>
      show_notification;
};

// One pass; `first_pass` selects the checkOnOpen gate over the
// backgroundDownload one. Blocks the calling thread.
void run_background_pass(const AppHandle& handle, const BackgroundOps& ops, bool first_pass);

// The update notice of one game: recorded in `notified` (and saved) before
// the window test, shown only while the main window is not active.
void notify_update_available(const AppHandle& handle, const BackgroundOps& ops,
                             const std::string& game_id, const std::string& display_name,
                             std::uint64_t build, const std::string& version);

// The loop of one process: only the first start() spawns it, on the task
// runner, with its own copies of the operations and the token. It runs
// until `stop` is cancelled (never, in the launcher).
class BackgroundLoop {
 public:
  explicit BackgroundLoop(BackgroundOps ops, core::CancellationToken stop = {})
      : ops_(std::move(ops)), stop_(std::move(stop)) {}

  // True when this call started the loop.
  bool start(const AppHandle& handle);

 private:
  BackgroundOps ops_;
  core::CancellationToken stop_;
  std::atomic<bool> started_{false};
};

}  // namespace vlt::app

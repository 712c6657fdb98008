#pragma once
// Running work on the main loop (the GTK thread) from any thread.

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace vlt::app::shell {

// Names the calling thread as the one that runs the main loop (once, at start).
void mark_main_thread();
// True on that thread.
bool on_main_thread();

// When the X display of the window goes away (an X server that ends, a
// logout that takes the display first), `end` runs on the main thread with
// the display's name, in place of GDK's own end (exit 1, nothing of the
// exit's work); it ends the process without using the display, or returns
// when the launcher is ending already (the exit's work then goes on, and
// the call that met the closed display fails). Nothing on another kind of
// display.
void end_when_display_lost(std::function<void(std::string_view display)> end);

// Runs `fn` on the main loop without waiting for it (at once when already there).
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main loop and waits for its result, at most `timeout`
// (nothing when it did not answer in time). At once on the main thread.
template <typename T>
std::optional<T> ask_main(std::function<T()> fn, std::chrono::milliseconds timeout) {
  if (on_main_thread()) return fn();
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  post_to_main([answer, fn = std::move(fn)] {
    T value = fn();
    std::lock_guard lock(answer->mutex);
    answer->value = std::move(value);
    answer->done.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->done.wait_for(lock, timeout, [&] { return answer->value.has_value(); });
  return answer->value;
}

}  // namespace vlt::app::shell

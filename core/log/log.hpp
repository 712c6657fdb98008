#pragma once
// Structured log events (level, target, message) handed to one process-wide
// sink. The daily file writer and its filter plug in as a sink; tests install
// a capture.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::log {

enum class Level : std::uint8_t { error, warn, info, debug, trace };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level level);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;   // "vlt_core::engine", "net", …
  std::string message;  // control characters already escaped
};

// The file line without its line feed:
// "2030-03-02T07:15:04.512093Z  WARN net: message".
std::string format_line(const Record& record);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Must not block on disk: the file sink queues.
  virtual void write(Record record) = 0;
};

// Replaces the process-wide sink (nullptr: nothing is recorded). Returns the old one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Logs one event. Control characters in the message are escaped, since
// network text reaches log lines.
void emit(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}

// Test capture: installs itself as the sink while alive and keeps every event.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // "WARN target: message" per event.
  std::vector<std::string> lines() const;
  // Messages of the events of one level and target.
  std::vector<std::string> messages(Level level, std::string_view target) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace vlt::log

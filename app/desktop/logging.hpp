#pragma once
// The launcher's daily log: logs/launcher.log.YYYY-MM-DD (UTC) in the data
// folder, written by one thread from a bounded, lossy queue, under the filter
// of the logLevel setting. GLib, GTK and WebKit messages come in under their
// log domain as target.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/platform/io.hpp"

namespace vlt::app {

class App;

inline constexpr std::size_t kLogQueueCapacity = 128000;
inline constexpr std::string_view kLogFilePrefix = "launcher.log.";
// The libraries held to warnings whatever the logLevel setting says: GLib
// (GIO and its TLS back end included), GTK, GDK, WebKit and its HTTP library.
inline constexpr std::string_view kLibraryCaps =
    "GLib=warn,Gtk=warn,Gdk=warn,WebKit=warn,libsoup=warn";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Comma-separated directives, each `level`, `target` or `target=level`;
// levels error, warn, info, debug, trace and off, in any letter case. A
// target directive applies to its target and every target that starts with
// it, the longest match winning; a bare target enables everything of it.
// Targets no directive names follow the last bare level; without one they
// are not written.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);
  // "info" for every target.
  static LogFilter everything_at_info();

  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<log::Level> max;  // nothing: off
  };
  std::vector<Directive> directives_;  // targeted ones
  std::optional<log::Level> default_max_;
};

// The filter of a logLevel setting: the setting, then the library caps; when
// that text does not parse, "info" for every target without caps.
LogFilter filter_for_log_level(std::string_view log_level);

// "launcher.log.2030-03-02" for a time on that UTC day.
std::string daily_log_name(std::chrono::system_clock::time_point time);

// Cuts the folder back to its 7 first-sorting entries when it holds 8 or more:
// every entry counts; the first n - 7 in byte order of their names are removed
// as files, failures ignored (a sub-folder stays and still uses up a removal).
void prune_log_folder(const std::filesystem::path& logs_dir);

// The sink of the daily files. Callers hand a record to the queue and never
// wait for the disk; when the queue is full the record is dropped. One writer
// thread formats and appends each line to the file of the current UTC day,
// switching files when the day changes. Files are created 0600.
class DailyFileSink final : public log::Sink {
 public:
  // Opens today's file (creating the folder 0700 when missing). The writer is
  // not running until start().
  static std::expected<std::shared_ptr<DailyFileSink>, std::string> open(
      std::filesystem::path logs_dir, LogFilter filter, WallClock clock,
      std::size_t capacity = kLogQueueCapacity);
  ~DailyFileSink() override;

  std::expected<void, std::string> start();
  // Waits until every queued line is written, at most `timeout`. True when the
  // queue is empty.
  bool drain(std::chrono::milliseconds timeout);
  // Ends the writer after the lines queued so far.
  void stop();

  bool enabled(log::Level level, std::string_view target) const override;
  void write(log::Record record) override;

  DailyFileSink(std::filesystem::path logs_dir, LogFilter filter, WallClock clock,
                std::size_t capacity);

 private:
  void run();
  void write_line(const log::Record& record);

  const std::filesystem::path dir_;
  const LogFilter filter_;
  const WallClock clock_;
  const std::size_t capacity_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<log::Record> queue_;
  bool busy_ = false;  // the writer holds a record taken off the queue
  bool stopping_ = false;
  std::thread writer_;

  // Writer thread only (and open() before the thread starts).
  core::platform::Fd file_;
  std::string file_name_;
};

// Sets the log up for the rest of the process: reads logLevel from the held
// settings, creates and prunes the logs folder, opens today's file, starts the
// writer, installs the sink process-wide and takes the GLib messages in. The
// error is the message for the error stream; the caller ends with code 101.
std::expected<std::shared_ptr<DailyFileSink>, std::string> init_logging(App& app);
std::expected<std::shared_ptr<DailyFileSink>, std::string> init_logging(
    const std::filesystem::path& data_dir, std::string_view log_level, WallClock clock);

// Routes GLib's structured and classic log messages into our log, the log
// domain as target ("GLib" when a message has none). Idempotent; must run
// before GTK is initialised.
void route_library_messages();

// Every orderly end of the process: writes out what the log still holds
// (about 2 s at most), then ends without running static destructors, which
// would otherwise tear down globals under live worker threads.
[[noreturn]] void exit_process(int code);

}  // namespace vlt::app

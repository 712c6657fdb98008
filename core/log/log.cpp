/*
 * Sends log events to one process-wide sink, held in a shared_ptr behind a mutex. emit copies the
 * current sink under the lock and writes to it unlocked, so a sink that set_sink swaps out stays
 * alive until a write in progress ends. format_line renders a UTC timestamp with microseconds, the
 * padded level label, the target and the message. Capture installs an in-memory sink for tests and
 * puts the earlier sink back when destroyed.
 */
#include "core/log/log.hpp"

#include <time.h>

#include "core/text.hpp"

namespace vlt::log {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return " WARN";
    case Level::info:
      return " INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "TRACE";
}

std::string format_line(const Record& record) {
  using namespace std::chrono;
  const auto since = record.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // Before the epoch the sub-second part is negative, so it is moved up a second and the whole
  // seconds down one: -0.25 s gives secs 0, micros -250000 then 750000, and t = -1.
  if (micros < 0) micros += 1000000;
  const time_t t = static_cast<time_t>(secs.count()) - (since < secs ? 1 : 0);
  struct tm tm;
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                     level_label(record.level), record.target, record.message);
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // After the swap the parameter holds the old sink, which goes back to the caller.
  std::swap(g_sink, sink);
  return sink;
}

void emit(Level level, std::string_view target, std::string_view message) {
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Record{std::chrono::system_clock::now(), level, std::string(target),
                     core::escape_control(message)});
}

struct Capture::State : Sink {
  mutable std::mutex mutex;
  std::vector<Record> records;

  bool enabled(Level, std::string_view) const override { return true; }
  void write(Record record) override {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
  }
};

// The replaced sink, even a null one, is kept in previous_ and reinstated by the destructor.
Capture::Capture() : state_(std::make_shared<State>()) { previous_ = set_sink(state_); }

Capture::~Capture() { set_sink(std::move(previous_)); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so callers iterate without holding it.
  return state_->records;
}

std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    // Labels are right-aligned to five characters; the leading spaces are stripped so lines read
    // "WARN target: message".
    std::string_view label = level_label(r.level);
    while (label.front() == ' ') label.remove_prefix(1);
    out.push_back(fmt::format("{} {}: {}", label, r.target, r.message));
  }
  return out;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace vlt::log

/*
 * Sets up the launcher's file logging. init_logging makes a private logs folder, prunes it, opens
 * the day's file and starts a writer thread. It then installs the sink as the log sink and in a
 * global that exit_process drains before _exit. write pushes records into a bounded queue under
 * one mutex. The writer thread pops them one at a time and writes them without the lock, switching
 * files when the UTC date changes. LogFilter turns a comma-separated spec into a default level and
 * per-target-prefix maximum levels, and GLib messages are routed into the same log.
 */
#include "app/desktop/logging.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "app/state.hpp"
#include "core/platform/fs.hpp"
#include "core/text.hpp"

namespace vlt::app {
namespace fs = std::filesystem;
using log::Level;

namespace {

// Trims only spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// nullopt: not a level name; a value holding nullopt: "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  // ASCII lower-casing, so "WARN" and "Warn" match as well.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "off") return std::optional<Level>{};
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

// Accepts e.g. "vlt_launcher::background"; rejects an empty name or "a b".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

std::string date_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Whole seconds, turned into a UTC date (gmtime_r), not local time; the result reads YYYY-MM-DD.
  const time_t t = static_cast<time_t>(floor<seconds>(time.time_since_epoch()).count());
  struct tm tm;
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The folder holds user paths and names: private to the user. Only a real
// folder of the user is used: through a link (or in another user's folder)
// the mode change, the pruning and the files would land elsewhere.
std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  (void)core::platform::make_dirs(dir, 0700);
  struct stat st {};
  // lstat does not follow links, so a link at the folder's place fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("cannot open {}: {}", dir.string(), core::platform::last_io_error().text));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(
        fmt::format("the log folder {} is not a folder of this user", dir.string()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::expected<core::platform::Fd, std::string> open_daily_file(const fs::path& dir,
                                                               const std::string& name) {
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  // Never through a link and never waiting: a pipe at the name would hold the
  // start (and the headless run's answer to a session's end) for good.
  const fs::path path = dir / name;
  // O_APPEND puts each write at the end; O_NOFOLLOW makes a link at the name fail with ELOOP.
  auto fd = core::platform::open_regular_at(AT_FDCWD, path.c_str(),
                                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  // A link and a non-regular file both give the same "not a regular file" message.
  if (!fd && (core::platform::not_a_regular_file(fd.error()) || fd.error().code == ELOOP))
    return std::unexpected(fmt::format("cannot open {}: not a regular file", path.string()));
  if (!fd)
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), fd.error().text));
  ::fchmod(fd->get(), 0600);
  return std::move(*fd);
}

// The installed sink, found here by exit_process so that it can be drained.
std::mutex g_installed_mutex;
std::shared_ptr<DailyFileSink> g_installed;

// ERROR and CRITICAL map to error, MESSAGE and INFO to info, DEBUG and anything else to debug.
Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::info;
  return Level::debug;
}

GLogWriterOutput write_glib_message(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                    gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(value)
                             : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN")
      domain = text;
    else if (key == "MESSAGE")
      message = text;
  }
  // A message without a domain is logged under "GLib"; HANDLED tells GLib not to print it itself.
  log::emit(level_of(flags), domain.empty() ? std::string_view("GLib") : domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Example: "warn,vlt_launcher=debug,net" gives a default of warn, vlt_launcher up to debug and net
// up to trace. A single bad part such as "x=loud" fails the whole parse.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    // At the last part find gives npos, and substr(0, npos) takes the rest of the text.
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // Empty parts, from ",," or a trailing comma, are skipped.
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) {
          // A later bare level replaces an earlier one.
          filter.default_max_ = *level;
        } else if (valid_target(part)) {
          filter.directives_.push_back({std::string(part), Level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter LogFilter::everything_at_info() {
  LogFilter filter;
  filter.default_max_ = Level::info;
  return filter;
}

// The longest matching target prefix wins. Example: with vlt_launcher=info and
// vlt_launcher::background=debug, debug is enabled for "vlt_launcher::background" but not for
// "vlt_launcher::ui".
bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The later of two directives of the same target wins.
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  }
  const std::optional<Level> max = best ? best->max : default_max_;
  // A nullopt maximum ("off") disables every level for the target.
  return max && level <= *max;
}

LogFilter filter_for_log_level(std::string_view log_level) {
  // kLibraryCaps comes after the user's text, so on a tie its directives win. If the user's text
  // does not parse, the fallback is info everywhere, without the caps.
  if (auto filter = LogFilter::parse(fmt::format("{},{}", log_level, kLibraryCaps))) return *filter;
  return LogFilter::everything_at_info();
}

std::string daily_log_name(std::chrono::system_clock::time_point time) {
  return fmt::format("{}{}", kLogFilePrefix, date_text(time));
}

// Keeps the 7 last names in byte order and removes the rest. Example: 10 entries removes
// names[0..2]; with fewer than 8, nothing goes. Every entry counts, whatever its name.
void prune_log_folder(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  // An iteration error ends the listing; the names gathered so far are still pruned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (names.size() < 8) return;
  std::sort(names.begin(), names.end());  // byte order: upper case first, dates oldest first
  for (std::size_t i = 0; i + 7 < names.size(); ++i)
    (void)core::platform::remove_file(logs_dir / names[i]);
}

DailyFileSink::DailyFileSink(fs::path logs_dir, LogFilter filter, WallClock clock,
                             std::size_t capacity)
    : dir_(std::move(logs_dir)),
      filter_(std::move(filter)),
      clock_(std::move(clock)),
      capacity_(capacity) {}

std::expected<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(
    fs::path logs_dir, LogFilter filter, WallClock clock, std::size_t capacity) {
  auto sink = std::make_shared<DailyFileSink>(std::move(logs_dir), std::move(filter),
                                              std::move(clock), capacity);
  // The first file name comes from the clock at open time, and the file is opened before any
  // thread starts.
  sink->file_name_ = daily_log_name(sink->clock_());
  auto fd = open_daily_file(sink->dir_, sink->file_name_);
  if (!fd) return std::unexpected(fd.error());
  sink->file_ = std::move(*fd);
  return sink;
}

// Joins the writer, which has first written everything still queued.
DailyFileSink::~DailyFileSink() { stop(); }

std::expected<void, std::string> DailyFileSink::start() {
  try {
    // The thread holds `this`; the destructor's stop() joins it before the object goes.
    // std::thread throws system_error when it cannot start.
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the log writer thread: {}", e.what()));
  }
  return {};
}

bool DailyFileSink::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Without a writer nothing would empty the queue, so this is true only when it is already empty.
  if (!writer_.joinable()) return queue_.empty();
  // busy_ keeps a record that is popped but not yet written counted as pending; returns false on
  // timeout.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void DailyFileSink::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer's wait predicate cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining from the writer's own thread would throw resource_deadlock_would_occur, so that case
  // is skipped.
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

bool DailyFileSink::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void DailyFileSink::write(log::Record record) {
  {
    std::lock_guard lock(mutex_);
    // Records are dropped silently while stopping or when the queue holds `capacity_` of them.
    if (stopping_ || queue_.size() >= capacity_) return;
    queue_.push_back(std::move(record));
  }
  wake_.notify_one();
}

void DailyFileSink::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    log::Record record = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking, so drain cannot report idle while a line is being written.
    busy_ = true;
    // Disk writes happen without the mutex, so callers of write are not held up by the file.
    lock.unlock();
    write_line(record);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  // A final wake-up for any drain still waiting when the writer ends.
  idle_.notify_all();
}

void DailyFileSink::write_line(const log::Record& record) {
  // Recomputed for every line, so the first line after UTC midnight opens the next day's file.
  const std::string name = daily_log_name(clock_());
  if (name != file_name_) {
    // A failed switch keeps writing to the old day's file rather than losing lines.
    if (auto fd = open_daily_file(dir_, name)) {
      file_ = std::move(*fd);
      file_name_ = name;
    }
  }
  std::string line = log::format_line(record);
  line += '\n';
  (void)core::platform::write_all(file_.get(), line);
}

std::expected<std::shared_ptr<DailyFileSink>, std::string> init_logging(const fs::path& data_dir,
                                                                        std::string_view log_level,
                                                                        WallClock clock) {
  const fs::path logs_dir = data_dir / "logs";
  if (auto made = make_private_dir(logs_dir); !made) return std::unexpected(made.error());
  // Prunes before today's file is opened, so up to 7 old names stay next to it.
  prune_log_folder(logs_dir);
  auto sink = DailyFileSink::open(logs_dir, filter_for_log_level(log_level), std::move(clock));
  if (!sink) return sink;
  // On failure the only reference goes when this returns, and the destructor's stop() runs.
  if (auto started = (*sink)->start(); !started) return std::unexpected(started.error());
  {
    std::lock_guard lock(g_installed_mutex);
    // Published only once the writer runs, so exit_process never drains a sink without a thread.
    g_installed = *sink;
  }
  log::set_sink(*sink);
  route_library_messages();
  return sink;
}

std::expected<std::shared_ptr<DailyFileSink>, std::string> init_logging(App& app) {
  // The level is copied out, and the settings lock is released before the file work starts.
  std::string level = app.settings.lock()->log_level;
  return init_logging(app.data_dir, level, [] { return std::chrono::system_clock::now(); });
}

void route_library_messages() {
  static std::once_flag once;
  // GLib allows its writer function to be set only once per process, hence call_once for repeated
  // inits.
  std::call_once(once, [] { g_log_set_writer_func(write_glib_message, nullptr, nullptr); });
}

void exit_process(int code) {
  std::shared_ptr<DailyFileSink> sink;
  {
    std::lock_guard lock(g_installed_mutex);
    sink = g_installed;
  }
  // _exit skips destructors, so queued lines are written here first, for at most 2 seconds;
  // whatever is left after that is lost.
  if (sink) sink->drain(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace vlt::app

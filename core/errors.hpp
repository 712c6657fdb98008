#pragma once
// The launcher's one error type, its record for the user interface, and the
// classifiers for input/output and HTTP client failures.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/io.hpp"

namespace vlt::core {

enum class ErrorKind : std::uint8_t {
  offline,
  dns,
  tls,
  proxy,
  captivePortal,
  http,
  timeout,
  diskFull,
  permissionDenied,
  fileLocked,
  antivirus,
  tampered,
  corrupt,
  downgrade,
  withdrawn,
  gameRunning,
  cancelled,
  paused,
  metered,
  offlineMode,
  launcherTooOld,
  schemaTooNew,
  badFormat,
  unsafePath,
  busy,
  notInstalled,
  io,
  other,
};

inline constexpr int kErrorKindCount = 28;

// The camelCase code the user interface receives ("captivePortal").
std::string_view kind_code(ErrorKind kind);
// The name used by the debug form ("AntivirusBlocked").
std::string_view kind_debug_name(ErrorKind kind);
bool kind_retryable(ErrorKind kind);
// True for the kinds whose payload is a text.
bool kind_has_text(ErrorKind kind);

class CoreError {
 public:
  // A kind that carries a text (offline, dns, …, io, other) or no payload at all.
  // For kinds without a text the text is dropped.
  CoreError(ErrorKind kind, std::string text = {});

  static CoreError http(std::uint16_t status, std::string text);
  // `where` says what ran out of space (the step and the system's text); it
  // is the error's detail, so that the player never sees an empty one.
  static CoreError disk_full(std::uint64_t needed, std::uint64_t available, std::string where = {});
  // The same error with its amounts.
  CoreError with_amounts(std::uint64_t needed, std::uint64_t available) const;
  static CoreError withdrawn(std::uint64_t build);
  static CoreError schema_too_new(std::uint32_t version);

  ErrorKind kind() const { return kind_; }
  // The text payload; empty for kinds without one.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return static_cast<std::uint16_t>(a_); }
  std::uint64_t needed() const { return a_; }
  std::uint64_t available() const { return b_; }
  std::uint64_t build() const { return a_; }
  std::uint32_t schema_version() const { return static_cast<std::uint32_t>(a_); }

  bool retryable() const { return kind_retryable(kind_); }
  // This error, raised while undoing the work that `cause` stopped, with the
  // cause added to its text (kinds with a text only).
  CoreError with_cause(const CoreError& cause) const;
  // The user sentence of the kind.
  std::string message() const;
  // The debug form: Other("abc"), Http(503, "abc"), DiskFull { needed: 10, available: 4 }, Busy.
  std::string debug() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(ErrorKind kind, std::string text, std::uint64_t a, std::uint64_t b)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}

  ErrorKind kind_;
  std::string text_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

template <typename T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(ErrorKind kind, std::string text = {}) {
  return std::unexpected(CoreError(kind, std::move(text)));
}
inline std::unexpected<CoreError> fail(CoreError error) {
  return std::unexpected(std::move(error));
}

struct ErrorInfo {
  std::string kind;
  std::string message;
  std::string detail;
  bool retryable = false;

  bool operator==(const ErrorInfo&) const = default;
};

ErrorInfo to_error_info(const CoreError& error);
// The text payload (for http its text, not the status), or the empty string.
std::string error_detail(const CoreError& error);
// Plain message from outside the core, as the user interface receives it.
ErrorInfo error_info_from_message(std::string message);

// Classifies an input/output failure. The context names the failed step.
CoreError map_io_error(const platform::IoError& error, std::string_view context);
// The failure of a step, classified with its context: fail(map_io_error(…)).
inline std::unexpected<CoreError> fail_io(const platform::IoError& error,
                                          std::string_view context) {
  return fail(map_io_error(error, context));
}

// How the HTTP client itself classed a failure, before any word test.
enum class HttpFailureClass : std::uint8_t { unknown, dns, proxy, tls, timeout };

// A neutral description of an HTTP client failure.
struct HttpFailure {
  std::string text;                 // the client's own text
  std::vector<std::string> causes;  // its chain of causes, outermost first
  bool timed_out = false;           // the client's own time-out test
  HttpFailureClass client_class = HttpFailureClass::unknown;
};

CoreError map_http_error(const HttpFailure& failure);

}  // namespace vlt::core

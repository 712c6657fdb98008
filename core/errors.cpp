/*
 * Maps each ErrorKind to a row of fixed facts (user-interface code, debug name, whether retrying
 * may help, whether a text payload is kept) and builds CoreError values, their user sentence and
 * debug form on that table. The http, diskFull, withdrawn and schemaTooNew factories store numbers
 * in a_ and b_, which the accessors read back under kind-specific names. map_io_error and
 * map_http_error sort raw platform and HTTP client failures into kinds, and to_error_info turns
 * any error into the record the user interface receives.
 */
#include "core/errors.hpp"

#include <errno.h>
#include <fmt/format.h>

#include <array>

#include "core/text.hpp"

namespace vlt::core {
namespace {

// One row per kind; has_text decides whether the public constructor keeps the text and whether
// debug and with_cause show or extend it.
struct KindRow {
  std::string_view code;
  std::string_view debug;
  bool retryable;
  bool has_text;
};

// Indexed by the numeric value of ErrorKind, so rows must stay in the enum's order: index 3 is
// proxy because ErrorKind::proxy is 3, and a kind inserted in the enum without its row here shifts
// every later kind onto the wrong code and flags.
constexpr std::array<KindRow, kErrorKindCount> kKinds{{
    {"offline", "Offline", true, true},
    {"dns", "Dns", true, true},
    {"tls", "Tls", true, true},
    {"proxy", "Proxy", true, true},
    {"captivePortal", "CaptivePortal", true, true},
    {"http", "Http", true, true},
    {"timeout", "Timeout", true, true},
    {"diskFull", "DiskFull", false, false},
    {"permissionDenied", "PermissionDenied", false, true},
    {"fileLocked", "FileLocked", true, true},
    {"antivirus", "AntivirusBlocked", false, true},
    {"tampered", "Tampered", false, true},
    {"corrupt", "Corrupt", true, true},
    {"downgrade", "Downgrade", false, true},
    {"withdrawn", "Withdrawn", false, false},
    {"gameRunning", "GameRunning", true, false},
    {"cancelled", "Cancelled", true, false},
    {"paused", "Paused", true, false},
    {"metered", "Metered", true, false},
    {"offlineMode", "OfflineMode", false, false},
    {"launcherTooOld", "LauncherTooOld", false, true},
    {"schemaTooNew", "SchemaTooNew", false, false},
    {"badFormat", "BadFormat", false, true},
    {"unsafePath", "UnsafePath", false, true},
    {"busy", "Busy", false, false},
    {"notInstalled", "NotInstalled", false, false},
    {"io", "Io", false, true},
    {"other", "Other", false, true},
}};

// Precondition: kind is one of the declared enumerators, since its value is used directly as the
// array index.
const KindRow& row(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view kind_code(ErrorKind kind) { return row(kind).code; }
std::string_view kind_debug_name(ErrorKind kind) { return row(kind).debug; }
bool kind_retryable(ErrorKind kind) { return row(kind).retryable; }
bool kind_has_text(ErrorKind kind) { return row(kind).has_text; }

// Example: CoreError(ErrorKind::busy, "x") keeps an empty text because busy's row has has_text
// false, while CoreError(ErrorKind::io, "x") keeps "x"; both amounts stay 0.
CoreError::CoreError(ErrorKind kind, std::string text) : kind_(kind) {
  if (kind_has_text(kind)) text_ = std::move(text);
}

// Uses the private constructor, which keeps the text whatever has_text says; the status sits in a_
// and status() reads it back as 16 bits.
CoreError CoreError::http(std::uint16_t status, std::string text) {
  return CoreError(ErrorKind::http, std::move(text), status, 0);
}
// diskFull's row has has_text false, yet the private constructor keeps `where`, so this factory is
// how a diskFull error gets a detail; message() and debug() show only the amounts.
CoreError CoreError::disk_full(std::uint64_t needed, std::uint64_t available, std::string where) {
  return CoreError(ErrorKind::diskFull, std::move(where), needed, available);
}
// Copies the error and replaces only the two amounts, keeping kind and text; map_io_error builds
// diskFull with 0 and 0, which this can fill in later.
CoreError CoreError::with_amounts(std::uint64_t needed, std::uint64_t available) const {
  CoreError out = *this;
  out.a_ = needed;
  out.b_ = available;
  return out;
}
CoreError CoreError::withdrawn(std::uint64_t build) {
  return CoreError(ErrorKind::withdrawn, {}, build, 0);
}
CoreError CoreError::schema_too_new(std::uint32_t version) {
  return CoreError(ErrorKind::schemaTooNew, {}, version, 0);
}

// Kinds whose sentence needs data insert the status, the amounts or text_; io and other return
// their text as it stands.
std::string CoreError::message() const {
  switch (kind_) {
    case ErrorKind::offline:
      return "You appear to be offline (no network connection).";
    case ErrorKind::dns:
      return "The update server's name could not be found (DNS).";
    case ErrorKind::tls:
      return "A secure (TLS) connection to the update server could not be made.";
    case ErrorKind::proxy:
      return "A proxy blocked or failed the connection.";
    case ErrorKind::captivePortal:
      return "The network returned a web page instead of update data (a Wi-Fi sign-in page?).";
    case ErrorKind::http:
      return fmt::format("The update server answered with HTTP {}.", status());
    case ErrorKind::timeout:
      return "The connection timed out.";
    case ErrorKind::diskFull:
      return fmt::format("Not enough free disk space: {} bytes needed, {} available.", a_, b_);
    case ErrorKind::permissionDenied:
      return "Permission denied writing to the game folder.";
    case ErrorKind::fileLocked:
      return "A file is locked by another program (often antivirus scanning it). Try again in a "
             "moment.";
    case ErrorKind::antivirus:
      return "Windows security blocked a file (antivirus quarantine).";
    case ErrorKind::tampered:
      return "Update data failed its security check and was rejected. Nothing was installed.";
    case ErrorKind::corrupt:
      return fmt::format("Downloaded data was corrupt: {}", text_);
    case ErrorKind::downgrade:
      return fmt::format(
          "This build is older than the one you have ({}); the launcher refuses downgrades.",
          text_);
    case ErrorKind::withdrawn:
      return "This build was withdrawn by the developer.";
    case ErrorKind::gameRunning:
      return "The game is running. Close it to update, or choose \"Update when closed\".";
    case ErrorKind::cancelled:
      return "Cancelled.";
    case ErrorKind::paused:
      return "Paused.";
    case ErrorKind::metered:
      return "Paused because the connection is metered.";
    case ErrorKind::offlineMode:
      return "Offline mode is on (\"Do not check for updates\").";
    case ErrorKind::launcherTooOld:
      return fmt::format("This update needs a newer launcher (version {} or later).", text_);
    case ErrorKind::schemaTooNew:
      return fmt::format("This data uses a newer format (schema {}); update the launcher.",
                         schema_version());
    case ErrorKind::badFormat:
      return fmt::format("Bad data format: {}", text_);
    case ErrorKind::unsafePath:
      return fmt::format("Unsafe path in manifest: {}", text_);
    case ErrorKind::busy:
      return "Another launcher task is already working on this game.";
    case ErrorKind::notInstalled:
      return "Not installed.";
    case ErrorKind::io:
    case ErrorKind::other:
      return text_;
  }
  // Reached only for a value outside the enumerators, since every declared kind returns inside the
  // switch.
  return text_;
}

// Per-kind shapes: http shows status and quoted text, diskFull its amounts as fields, withdrawn
// and schemaTooNew the number in a_, and other kinds their quoted text or, without one, the bare
// name such as Busy.
std::string CoreError::debug() const {
  const std::string_view name = kind_debug_name(kind_);
  switch (kind_) {
    case ErrorKind::http:
      return fmt::format("{}({}, {})", name, status(), quote_text(text_));
    case ErrorKind::diskFull:
      return fmt::format("{} {{ needed: {}, available: {} }}", name, a_, b_);
    case ErrorKind::withdrawn:
    case ErrorKind::schemaTooNew:
      return fmt::format("{}({})", name, a_);
    default:
      if (kind_has_text(kind_)) return fmt::format("{}({})", name, quote_text(text_));
      return std::string(name);
  }
}

std::string error_detail(const CoreError& error) { return error.text(); }

// The kind field is the table's camelCase code, e.g. "diskFull"; detail is the raw text and
// retryable comes from the kind's row.
ErrorInfo to_error_info(const CoreError& error) {
  return ErrorInfo{std::string(kind_code(error.kind())), error.message(), error_detail(error),
                   error.retryable()};
}

// Kind other keeps its text and is not retryable, so message and detail both equal the given text.
ErrorInfo error_info_from_message(std::string message) {
  return to_error_info(CoreError(ErrorKind::other, std::move(message)));
}

// The cause is appended in its debug form; for kinds without text, such as diskFull, the copy
// comes back unchanged even when its own text is set.
CoreError CoreError::with_cause(const CoreError& cause) const {
  CoreError out = *this;
  if (kind_has_text(kind_))
    out.text_ += fmt::format(" (while undoing the failure: {})", cause.debug());
  return out;
}

// The numeric code is tried first; a code of 0 or one not listed falls back to the platform
// category, and anything left is io. The text is always "context: system text".
CoreError map_io_error(const platform::IoError& error, std::string_view context) {
  std::string text = fmt::format("{}: {}", context, error.text);
  if (error.code != 0) {
    switch (error.code) {
      case EBUSY:
      case ETXTBSY:
        return CoreError(ErrorKind::fileLocked, std::move(text));
      case EACCES:
      case EPERM:
        return CoreError(ErrorKind::permissionDenied, std::move(text));
      case ENOSPC:
      case EDQUOT:
        return CoreError::disk_full(0, 0, std::move(text));
      default:
        break;
    }
  }
  if (error.category == platform::IoCategory::permissionDenied)
    return CoreError(ErrorKind::permissionDenied, std::move(text));
  return CoreError(ErrorKind::io, std::move(text));
}

CoreError map_http_error(const HttpFailure& failure) {
  std::string text = failure.text;
  for (const auto& cause : failure.causes) {
    text += " | ";
    text += cause;
  }
  // A time-out from either signal wins over the client class and over the word tests.
  if (failure.timed_out || failure.client_class == HttpFailureClass::timeout)
    return CoreError(ErrorKind::timeout, std::move(text));
  switch (failure.client_class) {
    case HttpFailureClass::dns:
      return CoreError(ErrorKind::dns, std::move(text));
    case HttpFailureClass::proxy:
      return CoreError(ErrorKind::proxy, std::move(text));
    case HttpFailureClass::tls:
      return CoreError(ErrorKind::tls, std::move(text));
    default:
      break;
  }
  // Word tests on the lowercased text, with causes joined by " | ", run only when the client gave
  // no dns, proxy or tls class; order matters, so text holding both "tls" and "proxy" is classed
  // tls, and anything unmatched ends as offline.
  const std::string lower = ascii_lower(text);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("dns") || has("no such host") || has("failed to lookup") ||
      has("name or service not known"))
    return CoreError(ErrorKind::dns, std::move(text));
  if (has("certificate") || has("tls") || has("handshake") || has("unknownissuer"))
    return CoreError(ErrorKind::tls, std::move(text));
  if (has("proxy")) return CoreError(ErrorKind::proxy, std::move(text));
  return CoreError(ErrorKind::offline, std::move(text));
}

}  // namespace vlt::core

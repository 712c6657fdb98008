/*
 * Tests the core error type and how errors are turned into the info the page receives. A table
 * with one row per kind pins each kind's code, sentence, detail, retry flag and debug form, and
 * requires the rows to follow the kinds' numeric order. Further tests cover escaping in the debug
 * form, kinds that drop their text, and chaining a cause. They also check how I/O errors from the
 * operating system and HTTP client failures map to kinds, including real failures made in a
 * temporary folder and under /proc.
 */
#include "core/errors.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

// One expected row. The code, message, detail and retryable must match to_error_info, detail must
// also match error_detail, and debug must match the error's debug text.
struct KindCase {
  CoreError error;
  std::string code;
  std::string message;
  std::string detail;
  bool retryable;
  std::string debug;
};

TEST(CoreErrorTest, EveryKindHasItsSentenceDetailFlagAndDebugForm) {
  // Kinds built without text, or from numbers as disk_full, withdrawn and schema_too_new are, have
  // an empty detail. corrupt, badFormat, unsafePath and downgrade put the text into their
  // sentence, while io and other use the text as the whole message. For example, http(503, "abc")
  // gives a sentence naming 503, the detail "abc" and the debug text Http(503, "abc").
  const std::vector<KindCase> cases = {
      {CoreError(ErrorKind::offline, "t"), "offline",
       "You appear to be offline (no network connection).", "t", true, "Offline(\"t\")"},
      {CoreError(ErrorKind::dns, "t"), "dns", "The update server's name could not be found (DNS).",
       "t", true, "Dns(\"t\")"},
      {CoreError(ErrorKind::tls, "t"), "tls",
       "A secure (TLS) connection to the update server could not be made.", "t", true,
       "Tls(\"t\")"},
      {CoreError(ErrorKind::proxy, "t"), "proxy", "A proxy blocked or failed the connection.", "t",
       true, "Proxy(\"t\")"},
      {CoreError(ErrorKind::captivePortal, "t"), "captivePortal",
       "The network returned a web page instead of update data (a Wi-Fi sign-in page?).", "t", true,
       "CaptivePortal(\"t\")"},
      {CoreError::http(503, "abc"), "http", "The update server answered with HTTP 503.", "abc",
       true, "Http(503, \"abc\")"},
      {CoreError(ErrorKind::timeout, "t"), "timeout", "The connection timed out.", "t", true,
       "Timeout(\"t\")"},
      {CoreError::disk_full(10, 4), "diskFull",
       "Not enough free disk space: 10 bytes needed, 4 available.", "", false,
       "DiskFull { needed: 10, available: 4 }"},
      {CoreError(ErrorKind::permissionDenied, "t"), "permissionDenied",
       "Permission denied writing to the game folder.", "t", false, "PermissionDenied(\"t\")"},
      {CoreError(ErrorKind::fileLocked, "t"), "fileLocked",
       "A file is locked by another program (often antivirus scanning it). Try again in a "
       "moment.",
       "t", true, "FileLocked(\"t\")"},
      {CoreError(ErrorKind::antivirus, "t"), "antivirus",
       "Windows security blocked a file (antivirus quarantine).", "t", false,
       "AntivirusBlocked(\"t\")"},
      {CoreError(ErrorKind::tampered, "t"), "tampered",
       "Update data failed its security check and was rejected. Nothing was installed.", "t", false,
       "Tampered(\"t\")"},
      {CoreError(ErrorKind::corrupt, "t"), "corrupt", "Downloaded data was corrupt: t", "t", true,
       "Corrupt(\"t\")"},
      {CoreError(ErrorKind::downgrade, "7"), "downgrade",
       "This build is older than the one you have (7); the launcher refuses downgrades.", "7",
       false, "Downgrade(\"7\")"},
      {CoreError::withdrawn(7), "withdrawn", "This build was withdrawn by the developer.", "",
       false, "Withdrawn(7)"},
      {CoreError(ErrorKind::gameRunning), "gameRunning",
       "The game is running. Close it to update, or choose \"Update when closed\".", "", true,
       "GameRunning"},
      {CoreError(ErrorKind::cancelled), "cancelled", "Cancelled.", "", true, "Cancelled"},
      {CoreError(ErrorKind::paused), "paused", "Paused.", "", true, "Paused"},
      {CoreError(ErrorKind::metered), "metered", "Paused because the connection is metered.", "",
       true, "Metered"},
      {CoreError(ErrorKind::offlineMode), "offlineMode",
       "Offline mode is on (\"Do not check for updates\").", "", false, "OfflineMode"},
      {CoreError(ErrorKind::launcherTooOld, "0.2.0"), "launcherTooOld",
       "This update needs a newer launcher (version 0.2.0 or later).", "0.2.0", false,
       "LauncherTooOld(\"0.2.0\")"},
      {CoreError::schema_too_new(2), "schemaTooNew",
       "This data uses a newer format (schema 2); update the launcher.", "", false,
       "SchemaTooNew(2)"},
      {CoreError(ErrorKind::badFormat, "x"), "badFormat", "Bad data format: x", "x", false,
       "BadFormat(\"x\")"},
      {CoreError(ErrorKind::unsafePath, "x"), "unsafePath", "Unsafe path in manifest: x", "x",
       false, "UnsafePath(\"x\")"},
      {CoreError(ErrorKind::busy), "busy", "Another launcher task is already working on this game.",
       "", false, "Busy"},
      {CoreError(ErrorKind::notInstalled), "notInstalled", "Not installed.", "", false,
       "NotInstalled"},
      {CoreError(ErrorKind::io, "read: x"), "io", "read: x", "read: x", false, "Io(\"read: x\")"},
      {CoreError(ErrorKind::other, "abc"), "other", "abc", "abc", false, "Other(\"abc\")"},
  };
  // The count check makes the test fail when a kind is added without a row. Together with the
  // index check below, it holds the table in the same order as the kinds' numeric values.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kErrorKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.code);
    // The row's position must equal the kind's numeric value.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    const ErrorInfo info = to_error_info(c.error);
    EXPECT_EQ(info.kind, c.code);
    EXPECT_EQ(info.message, c.message);
    EXPECT_EQ(info.detail, c.detail);
    // error_detail must give the same detail that to_error_info puts in the info.
    EXPECT_EQ(error_detail(c.error), c.detail);
    EXPECT_EQ(info.retryable, c.retryable);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CoreErrorTest, DebugFormEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(CoreError(ErrorKind::other, "a\"b\\c\nd\x01").debug(),
            "Other(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

TEST(CoreErrorTest, KindsWithoutTextDropIt) {
  // busy carries no text, so text passed to its constructor is discarded.
  EXPECT_EQ(CoreError(ErrorKind::busy, "ignored").text(), "");
}

TEST(CoreErrorTest, AnErrorWhileUndoingKeepsItsCauseInItsText) {
  const CoreError cause(ErrorKind::corrupt, "bad file");
  // with_cause appends the cause's debug form to the text in parentheses, so "rollback: gone"
  // becomes "rollback: gone (while undoing the failure: Corrupt("bad file"))". disk_full has no
  // text, so the cause is dropped and the error comes back equal to itself.
  EXPECT_EQ(CoreError(ErrorKind::io, "rollback: gone").with_cause(cause),
            CoreError(ErrorKind::io,
                      "rollback: gone (while undoing the failure: Corrupt(\"bad file\"))"));
  EXPECT_EQ(CoreError::disk_full(3, 1).with_cause(cause), CoreError::disk_full(3, 1));
}

TEST(CoreErrorTest, MessageFromOutsideTheCoreIsOther) {
  // A plain message from outside the core becomes a non-retryable error of kind other, with the
  // message used as both message and detail.
  EXPECT_EQ(error_info_from_message("tray failed"),
            (ErrorInfo{"other", "tray failed", "tray failed", false}));
}

TEST(MapIoErrorTest, ErrnoTable) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  // EBUSY and ETXTBSY map to fileLocked, EACCES and EPERM to permissionDenied, and ENOSPC and
  // EDQUOT to diskFull. The other two codes shown, ENOENT and EIO, map to io.
  for (const Case& c :
       {Case{EBUSY, ErrorKind::fileLocked}, Case{ETXTBSY, ErrorKind::fileLocked},
        Case{EACCES, ErrorKind::permissionDenied}, Case{EPERM, ErrorKind::permissionDenied},
        Case{ENOSPC, ErrorKind::diskFull}, Case{EDQUOT, ErrorKind::diskFull},
        Case{ENOENT, ErrorKind::io}, Case{EIO, ErrorKind::io}}) {
    // The second argument names the step, and the text becomes that name, a colon and space, then
    // the system error's text.
    const CoreError e = map_io_error(platform::io_error_from_errno(c.err), "settings");
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    // A full disk knows no amounts here, but keeps the step that met it,
    // so that its detail is never empty.
    if (c.kind == ErrorKind::diskFull) {
      EXPECT_EQ(e.needed(), 0u);
      EXPECT_EQ(e.available(), 0u);
      EXPECT_EQ(to_error_info(e).detail, "settings: " + platform::io_error_from_errno(c.err).text);
    }
    // Every kind, diskFull included, keeps the step prefix in its text.
    EXPECT_EQ(e.text(), "settings: " + platform::io_error_from_errno(c.err).text);
  }
}

TEST(MapIoErrorTest, TextCarriesSystemMessageAndCode) {
  const CoreError e = map_io_error(platform::io_error_from_errno(EBUSY), "settings");
  // The text joins the step name, the system message and the numeric code in the form "settings:
  // message (os error N)". fileLocked counts as retryable.
  EXPECT_EQ(e.text(), "settings: Device or resource busy (os error 16)");
  EXPECT_TRUE(to_error_info(e).retryable);
}

TEST(MapIoErrorTest, ErrorsWithoutCodeUseTheirCategory) {
  using platform::IoCategory;
  // Errors made without an errno are mapped by their category. permissionDenied keeps its kind,
  // while notFound becomes io with the same step prefix on its text.
  EXPECT_EQ(map_io_error(platform::io_error_custom(IoCategory::permissionDenied, "no"), "x").kind(),
            ErrorKind::permissionDenied);
  EXPECT_EQ(map_io_error(platform::io_error_custom(IoCategory::notFound, "gone"), "x"),
            CoreError(ErrorKind::io, "x: gone"));
}

TEST(MapIoErrorTest, RealFailures) {
  test::TempDir dir;
  // A missing parent folder.
  auto missing = platform::create_file(dir / "no/such/file");
  ASSERT_FALSE(missing);
  // A missing parent folder maps to the general io kind.
  EXPECT_EQ(map_io_error(missing.error(), "write state").kind(), ErrorKind::io);
  // A file standing where a folder is needed.
  test::write_text(dir / "plain", "x");
  auto blocked = platform::make_dir(dir / "plain/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
  // ENOTDIR is not among the codes mapped to a specific kind, so the result is io.
  EXPECT_EQ(map_io_error(blocked.error(), "create folder").kind(), ErrorKind::io);
  // Renaming onto a mount point is refused with EBUSY even for root.
  auto busy = platform::rename_path(dir / "plain", "/proc");
  ASSERT_FALSE(busy);
  // The kind is checked only when the rename failed with EBUSY, since only that code leads to
  // fileLocked.
  if (busy.error().code == EBUSY) {
    EXPECT_EQ(map_io_error(busy.error(), "move /proc").kind(), ErrorKind::fileLocked);
  }
  // A read-only kernel setting refuses writers, root included.
  auto denied = platform::open_cloexec("/proc/sys/kernel/osrelease", O_WRONLY);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, EACCES);
  // The EACCES from opening the read-only setting maps to permissionDenied.
  EXPECT_EQ(map_io_error(denied.error(), "x").kind(), ErrorKind::permissionDenied);
}

// A failure holds a message, a chain of source messages, a timeout flag and the client's own
// class. The error text joins the message and its sources with " | ", so a, b and "Name or service
// not known" give "a | b | Name or service not known".
TEST(MapHttpErrorTest, WordTestsAndPrecedence) {
  struct Case {
    HttpFailure failure;
    ErrorKind kind;
    std::string text;
  };
  // The rows also fix precedence. The timeout flag wins over the word dns in "dns went slow", the
  // word tls wins over the word proxy in "proxy said tls failed", and a bare "handshake" is tls.
  const std::vector<Case> cases = {
      {{"lookup failed: DNS error", {}, false, HttpFailureClass::unknown},
       ErrorKind::dns,
       "lookup failed: DNS error"},
      {{"error sending request", {"no such host"}, false, HttpFailureClass::unknown},
       ErrorKind::dns,
       "error sending request | no such host"},
      {{"a", {"b", "Name or service not known"}, false, HttpFailureClass::unknown},
       ErrorKind::dns,
       "a | b | Name or service not known"},
      {{"proxy said tls failed", {}, false, HttpFailureClass::unknown},
       ErrorKind::tls,
       "proxy said tls failed"},
      {{"invalid peer certificate: UnknownIssuer", {}, false, HttpFailureClass::unknown},
       ErrorKind::tls,
       "invalid peer certificate: UnknownIssuer"},
      {{"handshake", {}, false, HttpFailureClass::unknown}, ErrorKind::tls, "handshake"},
      {{"Proxy CONNECT aborted", {}, false, HttpFailureClass::unknown},
       ErrorKind::proxy,
       "Proxy CONNECT aborted"},
      {{"connection refused", {}, false, HttpFailureClass::unknown},
       ErrorKind::offline,
       "connection refused"},
      {{"dns went slow", {}, true, HttpFailureClass::unknown}, ErrorKind::timeout, "dns went slow"},
      // The client's own class comes before the word tests.
      {{"Could not resolve host: x", {}, false, HttpFailureClass::dns},
       ErrorKind::dns,
       "Could not resolve host: x"},
      {{"SSL connect error", {}, false, HttpFailureClass::tls},
       ErrorKind::tls,
       "SSL connect error"},
      {{"Received HTTP code 407 from proxy after CONNECT", {}, false, HttpFailureClass::proxy},
       ErrorKind::proxy,
       "Received HTTP code 407 from proxy after CONNECT"},
      {{"Operation timed out", {}, false, HttpFailureClass::timeout},
       ErrorKind::timeout,
       "Operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Besides the kind, the error text must carry the joined messages unchanged.
    const CoreError e = map_http_error(c.failure);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
}

}  // namespace
}  // namespace vlt::core

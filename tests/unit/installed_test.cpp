/*
 * Tests reading and writing the installed-state record in a game's .vlt folder. Each test builds a
 * temporary game folder and writes installed.json, and usually manifest.json, through the helpers
 * below. It then checks what read_installed_state or write_installed_state returns. A read needs
 * the manifest beside the record: without one it is an io error. A folder with no record reads as
 * an empty optional, not as an error. Fault cases check the error kind, how its text starts and a
 * part it must contain.
 */
#include "core/installed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/installed_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

// Builds a compact manifest.json whose schemaVersion is the argument; fmt::format turns each
// doubled brace into one literal brace. The default 1 is read without complaint, while 2 gives the
// schemaTooNew case in Faults.
std::string manifest_text(int schema = 1) {
  return fmt::format(
      R"({{"schemaVersion":{},"gameId":"irm","channel":"stable","buildId":12,"version":"1.2",)"
      R"("releasedAt":"t","launch":{{"exe":"bin/game"}},"installSizeBytes":0,"downloadSizeBytes":0,)"
      R"("files":[]}})",
      schema);
}

// The required installed.json fields without the enclosing braces, so cases can append keys before
// closing them. AcceptedForms reads "{" + kRequired + "}" back as exactly
// test::sample_installed_state().
const std::string kRequired =
    R"("schemaVersion": 1, "gameId": "irm", "channel": "stable", "buildId": 12, "version": "1.2",)"
    R"( "installedAt": "2030-01-02T03:04:05Z", "networkCompatId": "")";

// A game folder with the given installed.json and a valid manifest.json.
void make_install(const test::TempDir& dir, const std::string& installed,
                  const std::optional<std::string>& manifest = manifest_text()) {
  test::write_text(dir / ".vlt/installed.json", installed);
  // With std::nullopt no manifest is written, which leaves a record with no manifest beside it.
  if (manifest) test::write_text(dir / ".vlt/manifest.json", *manifest);
}

// The bare sample must produce this exact text: two-space indents, keys in this order, and null or
// false for the optional fields. Reading it back gives the same state plus the manifest's build
// id. A second write with every optional field set replaces the file, nests previous as an object
// keyed buildId, channel and version, and still reads back equal.
TEST(InstalledStateTest, WrittenBytesAreExactAndReadBack) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / ".vlt");
  test::write_text(dir / ".vlt/manifest.json", manifest_text());

  const InstalledState bare = test::sample_installed_state();
  ASSERT_TRUE(write_installed_state(dir.path(), bare));
  EXPECT_EQ(test::read_text(dir / ".vlt/installed.json"), R"({
  "schemaVersion": 1,
  "gameId": "irm",
  "channel": "stable",
  "buildId": 12,
  "version": "1.2",
  "installedAt": "2030-01-02T03:04:05Z",
  "networkCompatId": "",
  "previous": null,
  "firstLaunchOk": false,
  "lastVerifiedAt": null
})");
  auto read = read_installed_state(dir.path());
  // read is an expected holding an optional, so both layers must hold a value; the message prints
  // "none" when the read worked but found no record, else the error's debug text.
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().debug());
  EXPECT_EQ((*read)->state, bare);
  EXPECT_EQ((*read)->manifest.build_id, 12u);

  InstalledState full = test::sample_installed_state();
  full.network_compat_id = "net-7";
  full.previous = PreviousInfo{11, "alpha", "1.1"};
  full.first_launch_ok = true;
  full.last_verified_at = "2030-01-03T00:00:00Z";
  ASSERT_TRUE(write_installed_state(dir.path(), full));
  EXPECT_NE(test::read_text(dir / ".vlt/installed.json")
                .find("\"previous\": {\n    \"buildId\": 11,\n    \"channel\": \"alpha\",\n"
                      "    \"version\": \"1.1\"\n  },"),
            std::string::npos);
  EXPECT_EQ((*read_installed_state(dir.path()))->state, full);
  // After a successful write no installed.tmp may remain in .vlt.
  EXPECT_FALSE(std::filesystem::exists(dir / ".vlt/installed.tmp"));
}

// A missing game folder, a folder with no .vlt, and a .vlt holding only a manifest each read as an
// empty optional; .value() would throw if any of them gave an error instead.
TEST(InstalledStateTest, NothingInstalled) {
  test::TempDir dir;
  EXPECT_EQ(read_installed_state(dir / "missing").value(), std::nullopt);
  EXPECT_EQ(read_installed_state(dir.path()).value(), std::nullopt);
  std::filesystem::create_directories(dir / ".vlt");
  test::write_text(dir / ".vlt/manifest.json", manifest_text());
  EXPECT_EQ(read_installed_state(dir.path()).value(), std::nullopt);
}

TEST(InstalledStateTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(InstalledState&)> change;
  };
  // The array forms give fields by position in kRequired's order. Seven elements cover the
  // required fields; the tenth-element case adds previous (null), firstLaunchOk (true) and
  // lastVerifiedAt ("v").
  const std::vector<Case> cases = {
      {"unknown key skipped", "{" + kRequired + R"(, "schemaVersion2": "x"})",
       [](InstalledState&) {}},
      {"previous null", "{" + kRequired + R"(, "previous": null, "lastVerifiedAt": null})",
       [](InstalledState&) {}},
      {"previous as array, unknown key skipped",
       "{" + kRequired + R"(, "previous": [3, "dev", "0.3"], "x": {"y": [null]}})",
       [](InstalledState& s) {
         // The array [3, "dev", "0.3"] is read positionally as buildId 3, channel "dev", version
         // "0.3".
         s.previous = PreviousInfo{3, "dev", "0.3"};
       }},
      {"seven elements", R"([1, "irm", "stable", 12, "1.2", "2030-01-02T03:04:05Z", ""])",
       [](InstalledState&) {}},
      {"ten elements",
       R"([1, "irm", "stable", 12, "1.2", "2030-01-02T03:04:05Z", "n", null, true, "v"])",
       [](InstalledState& s) {
         s.network_compat_id = "n";
         s.first_launch_ok = true;
         s.last_verified_at = "v";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_install(dir, c.text);
    auto read = read_installed_state(dir.path());
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().debug());
    InstalledState want = test::sample_installed_state();
    c.change(want);
    EXPECT_EQ((*read)->state, want);
  }
  test::TempDir dir;
  std::string seven = "{" + kRequired + "}";
  // Replaces exactly the 18 characters of "\"schemaVersion\": 1" with version 7. The record's own
  // schemaVersion is read and kept as given, unlike the manifest's, where 2 is already refused.
  seven.replace(seven.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 7");
  make_install(dir, seven);
  EXPECT_EQ((*read_installed_state(dir.path()))->state.schema_version, 7u);
}

TEST(InstalledStateTest, Faults) {
  struct Case {
    const char* name;
    std::string installed;
    std::optional<std::string> manifest;
    ErrorKind kind;
    std::string text_start;  // empty: not checked
    std::string text_has;
  };
  // Every required field except networkCompatId, so the error names that field and, for this
  // object text, reports a line and column.
  const std::string missing_compat = R"({"schemaVersion": 1, "gameId": "irm", "channel": "stable",)"
                                     R"( "buildId": 12, "version": "1.2", "installedAt": "t"})";
  // An empty text_start always passes starts_with, and an empty text_has is found at position 0,
  // so an empty string leaves that check open. The limits in the last two cases are 1 << 20 =
  // 1048576 and 32 << 20 = 33554432 bytes.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{" + kRequired + "}", manifest_text(), ErrorKind::badFormat,
       "installed.json: ", ""},
      {"missing networkCompatId", missing_compat, manifest_text(), ErrorKind::badFormat,
       "installed.json: missing field `networkCompatId`", " at line 1 column "},
      {"previous empty object", "{" + kRequired + R"(, "previous": {}})", manifest_text(),
       ErrorKind::badFormat, "installed.json: missing field `buildId`", ""},
      {"firstLaunchOk null", "{" + kRequired + R"(, "firstLaunchOk": null})", manifest_text(),
       ErrorKind::badFormat, "installed.json: ", ""},
      {"eleven elements", R"([1, "irm", "stable", 12, "1.2", "t", "", null, false, null, 1])",
       manifest_text(), ErrorKind::badFormat, "installed.json: ", ""},
      {"build id negative", "{" + kRequired + R"(, "buildId": -1})", manifest_text(),
       ErrorKind::badFormat, "installed.json: ", ""},
      {"text after the value", "{" + kRequired + "} x", manifest_text(), ErrorKind::badFormat,
       "installed.json: ", ""},
      {"manifest missing", "{" + kRequired + "}", std::nullopt, ErrorKind::io,
       "io: ", "(os error 2)"},
      {"manifest of a newer schema", "{" + kRequired + "}", manifest_text(2),
       ErrorKind::schemaTooNew, "", ""},
      {"manifest malformed", "{" + kRequired + "}", "{", ErrorKind::badFormat, "manifest: ", ""},
      // Larger than any real one, even when it parses: refused before it is read.
      {"installed.json over 1 MiB", "{" + kRequired + "}" + std::string(1 << 20, ' '),
       manifest_text(), ErrorKind::badFormat, "installed.json: larger than 1048576 bytes", ""},
      {"manifest over 32 MiB", "{" + kRequired + "}", manifest_text() + std::string(32 << 20, ' '),
       ErrorKind::badFormat, "manifest: larger than 33554432 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_install(dir, c.installed, c.manifest);
    auto read = read_installed_state(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().debug();
    EXPECT_TRUE(read.error().text().starts_with(c.text_start)) << read.error().text();
    EXPECT_NE(read.error().text().find(c.text_has), std::string::npos) << read.error().text();
  }
  {
    // A sparse gibibyte costs the reader nothing.
    SCOPED_TRACE("installed.json of 1 GiB");
    test::TempDir dir;
    make_install(dir, "");
    // Extends the empty installed.json to 1 << 30 bytes; the error text is exactly the size-limit
    // message, not a parse error.
    std::filesystem::resize_file(dir / ".vlt/installed.json", 1ull << 30);
    auto read = read_installed_state(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::badFormat);
    EXPECT_EQ(read.error().text(), "installed.json: larger than 1048576 bytes");
  }
  {
    SCOPED_TRACE("installed.json of exactly 1 MiB");
    test::TempDir dir;
    std::string record = "{" + kRequired + "}";
    // Pads the record with spaces to exactly 1048576 bytes; it still reads, so a file at the limit
    // is accepted and only larger ones are refused.
    record.resize(1 << 20, ' ');
    make_install(dir, record);
    EXPECT_TRUE(read_installed_state(dir.path()));
  }
  {
    SCOPED_TRACE("installed.json unreadable");
    test::TempDir dir;
    // A folder at installed.json's path makes the read fail as io, carrying the system's message
    // and error number 21.
    std::filesystem::create_directories(dir / ".vlt/installed.json");
    auto read = read_installed_state(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::io);
    EXPECT_EQ(read.error().text(), "io: Is a directory (os error 21)");
  }
}

// Writing into a game folder with no .vlt fails with a "write state: " error and does not create
// the folder.
TEST(InstalledStateTest, WritingNeedsTheVltFolder) {
  test::TempDir dir;
  auto w = write_installed_state(dir.path(), test::sample_installed_state());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().text().starts_with("write state: ")) << w.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir / ".vlt"));
}

}  // namespace
}  // namespace vlt::core

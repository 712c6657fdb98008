/*
 * Tests the JSON forms of job.json, the record of a running job, and of the commit journal. Each
 * writer's output is checked byte for byte, including two-space indents and key order, then read
 * back. Each reader also takes a positional array form. read_job_state yields an optional that is
 * empty on every fault shown. parse_journal gives a badFormat error whose text starts with
 * "journal: ", and backups are held to the two forms checked below.
 */
#include "core/jobfiles.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vlt::core {
namespace {

namespace fs = std::filesystem;

// Field order is gameId, channel, targetBuild, targetVersion, startedAt, phase, downloadTotal, the
// same order the writer emits.
const JobState kJob{"ironmarch",   "stable", 42, "1.4.2", "2024-11-05T09:30:00Z",
                    "downloading", 123456};

TEST(JobStateTest, WriterIsPrettyInTableOrderAndRoundTrips) {
  const std::string text = job_state_to_json(kJob);
  EXPECT_EQ(text,
            "{\n"
            "  \"gameId\": \"ironmarch\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"targetBuild\": 42,\n"
            "  \"targetVersion\": \"1.4.2\",\n"
            "  \"startedAt\": \"2024-11-05T09:30:00Z\",\n"
            "  \"phase\": \"downloading\",\n"
            "  \"downloadTotal\": 123456\n"
            "}");
  test::TempDir dir;
  test::write_text(dir / ".vlt/job.json", text);
  // read_job_state reads .vlt/job.json under the given game folder; the read-back equals kJob.
  EXPECT_EQ(read_job_state(dir.path()), kJob);
}

TEST(JobStateTest, ReaderGivesNothingOnAnyFault) {
  const std::string full =
      R"({"gameId":"other-game","channel":"stable","targetBuild":42,"targetVersion":"1.4.2",)"
      R"("startedAt":"2024-11-05T09:30:00Z","phase":"downloading","downloadTotal":123456)";
  struct Case {
    std::string text;
    bool record;
  };
  // The array form needs exactly seven elements, and the object form needs downloadTotal. A
  // byte-order mark, trailing text, a repeated gameId and a negative targetBuild each give
  // nothing. The padded texts total full.size() + 1 + (1 << 20) - full.size() - 1 = 1048576 bytes,
  // which is read, and 1048577 bytes, which is not.
  const std::vector<Case> cases = {
      {full + "}", true},  // another game's id is still a record
      {full + R"(,"extra":[1,{"x":null}]})", true},
      {R"(["g","stable",42,"1.4.2","t","downloading",7])", true},
      {R"(["g","stable",42,"1.4.2","t","downloading"])", false},
      {R"(["g","stable",42,"1.4.2","t","downloading",7,8])", false},
      {R"({"gameId":"g","channel":"stable","targetBuild":42,"targetVersion":"1",)"
       R"("startedAt":"t","phase":"downloading"})",
       false},
      {"\xEF\xBB\xBF" + full + "}", false},
      {full + "} x", false},
      {full + R"(,"gameId":"again"})", false},
      {R"({"gameId":"g","channel":"stable","targetBuild":-1,"targetVersion":"1",)"
       R"("startedAt":"t","phase":"downloading","downloadTotal":0})",
       false},
      // Larger than any real record, even when it parses: not read at all.
      {full + "}" + std::string((1 << 20) - full.size() - 1, ' '), true},
      {full + "}" + std::string((1 << 20) - full.size(), ' '), false},
  };
  test::TempDir dir;
  // With no job.json the result is empty; the loop then reuses this folder, overwriting job.json
  // for each case.
  EXPECT_FALSE(read_job_state(dir.path()));  // no file
  for (const auto& c : cases) {
    test::write_text(dir / ".vlt/job.json", c.text);
    EXPECT_EQ(read_job_state(dir.path()).has_value(), c.record) << c.text;
  }
}

TEST(JournalTest, WriterAndReaderRoundTrip) {
  // Fields: fromBuild, toBuild, backup, ops as path with hadOld, and removed, in the order the
  // writer prints them.
  const Journal journal{0, 7, "backup/0", {{"bin/game", false}, {"data/a.pak", true}}, {}};
  const std::string text = journal_to_json(journal);
  EXPECT_EQ(text,
            "{\n"
            "  \"fromBuild\": 0,\n"
            "  \"toBuild\": 7,\n"
            "  \"backup\": \"backup/0\",\n"
            "  \"ops\": [\n"
            "    {\n"
            "      \"path\": \"bin/game\",\n"
            "      \"hadOld\": false\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"data/a.pak\",\n"
            "      \"hadOld\": true\n"
            "    }\n"
            "  ],\n"
            "  \"removed\": []\n"
            "}");
  EXPECT_EQ(parse_journal(text), journal);
  const Journal repair{7, 7, "repair-backup", {}, {"old.txt"}};
  EXPECT_EQ(parse_journal(journal_to_json(repair)), repair);
  // The array form is positional, with each op as a [path, hadOld] pair and removed as a list of
  // paths.
  EXPECT_EQ(parse_journal(R"([3,4,"backup/3",[["a",true]],["b"]])"),
            (Journal{3, 4, "backup/3", {{"a", true}}, {"b"}}));
}

TEST(JournalTest, FaultsAreBadFormatWithThePrefix) {
  // Not JSON, a missing removed list, an op without hadOld, a four-element array and a leading
  // byte-order mark each fail.
  const std::vector<std::string> bad = {
      "not json",
      R"({"fromBuild":1,"toBuild":2,"backup":"backup/1","ops":[]})",
      R"({"fromBuild":1,"toBuild":2,"backup":"backup/1","ops":[{"path":"a"}],"removed":[]})",
      R"([1,2,"backup/1",[]])",
      "\xEF\xBB\xBF"
      R"({"fromBuild":1,"toBuild":2,"backup":"backup/1","ops":[],"removed":[]})",
  };
  for (const auto& text : bad) {
    auto r = parse_journal(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
    EXPECT_EQ(r.error().text().rfind("journal: ", 0), 0u) << r.error().text();
  }
  auto missing = parse_journal(R"({"fromBuild":1,"toBuild":2,"backup":"backup/1","ops":[]})");
  // The input is 56 characters long, so column 56 is its closing brace, where the reader finds
  // removed missing.
  EXPECT_EQ(missing.error().text(), "journal: missing field `removed` at line 1 column 56");
}

TEST(JournalTest, OnlyTheTwoBackupFormsAreAccepted) {
  // Only "repair-backup" or "backup/" followed by one or more digits pass, up to
  // 18446744073709551615, the largest 64-bit value. Empty digits, letters, other case, added path
  // parts, parent steps and absolute paths are refused, both by is_valid_journal_backup and inside
  // parse_journal.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"repair-backup", true},
      {"backup/0", true},
      {"backup/18446744073709551615", true},
      {"backup/", false},
      {"backup", false},
      {"backup/1a", false},
      {"backup/../..", false},
      {"../../etc", false},
      {"/tmp/x", false},
      {"", false},
      {"Backup/1", false},
      {"repair-backup/x", false},
      {"backup/1/../../x", false},
  };
  for (const auto& [backup, ok] : cases) {
    EXPECT_EQ(is_valid_journal_backup(backup), ok) << backup;
    const std::string text =
        R"({"fromBuild":1,"toBuild":2,"backup":")" + backup + R"(","ops":[],"removed":[]})";
    auto r = parse_journal(text);
    EXPECT_EQ(r.has_value(), ok) << backup;
    if (!ok) {
      EXPECT_EQ(r.error().kind(), ErrorKind::badFormat);
      EXPECT_EQ(r.error().text().rfind("journal: invalid value: string ", 0), 0u)
          << r.error().text();
    }
  }
}

}  // namespace
}  // namespace vlt::core

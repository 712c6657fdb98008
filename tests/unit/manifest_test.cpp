#include "core/formats/manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.hpp"

namespace vlt::core {
namespace {

// 64 lowercase hex characters; the validation cases show that uppercase, 63 characters or a
// non-hex letter are each refused as a bad hash.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A manifest with the other required keys filled in; the files list on line 2,
// further keys (each with a leading comma) on line 3, the closing brace last.
std::string manifest_text(std::string_view files, std::string_view extra = "",
                          std::string_view schema = "1", std::string_view exe = "Bin/Game.EXE",
                          std::string_view channel = "stable") {
  // buildId is written as "12,", which ReadFailures later swaps for other values.
  std::string text = fmt::format(
      R"({{"schemaVersion":{},"gameId":"irm","channel":"{}","buildId":12,"version":"1.2",)"
      R"("releasedAt":"t","launch":{{"exe":"{}"}},"installSizeBytes":10,"downloadSizeBytes":4)",
      schema, channel, exe);
  // An empty `files` leaves the key out altogether, so a missing-field error can be provoked.
  if (!files.empty()) text += fmt::format(",\n\"files\":{}", files);
  if (!extra.empty()) text += fmt::format("\n{}", extra);
  return text + "\n}";
}

// `chunks` is inserted raw, so a caller passes comma-joined chunk_json pieces or an empty string
// for none.
std::string file_json(std::string_view path, std::uint64_t size, std::string_view chunks,
                      std::string_view sha = kHashA) {
  return fmt::format(R"({{"path":"{}","size":{},"sha256":"{}","chunks":[{}]}})", path, size, sha,
                     chunks);
}

std::string chunk_json(std::uint64_t s, std::string_view h = kHashB) {
  return fmt::format(R"({{"h":"{}","s":{},"z":1}})", h, s);
}

// The launch exe is "Bin/Game.EXE" while this file is "bin/game.exe", and validation still passes,
// so the exe lookup folds ASCII case.
const std::string kGameFile = file_json("bin/game.exe", 10, chunk_json(10));

// Omitted optional keys take defaults, such as distribution "vlt" and empty lists. An explicit
// null is accepted for minLauncherVersion.
TEST(ManifestTest, ReadsDefaultsAndOptionalValues) {
  auto m = parse_manifest(manifest_text("[" + kGameFile + "]", R"(,"minLauncherVersion":null)"));
  ASSERT_THAT(m, test::Succeeded());
  EXPECT_EQ(m->requires_, Requires{});
  EXPECT_TRUE(m->release_notes.empty());
  EXPECT_TRUE(m->preserve.empty());
  EXPECT_EQ(m->network_compat_id, "");
  EXPECT_EQ(m->distribution, "vlt");
  EXPECT_FALSE(m->min_launcher_version);
  EXPECT_FALSE(m->release_notes_url);
  EXPECT_EQ(m->files.at(0).chunks.at(0).s, 10u);
  EXPECT_FALSE(m->files.at(0).delta_from);
}

TEST(ManifestTest, ArrayFormInDeclarationOrder) {
  // Seventeen top-level elements in field order; nested structs are arrays too. The file entry's
  // last element gives delta_from 2.
  const std::string text =
      fmt::format(R"([1,"irm","dev",3,"v","t",null,["a.exe",["-x"]],5,6,)"
                  R"([["a.exe",0,"{}",["f"],[],2]],[[["vc","VC","r/vc.exe"]],"10",["line"]],"u"])",
                  kHashA);
  auto m = parse_manifest(text);
  ASSERT_THAT(m, test::Succeeded());
  EXPECT_EQ(m->channel, "dev");
  EXPECT_EQ(m->launch, (Launch{"a.exe", {"-x"}}));
  EXPECT_EQ(m->files.at(0).delta_from, 2u);
  EXPECT_EQ(m->requires_.redistributables.at(0), (Redist{"vc", "VC", "r/vc.exe", {}}));
  EXPECT_EQ(m->requires_.min_os, "10");
  EXPECT_EQ(m->release_notes_url, "u");
  EXPECT_EQ(m->distribution, "vlt");
  // A zero-size file with no chunks adds up, so the array-form manifest validates.
  EXPECT_TRUE(validate_manifest(*m));
}

// Flattens a parse result into one comparable string; schemaTooNew carries the schema number
// rather than text.
std::string outcome(const Result<Manifest>& m) {
  if (m) return "ok";
  if (m.error().kind() == ErrorKind::schemaTooNew)
    return fmt::format("schemaTooNew: {}", m.error().schema_version());
  return std::string(kind_code(m.error().kind())) + ": " + m.error().text();
}

TEST(ManifestTest, ReadFailures) {
  const std::string files = "[" + kGameFile + "]";
  struct Case {
    std::string text;
    std::string result;  // "{kind}: {text}", "schemaTooNew: {n}" or "ok"
  };
  // Schema 2 with `files` missing fails as badFormat, showing the whole read happens before the
  // schema test. Both 0 and 2 are too new. Null is refused where a value is required, and a
  // repeated key is an error. Unknown keys are ignored even when nested. A leading byte-order mark
  // fails at column 1, and text after the closing brace is refused.
  const std::vector<Case> cases = {
      // The read precedes the schema test.
      {manifest_text("", "", "2"), "badFormat: manifest: missing field `files` at line 2 column 1"},
      {manifest_text(files, "", "2"), "schemaTooNew: 2"},
      {manifest_text(files, "", "0"), "schemaTooNew: 0"},
      {manifest_text(files, R"(,"networkCompatId":null)"),
       "badFormat: manifest: invalid type: null, expected a string at line 3 column 23"},
      {manifest_text(files, R"(,"releaseNotes":null)"),
       "badFormat: manifest: invalid type: null, expected a sequence at line 3 column 20"},
      {manifest_text(files, R"(,"requires":[[["vc","VC"]]])"),
       "badFormat: manifest: invalid length 2, expected struct Redist with 4 elements at line 3 "
       "column 25"},
      {manifest_text(files, R"(,"gameId":"x")"),
       "badFormat: manifest: duplicate field `gameId` at line 3 column 10"},
      {manifest_text(files, R"(,"zz":{"deep":[{"launch":1}]},"requires":{"other":[]})"), "ok"},
      {manifest_text(R"([{"path":"a"}])"),
       "badFormat: manifest: missing field `size` at line 2 column 21"},
      {manifest_text(R"([["a",1,"h",[],[[]]]])"),
       "badFormat: manifest: invalid length 0, expected struct ChunkRef with 3 elements at line 2 "
       "column 26"},
      {R"([1,"g","c",1,"v","t",null,7])",
       "badFormat: manifest: invalid type: integer `7`, expected struct Launch at line 1 column "
       "27"},
      {"[1]",
       "badFormat: manifest: invalid length 1, expected struct Manifest with 17 elements at line 1 "
       "column 3"},
      {"\"m\"",
       "badFormat: manifest: invalid type: string \"m\", expected struct Manifest at line 1 column "
       "3"},
      {"\xEF\xBB\xBF" + manifest_text(files),
       "badFormat: manifest: expected value at line 1 column 1"},
      {manifest_text(files) + "\n}", "badFormat: manifest: trailing characters at line 4 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parse_manifest(c.text)), c.result);
  }
  // buildId must be an unsigned integer: a float, a negative number and a string all fail to read.
  for (const auto* build : {"12.0", "-1", "\"12\""}) {
    std::string text = manifest_text(files);
    // The first "12," in the text is buildId's, and only its two digits are replaced.
    text.replace(text.find("12,"), 2, build);
    EXPECT_TRUE(outcome(parse_manifest(text)).starts_with("badFormat: manifest: invalid "))
        << build;
  }
}

TEST(ManifestTest, Validation) {
  const std::string game = kGameFile;
  const auto files = [](std::initializer_list<std::string> entries) {
    std::string out = "[";
    // out.size() > 1 means an entry already follows "[", so a comma is needed.
    for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
    return out + "]";
  };
  struct Case {
    std::string text;
    std::string result;  // "ok", or "{kind}: {text}"
  };
  // Chunk sizes must sum exactly to the file size, with overflow caught. For example, 11 plus
  // UINT64_MAX wraps to 10 yet is refused. Paths are compared folding ASCII letters only. A path
  // that is also another entry's folder is refused, case-insensitively. A segment may be 255 bytes
  // but not 256. Channels such as "beta-2" or "" pass, while an underscore or a non-ASCII letter
  // fails.
  const std::vector<Case> cases = {
      {manifest_text(files({game, file_json("saves/empty", 0, "")})), "ok"},
      // The same chunk may appear twice in one file.
      {manifest_text(files({file_json("bin/game.exe", 10, chunk_json(5) + "," + chunk_json(5))})),
       "ok"},
      {manifest_text(files({file_json("bin/game.exe", 10, chunk_json(4) + "," + chunk_json(5))})),
       "badFormat: chunk sizes do not add up for bin/game.exe"},
      // Sizes that wrap around 64 bits to the file size do not add up.
      {manifest_text(
           files({file_json("bin/game.exe", 10, chunk_json(11) + "," + chunk_json(UINT64_MAX))})),
       "badFormat: chunk sizes do not add up for bin/game.exe"},
      {manifest_text(files({file_json("bin/game.exe", 10, chunk_json(10), std::string(64, 'A'))})),
       "badFormat: bad hash in bin/game.exe"},
      {manifest_text(files({file_json("bin/game.exe", 10, chunk_json(10), std::string(63, 'a'))})),
       "badFormat: bad hash in bin/game.exe"},
      {manifest_text(
           files({file_json("bin/game.exe", 10, chunk_json(10, std::string(63, 'a') + "g"))})),
       "badFormat: bad hash in bin/game.exe"},
      {manifest_text(files({game, file_json("Bin/GAME.exe", 10, chunk_json(10))})),
       "badFormat: duplicate path Bin/GAME.exe"},
      // Only ASCII letters are folded.
      {manifest_text(
           files({game, file_json("\xC3\xA4.txt", 0, ""), file_json("\xC3\x84.txt", 0, "")})),
       "ok"},
      // Within an entry a repeated path comes before its sizes and digest.
      {manifest_text(files({game, file_json("BIN/game.exe", 3, "", "x")})),
       "badFormat: duplicate path BIN/game.exe"},
      // Entry by entry: the first entry's digest before a later entry's path.
      {manifest_text(
           files({file_json("bin/game.exe", 10, chunk_json(10), "x"), file_json("../x", 0, "")})),
       "badFormat: bad hash in bin/game.exe"},
      {manifest_text(files({game, file_json("../x", 0, "")})),
       "unsafePath: \"../x\": empty, . or .. segment"},
      {manifest_text(files({game}), "", "1", "bin\\\\game.exe"),
       "unsafePath: \"bin\\\\game.exe\": backslash"},
      {manifest_text(files({file_json("bin/other.exe", 0, "")})),
       "badFormat: launch exe is not in the file list"},
      // Refused before any download: what staging could never lay out.
      {manifest_text(files({game, file_json("Bin", 0, "")})),
       "badFormat: bin is both a file and a folder"},
      {manifest_text(files({game, file_json("data/a", 0, ""), file_json("DATA/A/b.txt", 0, "")})),
       "badFormat: DATA/A is both a file and a folder"},
      {manifest_text(files({game, file_json("bin2/" + std::string(255, 'n'), 0, "")})), "ok"},
      {manifest_text(files({game, file_json(std::string(256, 'n') + "/x", 0, "")})),
       "badFormat: a name in " + std::string(256, 'n') + "/x is longer than 255 bytes"},
      {manifest_text("[]"), "badFormat: launch exe is not in the file list"},
      {manifest_text(files({game}), "", "1", "Bin/Game.EXE", "beta-2"), "ok"},
      {manifest_text(files({game}), "", "1", "Bin/Game.EXE", ""), "ok"},
      {manifest_text(files({game}), "", "1", "Bin/Game.EXE", "beta_2"), "badFormat: bad channel"},
      {manifest_text(files({game}), "", "1", "Bin/Game.EXE", "b\xC3\xA9ta"),
       "badFormat: bad channel"},
  };
  // Every case must parse; only validation decides the outcome, and the first error found is
  // reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest(c.text);
    ASSERT_THAT(m, test::Succeeded());
    auto v = validate_manifest(*m);
    EXPECT_EQ(v ? "ok" : std::string(kind_code(v.error().kind())) + ": " + v.error().text(),
              c.result);
  }
}

}  // namespace
}  // namespace vlt::core

/*
 * Unit tests for the shell's helpers: the page language chosen for a process locale, the table of
 * embedded page files (sorted, complete, each entry expanding to its recorded size, found only by
 * exact path, refused when its data is truncated), and the command and event names the page bridge
 * lets through.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/events.hpp"
#include "app/shell/page_assets.hpp"
#include "app/shell/page_window.hpp"

namespace vlt::app::shell {
namespace {

// Locales with no language part fall back to en-US; otherwise the underscore becomes a hyphen and
// the encoding (".UTF-8") or modifier ("@euro") suffix is dropped, so "fr_FR@euro" gives "fr-FR".
TEST(WebLanguage, FromLocale) {
  struct Case {
    const char* locale;
    const char* language;
  } cases[] = {
      {"C", "en-US"},           {"POSIX", "en-US"},      {"C.UTF-8", "en-US"}, {"", "en-US"},
      {"de_DE.UTF-8", "de-DE"}, {"fr_FR@euro", "fr-FR"}, {"pt_BR", "pt-BR"},   {"ja", "ja"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_language_for_locale(c.locale), c.language) << c.locale;
}

TEST(PageFiles, EveryFileDecompressesToItsSize) {
  auto files = embedded_page_files();
  // The count pins the embedded set, so adding or removing a page file means updating this number.
  ASSERT_EQ(files.size(), 27u);
  // Paths must be strictly ascending, so a duplicate or out-of-order entry fails here too.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  for (const auto& file : files) {
    auto bytes = decompress_page_file(file);
    ASSERT_TRUE(bytes) << file.path;
    EXPECT_EQ(bytes->size(), file.size) << file.path;
  }
}

TEST(PageFiles, LookupByPath) {
  const EmbeddedFile* index = find_page_file("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_TRUE(decompress_page_file(*index)->starts_with("<!doctype html>"));
  EXPECT_EQ(find_page_file("/fonts/OFL-NOTICE.txt")->mime, "text/plain; charset=utf-8");
  // Lookup matches only the exact stored path: no missing leading slash, no folder, no near-miss
  // extension and no ".." normalisation.
  for (const char* missing : {"/", "index.html", "/index.htm", "/../index.html", "/fonts"}) {
    EXPECT_EQ(find_page_file(missing), nullptr) << missing;
  }
}

TEST(PageFiles, DamagedDataIsRefused) {
  EmbeddedFile damaged = *find_page_file("/index.html");
  // Halving the compressed bytes leaves a truncated stream, which decompression must report as
  // failure rather than return partial text.
  std::string cut(damaged.brotli.substr(0, damaged.brotli.size() / 2));
  damaged.brotli = cut;
  EXPECT_FALSE(decompress_page_file(damaged));
}

TEST(Bridge, ThirtyDistinctCommandsThreeEvents) {
  // The set drops duplicates, so expecting 30 checks both the count and that no command name
  // repeats.
  std::set<std::string_view> names(bridge_commands().begin(), bridge_commands().end());
  EXPECT_EQ(names.size(), 30u);
  // Every event the command layer sends must pass the bridge, or the page
  // cannot listen for it.
  EXPECT_EQ(std::set<std::string_view>(bridge_events().begin(), bridge_events().end()),
            (std::set<std::string_view>{kStateChangedEvent, kProgressEvent, kOpenFailedEvent}));
}

}  // namespace
}  // namespace vlt::app::shell

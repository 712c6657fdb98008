/*
 * Checks the log module through Capture, which records each message with its level, target and
 * text while it is alive. Rendered lines read "LEVEL target: message", and control characters in
 * messages are escaped. Nothing is recorded while no sink is set, and file lines put a UTC
 * microsecond timestamp before a five-wide level.
 */
#include "core/log/log.hpp"

#include <gtest/gtest.h>

namespace vlt::log {
namespace {

TEST(LogTest, CaptureSeesLevelTargetAndMessage) {
  Capture capture;
  warn("net", "retry {} for {} in {}: {}", 1, "catalog.json", "1.0s", "boom");
  error("vlt_launcher::state", "bad compiled-in key: {}", "x");
  info("vlt_core::engine", "done");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"WARN net: retry 1 for catalog.json in 1.0s: boom",
                                      "ERROR vlt_launcher::state: bad compiled-in key: x",
                                      "INFO vlt_core::engine: done"}));
  EXPECT_EQ(capture.messages(Level::warn, "net").size(), 1u);
}

TEST(LogTest, ControlCharactersAreEscaped) {
  Capture capture;
  warn("net", "{}", "line1\nline2\r\x1b[31m\x7f");
  EXPECT_EQ(capture.records().at(0).message, "line1\\nline2\\r\\u{1b}[31m\\u{7f}");
}

TEST(LogTest, NothingIsRecordedWithoutASink) {
  Capture capture;
  // set_sink hands back the previous sink, so restoring it resumes capture.
  const auto installed = set_sink(nullptr);
  info("x", "dropped");
  EXPECT_TRUE(capture.records().empty());
  set_sink(installed);
  info("x", "kept");
  EXPECT_EQ(capture.messages(Level::info, "x"), std::vector<std::string>{"kept"});
}

TEST(LogTest, FileLineForm) {
  using namespace std::chrono;
  Record r{
      sys_days{year{2030} / 3 / 2} + hours{7} + minutes{15} + seconds{4} + microseconds{512093},
      Level::warn, "net", "m"};
  // The level is padded to five characters, hence the extra space before WARN.
  EXPECT_EQ(format_line(r), "2030-03-02T07:15:04.512093Z  WARN net: m");
  r.level = Level::error;
  EXPECT_EQ(format_line(r), "2030-03-02T07:15:04.512093Z ERROR net: m");
}

}  // namespace
}  // namespace vlt::log

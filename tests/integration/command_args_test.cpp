// Records in command arguments: a key repeated inside one object is refused
// (the JSON value the arguments are parsed into would keep only the last).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "tests/support/command_harness.hpp"

namespace vlt::test {
namespace {

// The eight consent choices without their braces, so a test can wrap them in an object and append
// a repeated key.
constexpr std::string_view kChoices =
    R"("checkOnOpen":true,"backgroundDownload":true,"tray":false,"startWithWindows":false,)"
    R"("updateWhenClosed":false,"offlineMode":false,"analytics":false,"crashReports":false)";

TEST(CommandArgsTest, ARepeatedKeyInsideARecordIsRefused) {
  // command and args are the call; key is the argument named in the error and field is the
  // repeated key inside it.
  struct Case {
    std::string command, args, key, field;
  } cases[] = {
      {"save_settings", R"({"settings":{"tray":true,"theme":"light","tray":false}})", "settings",
       "tray"},
      {"save_settings", R"({"settings":{"consent":{"analytics":true,"analytics":false}}})",
       "settings", "analytics"},
      {"save_settings", R"({"settings":{"quietHours":{"startHour":1,"endHour":3,"startHour":2}}})",
       "settings", "startHour"},
      {"save_settings", R"({"settings":{"games":{"irm":{"channel":"beta"},"irm":{}}}})", "settings",
       "irm"},
      {"save_settings", R"({"settings":{"games":{"irm":{"channel":"beta","channel":"dev"}}}})",
       "settings", "channel"},
      {"save_settings", R"({"settings":[1,"id",{"acceptedVersion":1,"acceptedVersion":1}]})",
       "settings", "acceptedVersion"},
      {"accept_consent", fmt::format(R"({{"choices":{{{},"tray":true}}}})", kChoices), "choices",
       "tray"},
      {"install", R"({"args":{"gameId":"irm","libraryDir":"/a","gameId":"scr"}})", "args",
       "gameId"},
  };
  // A new harness per case, so settings or events from one case cannot reach the next.
  for (const auto& c : cases) {
    CommandHarness h;
    const core::Settings before = *h.app().settings.lock();
    const auto reply = h.call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.json,
              fmt::format("\"invalid args `{}` for command `{}`: duplicate field `{}`\"", c.key,
                          c.command, c.field))
        << c.args;
    // A refused call leaves the settings as they were, calls no hook and sends no event.
    EXPECT_EQ(*h.app().settings.lock(), before) << c.args;
    EXPECT_TRUE(h.hooks().calls().empty()) << c.args;
    EXPECT_TRUE(h.event_names().empty()) << c.args;
  }
}

TEST(CommandArgsTest, EqualKeysInDifferentObjectsAndRepeatedArgumentsAreAccepted) {
  CommandHarness h;
  // The same key in two sibling records is no repeat.
  ASSERT_TRUE(
      h.call(
           "save_settings",
           R"({"settings":{"games":{"irm":{"channel":"beta"},"scr":{"channel":"dev"}},"theme":"light"}})")
          .ok);
  // Both games keep their own channel, so equal keys in sibling objects are accepted.
  EXPECT_EQ(h.app().settings.lock()->games.at("scr").channel, "dev");
  // The argument object itself keeps the last of two equal keys.
  ASSERT_TRUE(
      h.call("save_settings", R"({"settings":{"tray":true,"tray":false},"settings":{"tray":true}})")
          .ok);
  // The first "settings" value repeats "tray" yet the call succeeds and the second value applies,
  // so the repeat check applies only to the value the argument object keeps.
  EXPECT_TRUE(h.app().settings.lock()->tray);
  // Here the kept, last "settings" value repeats "tray", so the call is refused.
  EXPECT_FALSE(
      h.call("save_settings", R"({"settings":{"tray":true},"settings":{"tray":false,"tray":true}})")
          .ok);
}

}  // namespace
}  // namespace vlt::test

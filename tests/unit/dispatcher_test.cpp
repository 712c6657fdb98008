/*
 * Tests the command dispatcher, where a command is registered by name with a sync or async mode
 * and a handler, then invoked with a name, raw argument text and a reply callback. The fixture
 * gives the handle a manual task runner, so async commands stay queued until the test drains it. A
 * recorder captures every reply and the thread that delivered it. The table test pins name
 * matching, argument decoding and the exact JSON error texts. Later tests cover async ordering,
 * the game id rule and a runner that refuses to start tasks.
 */
#include "app/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tests/support/fakes.hpp"

namespace vlt::app {
namespace {

// Collects each reply passed to its callback together with the calling thread's id. The callback
// captures this, so the Recorder must outlive any task that can still reply.
struct Recorder {
  std::vector<CommandReply> replies;
  std::vector<std::thread::id> threads;
  ReplyFn fn() {
    return [this](CommandReply r) {
      replies.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
    };
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The runner is set before the handle is given to the dispatcher, so the handle the dispatcher
    // receives already holds the manual runner.
    handle.tasks = tasks;
    d = std::make_shared<Dispatcher>(handle);
    // Two declared arguments, taken in table order.
    d->add("set_auto_update", CommandMode::sync, [this](const AppHandle&, const CommandArgs& a) {
      // Each failed lookup returns its error reply at once. A later key is then never checked, and
      // ran only counts calls that got through every argument.
      auto id = a.text("gameId");
      if (!id) return id.error();
      auto on = a.flag("on");
      if (!on) return on.error();
      ++ran;
      return reply_null();
    });
    d->add("drives", CommandMode::sync,
           [](const AppHandle&, const CommandArgs&) { return reply_json("[]"); });
    d->add("cancel", CommandMode::async, [this](const AppHandle&, const CommandArgs& a) {
      auto id = a.text("gameId");
      if (!id) return id.error();
      ++ran;
      return reply_other("no " + *id);
    });
    // Throws so the test can check that a handler exception becomes an error reply of kind other,
    // with the exception text, instead of escaping handle.
    d->add("boom", CommandMode::sync, [](const AppHandle&, const CommandArgs&) -> CommandReply {
      throw std::runtime_error("broken");
    });
  }

  // Runs a command and expects exactly one reply before handle returns. This suits sync commands
  // only, since async ones reply later from the runner. With no reply it returns a default reply,
  // so the caller's checks still run.
  CommandReply call(std::string name, std::string args) {
    Recorder r;
    d->handle(std::move(name), std::move(args), r.fn());
    EXPECT_EQ(r.replies.size(), 1u);
    return r.replies.empty() ? CommandReply{} : r.replies.front();
  }

  std::shared_ptr<test::ManualTaskRunner> tasks = std::make_shared<test::ManualTaskRunner>();
  AppHandle handle;
  std::shared_ptr<Dispatcher> d;
  int ran = 0;
};

TEST_F(DispatcherTest, RepliesAsThePageExpects) {
  struct Case {
    std::string name;
    std::string args;
    bool ok;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"set_auto_update", R"({"gameId":"irm","on":true})", true, "null"},
      // Keys the command does not take are ignored.
      {"set_auto_update", R"({"on":false,"gameId":"irm","extra":[1,2]})", true, "null"},
      {"Set_auto_update", R"({"gameId":"irm","on":true})", false,
       R"("Command Set_auto_update not found")"},
      {"set-auto-update", "{}", false, R"("Command set-auto-update not found")"},
      {"set_auto_update", R"({"gameId":"irm"})", false,
       R"("invalid args `on` for command `set_auto_update`: command set_auto_update missing required key on")"},
      // The first argument taken fails first.
      {"set_auto_update", "{}", false,
       R"("invalid args `gameId` for command `set_auto_update`: command set_auto_update missing required key gameId")"},
      {"set_auto_update", R"({"gameId":5,"on":"yes"})", false,
       R"("invalid args `gameId` for command `set_auto_update`: invalid type: integer `5`, expected a string")"},
      {"set_auto_update", R"({"gameId":null,"on":true})", false,
       R"("invalid args `gameId` for command `set_auto_update`: invalid type: null, expected a string")"},
      {"set_auto_update", R"({"gameId":"irm","on":"yes"})", false,
       R"("invalid args `on` for command `set_auto_update`: invalid type: string \"yes\", expected a boolean")"},
      // Not an object: every key is missing.
      {"set_auto_update", R"(["irm",true])", false,
       R"("invalid args `gameId` for command `set_auto_update`: command set_auto_update missing required key gameId")"},
      // A command without arguments takes any argument text, also none.
      {"drives", "", true, "[]"},
      {"drives", "not json", true, "[]"},
      {"drives", "[1]", true, "[]"},
      {"boom", "{}", false,
       R"({"detail":"broken","kind":"other","message":"broken","retryable":false})"},
  };
  // Each case goes through call, which also fails the test if a command replies zero or several
  // times.
  for (const auto& c : cases) {
    const CommandReply r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.json, c.json) << c.name << " " << c.args;
  }
  // Only the two successful set_auto_update cases reach the counter. Every failing case returns
  // before it, and drives and boom never touch it.
  EXPECT_EQ(ran, 2);
}

TEST_F(DispatcherTest, AnAsyncCommandRepliesOnceFromItsTask) {
  Recorder r;
  d->handle("cancel", R"({"gameId":"irm"})", r.fn());
  d->handle("cancel", R"({"gameId":7})", r.fn());
  // Nothing runs, not even the argument check, before the task does.
  EXPECT_TRUE(r.replies.empty());
  // Both calls are queued, including the one whose gameId is an integer.
  EXPECT_EQ(tasks->pending(), 2u);
  tasks->wait_idle();
  ASSERT_EQ(r.replies.size(), 2u);
  // A reply_other result is wrapped as a non-retryable error object of kind other, with the text
  // as both message and detail.
  EXPECT_EQ(r.replies[0].json,
            R"({"detail":"no irm","kind":"other","message":"no irm","retryable":false})");
  EXPECT_FALSE(r.replies[1].ok);
  EXPECT_EQ(
      r.replies[1].json,
      R"("invalid args `gameId` for command `cancel`: invalid type: integer `7`, expected a string")");
  // The counter is 1 because the second task fails on argument decoding before it reaches the
  // counter.
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherTest, TheGameIdRuleRefusesMalformedIds) {
  // The ids are empty, a parent reference, a leading slash, an inner slash, a trailing space and a
  // backslash. All get the same unknown game error, so the reply never includes the id it was
  // given.
  for (const std::string id : {"", "..", "/x", "a/b", "irm ", "ir\\m"}) {
    const CommandArgs args("play",
                           R"({"gameId":)" + core::json::to_json(core::json::Value(id)) + "}");
    auto got = game_id_arg(args);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(
        got.error().json,
        R"({"detail":"unknown game","kind":"other","message":"unknown game","retryable":false})");
  }
  EXPECT_EQ(game_id_arg(CommandArgs("play", R"({"gameId":"scrap-well2"})")).value(), "scrap-well2");
}

// When spawn throws, the handler from command_handler sends that failure as the single reply, and
// the registered command never runs.
TEST(CommandHandlerTest, AFailedTaskStartIsTheOnlyReply) {
  struct RefusingRunner final : TaskRunner {
    void spawn(std::function<void()>) override { throw std::runtime_error("no threads"); }
    void wait_idle() override {}
  };
  AppHandle handle;
  handle.tasks = std::make_shared<RefusingRunner>();
  auto d = std::make_shared<Dispatcher>(handle);
  d->add("refresh", CommandMode::async,
         [](const AppHandle&, const CommandArgs&) { return reply_null(); });
  Recorder r;
  command_handler(d)("refresh", "{}", r.fn());
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].json,
            R"({"detail":"no threads","kind":"other","message":"no threads","retryable":false})");
}

}  // namespace
}  // namespace vlt::app

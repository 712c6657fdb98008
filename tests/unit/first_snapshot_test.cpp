/*
 * Checks FirstSnapshot, which builds one snapshot ahead of time on a task runner and uses it to
 * answer the page's first get_snapshot. Every other case goes through to the dispatcher: any later
 * command, an ask that comes before the snapshot is ready, or a different first command. A change
 * marks the snapshot stale and queues a rebuild. Once the first command has arrived, no further
 * snapshots are made.
 */
#include "app/first_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakes.hpp"

namespace vlt::app {
namespace {

// Each snapshot made is numbered; the dispatcher behind answers "dispatcher"
// and notes the commands that reached it.
class FirstSnapshotTest : public ::testing::Test {
 protected:
  FirstSnapshotTest() {
    first = std::make_shared<FirstSnapshot>(tasks, [this] {
      ++made;
      // std::exchange clears the hook before it runs, so the rebuild it causes does not fire it
      // again.
      if (during_make) std::exchange(during_make, nullptr)();
      return "snapshot " + std::to_string(made);
    });
    handler = first->answer_first([this](std::string name, std::string, ReplyFn reply) {
      reached.push_back(name);
      reply(CommandReply{true, "dispatcher"});
    });
  }

  std::string ask(const std::string& name = "get_snapshot") {
    std::string answer;
    // Returns the reply only if it arrives before the handler returns; otherwise the result is the
    // empty string.
    handler(name, "{}", [&answer](CommandReply r) { answer = r.json; });
    return answer;
  }

  std::shared_ptr<test::ManualTaskRunner> tasks = std::make_shared<test::ManualTaskRunner>();
  std::shared_ptr<FirstSnapshot> first;
  CommandHandler handler;
  int made = 0;
  std::function<void()> during_make;
  std::vector<std::string> reached;
};

TEST_F(FirstSnapshotTest, TheFirstAskIsAnsweredFromTheSnapshotMadeBeforeAndOnlyThatOne) {
  first->prepare();
  // A second prepare while one build is queued adds no second build.
  first->prepare();  // already being made
  tasks->wait_idle();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ask(), "snapshot 1");
  EXPECT_TRUE(reached.empty());
  EXPECT_EQ(ask(), "dispatcher");
  first->changed();  // nothing more is made once the page has asked
  tasks->wait_idle();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(reached, std::vector<std::string>{"get_snapshot"});
}

// The queued build still runs on the runner but makes nothing once the offer has ended.
TEST_F(FirstSnapshotTest, AnAskBeforeTheSnapshotIsMadeGoesToTheDispatcherAndNothingIsMade) {
  first->prepare();
  EXPECT_EQ(ask(), "dispatcher");
  tasks->wait_idle();
  EXPECT_EQ(made, 0);
}

TEST_F(FirstSnapshotTest, AChangeAfterTheSnapshotWasMadeReplacesIt) {
  first->prepare();
  tasks->wait_idle();
  first->changed();
  EXPECT_EQ(ask(), "dispatcher");  // the new one is not made yet
  // The stale snapshot is dropped straight away. The rebuild is still queued, but once the ask has
  // ended the offer it makes nothing, so made stays 1.
  EXPECT_EQ(tasks->pending(), 1u);
  tasks->wait_idle();
  EXPECT_EQ(made, 1);
}

TEST_F(FirstSnapshotTest, TheAnswerIsTheSnapshotMadeAfterTheLastChange) {
  first->prepare();
  tasks->wait_idle();
  first->changed();
  tasks->wait_idle();
  EXPECT_EQ(ask(), "snapshot 2");
}

TEST_F(FirstSnapshotTest, AChangeWhileTheSnapshotIsBeingMadeMakesItAgain) {
  during_make = [this] { first->changed(); };
  first->prepare();
  tasks->wait_idle();
  // A change during the build causes a second build, and the answer uses the newer result.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(ask(), "snapshot 2");
}

TEST_F(FirstSnapshotTest, AnotherCommandFirstEndsTheOffer) {
  first->prepare();
  tasks->wait_idle();
  EXPECT_EQ(ask("accept_consent"), "dispatcher");
  EXPECT_EQ(ask(), "dispatcher");
  // Both commands reach the dispatcher in the order they were sent.
  EXPECT_EQ(reached, (std::vector<std::string>{"accept_consent", "get_snapshot"}));
}

}  // namespace
}  // namespace vlt::app

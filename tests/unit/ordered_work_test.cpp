#include "core/engine/ordered_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlt::core {
namespace {

using Work = OrderedWork<int, std::string>;

// Items finish in the reverse of list order (each waits for the one after
// it), yet the caller meets their events and outcomes in list order.
TEST(OrderedWorkTest, OutcomesComeInListOrderWhateverOrderTheyFinishIn) {
  constexpr std::size_t kItems = 6;
  std::deque<std::binary_semaphore> finished;
  for (std::size_t i = 0; i < kItems; ++i) finished.emplace_back(0);
  Work work(kItems, kItems, [&]() -> Work::Work {
    return [&](std::size_t i, Work::Item& item) {
      if (i + 1 < kItems) finished[i + 1].acquire();
      item.report(static_cast<int>(10 * i));
      item.report(static_cast<int>(10 * i + 1));
      finished[i].release();
      return "item " + std::to_string(i);
    };
  });
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < kItems; ++i) {
    auto out = work.take(i, [&](const int& e) { seen.push_back(std::to_string(e)); });
    ASSERT_TRUE(out);
    seen.push_back(*out);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "item 0", "10", "11", "item 1", "20", "21",
                                            "item 2", "30", "31", "item 3", "40", "41", "item 4",
                                            "50", "51", "item 5"}));
}

TEST(OrderedWorkTest, FailuresCancellationAndUntakenItems) {
  for (std::size_t workers : {1, 3}) {
    SCOPED_TRACE(workers);
    // An exception of the work is thrown again when its item is taken.
    {
      Work work(4, workers, [&]() -> Work::Work {
        return [](std::size_t i, Work::Item&) -> std::string {
          if (i == 2) throw std::runtime_error("item 2 broke");
          return "fine";
        };
      });
      EXPECT_EQ(work.take(0, [](const int&) {}), "fine");
      EXPECT_EQ(work.take(1, [](const int&) {}), "fine");
      EXPECT_THROW(work.take(2, [](const int&) {}), std::runtime_error);
    }
    // Items done but never taken are discarded once the workers have ended;
    // a cancelled token leaves later items undone.
    std::atomic<int> discarded = 0;
    CancellationToken token;
    std::binary_semaphore first_begun(0);
    {
      Work work(
          50, workers,
          [&]() -> Work::Work {
            return [&](std::size_t i, Work::Item&) {
              // The second item cancels once the first has begun; later
              // items wait for that cancel, so that none runs far ahead.
              if (i == 0) first_begun.release();
              if (i == 1) {
                first_begun.acquire();
                token.cancel();
              }
              if (i > 1) token.wait_for(std::chrono::hours(1));
              return std::string("done");
            };
          },
          &token,
          [&](std::string& out) {
            EXPECT_EQ(out, "done");
            ++discarded;
          });
      EXPECT_EQ(work.take(0, [](const int&) {}), "done");
      auto second = work.take(1, [](const int&) {});
      EXPECT_FALSE(work.take(49, [](const int&) {})) << "begun after the cancel";
      EXPECT_EQ(second, "done");
    }
    // With one worker nothing runs ahead of the caller.
    if (workers == 1) {
      EXPECT_EQ(discarded, 0);
    }
  }
}

// Quick items do not pile up ahead of a slow caller: the workers stay within
// their bound beyond the item the caller last asked for, and an item far
// ahead, past items the caller passes over, still comes.
TEST(OrderedWorkTest, WorkersRunOnlyABoundedWayAheadOfTheCaller) {
  constexpr std::size_t kItems = 10'000;
  constexpr std::size_t kWorkers = 4;
  std::atomic<std::size_t> started{0};
  Work work(kItems, kWorkers, [&]() -> Work::Work {
    return [&](std::size_t i, Work::Item&) {
      ++started;
      return std::to_string(i);
    };
  });
  EXPECT_EQ(work.take(0, [](const int&) {}), "0");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(started.load(), kMostAheadPerWorker * kWorkers);
  EXPECT_EQ(work.take(kItems - 1, [](const int&) {}), std::to_string(kItems - 1));
}

}  // namespace
}  // namespace vlt::core

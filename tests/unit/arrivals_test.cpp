// The chunks a running download is still to bring, as the assembly beside it
// waits for them: each waiter goes on when its own chunk arrives, whatever
// the others wait for, and every waiter stops when the download ends or the
// job is cancelled.

#include "core/engine/arrivals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace vlt::core {
namespace {

using namespace std::chrono_literals;

ChunkRef chunk_of(unsigned char n) {
  Digest::Bytes bytes;
  bytes.fill(n);
  ChunkRef c;
  c.h = Digest(bytes);
  c.s = 1;
  c.z = 1;
  return c;
}

// Starts a waiter on its own thread.
std::future<bool> wait_for(ChunkArrivals& arrivals, const ChunkRef& chunk) {
  return std::async(std::launch::async, [&arrivals, h = chunk.h] { return arrivals.wait(h); });
}

bool still_waiting(std::future<bool>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

TEST(ChunkArrivalsTest, EachWaiterGoesOnWhenItsOwnChunkArrives) {
  const std::vector<ChunkRef> expected{chunk_of(1), chunk_of(2), chunk_of(3)};
  const CancellationToken token;
  ChunkArrivals arrivals(expected, token);
  auto first = wait_for(arrivals, expected[0]);
  auto first_again = wait_for(arrivals, expected[0]);
  auto second = wait_for(arrivals, expected[1]);
  EXPECT_TRUE(still_waiting(first));

  arrivals.arrived(expected[0].h);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(first_again.get());
  EXPECT_TRUE(still_waiting(second));
  // Already there, or never expected: no wait at all.
  EXPECT_TRUE(arrivals.wait(expected[0].h));
  EXPECT_TRUE(arrivals.wait(chunk_of(9).h));

  arrivals.arrived(expected[1].h);
  EXPECT_TRUE(second.get());
}

TEST(ChunkArrivalsTest, TheEndOfTheDownloadOrACancelStopsEveryWaiter) {
  const std::vector<ChunkRef> expected{chunk_of(1), chunk_of(2)};
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "download ended");
    const CancellationToken token;
    ChunkArrivals arrivals(expected, token);
    auto first = wait_for(arrivals, expected[0]);
    auto second = wait_for(arrivals, expected[1]);
    arrivals.arrived(expected[1].h);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(still_waiting(first));
    if (cancel)
      token.cancel();
    else
      arrivals.close();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(arrivals.wait(expected[0].h));
  }
}

}  // namespace
}  // namespace vlt::core

// The bounded queue's batch operations: order, the capacity bound, and closing.
#include "queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace florim {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueBatches, LargerThanRoomArrivesInOrderWithinCapacity) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.push(0));  // a single push and a batch share one order
  std::vector<int> batch(25);
  std::iota(batch.begin(), batch.end(), 1);
  std::thread writer([&] { EXPECT_TRUE(q.pushMany(batch)); });

  std::vector<int> got, part = {-1, -1};  // popMany replaces what `part` held
  while (got.size() < 26) {
    ASSERT_TRUE(q.popMany(part, 3));
    ASSERT_GE(part.size(), 1u);
    ASSERT_LE(part.size(), 3u);
    EXPECT_LE(q.size(), q.capacity());
    got.insert(got.end(), part.begin(), part.end());
  }
  writer.join();
  std::vector<int> want(26);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(q.empty());
}

TEST(BoundedQueueBatches, CloseDrainsThenEndsReadersAndFreesWriters) {
  BoundedQueue<int> q(2);
  std::vector<int> batch = {1, 2, 3};
  bool pushed = true;
  std::thread writer([&] { pushed = q.pushMany(batch); });  // waits: 3 > room
  while (q.size() < 2) std::this_thread::sleep_for(1ms);
  q.close();
  writer.join();
  EXPECT_FALSE(pushed);  // the third never went in

  std::vector<int> part;
  ASSERT_TRUE(q.popMany(part, 10));  // what went in before the close still comes out
  EXPECT_EQ(part, (std::vector<int>{1, 2}));
  EXPECT_FALSE(q.popMany(part, 10));
  EXPECT_TRUE(part.empty());
  std::vector<int> late = {4};
  EXPECT_FALSE(q.pushMany(late));
}

TEST(BoundedQueueStorage, OrderHoldsAcrossWrapsGrowthAndRelease) {
  // Items come and go so that the oldest sits anywhere in the storage when it has to
  // grow, and the queue drains now and then, past the size it keeps and below it.
  BoundedQueue<std::string> q(100000);
  int nextIn = 0, nextOut = 0;
  const auto pushSome = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(q.tryPush(std::to_string(nextIn++)));
  };
  const auto popSome = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> item = q.tryPop();
      ASSERT_TRUE(item);
      ASSERT_EQ(*item, std::to_string(nextOut++));
    }
  };
  for (int round = 0; round < 6; ++round) {
    pushSome(10);
    popSome(7);
    pushSome(13 << round);  // grows while the oldest is mid-way
    popSome(5);
  }
  pushSome(40000);  // past the kept size
  std::vector<std::string> part;
  while (q.size() > 0) {
    ASSERT_TRUE(q.popMany(part, 1000));
    for (const std::string& item : part) ASSERT_EQ(item, std::to_string(nextOut++));
  }
  pushSome(3);
  popSome(3);
  EXPECT_EQ(nextOut, nextIn);
  EXPECT_FALSE(q.tryPop());
}

}  // namespace
}  // namespace florim

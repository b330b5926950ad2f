// The bounded queue: order, the capacity bound for waiting and non-waiting writers,
// and closing.
#include "queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace florim {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndItsBound) {
  BoundedQueue<std::string> q(3);
  for (const char* item : {"a", "b", "c"}) ASSERT_TRUE(q.tryPush(item));
  EXPECT_FALSE(q.tryPush("d"));  // full: refused at once
  EXPECT_EQ(q.size(), 3u);

  // A waiting writer goes in as soon as a reader makes room, after what was there.
  std::atomic<bool> pushed = false;
  std::thread writer([&] { pushed = q.push("e"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  std::vector<std::string> got;
  got.push_back(*q.pop());
  writer.join();
  EXPECT_TRUE(pushed);
  while (std::optional<std::string> item = q.tryPop()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_TRUE(q.empty());
}

TEST(BoundedQueue, CloseDrainsThenEndsReadersAndFreesWriters) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::atomic<bool> pushed = true;
  std::thread writer([&] { pushed = q.push(2); });  // waits: no room
  std::this_thread::sleep_for(50ms);
  q.close();
  writer.join();
  EXPECT_FALSE(pushed);  // it never went in
  EXPECT_EQ(q.pop(), 1);  // what went in before the close still comes out
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.popUntil(std::chrono::steady_clock::now() + 1h), std::nullopt);
  EXPECT_FALSE(q.tryPush(3));
}

TEST(BoundedQueue, PopUntilEndsAtTheDeadlineOrTheStop) {
  BoundedQueue<int> q(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.popUntil(start + 100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_EQ(q.popUntil(start + 1h, stop.get_token()), std::nullopt);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace florim

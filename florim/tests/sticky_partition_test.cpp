// The sticky partition of a topic's runs.
#include "kafka/sticky_partition.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace florim {
namespace {

using namespace std::chrono_literals;
using Clock = StickyPartition::Clock;

// Time is passed in as an argument, so the test steps through lingers without sleeping.
TEST(StickyPartition, KeepsOnePartitionForTheLingerThenChoosesAgain) {
  StickyPartition sticky(10ms, 1);
  const std::vector<bool> led(8, true);
  const Clock::time_point t0 = Clock::now();
  const std::int32_t first = sticky.choose(t0, led);
  ASSERT_GE(first, 0);
  ASSERT_LT(first, 8);
  for (auto at : {0ms, 1ms, 9ms}) EXPECT_EQ(sticky.choose(t0 + at, led), first) << at.count();
  // Over many intervals every partition is chosen, each about as often.
  std::map<std::int32_t, int> chosen;
  // Steps equal the linger, so no two calls fall within the same 10 ms window that starts at a
  // choice.
  for (int i = 1; i <= 8000; ++i) ++chosen[sticky.choose(t0 + i * 10ms, led)];
  ASSERT_EQ(chosen.size(), 8u);
  // 8000 calls over 8 partitions average 1000 each, and the bounds allow 20% either way. With
  // even, independent draws the standard deviation is about 30, so chance alone hardly reaches
  // them.
  for (const auto& [partition, times] : chosen) {
    EXPECT_GT(times, 800) << partition;
    EXPECT_LT(times, 1200) << partition;
  }
}

TEST(StickyPartition, ChoosesOnlyPartitionsWithALeader) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::vector<bool> led;
    std::set<std::int32_t> allowed;
  };
  const Case cases[] = {
      {{false, true, false, true}, {1, 3}},
      {{false, false, false, true}, {3}},
      {{true}, {0}},
      {{false, false}, {StickyPartition::kUnassigned}},
      {{}, {StickyPartition::kUnassigned}},
  };
  // Comparing whole sets checks both directions: no leaderless partition is returned, and each led
  // one turns up within the 400 calls. With no leader, or no partitions, kUnassigned must be the
  // sole answer.
  for (const Case& c : cases) {
    StickyPartition sticky(10ms, 7);
    std::set<std::int32_t> got;
    for (int i = 0; i < 400; ++i) got.insert(sticky.choose(t0 + i * 10ms, c.led));
    EXPECT_EQ(got, c.allowed) << c.led.size();
  }
}

TEST(StickyPartition, LeavesAPartitionThatLostItsLeaderAtOnce) {
  // The 10 s linger far outlasts the 2 ms covered here, so only a change in `led` can force a new
  // choice.
  StickyPartition sticky(10s, 3);
  std::vector<bool> led(4, true);
  const Clock::time_point t0 = Clock::now();
  const std::int32_t first = sticky.choose(t0, led);
  led[static_cast<std::size_t>(first)] = false;
  const std::int32_t next = sticky.choose(t0 + 1ms, led);
  EXPECT_NE(next, first);
  EXPECT_GE(next, 0);
  // Fewer partitions than before (a newer answer): the old choice is gone too.
  EXPECT_EQ(sticky.choose(t0 + 2ms, std::vector<bool>(1, true)), 0);
}

}  // namespace
}  // namespace florim

// florim against three Apache Kafka nodes (each broker and controller) when the leader
// of a partition is killed in the middle of a pass: with three replicas and two in sync
// required, nothing is lost and the stop delivers everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <thread>

#include "kafka_e2e.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::Florim;
using test::LogLine;

constexpr int kLines = 300000;
constexpr int kPartitions = 3;

TEST(KafkaFailover, LeaderKilledInAPassLosesNothing) {
  test::TestFolder folder("kafka-failover");
  test::KafkaOptions options;
  options.nodes = 3;
  test::KafkaCluster kafka(folder.path(), options);
  ASSERT_EQ(kafka.error(), "");
  ASSERT_TRUE(kafka.createTopics(
      {{"failover_metrics", kPartitions, 3, {{"min.insync.replicas", "2"}}}}));
  test::Standin page =
      test::startStandin({"--metrics-file", "/dev/null", "--metrics-lines", std::to_string(kLines)});
  ASSERT_FALSE(page.port.empty());
  int leader = -1;
  const auto elected = std::chrono::steady_clock::now() + 20s;
  while ((leader = kafka.leader("failover_metrics", 0)) < 1 &&
         std::chrono::steady_clock::now() < elected)
    std::this_thread::sleep_for(200ms);
  ASSERT_GE(leader, 1);

  Florim florim({"--org=failover", "--kafka.bootstrap=" + kafka.bootstrap(),
                 "--kafka.protocol=plaintext", "--scrape.mode=cluster", "--tessel.ma.ports=",
                 "--extra.exporter.ports=" + page.port, "--monitor.hosts=127.0.0.1",
                 "--scrape.period=3600", "--log.level=debug"});
  ASSERT_TRUE(florim.started());
  ASSERT_TRUE(florim.waitFor("read ", 30s)) << florim.dump();
  kafka.kill(leader, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(florim.waitFor("Flushing", 120s)) << florim.dump();
  EXPECT_GT(florim.times().back(), killed) << "the pass ended before the kill";

  // Wait until the partitions' committed ends count every record, then stop.
  long taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((taken = kafka.endOffsets("failover_metrics", kPartitions)) >= 0 && taken < kLines &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(500ms);
  std::printf("node %d, the leader of partition 0, killed; the others took %ld records %.1f s "
              "later\n",
              leader, taken,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  // The stop itself is the cycle's matter, tested elsewhere: here only its outcome.
  EXPECT_EQ(florim.stop(90s), 0) << florim.dump();
  for (const LogLine& l : florim.lines()) EXPECT_NE(l.level, "fatal") << l.msg;
  EXPECT_THAT(florim.plain(), ::testing::IsEmpty());

  // Every record of the page, read from the nodes left.
  std::set<long> seen;
  long duplicates = 0;
  for (const std::string& record : kafka.consume("failover_metrics")) {
    const long index = test::numberAfter(record, "\"index\":\"");
    if (index >= 0 && !seen.insert(index).second) ++duplicates;
  }
  EXPECT_EQ(static_cast<long>(seen.size()), kLines) << "records lost";
  std::printf("records at the brokers: %zu of %d, %ld duplicates\n", seen.size(), kLines,
              duplicates);
}

}  // namespace
}  // namespace florim

// florim while its one Apache Kafka broker is killed in the middle of a pass and started
// again on the same storage: every record florim took reaches the broker.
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
constexpr int kPartitions = 4;

// Every record of the generated page is distinct by its index label; how many of them
// arrived, and how many more copies came with them.
struct Tally {
  long distinct = 0, duplicates = 0;
};

Tally tally(const std::vector<std::string>& records) {
  std::set<long> seen;
  Tally t;
  for (const std::string& r : records) {
    const long index = test::numberAfter(r, "\"index\":\"");
    if (index < 0) continue;
    if (!seen.insert(index).second) ++t.duplicates;
  }
  t.distinct = static_cast<long>(seen.size());
  return t;
}

TEST(KafkaRestart, BrokerKilledInAPassLosesNothing) {
  test::TestFolder folder("kafka-restart");
  test::KafkaOptions options;
  options.nodes = 1;
  test::KafkaCluster kafka(folder.path(), options);
  ASSERT_EQ(kafka.error(), "");
  ASSERT_TRUE(kafka.createTopics({{"restart_metrics", kPartitions}}));
  test::Standin page =
      test::startStandin({"--metrics-file", "/dev/null", "--metrics-lines", std::to_string(kLines)});
  ASSERT_FALSE(page.port.empty());

  Florim florim({"--org=restart", "--kafka.bootstrap=" + kafka.bootstrap(),
                 "--kafka.protocol=plaintext", "--scrape.mode=cluster", "--tessel.ma.ports=",
                 "--extra.exporter.ports=" + page.port, "--monitor.hosts=127.0.0.1",
                 "--scrape.period=3600", "--log.level=debug"});
  ASSERT_TRUE(florim.started());
  const std::optional<LogLine> read = florim.waitFor("read ", 30s);
  ASSERT_TRUE(read) << florim.dump();
  ASSERT_EQ(read->msg.rfind("read " + std::to_string(kLines + 1) + " lines from ", 0), 0u)
      << read->msg;
  // The page is being produced: let the broker take some of it, then kill it.
  (void)florim.waitFor("event report restart_metrics", 10s);
  std::this_thread::sleep_for(200ms);
  kafka.kill(1, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Started again a second later; a loaded machine may take a while to start a JVM.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(kafka.restart(1, 60s)) << kafka.error();
  std::printf("the broker answered again %.1f s after the kill\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());

  // The pass was still producing when the broker went.
  ASSERT_TRUE(florim.waitFor("Flushing", 120s)) << florim.dump();
  EXPECT_GT(florim.times().back(), killed) << "the pass ended before the kill";

  // florim took every line of the page as a record; wait for all of them at the broker.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  long taken = 0;
  while ((taken = kafka.endOffsets("restart_metrics", kPartitions)) >= 0 && taken < kLines &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(500ms);
  // The stop itself is the cycle's matter, tested elsewhere: here only its outcome.
  EXPECT_EQ(florim.stop(90s), 0) << florim.dump();
  for (const LogLine& l : florim.lines()) {
    EXPECT_NE(l.level, "fatal") << l.msg;
    EXPECT_FALSE(l.msg.starts_with("stopped producing")) << l.msg;
  }
  EXPECT_THAT(florim.plain(), ::testing::IsEmpty());

  const Tally t = tally(kafka.consume("restart_metrics"));
  EXPECT_EQ(t.distinct, kLines) << "records lost";
  std::printf("records at the broker: %ld of %d, %ld duplicates (end offsets %ld)\n", t.distinct,
              kLines, t.duplicates, kafka.endOffsets("restart_metrics", kPartitions));
}

}  // namespace
}  // namespace florim

// The producer against one Apache Kafka broker while its topic gains partitions: runs
// go on to the new ones as soon as the cluster's answer names them, and nothing is
// refused, lost or sent twice. (Should librdkafka's own view of the topic still lack a
// partition that the answer names, the run goes again unassigned; here the answer has
// brought librdkafka's view up to date before the producer reads it.)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "kafka/producer.h"
#include "kafka_cluster.h"
#include "time_limits.h"

namespace florim {
namespace {

using namespace std::chrono_literals;

TEST(KafkaPartitions, RunsSpreadOverPartitionsAddedWhileTheyGo) {
  test::TestFolder folder("kafka-partitions");
  test::KafkaOptions options;
  options.nodes = 1;
  test::KafkaCluster kafka(folder.path(), options);
  ASSERT_EQ(kafka.error(), "");
  ASSERT_TRUE(kafka.createTopics({{"grow_metrics", 1}}));
  auto created = Producer::create({{"bootstrap.servers", kafka.bootstrap()}}, {});
  ASSERT_TRUE(created) << created.error().text;
  const std::shared_ptr<Producer> producer = std::move(*created);
  const test::Watchdog watchdog("runs while the topic gains partitions");

  long sent = 0;
  std::vector<std::string> refusals;
  const auto sendRun = [&] {
    RecordRun run;
    for (std::size_t i = 0; i < 100; ++i) run.add(fmt::format("record {}", sent++), i);
    producer->produceRun("grow_metrics", run);
    ASSERT_EQ(run.settled(), run.size());
    for (std::size_t i = 0; i < run.size(); ++i)
      if (run.outcome(i) != Produced::queued) refusals.emplace_back(run.refusal(i));
  };
  // Acknowledged by the broker: from now on the producer asks it for the partitions.
  sendRun();
  ASSERT_EQ(producer->flush(30000), 0);
  ASSERT_TRUE(kafka.addPartitions("grow_metrics", 8));
  for (const auto end = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    sendRun();
    producer->serve(0);
  }
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, the first: " << refusals[0];
  EXPECT_EQ(producer->flush(30000), 0);
  EXPECT_EQ(producer->undelivered(), 0);

  const test::TopicRead read = test::readTopic({{"bootstrap.servers", kafka.bootstrap()}},
                                               "grow_metrics", 60s);
  ASSERT_EQ(read.error, "");
  std::set<std::string> distinct;
  std::set<int> partitions;
  for (const test::ReadRecord& r : read.records) {
    distinct.insert(r.value);
    partitions.insert(r.partition);
  }
  EXPECT_EQ(static_cast<long>(read.records.size()), sent);
  EXPECT_EQ(static_cast<long>(distinct.size()), sent);
  // About 300 sticky choices over 8 partitions: all but a few of them seen.
  EXPECT_GE(partitions.size(), 6u);
}

}  // namespace
}  // namespace florim

// Where runs go: the cluster asked, as the producer asks it, against librdkafka's mock
// cluster on 127.0.0.1.
#include "kafka/run_partitions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "kafka_testing.h"
#include "time_limits.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::MockCluster;

// A client on the mock cluster and the placement made from its settings, as
// Producer::create makes them.
struct Placement {
  KafkaHandle rk;
  std::optional<RunPartitions> partitions;

  Placement(const MockCluster& mock, const std::map<std::string, std::string>& props) {
    char errstr[512];
    KafkaConf conf(rd_kafka_conf_new());
    std::map<std::string, std::string> all = props;
    all["bootstrap.servers"] = mock.bootstraps();
    for (const auto& [name, value] : all)
      EXPECT_EQ(rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr),
                RD_KAFKA_CONF_OK)
          << errstr;
    partitions.emplace(conf.get());
    rk.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
    EXPECT_NE(rk, nullptr) << errstr;
    if (rk) conf.release();
    partitions->attach(rk.get());
  }
  ~Placement() { partitions->detach(); }

  // Every partition given to runs of `topic` for `how long`, a run every 3 ms.
  std::set<std::int32_t> runsFor(const std::string& topic, std::chrono::milliseconds howLong) {
    std::set<std::int32_t> seen;
    for (const auto end = std::chrono::steady_clock::now() + howLong;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(3ms))
      seen.insert(partitions->forRun(topic));
    return seen;
  }
};

TEST(RunPartitions, RunsGoToPartitionsWithALeaderOnceTheClusterHasTold) {
  MockCluster mock(3);
  mock.createTopic("placed", 5);
  mock.setLeader("placed", 0, -1);
  mock.setLeader("placed", 2, -1);
  mock.setLeader("placed", 3, -1);
  Placement placement(mock, {});
  const test::Watchdog watchdog("runs placed once the cluster has told");
  // No broker has acknowledged a record yet: nobody to ask.
  EXPECT_EQ(placement.runsFor("placed", 100ms), std::set<std::int32_t>{RD_KAFKA_PARTITION_UA});
  placement.partitions->acknowledgedBy(1);
  while (placement.partitions->forRun("placed") == RD_KAFKA_PARTITION_UA)
    std::this_thread::sleep_for(3ms);
  // Partitions 1 and 4, a few runs in turn each for 10 ms; unassigned only while an
  // answer is late (a busy machine).
  std::set<std::int32_t> seen = placement.runsFor("placed", 1500ms);
  seen.erase(RD_KAFKA_PARTITION_UA);
  EXPECT_EQ(seen, (std::set<std::int32_t>{1, 4}));
}

TEST(RunPartitions, LibrdkafkaPlacesEachRecordWhenItsSettingsDoNotStick) {
  MockCluster mock(1);
  mock.createTopic("spread", 4);
  const test::Watchdog watchdog("placement left to librdkafka");
  struct Case {
    std::map<std::string, std::string> props;
    bool places;
  };
  const Case cases[] = {
      {{{"sticky.partitioning.linger.ms", "0"}}, false},
      {{{"partitioner", "consistent"}}, false},
      {{{"partitioner", "murmur2"}}, false},
      {{{"partitioner", "fnv1a"}}, false},
      {{{"partitioner", "murmur2_random"}}, true},
      {{{"sticky.partitioning.linger.ms", "50"}}, true},
  };
  for (const Case& c : cases) {
    Placement placement(mock, c.props);
    placement.partitions->acknowledgedBy(1);
    std::set<std::int32_t> seen = placement.runsFor("spread", 500ms);
    EXPECT_EQ(seen.size() > 1, c.places) << c.props.begin()->first << "=" << c.props.begin()->second;
  }
}

}  // namespace
}  // namespace florim

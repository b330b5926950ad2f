// The partition that each run of a topic goes to (see sticky_partition.h), from the
// topic's partitions that have a leader. They are asked for in the background while
// runs are produced (DescribeTopics, answered on a queue of its own), of the broker that
// last acknowledged a record: any broker can tell, while librdkafka would ask the
// controller, which not every cluster names. An answer is used for kFreshFor after its
// question. Without one a run goes unassigned, and librdkafka's partitioner places its
// records: while the topic is new to the client, while the cluster cannot be asked, and
// under settings with which librdkafka does not stick (sticky.partitioning.linger.ms 0,
// a partitioner that hashes even an absent key). All of it runs on the producer's
// serving thread.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kafka/handles.h"
#include "kafka/sticky_partition.h"

namespace florim {

class RunPartitions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kAskEvery = std::chrono::milliseconds(500);
  static constexpr auto kFreshFor = std::chrono::milliseconds(1000);

  // Places runs itself only when `conf` (before rd_kafka_new takes it) keeps the sticky
  // placement of keyless records.
  explicit RunPartitions(const rd_kafka_conf_t* conf);

  // Starts asking `rk` (null: never places a run).
  void attach(rd_kafka_t* rk);

  // A record's report came from `broker` (its id; -1: none). Once per record: inline.
  void acknowledgedBy(std::int32_t broker) {
    if (broker >= 0) broker_ = broker;
  }

  // The partition for a run of `topic` handed over now, or RD_KAFKA_PARTITION_UA; takes
  // the answers that have come, and asks again when it is time.
  std::int32_t forRun(std::string_view topic);

  // librdkafka does not know the chosen partition (its own view of the topic is older
  // than the answer): `topic`'s runs go unassigned until the next answer.
  void forget(std::string_view topic);

  // The queue, and the answers on it, go before the client.
  void detach();

 private:
  struct Topic {
    explicit Topic(std::chrono::microseconds linger, std::uint64_t seed)
        : sticky(linger, seed) {}
    StickyPartition sticky;
    std::vector<bool> led;       // partitions with a leader, by id
    Clock::time_point ledAsOf{};  // when the question of `led` was asked
    Clock::time_point askedAt{};
    bool asking = false;
  };

  void takeAnswers();
  void ask(const std::string& name, Topic& topic, Clock::time_point now);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  std::chrono::microseconds linger_{};  // zero: runs are never placed
  rd_kafka_t* rk_ = nullptr;
  std::int32_t broker_ = -1;  // the last to acknowledge a record
  KafkaQueue answers_;
  KafkaAdminOptions options_;
  std::unordered_map<std::string, Topic, NameHash, std::equal_to<>> topics_;
};

}  // namespace florim

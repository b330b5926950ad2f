// Kafka helpers for tests: an in-process mock cluster on 127.0.0.1, and a reader of
// its topics.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kafka/handles.h"
#include "kafka_reader.h"

namespace florim::test {

// A mock cluster must be destroyed before the client handle it was made on.
using KafkaMockCluster =
    std::unique_ptr<rd_kafka_mock_cluster_t, Free<rd_kafka_mock_cluster_destroy>>;

// librdkafka's mock cluster, hosted by a client of its own.
class MockCluster {
 public:
  explicit MockCluster(int brokers = 1) : brokers_(brokers) {
    char errstr[512];
    KafkaConf conf(rd_kafka_conf_new());
    rd_kafka_conf_set(conf.get(), "log_level", "4", errstr, sizeof errstr);
    rk_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
    if (!rk_) ADD_FAILURE() << "mock host client: " << errstr;
    if (!rk_) return;
    conf.release();
    cluster_.reset(rd_kafka_mock_cluster_new(rk_.get(), brokers));
    if (!cluster_) ADD_FAILURE() << "cannot start the mock cluster";
  }

  std::string bootstraps() const {
    return cluster_ ? rd_kafka_mock_cluster_bootstraps(cluster_.get()) : "";
  }

  // Topics made on first use get 4 partitions; a test that compares order makes its
  // topic with one.
  void createTopic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_.get(), name.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // `broker` leads `partition` of `topic`; -1: no broker does.
  void setLeader(const std::string& topic, int partition, int broker) {
    ASSERT_EQ(rd_kafka_mock_partition_set_leader(cluster_.get(), topic.c_str(), partition, broker),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // Every broker answers each request `ms` milliseconds late.
  void delayAnswers(int ms) {
    for (int id = 1; id <= brokers_; ++id)
      ASSERT_EQ(rd_kafka_mock_broker_set_rtt(cluster_.get(), id, ms), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // The next `count` produce requests fail with `err`.
  void failProduce(size_t count, rd_kafka_resp_err_t err) {
    std::vector<rd_kafka_resp_err_t> errors(count, err);
    rd_kafka_mock_push_request_errors_array(cluster_.get(), 0, count, errors.data());
  }

 private:
  int brokers_;
  KafkaHandle rk_;
  KafkaMockCluster cluster_;  // before the client that hosts it
};

struct Consumed {
  int partition;
  std::string value;
  bool operator==(const Consumed&) const = default;
};

// Reads a topic from the beginning to its end; within a partition the records come in
// offset order. Fails the test if the topic cannot be read in time.
inline std::vector<Consumed> consumeAll(
    const std::string& bootstrap, const std::string& topic,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const TopicRead read = readTopic({{"bootstrap.servers", bootstrap}}, topic, timeout);
  EXPECT_EQ(read.error, "");
  std::vector<Consumed> out;
  for (const ReadRecord& r : read.records) out.push_back({r.partition, r.value});
  return out;
}

}  // namespace florim::test

// Owners for librdkafka's C handles: each is destroyed exactly once, by its owner.
// Hand a handle's ownership to librdkafka (rd_kafka_new takes the conf) only after
// the call has succeeded: `if (rk) conf.release();`.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <memory>

namespace florim {

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

using KafkaConf = std::unique_ptr<rd_kafka_conf_t, Free<rd_kafka_conf_destroy>>;
using KafkaHandle = std::unique_ptr<rd_kafka_t, Free<rd_kafka_destroy>>;
using KafkaQueue = std::unique_ptr<rd_kafka_queue_t, Free<rd_kafka_queue_destroy>>;
using KafkaTopic = std::unique_ptr<rd_kafka_topic_t, Free<rd_kafka_topic_destroy>>;
using KafkaEventHandle = std::unique_ptr<rd_kafka_event_t, Free<rd_kafka_event_destroy>>;
// A mock cluster must be destroyed before the client handle it was made on.
using KafkaMockCluster =
    std::unique_ptr<rd_kafka_mock_cluster_t, Free<rd_kafka_mock_cluster_destroy>>;

}  // namespace florim

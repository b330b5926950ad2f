// Owners for librdkafka's C handles: each is destroyed exactly once, by its owner.
// Hand a handle's ownership to librdkafka (rd_kafka_new takes the conf) only after
// the call has succeeded: `if (rk) conf.release();`.
#pragma once

#include <librdkafka/rdkafka.h>

#include <memory>

#include "c_free.h"

namespace florim {

using KafkaConf = std::unique_ptr<rd_kafka_conf_t, Free<rd_kafka_conf_destroy>>;
using KafkaHandle = std::unique_ptr<rd_kafka_t, Free<rd_kafka_destroy>>;
using KafkaTopic = std::unique_ptr<rd_kafka_topic_t, Free<rd_kafka_topic_destroy>>;
using KafkaQueue = std::unique_ptr<rd_kafka_queue_t, Free<rd_kafka_queue_destroy>>;
using KafkaEventHandle = std::unique_ptr<rd_kafka_event_t, Free<rd_kafka_event_destroy>>;
using KafkaAdminOptions =
    std::unique_ptr<rd_kafka_AdminOptions_t, Free<rd_kafka_AdminOptions_destroy>>;
using KafkaTopicCollection =
    std::unique_ptr<rd_kafka_TopicCollection_t, Free<rd_kafka_TopicCollection_destroy>>;

}  // namespace florim

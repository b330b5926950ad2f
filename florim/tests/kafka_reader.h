// Reads a topic back from the beginning to its end, for tests, with the librdkafka that
// florim links: a reader on another library (Debian's kcat has 2.0.2) could pass where
// florim fails, and cannot log in with SCRAM to Kafka 4 at all.
#pragma once

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kafka/handles.h"

namespace florim::test {

struct ReadRecord {
  int partition;
  std::string value;
};

struct TopicRead {
  std::vector<ReadRecord> records;  // in offset order within each partition
  std::string error;                // empty when every partition was read to its end
};

// Reads every partition of `topic` from its first offset to the end it has when the
// reader gets there; `settings` are the client's, bootstrap.servers among them.
inline TopicRead readTopic(const std::vector<std::pair<std::string, std::string>>& settings,
                            const std::string& topic,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  TopicRead out;
  char errstr[512] = "";
  KafkaConf conf(rd_kafka_conf_new());
  std::vector<std::pair<std::string, std::string>> all = {{"log_level", "3"},
                                                          {"enable.partition.eof", "true"}};
  all.insert(all.end(), settings.begin(), settings.end());
  for (const auto& [key, value] : all) {
    if (rd_kafka_conf_set(conf.get(), key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      out.error = errstr;
      return out;
    }
  }
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!rk) {
    out.error = errstr;
    return out;
  }
  conf.release();
  KafkaTopic rkt(rd_kafka_topic_new(rk.get(), topic.c_str(), nullptr));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
               .count()));
  };

  int partitions = 0;
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_resp_err_t err = rd_kafka_metadata(rk.get(), 0, rkt.get(), &md, left())) {
    out.error = std::string("metadata of ") + topic + ": " + rd_kafka_err2str(err);
    return out;
  }
  if (md->topic_cnt == 1 && !md->topics[0].err) partitions = md->topics[0].partition_cnt;
  if (md->topic_cnt == 1 && md->topics[0].err)
    out.error = std::string("topic ") + topic + ": " + rd_kafka_err2str(md->topics[0].err);
  rd_kafka_metadata_destroy(md);
  if (!out.error.empty()) return out;

  struct QueueFree {
    void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
  };
  std::unique_ptr<rd_kafka_queue_t, QueueFree> queue(rd_kafka_queue_new(rk.get()));
  for (int p = 0; p < partitions; ++p)
    rd_kafka_consume_start_queue(rkt.get(), p, RD_KAFKA_OFFSET_BEGINNING, queue.get());
  std::set<int> ended;
  while (static_cast<int>(ended.size()) < partitions && out.error.empty()) {
    const int wait = std::min(left(), 200);
    if (wait == 0) {
      out.error = "only " + std::to_string(ended.size()) + " of " + std::to_string(partitions) +
                  " partitions of " + topic + " were read to their end in time";
      break;
    }
    rd_kafka_message_t* m = rd_kafka_consume_queue(queue.get(), wait);
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF)
      ended.insert(m->partition);
    else if (m->err)
      out.error = topic + ": " + rd_kafka_message_errstr(m);
    else
      out.records.push_back(
          {m->partition, std::string(static_cast<const char*>(m->payload), m->len)});
    rd_kafka_message_destroy(m);
  }
  for (int p = 0; p < partitions; ++p) rd_kafka_consume_stop(rkt.get(), p);
  return out;
}

}  // namespace florim::test

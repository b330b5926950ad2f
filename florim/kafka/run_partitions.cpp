// Which partition each run goes to; see run_partitions.h.
#include "kafka/run_partitions.h"

#include <charconv>
#include <random>

namespace florim {
namespace {

// A property's value as librdkafka holds it; empty when it has none.
std::string confValue(const rd_kafka_conf_t* conf, const char* name) {
  char value[64];
  std::size_t size = sizeof value;
  if (rd_kafka_conf_get(conf, name, value, &size) != RD_KAFKA_CONF_OK) return {};
  return value;
}

}  // namespace

RunPartitions::RunPartitions(const rd_kafka_conf_t* conf) {
  const std::string linger = confValue(conf, "sticky.partitioning.linger.ms");
  long ms = 0;
  // An empty or partly numeric value fails the check below, so linger_ stays zero and runs are
  // left to librdkafka's partitioner.
  const auto [end, ec] = std::from_chars(linger.data(), linger.data() + linger.size(), ms);
  // librdkafka hashes even an absent key with these, sending every keyless record to
  // one partition for good; with every other partitioner, and a linger, it sticks.
  const std::string partitioner = confValue(conf, "partitioner");
  const bool hashesAbsentKeys =
      partitioner == "consistent" || partitioner == "murmur2" || partitioner == "fnv1a";
  if (ec == std::errc{} && end == linger.data() + linger.size() && ms > 0 && !hashesAbsentKeys)
    linger_ = std::chrono::milliseconds(ms);
}

void RunPartitions::attach(rd_kafka_t* rk) {
  // With a zero linger rk_ stays null, which is what makes forRun return RD_KAFKA_PARTITION_UA at
  // once.
  if (linger_ == std::chrono::microseconds::zero() || !rk) return;
  answers_.reset(rd_kafka_queue_new(rk));
  options_.reset(rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_DESCRIBETOPICS));
  char errstr[256];
  if (!answers_ || !options_ ||
      rd_kafka_AdminOptions_set_request_timeout(options_.get(), 1000, errstr, sizeof errstr) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
    detach();
    return;
  }
  rk_ = rk;
}

void RunPartitions::detach() {
  rk_ = nullptr;
  options_.reset();
  answers_.reset();
  topics_.clear();
}

std::int32_t RunPartitions::forRun(std::string_view name) {
  // rk_ is set only once the queue and options exist, so takeAnswers and ask can use both
  // unchecked.
  if (!rk_) return RD_KAFKA_PARTITION_UA;
  takeAnswers();
  auto it = topics_.find(name);
  if (it == topics_.end())
    it = topics_.try_emplace(std::string(name), linger_, std::random_device{}()).first;
  Topic& topic = it->second;
  const Clock::time_point now = Clock::now();
  // One question per topic is in flight at a time. If one asked at 0 ms is answered at 30 ms, its
  // answer serves until 1000 ms, and the first run from 500 ms on asks again, which leaves up to
  // half a second for the new answer to arrive.
  if (!topic.asking && broker_ >= 0 && now - topic.askedAt >= kAskEvery)
    ask(it->first, topic, now);
  if (topic.ledAsOf == Clock::time_point{} || now - topic.ledAsOf > kFreshFor)
    return RD_KAFKA_PARTITION_UA;
  return topic.sticky.choose(now, topic.led);
}

void RunPartitions::forget(std::string_view name) {
  // Only the time is reset: a question already in flight still completes, and its answer makes the
  // topic usable again.
  if (auto it = topics_.find(name); it != topics_.end()) it->second.ledAsOf = {};
}

void RunPartitions::ask(const std::string& name, Topic& topic, Clock::time_point now) {
  const char* names[] = {name.c_str()};
  KafkaTopicCollection collection(rd_kafka_TopicCollection_of_topic_names(names, 1));
  if (!collection) return;
  // The options are copied into the request, with the topic its answer is for.
  char errstr[256];
  if (rd_kafka_AdminOptions_set_broker(options_.get(), broker_, errstr, sizeof errstr) !=
      RD_KAFKA_RESP_ERR_NO_ERROR)
    return;
  // The pointer stays good until the answer comes: a rehash of the map does not move its elements,
  // and only detach removes them.
  rd_kafka_AdminOptions_set_opaque(options_.get(), &topic);
  rd_kafka_DescribeTopics(rk_, collection.get(), options_.get(), answers_.get());
  topic.asking = true;
  topic.askedAt = now;
}

void RunPartitions::takeAnswers() {
  while (KafkaEventHandle answer{rd_kafka_queue_poll(answers_.get(), 0)}) {
    Topic& topic = *static_cast<Topic*>(rd_kafka_event_opaque(answer.get()));
    // Cleared before the checks below, so a failed answer also allows a new question, while the
    // previous leaders stay in use until they expire.
    topic.asking = false;
    const rd_kafka_DescribeTopics_result_t* result =
        rd_kafka_event_DescribeTopics_result(answer.get());
    if (!result || rd_kafka_event_error(answer.get())) continue;
    std::size_t count = 0;
    const rd_kafka_TopicDescription_t** descriptions =
        rd_kafka_DescribeTopics_result_topics(result, &count);
    if (count != 1 || rd_kafka_error_code(rd_kafka_TopicDescription_error(descriptions[0])))
      continue;
    std::size_t partitions = 0;
    const rd_kafka_TopicPartitionInfo_t** info =
        rd_kafka_TopicDescription_partitions(descriptions[0], &partitions);
    std::vector<bool> led(partitions, false);
    for (std::size_t i = 0; i < partitions; ++i) {
      const int id = rd_kafka_TopicPartitionInfo_partition(info[i]);
      if (id < 0) continue;
      // Ids may exceed the count: with partitions 0 and 3, led starts with two entries and grows
      // to four, and the missing 1 and 2 stay false.
      if (static_cast<std::size_t>(id) >= led.size()) led.resize(static_cast<std::size_t>(id) + 1);
      led[static_cast<std::size_t>(id)] = rd_kafka_TopicPartitionInfo_leader(info[i]) != nullptr;
    }
    topic.led = std::move(led);
    // Age counts from the question, so a slow answer is used for less time. askedAt still belongs
    // to this answer, since ask does not run while asking is set.
    topic.ledAsOf = topic.askedAt;
  }
}

}  // namespace florim


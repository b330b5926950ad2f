// The scrapers' records into Kafka: a record sink that produces each record to one
// topic. With it the targets' Scrape entries (defined in producer_sink.cpp) join the
// scrapers, which know only their sink, to the producer, which knows no scraper.
#pragma once

#include <string>
#include <string_view>

#include "kafka/producer.h"
#include "scraper/record_sink.h"

namespace florim {

class ProducerSink final : public scraper::RecordSink {
 public:
  ProducerSink(Producer& producer, std::string_view topic) : producer_(producer), topic_(topic) {}
  Produced put(std::string_view record, std::string* refusal) override {
    return producer_.produce(topic_, record, refusal);
  }
  void putRun(RecordRun& run) override { producer_.produceRun(topic_, run); }

 private:
  Producer& producer_;
  std::string_view topic_;
};

}  // namespace florim

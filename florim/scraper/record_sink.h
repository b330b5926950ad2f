// Where the scrapers put finished records. A scrape hands each record to a sink, which
// copies it; the program's sink produces to Kafka, tests use sinks that collect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kafka.h"

namespace florim::scraper {

// What became of the lines of one page.
struct PageTally {
  std::size_t lines = 0;     // as logged in "read %d lines from %s"
  std::size_t produced = 0;  // records the producer took
  std::size_t refused = 0;   // records the producer refused, each logged
  std::size_t noValue = 0;   // labelled lines with nothing after their labels
  bool abandoned = false;    // the producer gave up; the rest of the page was not sent
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Takes a copy of one record. `refusal` receives the reason when the result is
  // Produced::refused.
  virtual Produced put(std::string_view record, std::string* refusal) = 0;
};

// Produces each record as one message to one topic.
class ProducerSink final : public RecordSink {
 public:
  ProducerSink(Producer& producer, std::string_view topic) : producer_(producer), topic_(topic) {}
  Produced put(std::string_view record, std::string* refusal) override {
    return producer_.produce(topic_, record, refusal);
  }

 private:
  Producer& producer_;
  std::string_view topic_;
};

}  // namespace florim::scraper

// Where the scrapers put finished records. A scrape hands each record to a sink, which
// copies it; the program's sink produces to Kafka, tests use sinks that collect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kafka.h"
#include "log/log.h"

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

// Hands one record of the page at `url` to the sink and counts the outcome; a refused
// record is logged and the page goes on. Returns false once the producer has given up,
// when the rest of the page must not be sent.
inline bool putRecord(RecordSink& sink, std::string_view record, std::string_view url,
                      PageTally& tally, std::string& refusal) {
  switch (sink.put(record, &refusal)) {
    case Produced::queued:
      ++tally.produced;
      return true;
    case Produced::refused:
      ++tally.refused;
      log::errorf("record of {} bytes from {} refused: {}", record.size(), url, refusal);
      return true;
    case Produced::abandoned:
      tally.abandoned = true;
      return false;
  }
  return true;
}

}  // namespace florim::scraper

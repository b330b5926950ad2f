// Where the scrapers put finished records. A scrape hands each record to a sink, which
// copies it; the program's sink (producer_sink.h) produces to Kafka, tests use sinks
// that collect. The scrapers know nothing of Kafka.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "log/log.h"
#include "produced.h"

namespace florim::scraper {

// What became of the lines of one page.
struct PageTally {
  std::size_t lines = 0;     // as logged in "read %d lines from %s"
  std::size_t produced = 0;  // records the producer took
  std::size_t refused = 0;   // records the producer refused, each logged
  std::size_t noValue = 0;   // labelled lines with nothing after their labels
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Takes a copy of one record. `refusal` receives the reason when the result is
  // Produced::refused.
  virtual Produced put(std::string_view record, std::string* refusal) = 0;
};

// Whether the rest of a page must not be sent after this outcome.
inline bool endsPage(Produced outcome) {
  return outcome == Produced::abandoned || outcome == Produced::stopped;
}

// Hands one record of the page at `url` to the sink and counts the outcome; a refused
// record is logged and the page goes on. Returns the outcome (see endsPage).
inline Produced putRecord(RecordSink& sink, std::string_view record, std::string_view url,
                          PageTally& tally, std::string& refusal) {
  const Produced outcome = sink.put(record, &refusal);
  switch (outcome) {
    case Produced::queued:
      ++tally.produced;
      break;
    case Produced::refused:
      ++tally.refused;
      log::errorf("record of {} bytes from {} refused: {}", record.size(), url, refusal);
      break;
    case Produced::abandoned:
    case Produced::stopped:
      break;
  }
  return outcome;
}

}  // namespace florim::scraper

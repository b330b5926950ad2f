// Where the scrapers put finished records. A scrape gathers the records of a page in
// runs and hands each run to a sink, which copies them; the program's sink
// (producer_sink.h) produces to Kafka, tests use sinks that collect. The scrapers know
// nothing of Kafka.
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

// Whether the rest of a page must not be sent after this outcome.
inline bool endsPage(Produced outcome) {
  return outcome == Produced::abandoned || outcome == Produced::stopped;
}

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Takes a copy of one record. `refusal` receives the reason when the result is
  // Produced::refused.
  virtual Produced put(std::string_view record, std::string* refusal) = 0;
  // Takes the records of `run` in order and settles each, up to and including the first
  // that ends the page; record() of the run may end here (RecordRun::handOverBytes). The
  // program's sink hands a run to the producer whole; this one hands its records to put
  // one at a time.
  virtual void putRun(RecordRun& run) {
    std::string refusal;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const Produced outcome = put(run.record(i), &refusal);
      if (outcome == Produced::refused)
        run.refuse(refusal);
      else
        run.settle(outcome);
      if (endsPage(outcome)) return;
    }
  }
};

// Hands the records of `run` to the sink, counts what became of them and empties the
// run; a refused record is logged and the page goes on. Returns the outcome of the last
// record settled, and in `endLine` the line of the one that ended the page, if one did.
inline Produced putRun(RecordSink& sink, RecordRun& run, std::string_view url, PageTally& tally,
                       std::size_t& endLine) {
  Produced last = Produced::queued;
  if (run.empty()) return last;
  sink.putRun(run);
  for (std::size_t i = 0; i < run.settled(); ++i) {
    last = run.outcome(i);
    switch (last) {
      case Produced::queued:
        ++tally.produced;
        break;
      case Produced::refused:
        ++tally.refused;
        log::errorf("record of {} bytes from {} refused: {}", run.recordSize(i), url,
                    run.refusal(i));
        break;
      case Produced::abandoned:
      case Produced::stopped:
        endLine = run.line(i);
        break;
    }
  }
  run.clear();
  return last;
}

}  // namespace florim::scraper

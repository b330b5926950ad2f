// The targets' Scrape entries: each hands its scraper a sink over the producer.
#include "producer_sink.h"

#include "log/log.h"
#include "scraper/activities_scraper.h"
#include "scraper/metrics_scraper.h"
#include "scraper/scrape_session.h"

namespace florim::scraper {

// Runs a scrape with a sink that lives only for that call and produces to the target's KafkaTopic.
// The overloads without a session make one for a single scrape. A null producer is logged by both
// targets, but ScrapeMetrics then returns success and ScrapeSamples an error.
Status ScrapeMetrics::Scrape(Producer* producer, ScrapeSession& session) const {
  if (producer == nullptr) {
    log::error("producer nil");
    return {};
  }
  ProducerSink sink(*producer, KafkaTopic);
  return scrapeInto(session, sink);
}

Status ScrapeMetrics::Scrape(Producer* producer) const {
  ScrapeSession session;
  return Scrape(producer, session);
}

Status ScrapeSamples::Scrape(Producer* producer, ScrapeSession& session) const {
  if (producer == nullptr) {
    log::error("producer nil");
    return Error{"no usable producer"};
  }
  ProducerSink sink(*producer, KafkaTopic);
  return scrapeInto(session, sink);
}

Status ScrapeSamples::Scrape(Producer* producer) const {
  // Gone when the call returns, so nothing in it carries over to the next scrape.
  ScrapeSession session;
  return Scrape(producer, session);
}

}  // namespace florim::scraper

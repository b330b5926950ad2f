// A metrics target: one page in the Prometheus text format. Each metric line becomes
// one record (name, label object, value, scrape time; see record_format.h) produced to
// the target's topic, with labels from the target, from three response headers and
// from the line itself.
//
//   ScrapeMetrics t("", "http://db1:9104/metrics", "acme_metrics",
//                   R"({"push_job":"tessel","host":"db1","cluster":"prod"})", "", "node");
//   Status s = t.Scrape(producer);  // the cycle logs an error and goes on
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "scraper/http_client.h"
#include "scraper/record_sink.h"
#include "scraper/scrape_session.h"
#include "scraper/scraper.h"

namespace florim::scraper {

class ScrapeMetrics {
 public:
  std::string Id;
  std::string Url;
  std::string KafkaTopic;
  std::string Label;    // a JSON object text, ending with "}"
  std::string dynTags;  // members from the response headers, set on a scrape's own copy
  std::string Mode;     // only "cluster" changes anything

  ScrapeMetrics() = default;
  ScrapeMetrics(std::string id, std::string url, std::string kafkaTopic, std::string label,
                std::string dynTags, std::string mode)
      : Id(std::move(id)),
        Url(std::move(url)),
        KafkaTopic(std::move(kafkaTopic)),
        Label(std::move(label)),
        dynTags(std::move(dynTags)),
        Mode(std::move(mode)) {}

  const std::string& Name() const { return Id; }

  // Without a producer logs "producer nil" and succeeds without fetching.
  Status Scrape(Producer* producer, ScrapeSession& session) const;
  // The same through a session of its own. Both are thin entries that hand scrapeInto
  // a sink over the producer; they are defined beside that sink, in producer_sink.cpp,
  // so that the scraper itself knows nothing of Kafka.
  Status Scrape(Producer* producer) const;

  // What Scrape does once it has a producer, with the session and sink explicit.
  Status scrapeInto(ScrapeSession& session, RecordSink& sink) const;

  // Turns a fetched body into records for `sink`.
  PageTally processBody(std::string_view body, std::string_view scrapeTime, RecordSink& sink,
                        RecordScratch& scratch) const;

  void updateTags(std::string tags) { dynTags = std::move(tags); }

  // "{Id Url KafkaTopic Label dynTags Mode}".
  std::string str() const;

  bool operator==(const ScrapeMetrics& o) const {
    return Id == o.Id && Url == o.Url && KafkaTopic == o.KafkaTopic && Label == o.Label &&
           dynTags == o.dynTags && Mode == o.Mode;
  }
};

// The JSON members that the response headers add to every record of a page: in mode
// "cluster" the cluster id and name, otherwise the role and port of the node. Header
// values go in as they are.
std::string dynamicTags(std::string_view mode, const Headers& headers);

}  // namespace florim::scraper

template <>
struct std::hash<florim::scraper::ScrapeMetrics> {
  std::size_t operator()(const florim::scraper::ScrapeMetrics& t) const noexcept {
    return florim::scraper::hashFields(t.Id, t.Url, t.KafkaTopic, t.Label, t.dynTags, t.Mode);
  }
};

template <>
struct fmt::formatter<florim::scraper::ScrapeMetrics> : fmt::formatter<std::string_view> {
  auto format(const florim::scraper::ScrapeMetrics& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.str(), ctx);
  }
};

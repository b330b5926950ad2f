// A samples target: a plain-text page with one sample per line. Each non-empty line is
// forwarded unchanged as one record (line, scrape time, label object) to the target's
// topic, once the page has answered 200 and sniffs as plain text.
//
//   ScrapeSamples t("", "http://db1:9104/samples", "acme_blobs",
//                   R"({"push_job":"samples","scrape":"db1","cluster":"prod"})", "cluster");
//   Status s = t.Scrape(producer);
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "scraper/record_sink.h"
#include "scraper/scrape_session.h"
#include "scraper/scraper.h"

namespace florim::scraper {

// Stands for the response body in the errors of a non-200 answer, whose body is
// closed without being read.
inline constexpr std::string_view kUnreadBody = "<body closed unread>";

class ScrapeSamples {
 public:
  std::string Id;
  std::string Url;
  std::string KafkaTopic;
  std::string Label;  // appended unchanged to every record
  std::string Mode;   // part of the target's identity only

  ScrapeSamples() = default;
  ScrapeSamples(std::string id, std::string url, std::string kafkaTopic, std::string label,
                std::string mode)
      : Id(std::move(id)),
        Url(std::move(url)),
        KafkaTopic(std::move(kafkaTopic)),
        Label(std::move(label)),
        Mode(std::move(mode)) {}

  const std::string& Name() const { return Id; }

  // Without a producer logs "producer nil" and fails with "no usable producer".
  Status Scrape(Producer* producer, ScrapeSession& session) const;
  // The same through a session of its own. Both are thin entries that hand scrapeInto
  // a sink over the producer; they are defined beside that sink, in producer_sink.cpp,
  // so that the scraper itself knows nothing of Kafka.
  Status Scrape(Producer* producer) const;

  // What Scrape does once it has a producer, with the session and sink explicit.
  Status scrapeInto(ScrapeSession& session, RecordSink& sink) const;

  // Turns a fetched body into records for `sink`; the scrape time is taken here, once.
  PageTally processBody(std::string_view body, RecordSink& sink, RecordScratch& scratch) const;

  // "{Id Url KafkaTopic Label Mode}".
  std::string str() const;

  bool operator==(const ScrapeSamples& o) const {
    return Id == o.Id && Url == o.Url && KafkaTopic == o.KafkaTopic && Label == o.Label &&
           Mode == o.Mode;
  }
};

}  // namespace florim::scraper

template <>
struct std::hash<florim::scraper::ScrapeSamples> {
  std::size_t operator()(const florim::scraper::ScrapeSamples& t) const noexcept {
    return florim::scraper::hashFields(t.Id, t.Url, t.KafkaTopic, t.Label, t.Mode);
  }
};

template <>
struct fmt::formatter<florim::scraper::ScrapeSamples> : fmt::formatter<std::string_view> {
  auto format(const florim::scraper::ScrapeSamples& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.str(), ctx);
  }
};

// Scraping a metrics page; see metrics_scraper.h.
#include "scraper/metrics_scraper.h"

#include "log/log.h"
#include "scraper/record_format.h"

namespace florim::scraper {

// Fetches a metrics page and turns its lines into records labelled with the target's own label and
// with tags read from the response headers. scrapeInto passes the headers through dynamicTags,
// puts the result on a copy of the target and runs processBody on that copy. processBody batches
// records in the scratch's run and passes them on through putRun until the page is done or the
// sink's answer ends it. The headers must be read before the client's next request.
std::string dynamicTags(std::string_view mode, const Headers& headers) {
  std::string tags;
  if (mode == "cluster") {
    // A looked-up value is valid only until the next lookup, so the id is copied into tags before
    // the name is asked for.
    if (const std::string_view id = headers.header("X-Tessel-Cluster-Id"); !id.empty())
      tags.append(R"("cluster-id":")").append(id).append("\"");
    if (const std::string_view name = headers.header("X-Tessel-Cluster-name"); !name.empty()) {
      if (!tags.empty()) tags += ',';
      tags.append(R"("cluster-name":")").append(name).append("\"");
    }
    return tags;
  }
  const std::string_view rolePort = headers.header("X-Tessel-Role-Port");
  const std::size_t colon = rolePort.find(':');
  // Exactly one colon is required: "primary:9104" gives role primary and port 9104, while
  // "primary" or "a:b:c" gives no tags.
  if (colon == std::string_view::npos || rolePort.find(':', colon + 1) != std::string_view::npos)
    return tags;
  return tags.append(R"("role":")")
      .append(rolePort.substr(0, colon))
      .append(R"(","port":)")
      .append(rolePort.substr(colon + 1));
}

Status ScrapeMetrics::scrapeInto(ScrapeSession& session, RecordSink& sink) const {
  char timeBuf[24];
  // Taken before the fetch, so a slow transfer does not move the records' time.
  const std::string_view scrapeTime = epochSeconds(timeBuf);
  Result<HttpClient*> http = session.http();
  if (!http) return http.error();
  auto response = (*http)->fetch(Url, session.body(), BodyPolicy::always);
  if (!response) {
    // A transfer that a stop cut short is no fault of the exporter's.
    if (!session.stopRequested()) log::errorf("http error {}", response.error().text);
    return response.error();
  }
  if (!response->body.ok()) {
    log::error(response->body.error().text);
    return response->body;
  }
  // Any status and any content type: whatever body arrived is parsed.
  ScrapeMetrics own = *this;
  // The tags belong to this response only, so they go on the copy and the target stays unchanged.
  own.updateTags(dynamicTags(Mode, **http));
  own.processBody(session.body(), scrapeTime, sink, session.scratch());
  return {};
}

PageTally ScrapeMetrics::processBody(std::string_view body, std::string_view scrapeTime,
                                     RecordSink& sink, RecordScratch& scratch) const {
  PageTally tally;
  tally.lines = countLines(body);
  log::infof("read {} lines from {}", tally.lines, Url);
  mergeLabels(scratch.labels, Label, dynTags);
  const MetricPage page{scratch.labels, scrapeTime};
  std::size_t lineNo = 0;
  std::size_t firstNoValue = 0;
  std::size_t endLine = 0;  // of the record that ended the page
  RecordRun& run = scratch.run;
  run.clear();
  Produced last = Produced::queued;
  forEachLine(body, [&](std::string_view line) {
    ++lineNo;
    switch (addMetricRecord(run, lineNo, line, page)) {
      case LineResult::skipped:
        return true;
      case LineResult::noValue:
        if (tally.noValue++ == 0) firstNoValue = lineNo;
        return true;
      case LineResult::record:
        break;
    }
    if (!run.full()) return true;
    last = putRun(sink, run, Url, tally, endLine);
    return !endsPage(last);
  });
  if (!endsPage(last)) last = putRun(sink, run, Url, tally, endLine);
  run.clear();
  // Covers only the lines reached, as a page ended early leaves the rest unparsed.
  if (tally.noValue != 0)
    log::warnf("skipped {} labelled lines with nothing after their labels from {} (first: line {})",
               tally.noValue, Url, firstNoValue);
  if (last == Produced::abandoned)
    log::errorf("stopped producing the records of {} at line {} of {}: the producer gave up", Url,
                endLine, tally.lines);
  if (last == Produced::stopped)
    log::infof("stopped producing the records of {} at line {} of {}: florim is stopping", Url,
               endLine, tally.lines);
  return tally;
}

std::string ScrapeMetrics::str() const {
  return fmt::format("{{{} {} {} {} {} {}}}", Id, Url, KafkaTopic, Label, dynTags, Mode);
}

}  // namespace florim::scraper

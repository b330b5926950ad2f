// Scraping a samples page; see activities_scraper.h.
#include "scraper/activities_scraper.h"

#include "log/log.h"
#include "scraper/record_format.h"
#include "scraper/sniff.h"

namespace florim::scraper {

// Fetches a plain-text page and turns its non-empty lines into records for the sink. scrapeInto
// borrows the client, body buffer and scratch from the session, and goes on to processBody only
// after the transfer, status, body and content type have passed, in that order. processBody
// gathers records in the scratch's run and passes them on through putRun until the page is done or
// the sink's answer ends it. A page cut short there is logged, yet scrapeInto still returns
// success.
Status ScrapeSamples::scrapeInto(ScrapeSession& session, RecordSink& sink) const {
  Result<HttpClient*> http = session.http();
  if (!http) return http.error();
  auto response = (*http)->fetch(Url, session.body(), BodyPolicy::onlyIf200);
  if (!response) {
    // A transfer that a stop cut short is no fault of the exporter's.
    if (!session.stopRequested()) log::errorf("net error {}", response.error().text);
    return response.error();
  }
  // Tested before the body: an answer such as 404 is declined unread, and its body status is still
  // success.
  if (response->status != 200) {
    log::errorf("http error {} {}", response->status, kUnreadBody);
    return Error{fmt::format("http error {} {} {}", Url, response->status, kUnreadBody)};
  }
  if (!response->body.ok()) {
    log::error(response->body.error().text);
    return response->body;
  }
  if (!sniffContentType(session.body()).starts_with("text/plain")) {
    log::errorf("{} did not return text/plain", Url);
    return Error{fmt::format("{} did not return text/plain", Url)};
  }
  processBody(session.body(), sink, session.scratch());
  return {};
}

PageTally ScrapeSamples::processBody(std::string_view body, RecordSink& sink,
                                     RecordScratch& scratch) const {
  char timeBuf[24];
  const std::string_view scrapeTime = epochSeconds(timeBuf);
  PageTally tally;
  tally.lines = countLines(body);
  log::infof("read {} lines from {}", tally.lines, Url);
  std::size_t lineNo = 0;
  std::size_t endLine = 0;  // of the record that ended the page
  RecordRun& run = scratch.run;
  run.clear();
  Produced last = Produced::queued;
  forEachLine(body, [&](std::string_view line) {
    // Empty lines count too: for "a", "", "b" the record of b gets line number 3.
    ++lineNo;
    if (line.empty()) return true;
    addSampleRecord(run, lineNo, line, scrapeTime, Label);
    if (!run.full()) return true;
    last = putRun(sink, run, Url, tally, endLine);
    return !endsPage(last);
  });
  // Sends the last, partly filled run; skipped once an answer has ended the page.
  if (!endsPage(last)) last = putRun(sink, run, Url, tally, endLine);
  run.clear();
  if (last == Produced::stopped) {
    log::infof("stopped producing the records of {} at line {} of {}: florim is stopping", Url,
               endLine, tally.lines);
    return tally;
  }
  if (last == Produced::abandoned) {
    log::errorf("stopped producing the records of {} at line {} of {}: the producer gave up", Url,
                endLine, tally.lines);
    return tally;
  }
  log::infof("pushed {} samples", tally.produced);
  return tally;
}

std::string ScrapeSamples::str() const {
  return fmt::format("{{{} {} {} {} {}}}", Id, Url, KafkaTopic, Label, Mode);
}

}  // namespace florim::scraper
